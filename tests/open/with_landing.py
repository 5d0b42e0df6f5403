"""Makes a Ctrl-C land where a `with` of the package takes or lets go of its lock: run as a
program.

    python with_landing.py PHASE BUNDLE WORKDIR [PLACE...]

A program under Python's own SIGINT handler opens the avatar BUNDLE, renders half a second of
speech into an MP4 file, renders it again frame by frame and closes the avatar, in one `with`
block; PHASE is one of those steps: "open", "mp4", "frames" or "close". Before each render and
before the close it drops an avatar whose engine takes a moment to close, so that the step waits
for the finishing thread, as it does after a render dropped unfinished. A profiler on the main
thread sees, in PHASE, every `with` whose context manager's `__enter__` and `__exit__` are
Python code (a condition's, say) and whose caller is the package: the return of its `__enter__`
(the lock is taken) and the call of its `__exit__` (it is about to be let go). A caller that is
not Python code is the package's native module, called by this program; its places are named
"native" after the line of the program's call and the context manager's type. The places are
where CPython looks for a pending signal's handler inside those context managers.

Without PLACE it runs the steps once and prints {"places": [...]}, the places seen in PHASE.
With PLACEs it runs the steps once per PLACE, sending this process SIGINT through its real
signal handling at the first time that PLACE comes, and prints for each {"place": ...,
"landed": bool, "outcome": ..., "took": seconds from the signal to the outcome, "handler":
whether Python's own handler is in place again, "hosts": [render hosts running 10 s later],
"threads": [threads of the render host's client alive 10 s later]}, where "outcome" is
"interrupted" when the KeyboardInterrupt reached the program, "finished" when the steps ended
without it, or "failed: ..."; a run still going after `_HANG_S` is printed as "hung" and ends
the program. Then {"unraisable": [...]}, every exception printed as lost ("Exception ignored"),
and {"after": "rendered"} when the steps, without a signal, ran whole once more. An exit that
hangs is printed as the place "exit", "hung".
"""
import json
import os
import signal
import sys
import threading
import time

import vorlane

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from _support import children_running  # noqa: E402  (its folder is on the path now)
from landing import outcome_of, write_speech  # noqa: E402

PACKAGE = os.path.dirname(vorlane.__file__) + os.sep
HERE = os.path.abspath(__file__)
PHASES = ("open", "mp4", "frames", "close")
_HANG_S = 60.0  # far past the few seconds a run takes: only a hang reaches it
_SLOW_CLOSE_S = 0.3


class SlowClose:
    """An engine that takes a moment to close: its avatar, dropped, keeps the finishing thread
    busy for that long."""

    def close(self):
        time.sleep(_SLOW_CLOSE_S)


def busy_finisher():
    vorlane.Avatar(SlowClose(), "slow")  # dropped at once: closed on the finishing thread


def place_of(frame, event):
    """The place of a `with`'s `__enter__` return or `__exit__` call at `frame`, or None when it
    is no such place of the package's."""
    code = frame.f_code
    if (event, code.co_name) not in (("return", "__enter__"), ("call", "__exit__")):
        return None
    if code.co_filename.startswith(PACKAGE):
        return None  # the package's own context manager: its body is traced as package code
    caller = frame.f_back
    if caller is None:
        return None
    where = caller.f_code.co_filename
    kind = type(frame.f_locals.get("self")).__name__
    what = f"{kind}.{code.co_name}"
    if where.startswith(PACKAGE):
        return f"{what} from {where[len(PACKAGE):]}:{caller.f_code.co_name}:{caller.f_lineno}"
    if os.path.abspath(where) == HERE:  # called by the native module, which this program called
        return f"{what} from the native module, called at line {caller.f_lineno}"
    return None


class Profiler:
    def __init__(self, phase, target=None):
        self.phase = phase
        self.target = target  # the place to land at, or None: record
        self.now = None  # the step under way
        self.places = []
        self.landed = None  # when the signal was sent

    def __call__(self, frame, event, arg):
        if self.now != self.phase or self.landed is not None:
            return
        place = place_of(frame, event)
        if place is None:
            return
        if self.target is None:
            if place not in self.places:
                self.places.append(place)
        elif place == self.target:
            self.landed = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)


def steps(bundle, audio, out, profiler):
    """Opens, renders twice and closes; the outcome."""
    def run():
        profiler.now = "open"
        with vorlane.open(bundle) as avatar:
            busy_finisher()
            profiler.now = "mp4"
            avatar.render(audio, out_mp4=out)
            busy_finisher()
            profiler.now = "frames"
            for _ in avatar.render(audio):
                pass
            busy_finisher()
            profiler.now = "close"
        return "finished"

    sys.setprofile(profiler)
    try:
        return outcome_of(run)
    finally:
        profiler.now = None
        sys.setprofile(None)


def host_threads(within_s=10.0):
    """The render host client's threads alive `within_s` seconds on, or as soon as none is."""
    deadline = time.monotonic() + within_s
    while True:
        alive = [t.name for t in threading.enumerate() if t.name.startswith("vorlane-host")]
        if not alive or time.monotonic() >= deadline:
            return alive
        time.sleep(0.02)


def watch(done, place):
    if not done.wait(_HANG_S):
        print(json.dumps({"place": place, "landed": True, "outcome": "hung"}), flush=True)
        os._exit(3)


def main():
    phase, bundle, work, *targets = sys.argv[1:]
    assert phase in PHASES
    os.makedirs(work, exist_ok=True)
    audio = os.path.join(work, "speech.wav")
    write_speech(audio)
    out = os.path.join(work, "out.mp4")
    lost = []
    sys.unraisablehook = lambda u: lost.append(f"{type(u.exc_value).__name__} in {u.object!r}")
    threading.excepthook = lambda a: lost.append(f"{a.exc_type.__name__} in {a.thread!r}")
    if not targets:
        recording = Profiler(phase)
        outcome = steps(bundle, audio, out, recording)
        print(json.dumps({"places": recording.places, "outcome": outcome}), flush=True)
        return
    for target in targets:
        profiler = Profiler(phase, target)
        done = threading.Event()
        threading.Thread(target=watch, args=(done, target), daemon=True).start()
        outcome = steps(bundle, audio, out, profiler)
        took = None if profiler.landed is None else time.monotonic() - profiler.landed
        done.set()
        print(json.dumps({"place": target, "landed": profiler.landed is not None,
                          "outcome": outcome, "took": took,
                          "handler": signal.getsignal(signal.SIGINT) is signal.default_int_handler,
                          "hosts": children_running(), "threads": host_threads()}), flush=True)
    print(json.dumps({"unraisable": lost}), flush=True)
    if steps(bundle, audio, out, Profiler(phase)) == "finished" and os.path.exists(out):
        print(json.dumps({"after": "rendered"}), flush=True)
    # The exit handlers close what is left open: a lock left held would hold them for ever.
    threading.Thread(target=watch, args=(threading.Event(), "exit"), daemon=True).start()


if __name__ == "__main__":
    main()
