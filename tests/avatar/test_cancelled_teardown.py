"""Teardowns of a live stream on the demo bundle's render host, cut into by the cancellation of
the task that awaits them: each finishes its work, then the task ends cancelled, as asyncio's
`TaskGroup` and `timeout()` rely on; and `async with` shuts the avatar down however its block
ends, leaving no render host behind."""
import asyncio
import sys
import threading

import pytest
import pytest_asyncio

from _utterance_util import Reader, push_whole, said
from vorlane import _avatar
from vorlane._avatar import AsyncAvatar

needs_structured = pytest.mark.skipif(sys.version_info < (3, 11),
                                      reason="asyncio.TaskGroup and asyncio.timeout came in 3.11")


class HeldStream:
    """A running m2 stream whose producer is held in an engine call (its push of an utterance's
    audio) until `release()`: a stop then waits for the producer, up to its time-out, so that a
    cancellation reaches the task that awaits the stop while the stop is under way."""

    def __init__(self, avatar, runtimes):
        self.avatar = avatar
        self.reader = Reader(avatar)
        self.entered, self.released = threading.Event(), threading.Event()

        def hold(*args):
            self.entered.set()
            self.released.wait(30.0)
        runtimes.faults["push_audio"] = hold

    async def start(self, until):
        await push_whole(self.avatar, said(16000, seed=30))
        await until(self.entered.is_set, 60.0)
        return self

    def release(self):
        self.released.set()

    def assert_stopped(self):
        a = self.avatar
        assert a._running is False and a._stopping is None
        assert a._producer_task is None and a._emitter_task is None and a._playout is None


@pytest_asyncio.fixture
async def held_stream(demo_avatar, runtimes, until, monkeypatch):
    """`await held_stream()`: a `HeldStream` on the demo bundle, released at the end. A stop
    that nobody cancels waits for the held producer until it is released (a minute at most),
    however late a loaded machine runs the test's next step."""
    monkeypatch.setattr(_avatar, "_STOP_WAIT_S", 60.0)
    made = []

    async def make():
        stream = HeldStream(await demo_avatar(None), runtimes)
        made.append(stream)
        return await stream.start(until)
    yield make
    for stream in made:
        stream.release()


async def cancelled_midway(call, stream):
    """Runs the coroutine `call` in a task of its own and cancels that task once it waits
    inside the stop, then lets the held `stream` go on; returns the task, once it has ended."""
    task = asyncio.ensure_future(call)
    await asyncio.sleep(0)  # the task has run up to its first wait, inside the stop
    task.cancel()
    stream.release()  # a stop that the task joined ends now
    await asyncio.wait((task,), timeout=30.0)  # far past the stop's own bound
    assert task.done()
    return task


CALLS = {
    "stop": lambda a, bundle: a.stop(),
    "shutdown": lambda a, bundle: a.shutdown(),
    "set_model": lambda a, bundle: a.set_model(str(bundle)),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("joined", [False, True], ids=["alone", "joining-a-stop"])
@pytest.mark.parametrize("name", CALLS)
async def test_a_teardown_whose_task_is_cancelled_completes_then_the_task_ends_cancelled(
        held_stream, combined_bundle, gone, until, name, joined):
    """`stop()`, `shutdown()` and `set_model()` awaited by a task that is cancelled while the
    stop waits for the producer, alone or joining a stop that another task began: the stream
    ends stopped (the iteration of `run()` ends without an error), shut down for `shutdown()`,
    with the model kept and nothing loaded for `set_model()`; then the task ends cancelled.
    The stop that was joined ends normally."""
    stream = await held_stream()
    a = stream.avatar
    fixture, host = a._fixture, a._runtime.inner._host
    first = None
    if joined:
        first = asyncio.ensure_future(a.stop())
        await asyncio.sleep(0)
        assert a._stopping is not None
    task = await cancelled_midway(CALLS[name](a, combined_bundle), stream)
    assert task.cancelled()
    if first is not None:
        await first  # ended normally
    stream.assert_stopped()
    await asyncio.wait_for(stream.reader.task, 10.0)  # ended, without an error
    assert a._model_change is None and a._loading is None
    if name == "shutdown":
        assert a._runtime is None and a._fixture is None
        await until(lambda: gone(host.pid), 15.0)
    else:
        assert a._fixture is fixture  # a cancelled model change loaded nothing


@pytest.mark.asyncio
@needs_structured
async def test_a_task_group_whose_child_stops_the_stream_ends_at_a_siblings_failure(
        held_stream, until):
    """A child of a task group awaits `stop()` and would then go on working; a sibling fails
    meanwhile. The group cancels the child, whose stop completes; the child goes no further,
    and the group raises the sibling's failure."""
    stream = await held_stream()
    a = stream.avatar
    went_on = []

    async def child():
        await a.stop()
        went_on.append(True)
        await asyncio.sleep(30.0)

    async def sibling():
        await until(lambda: a._stopping is not None)
        raise ValueError("the call hung up")

    async def group():
        async with asyncio.TaskGroup() as tg:
            tg.create_task(child())
            tg.create_task(sibling())
    with pytest.raises(BaseExceptionGroup) as failed:
        await asyncio.wait_for(group(), 20.0)  # short of the child's 30 s of further work
    assert [type(e) for e in failed.value.exceptions] == [ValueError]
    assert went_on == []
    stream.assert_stopped()


@pytest.mark.asyncio
@needs_structured
async def test_a_timeout_around_stop_raises_its_timeout_error(held_stream):
    """`asyncio.timeout()` around a stop that outlasts it: the stop completes, and the
    timeout's cancellation comes out as `TimeoutError`."""
    stream = await held_stream()
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.05):  # the stop waits for the held producer
            await stream.avatar.stop()
    stream.assert_stopped()


@pytest.mark.asyncio
@pytest.mark.parametrize("end", ["normal", "error", "cancelled"])
async def test_async_with_shuts_the_avatar_down_however_the_block_ends(
        combined_bundle, gone, until, end):
    """The block streams an utterance and ends as it does, or raises, or its task is cancelled
    while it reads `run()`: the avatar is shut down, its render host ends, and the block's
    error or cancellation goes on."""
    seen = asyncio.Event()
    avatars, hosts = [], []

    async def body():
        async with await AsyncAvatar.create(model_path=str(combined_bundle),
                                            output_size=None) as a:
            avatars.append(a)
            hosts.append(a._runtime._host.pid)
            message_id = await push_whole(a, said(8000, seed=31))
            async for frame in a.run():
                if frame.source_message_id == message_id:
                    seen.set()
                    if end == "error":
                        raise ValueError("the consumer broke")
                    if frame.end_of_speech and end == "normal":
                        break
    task = asyncio.ensure_future(body())
    await asyncio.wait((task, asyncio.ensure_future(seen.wait())),
                       return_when=asyncio.FIRST_COMPLETED, timeout=60.0)
    assert seen.is_set()
    if end == "cancelled":
        task.cancel()
    await asyncio.wait((task,), timeout=30.0)
    assert task.done()
    if end == "normal":
        assert task.result() is None
    elif end == "error":
        assert isinstance(task.exception(), ValueError)
    else:
        assert task.cancelled()
    a, = avatars
    assert a._running is False and a._runtime is None and a._fixture is None
    await until(lambda: gone(hosts[0]), 15.0)
