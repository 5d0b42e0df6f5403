"""A program's SIGINT while a call of the package runs: run as a program.

    python deferral.py handlers WORKDIR
    python deferral.py hand-over WORKDIR
    python deferral.py wait CASE WORKDIR BUNDLE

"handlers" opens an avatar (on an engine of this program's), renders with it frame by frame
and into an MP4 file and closes it, under each SIGINT disposition in turn: Python's own handler,
one of the program's, SIG_IGN, SIG_DFL, the command line's `note`, Python's own with all of it
on another thread, and Python's own with a thread, then the main thread, forking while a render
runs. The audio iterable, the engine's close and the opening record which handler is in place
as the package calls them. It prints {case: {"inside": [names seen], "after": name, "forked":
[names seen by the children]}}.

"hand-over" renders under a handler of the program's that only counts its calls (as an
`asyncio.Runner`'s does the first time), then under Python's own; the audio iterable sends this
process SIGINT as its second piece is taken. It prints {"counting": {...}, "raising": {...}}:
the calls counted inside the iterable and after the render, the frames taken, where the
KeyboardInterrupt was raised (the innermost frame of its traceback) and within which exception
(its context: another KeyboardInterrupt, had a second one been raised as the first unwound),
whether the iterable went on after the signal, the engine's interrupts, and the handler in place
afterwards.

"wait" sends SIGINT (from another thread, after `_SIGNAL_AFTER_S`) while the main thread waits
inside `vorlane.open()` or the closing of an avatar, CASE telling where: "key-lock" (for
another thread's unfolding of the same avatar file), "unfold" (the unfolding itself, held
back by VORLANE_UNFOLD_DELAY_S), "entry-lock" (for a sweep's lock on the entry), "finishing"
(for the finishing thread, busy with a dropped avatar), "close" (for a render host that does
not end by itself as its input closes). It prints {"outcome", "at": the innermost frame of the
KeyboardInterrupt's traceback, "took": seconds from the signal to the outcome, "handler",
"left": temporary entries left in the cache, "hosts": children running 10 s on}.
"""
import json
import os
import signal
import sys
import threading
import time
import traceback
import warnings
import zipfile

import numpy as np

import vorlane
from vorlane import _open, _stops

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from _support import children_running  # noqa: E402  (its folder is on the path now)

_SIGNAL_AFTER_S = 1.0  # time enough to reach the wait, even on a busy machine
_LONG_WAIT_S = 30.0  # the waits that the signal cuts: far longer than the test's bound
_PIECE = np.zeros(1600, np.int16).tobytes()  # two frames of speech


def own(signum, frame):
    pass


calls = []


def counting(signum, frame):
    calls.append(signum)


NAMES = {signal.default_int_handler: "python", own: "own", counting: "counting",
         signal.SIG_IGN: "ignored", signal.SIG_DFL: "default", _stops.note: "command",
         getattr(_stops, "note_sigint", None): "deferred"}


def handler_name():
    found = signal.getsignal(signal.SIGINT)
    return next((name for h, name in NAMES.items() if h == found), repr(found))


class Engine:
    """A render engine of this program's: two small pictures per piece of speech."""

    frames_per_second = 20

    def __init__(self, seen=None, close_s=0.0):
        self.seen = seen
        self.close_s = close_s
        self.interrupts = 0

    def frames(self, chunks):
        for chunk in chunks:
            for _ in range(len(chunk) // 1600):
                yield np.zeros((16, 16, 3), np.uint8)

    def interrupt(self):
        self.interrupts += 1

    def close(self):
        if self.seen is not None:
            self.seen.append(handler_name())
        time.sleep(self.close_s)


def pieces(seen, at_second=None):
    """Three pieces of speech; `at_second` runs as the second is taken."""
    for i in range(3):
        seen.append(handler_name())
        if i == 1 and at_second is not None:
            at_second()
        yield _PIECE


def manifest_dir(work):
    path = os.path.join(work, "avatar")
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "manifest.json"), "w") as f:
        json.dump({"engine": "calder2-light", "frame_width": 16, "frame_height": 16}, f)
    return path


def fork_and_tell(forked):
    """Forks; the child tells its SIGINT handler's name through a pipe and exits at once."""
    read, write = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads running
        pid = os.fork()
    if pid == 0:
        os.write(write, handler_name().encode())
        os._exit(0)
    os.close(write)
    forked.append(os.read(read, 100).decode())
    os.close(read)
    os.waitpid(pid, 0)


def handlers(work):
    path = manifest_dir(work)
    seen = []
    _open._open_engine = lambda source, engine_id: (seen.append(handler_name()),
                                                    vorlane.Avatar(Engine(seen), "own"))[1]
    cases = {"python": signal.default_int_handler, "own": own, "ignored": signal.SIG_IGN,
             "default": signal.SIG_DFL, "command": _stops.note}
    report = {}

    def steps(forks=()):
        with vorlane.open(path) as avatar:
            for _ in avatar.render(pieces(seen, *forks)):
                pass
            avatar.render(pieces(seen), out_mp4=os.path.join(work, "out.mp4"))

    for case, found in cases.items():
        seen.clear()
        signal.signal(signal.SIGINT, found)
        steps()
        report[case] = {"inside": sorted(set(seen)), "after": handler_name()}
    signal.signal(signal.SIGINT, signal.default_int_handler)
    seen.clear()
    worker = threading.Thread(target=steps)
    worker.start()
    worker.join()
    report["thread"] = {"inside": sorted(set(seen)), "after": handler_name()}
    seen.clear()
    forked = []

    def forks():
        forker = threading.Thread(target=fork_and_tell, args=(forked,))
        forker.start()
        forker.join()
        fork_and_tell(forked)

    steps((forks,))
    report["forked"] = {"inside": sorted(set(seen)), "after": handler_name(), "forked": forked}
    print(json.dumps(report))


def innermost(error):
    last = traceback.extract_tb(error.__traceback__)[-1]
    return f"{os.path.basename(last.filename)}:{last.name}"


def hand_over(work):
    report = {}
    for case, found in (("counting", counting), ("raising", signal.default_int_handler)):
        signal.signal(signal.SIGINT, found)
        calls.clear()
        engine = Engine()
        avatar = vorlane.Avatar(engine, "own")
        seen = []
        during = {}

        def at_second():
            signal.raise_signal(signal.SIGINT)
            signal.raise_signal(signal.SIGINT)
            during["calls"] = len(calls)
            during["went on"] = True

        frames = 0
        at = within = None
        try:
            for _ in avatar.render(pieces(seen, at_second)):
                frames += 1
        except KeyboardInterrupt as e:
            at = innermost(e)
            within = type(e.__context__).__name__ if e.__context__ is not None else None
        report[case] = {"calls inside": during.get("calls"), "calls": len(calls),
                        "went on": during.get("went on", False), "frames": frames, "at": at,
                        "within": within, "interrupts": engine.interrupts,
                        "after": handler_name()}
        avatar.__exit__(None, None, None)
    print(json.dumps(report))


FAKE_HOST = """\
import sys, time
sys.stdout.buffer.write(b'READY {"width": 416, "height": 720, "fps": 20, "sample_rate": 16000}\\n')
sys.stdout.flush()
time.sleep(%r)  # ends only when killed: its input's end is not looked at
""" % _LONG_WAIT_S


def avatar_zip(work):
    path = os.path.join(work, "avatar.zip")
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("manifest.json", json.dumps({"engine": "calder2-golden", "frame_width": 16,
                                                "frame_height": 16}))
    return path


def wait(case, work, bundle):
    os.environ["VORLANE_CACHE_DIR"] = cache = os.path.join(work, "cache")
    avatars = os.path.join(cache, "avatars")
    source = avatar_zip(work)
    others = []
    if case == "key-lock":  # another thread unfolds the same avatar file, slowly
        os.environ["VORLANE_UNFOLD_DELAY_S"] = str(3 * _SIGNAL_AFTER_S)
        others.append(threading.Thread(target=lambda: vorlane.open(source).__exit__()))
        others[0].start()
        time.sleep(_SIGNAL_AFTER_S / 2)
        act = lambda: vorlane.open(source)  # noqa: E731
    elif case == "unfold":
        os.environ["VORLANE_UNFOLD_DELAY_S"] = str(_LONG_WAIT_S)
        act = lambda: vorlane.open(source)  # noqa: E731
    elif case == "entry-lock":  # published, then held by a sweep; this process holds nothing
        import fcntl
        vorlane.open(source).__exit__()
        for fd in _open._HELD.values():
            os.close(fd)
        _open._HELD.clear()
        [entry] = [n for n in os.listdir(avatars) if n.startswith("sha256-")]
        sweep = os.open(os.path.join(avatars, entry, "manifest.json"), os.O_RDONLY)
        fcntl.flock(sweep, fcntl.LOCK_EX)
        _open._HOLD_WAIT_S = _LONG_WAIT_S
        act = lambda: vorlane.open(source)  # noqa: E731
    elif case == "finishing":
        avatar = vorlane.Avatar(Engine(), "own")
        vorlane.Avatar(Engine(close_s=_LONG_WAIT_S / 10), "own")  # dropped: closed slowly
        act = lambda: list(avatar.render(_PIECE))  # noqa: E731
    elif case == "close":
        from vorlane._marlow2 import _client
        _client.program_command = lambda: [sys.executable, "-c", FAKE_HOST]
        avatar = vorlane.open(bundle)
        act = lambda: avatar.__exit__(None, None, None)  # noqa: E731
    sent = []
    threading.Thread(target=lambda: (time.sleep(_SIGNAL_AFTER_S), sent.append(time.monotonic()),
                                     os.kill(os.getpid(), signal.SIGINT)), daemon=True).start()
    at = None
    try:
        act()
        outcome = "finished"
    except KeyboardInterrupt as e:
        outcome = "interrupted"
        at = innermost(e)
    took = time.monotonic() - sent[0] if sent else None
    for other in others:
        other.join()
    left = sorted(n for n in os.listdir(avatars) if ".tmp." in n) if os.path.isdir(avatars) else []
    print(json.dumps({"outcome": outcome, "at": at, "took": took, "handler": handler_name(),
                      "left": left, "hosts": children_running()}))


if __name__ == "__main__":
    mode, *args = sys.argv[1:]
    {"handlers": handlers, "hand-over": hand_over, "wait": wait}[mode](*args)
