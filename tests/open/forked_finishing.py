"""A process that forks while its finishing thread is inside the close of a dropped avatar, for
the tests of the finishing thread across a fork.

    python forked_finishing.py fork|multiprocessing

The parent opens avatars P and Q, which it keeps, begins a render R, then drops avatar A, whose
engine's close blocks until the parent lets it go; once that close has begun it drops avatar B
and the render R, which wait on the finishing queue, and forks (`os.fork`, or a process of
multiprocessing's "fork" context). The wait for finishing is an hour in both processes, so that
a wait for work that nothing will do shows as a child that does not answer. The child drops its
copy of P and closes its copy of Q, which waits until P is closed (before anything else of the
child started its finishing thread); it renders with an avatar of its own, closes it, drops
another (C) and closes a last one, which waits until C is closed; it sends what it saw.
The parent waits up to a minute for that answer (a child that does not answer is killed), then
lets A's close go on, waits for its own finishing and prints one JSON line: the child's answer
(or "hung") and what the parent's engines saw.
"""
import json
import multiprocessing
import os
import select
import sys
import threading
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _render_util import ScriptedEngine, speech  # noqa: E402

import vorlane._open as vopen  # noqa: E402

ANSWER_S = 60.0  # far past what the child's work takes: only a wait that never ends reaches it
SECOND = speech(1.0)


class BlockingEngine(ScriptedEngine):
    """An engine whose close blocks, once it has begun, until `release` is set."""

    def __init__(self):
        super().__init__()
        self.begun = threading.Event()
        self.release = threading.Event()

    def close(self):
        self.log.append("close begun")
        self.begun.set()
        self.release.wait()
        self.log.append("closed")


def seen(engines):
    """What each engine was asked to do (its frames left out) and on which threads."""
    return {name: {"log": [e for e in engine.log if isinstance(e, str)],
                   "threads": engine.threads} for name, engine in engines.items()}


def child_work(engines, kept, out):
    """The child's drops, closes and renders; sends what its engines saw through `out`."""
    try:
        kept.pop("P")
        kept.pop("Q")._release()
        with vopen.Avatar(ScriptedEngine(), "marlow2") as own:
            frames = len(list(own.render(SECOND)))
        dropped = [vopen.Avatar(engines["C"], "marlow2")]
        dropped.clear()
        with vopen.Avatar(ScriptedEngine(), "marlow2"):
            pass  # its close waits until C is closed
        answer = {"frames": frames, "engines": seen(engines)}
    except BaseException as e:  # reported to the parent, which fails on it
        answer = {"error": repr(e)}
    os.write(out, (json.dumps(answer) + "\n").encode())


def answer_of(read):
    """The child's answer: its JSON line, or "hung" when it sends none within `ANSWER_S`."""
    data = b""
    while not data.endswith(b"\n"):
        if not select.select([read], [], [], ANSWER_S)[0]:
            return "hung"
        more = os.read(read, 1 << 16)
        if not more:
            return "ended without an answer"
        data += more
    return json.loads(data)


def main(method):
    # The fork is made while the finishing thread runs: that is the case under test.
    warnings.filterwarnings("ignore", category=DeprecationWarning)
    vopen._FINISH_WAIT_S = 3600.0
    engines = {"A": BlockingEngine(), "B": ScriptedEngine(), "R": ScriptedEngine(),
               "C": ScriptedEngine(), "P": ScriptedEngine(), "Q": ScriptedEngine()}
    kept = {name: vopen.Avatar(engines[name], "marlow2") for name in ("P", "Q")}
    rendering = vopen.Avatar(engines["R"], "marlow2")
    held = {"A": vopen.Avatar(engines["A"], "marlow2"),
            "B": vopen.Avatar(engines["B"], "marlow2"),
            "R": rendering.render(SECOND)}
    next(held["R"])  # begun before anything is handed over: its start waits for nothing
    del held["A"]
    if not engines["A"].begun.wait(ANSWER_S):
        raise SystemExit("the finishing thread did not begin the close")
    del held["B"], held["R"]  # they wait on the queue behind A

    read, write = os.pipe()
    if method == "fork":
        pid = os.fork()
        if pid == 0:
            child_work(engines, kept, write)
            os._exit(0)
        kill = lambda: os.kill(pid, 9)  # noqa: E731
        reap = lambda: os.waitpid(pid, 0)  # noqa: E731
    else:
        proc = multiprocessing.get_context("fork").Process(target=child_work,
                                                           args=(engines, kept, write))
        proc.start()
        kill, reap = proc.kill, proc.join
    os.close(write)
    answer = answer_of(read)
    if answer == "hung":
        kill()
    reap()
    engines["A"].release.set()
    with vopen.Avatar(ScriptedEngine(), "marlow2"):
        pass  # its close waits until A, B and R are finished
    rendering._release()
    print(json.dumps({"child": answer, "parent": seen(engines)}))


if __name__ == "__main__":
    main(sys.argv[1])
