"""What is dropped runs none of its code where the drop happens: a picture, a render host's
client, an avatar still open and a render not taken to its end. A drop runs wherever the last
reference goes, on the main thread anywhere, where an interrupt landing in it would be lost;
so their memory goes back, their host ends and their engine is interrupted or closed on a
thread of the package, never in Python code run at the drop."""
import gc
import sys
import threading
import time

import pytest

from _render_util import ScriptedEngine, speech
from vorlane._marlow2._client import HostClient
from vorlane._picture_memory import new_picture

SECOND = speech(1.0)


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
