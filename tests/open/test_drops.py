"""What is dropped runs none of its code where the drop happens: a picture, a render host's
client, an avatar still open and a render not taken to its end. A drop runs wherever the last
reference goes, on the main thread anywhere, where an interrupt landing in it would be lost;
so their memory goes back, their host ends and their engine is interrupted or closed on a
thread of the package, never in Python code run at the drop."""
import gc
import json
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from _render_util import ScriptedEngine, speech
from vorlane._marlow2._client import HostClient
from vorlane._picture_memory import new_picture

SECOND = speech(1.0)
HERE = Path(__file__).resolve().parent


def python_run_by(drop):
    """The Python functions that `drop()` runs on this thread (a tracer sees every call)."""
    calls = []

    def tracer(frame, event, arg):
        if event == "call":
            calls.append(f"{frame.f_code.co_filename}:{frame.f_code.co_name}")
        return None
    gc.disable()  # only what the drop itself runs: no collection of anything else meanwhile
    sys.settrace(tracer)
    try:
        drop()
    finally:
        sys.settrace(None)
        gc.enable()
    return calls


def until(done, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < deadline
        time.sleep(0.01)


def test_a_picture_goes_back_without_code_at_its_drop():
    from vorlane import _picture_memory as memory

    pictures = [new_picture((719, 413, 3)) for _ in range(8)]  # a size no other test makes
    size = pictures[0].nbytes
    assert memory._alive[size] == 8
    assert python_run_by(pictures.clear) == []
    until(lambda: memory._alive.get(size, 0) == 0 and size not in memory._spare)


def test_a_dropped_host_client_is_closed_without_code_at_its_drop(combined_bundle, gone):
    client = HostClient(combined_bundle)
    pid = client.pid
    holder = [client]
    del client
    assert python_run_by(holder.clear) == []
    until(lambda: gone(pid))


def test_a_dropped_avatar_is_closed_on_the_finishing_thread(vopen):
    engine = ScriptedEngine()
    holder = [vopen.Avatar(engine, "marlow2")]
    assert python_run_by(holder.clear) == []
    until(lambda: engine.log == ["close"])
    assert engine.threads == ["vorlane-finish"]


@pytest.mark.parametrize("started", [True, False])
def test_a_dropped_render_is_ended_on_the_finishing_thread(vopen, started):
    engine = ScriptedEngine()
    avatar = vopen.Avatar(engine, "marlow2")
    holder = [avatar.render(SECOND)]
    if started:
        next(holder[0]), next(holder[0])
    assert python_run_by(holder.clear) == []
    if started:
        until(lambda: engine.count("interrupt") == 1)
        assert engine.threads == ["vorlane-finish"]
    # The next render waits for that end: its frames are all there, none interrupted.
    assert len(list(avatar.render(SECOND))) == 20
    assert engine.count("interrupt") == (1 if started else 0)
    avatar._release()
    assert engine.log[-1] == "close" and engine.threads[-1] == threading.current_thread().name


def test_a_failing_close_of_a_dropped_avatar_is_logged(vopen, caplog):
    engine = ScriptedEngine(close_error=OSError("close failed"))
    holder = [vopen.Avatar(engine, "marlow2")]
    holder.clear()
    until(lambda: any("close failed" in r.getMessage() for r in caplog.records))


@pytest.mark.parametrize("method", ["fork", "multiprocessing"])
def test_a_child_forked_during_a_finish_waits_for_none_of_the_parents_work(method):
    """A fork (`os.fork`, or multiprocessing's "fork" context) made while the finishing thread
    is inside the close of a dropped avatar A, with a dropped avatar B and a dropped render R
    waiting behind it: the child's render and closes wait for none of that (the wait for
    finishing is an hour there, so a child that waited would not answer), and the child
    neither closes nor interrupts anything that the parent dropped. What the child drops, its
    copies of the parent's avatars (P) included, is closed on its own finishing thread, also
    when a close (Q's) is the first thing to wait for it. The parent finishes all of its own
    work."""
    done = subprocess.run([sys.executable, str(HERE / "forked_finishing.py"), method],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    child, parent = seen["child"], seen["parent"]
    assert isinstance(child, dict) and "error" not in child, child
    assert child["frames"] == 20
    assert child["engines"] == {
        "A": {"log": ["close begun"], "threads": []},  # the parent's close, cut off by the fork
        "B": {"log": [], "threads": []},
        "R": {"log": ["frames"], "threads": []},
        "C": {"log": ["close"], "threads": ["vorlane-finish"]},
        "P": {"log": ["close"], "threads": ["vorlane-finish"]},
        "Q": {"log": ["close"], "threads": ["MainThread"]},
    }
    assert parent == {
        "A": {"log": ["close begun", "closed"], "threads": []},
        "B": {"log": ["close"], "threads": ["vorlane-finish"]},
        "R": {"log": ["frames", "interrupt", "close"],
              "threads": ["vorlane-finish", "MainThread"]},
        "C": {"log": [], "threads": []},
        "P": {"log": [], "threads": []},
        "Q": {"log": [], "threads": []},
    }
