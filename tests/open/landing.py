"""Makes an interrupt land at chosen places of the package's own code: run as a program.

    python landing.py MODE BUNDLE WORKDIR

A render of half a second of speech with the avatar BUNDLE runs once with a tracer that records
which functions of the package (`vorlane/...`) run on the main thread once the render is under
way (its first frame is made), up to the command line's `restore` of the handlers it found (a
signal after that comes after the command). Then, for each of them, a render runs with a tracer
that sends this process a signal at the first line of that function once the render is under
way, through the process's real signal handling; so the signal lands there, whatever that code
is (a finaliser included). MODE is what is rendered, and how:
- "command": `python -m vorlane render`'s `main()`, into WORKDIR/out.mp4, the three signals in
  turn (the command line's own handlers);
- "mp4": `vorlane.open(BUNDLE).render(audio, out_mp4=...)` under Python's own SIGINT handler;
- "frames": iterating `vorlane.open(BUNDLE).render(audio)` under Python's own SIGINT handler.

It prints one JSON object per line: {"place": ..., "signal": ..., "landed": bool, "in_place":
bool, "outcome": ..., "left": [names in WORKDIR/out], "hosts": [render hosts running 10 s
later]}, where "in_place" tells whether the video was in place as the signal was sent, and
"outcome" is the exit status of the command, or "interrupted" when the KeyboardInterrupt reached
the program, "finished" when it did not, or "failed: ..." for an error; then {"unraisable":
[...]} with every exception that was printed and lost ("Exception ignored"), and {"after":
"rendered"} when a last render, without signal, ran to its end afterwards.
"""
import json
import os
import signal
import sys
import threading
import wave

import numpy as np

import vorlane
import vorlane.__main__ as command

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from _support import children_running  # noqa: E402  (its folder is on the path now)

PACKAGE = os.path.dirname(vorlane.__file__) + os.sep
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def write_speech(path):
    rng = np.random.default_rng(3)
    t = np.arange(8000) / 16000
    pcm = np.sin(2 * np.pi * 3 * t) ** 2 * (0.3 * np.sin(2 * np.pi * 180 * t)
                                            + 0.1 * rng.standard_normal(t.size))
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes((pcm * 32767).astype("<i2").tobytes())


def place_of(code):
    return f"{code.co_filename[len(PACKAGE):]}:{code.co_name}:{code.co_firstlineno}"


class Tracer:
    """Traces the package's code on the main thread; armed once the first frame is made."""

    def __init__(self, target=None, signum=None, out=None):
        self.target = target  # the place where the signal is sent, or None: record
        self.signum = signum
        self.out = out
        self.armed = False
        self.seen = []
        self.landed = False
        self.in_place = False  # the video was in place as the signal was sent
        self.restored = False  # the command line put the signals' handlers back

    def __call__(self, frame, event, arg):
        if not frame.f_code.co_filename.startswith(PACKAGE):
            return None
        return self.local

    def local(self, frame, event, arg):
        if event != "line" or self.landed:
            return self.local
        code = frame.f_code
        if not self.armed:  # under way once the writer adds a frame ("frames": see render)
            self.armed = code.co_name == "add" and code.co_filename.endswith("_mp4.py")
            return self.local
        place = place_of(code)
        if self.target is None:
            # The command puts the handlers it found back in `restore`: a signal after that
            # comes after the command, and its handler is no longer the command's.
            if place not in self.seen and not self.restored:
                self.seen.append(place)
            self.restored = self.restored or code.co_name == "restore"
        elif place == self.target:
            self.landed = True
            self.in_place = os.path.exists(self.out)
            os.kill(os.getpid(), self.signum)
        return self.local


def outcome_of(run):
    """What `run()` came to: what it returned, "interrupted" when a KeyboardInterrupt reached the
    program, or "failed: ..." for an error."""
    try:
        return run()
    except KeyboardInterrupt:
        return "interrupted"
    except Exception as e:
        return f"failed: {type(e).__name__}: {e}"


def render(mode, bundle, audio, out, tracer):
    """One render of `mode` under `tracer`; its outcome."""
    def run():
        if mode == "command":
            return command.main(["render", bundle, audio, out])
        with vorlane.open(bundle) as avatar:
            if mode == "mp4":
                avatar.render(audio, out_mp4=out)
            else:
                for _ in avatar.render(audio):
                    if not tracer.armed:
                        tracer.armed = True  # the first frame is the program's
        return "finished"

    sys.settrace(tracer)
    try:
        return outcome_of(run)
    finally:
        sys.settrace(None)


def main():
    mode, bundle, work = sys.argv[1:4]
    audio = os.path.join(work, "speech.wav")
    write_speech(audio)
    out_dir = os.path.join(work, "out")
    os.mkdir(out_dir)
    out = os.path.join(out_dir, "out.mp4")
    lost = []
    sys.unraisablehook = lambda u: lost.append(f"{type(u.exc_value).__name__} in {u.object!r}")
    threading.excepthook = lambda a: lost.append(f"{a.exc_type.__name__} in {a.thread!r}")
    recording = Tracer()
    render(mode, bundle, audio, out, recording)
    if os.path.exists(out):
        os.remove(out)
    for n, place in enumerate(recording.seen):
        signum = SIGNALS[n % 3] if mode == "command" else signal.SIGINT
        tracer = Tracer(place, signum, out)
        outcome = render(mode, bundle, audio, out, tracer)
        left = sorted(os.listdir(out_dir))
        for name in left:
            os.remove(os.path.join(out_dir, name))
        print(json.dumps({"place": place, "signal": int(signum), "landed": tracer.landed,
                          "in_place": tracer.in_place, "outcome": outcome, "left": left,
                          "hosts": children_running()}), flush=True)
    print(json.dumps({"unraisable": lost}), flush=True)
    outcome = render(mode, bundle, audio, out, Tracer())
    if outcome in (0, "finished") and (mode == "frames" or os.path.exists(out)):
        print(json.dumps({"after": "rendered"}), flush=True)


if __name__ == "__main__":
    main()
