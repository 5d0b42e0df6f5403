"""stop, shutdown and cleanup: order, bounded waits, idempotence, and what they leave behind.

A running stream is made here by hand: `_running` set and stand-in producer and clock tasks,
as the stream's own start would leave them."""
import asyncio
import threading
import time

import pytest

from _teardown_util import assert_stopped
from vorlane import _avatar
from vorlane._avatar import AsyncAvatar
from vorlane._models import VideoControl, VideoFrame

END = _avatar._STREAM_END
RELEASE_FAILED = "vorlane: releasing the engine failed (%s: %s)"


class Runtime:
    def __init__(self, error=None):
        self.closed = 0
        self.error = error

    def close(self):
        self.closed += 1
        if self.error:
            raise self.error


def loaded(**kw):
    a = AsyncAvatar(**kw)
    a._fixture, a._runtime = object(), Runtime()
    return a


def start(a, producer, clock=None):
    a._running = True
    a._producer_task = asyncio.create_task(producer)
    if clock is not None:
        a._playout = asyncio.Queue()
        a._emitter_task = asyncio.create_task(clock)


async def reading_producer(a, taken):
    """Reads input until the stop event is set, then ends the stream."""
    while not a._stop_event.is_set():
        taken.append(await a._in_queue.get())
    await a._out_queue.put(END)


async def forever():
    await asyncio.sleep(3600)


async def clock(ended):
    """A playout clock that runs until it is cancelled, then sets `ended`."""
    try:
        await forever()
    finally:
        ended.set()


@pytest.fixture
def short_waits(monkeypatch):
    monkeypatch.setattr(_avatar, "_STOP_WAIT_S", 0.05)
    monkeypatch.setattr(_avatar, "_STOP_CANCEL_WAIT_S", 0.05)


@pytest.mark.asyncio
async def test_stop_without_a_stream_does_nothing():
    a = loaded(input_buffer_size=1)
    a._in_queue.put_nowait("pushed")
    stop_event = a._stop_event
    await a.stop()
    await a.stop()
    assert a._in_queue.qsize() == 1 and not stop_event.is_set() and a._runtime.closed == 0


@pytest.mark.asyncio
async def test_stop_wakes_the_producer_and_clears_the_stream():
    a = loaded()
    taken = []
    clock_done = asyncio.Event()
    start(a, reading_producer(a, taken), clock(clock_done))
    producer, emitter = a._producer_task, a._emitter_task
    await asyncio.sleep(0)
    await a.stop()
    assert len(taken) == 1 and type(taken[0]) is VideoControl
    assert taken[0].end_of_speech is True and taken[0].audio is None
    assert producer.done() and emitter.cancelled() and clock_done.is_set()
    assert_stopped(a)
    assert a._in_queue.empty() and a._fixture is not None and a._runtime.closed == 0
    await a.stop()  # a second stop changes nothing
    assert a._in_queue.empty()


@pytest.mark.asyncio
async def test_stop_takes_back_its_wake_up_control_when_the_producer_left_it():
    a = loaded()

    async def deaf():  # ends on the stop event without reading input
        await a._stop_event.wait()

    a._in_queue.put_nowait("first")
    start(a, deaf())
    a._in_queue.put_nowait("second")
    await a.stop()
    assert [a._in_queue.get_nowait() for _ in range(a._in_queue.qsize())] == ["first", "second"]


@pytest.mark.asyncio
async def test_stop_with_a_full_input_queue_puts_nothing():
    a = loaded(input_buffer_size=1)
    a._in_queue.put_nowait("pushed")

    async def deaf():
        await a._stop_event.wait()

    start(a, deaf())
    await a.stop()
    assert a._in_queue.qsize() == 1 and a._in_queue.get_nowait() == "pushed"
    assert_stopped(a)


@pytest.mark.asyncio
async def test_stop_drains_a_full_output_queue_nobody_reads(until):
    a = loaded()  # output queue of 6

    async def flooding():
        i = 0
        while not a._stop_event.is_set() or i < 20:
            await a._out_queue.put(VideoFrame(frame_index=i))
            i += 1
        await a._out_queue.put(END)

    start(a, flooding())
    await until(a._out_queue.full)
    producer = a._producer_task
    await a.stop()
    assert producer.done() and not producer.cancelled()
    assert_stopped(a)


@pytest.mark.asyncio
async def test_a_producer_that_does_not_end_is_cancelled(short_waits):
    a = loaded()
    start(a, forever())
    producer = a._producer_task
    t0 = time.monotonic()
    await a.stop()
    assert producer.cancelled() and time.monotonic() - t0 < 5.0
    assert_stopped(a)


@pytest.mark.asyncio
async def test_a_producer_failure_is_raised_after_the_whole_teardown(until):
    a = loaded()

    async def failing():
        await a._out_queue.put(VideoFrame())
        raise OSError("producer broke")

    clock_done = asyncio.Event()
    start(a, failing(), clock(clock_done))
    await until(a._producer_task.done)
    with pytest.raises(OSError, match="producer broke"):
        await a.stop()
    assert clock_done.is_set()
    assert_stopped(a)
    assert a._in_queue.empty()  # the wake-up control was taken back


@pytest.mark.asyncio
async def test_stop_finishes_when_its_own_task_is_cancelled_then_the_task_ends_cancelled(
        short_waits, until):
    a = loaded()
    start(a, forever())
    stopping = asyncio.create_task(a.stop())
    await until(a._stop_event.is_set)  # the stop waits for the producer
    stopping.cancel()
    await asyncio.wait((stopping,))
    assert stopping.cancelled()  # once the teardown has completed
    assert_stopped(a)


@pytest.mark.asyncio
async def test_stop_leaves_a_finished_clock_alone(until):
    a = loaded()

    async def brief():
        return None

    taken = []
    start(a, reading_producer(a, taken), brief())
    await until(a._emitter_task.done)
    clock = a._emitter_task
    await a.stop()
    assert clock.done() and not clock.cancelled()
    assert_stopped(a)


@pytest.mark.asyncio
async def test_drain_until_the_producer_is_done():
    a = loaded()
    done = asyncio.create_task(asyncio.sleep(0))
    await done
    a._out_queue.put_nowait("kept")
    await a._drain_out_queue_until(done)
    assert a._out_queue.qsize() == 1

    blocked = asyncio.create_task(forever())
    drain = asyncio.create_task(a._drain_out_queue_until(blocked))
    await asyncio.sleep(0.25)  # polls every 0.1 s while nothing comes
    assert a._out_queue.empty() and not drain.done()
    drain.cancel()
    await drain
    assert drain.done() and not drain.cancelled()
    blocked.cancel()


def test_drain_queue_empties_without_waiting():
    q = asyncio.Queue()
    AsyncAvatar._drain_queue(q)
    for i in range(3):
        q.put_nowait(i)
    AsyncAvatar._drain_queue(q)
    assert q.empty()


@pytest.mark.asyncio
async def test_shutdown_stops_then_releases_the_engine():
    a = loaded()
    rt = a._runtime
    taken = []
    start(a, reading_producer(a, taken))
    await a._engine(time.sleep, 0)
    executor = a._engine_executor
    await a.shutdown()
    assert_stopped(a)
    assert rt.closed == 1 and a._runtime is None and a._fixture is None
    assert a._engine_executor is None and executor._released
    await a.shutdown()
    a.cleanup()
    assert rt.closed == 1


@pytest.mark.asyncio
async def test_shutdown_releases_the_engine_also_when_stop_raises():
    a = loaded()
    rt = a._runtime

    async def failing():
        raise ValueError("bad")

    start(a, failing())
    with pytest.raises(ValueError, match="bad"):
        await a.shutdown()
    assert rt.closed == 1 and a._runtime is None and a._fixture is None
    assert_stopped(a)


@pytest.mark.asyncio
async def test_cleanup_hands_a_waiting_consumer_the_end_of_the_stream(until):
    a = loaded()
    rt = a._runtime
    start(a, forever(), forever())
    producer, clock = a._producer_task, a._emitter_task
    a._out_queue.put_nowait(VideoFrame())
    consumer_items = []

    async def consumer():
        while (item := await a._out_queue.get()) is not END:
            consumer_items.append(item)

    waiting = asyncio.create_task(consumer())
    await until(lambda: consumer_items)  # then it waits for the next item
    stop_event = a._stop_event
    a.cleanup()
    assert stop_event.is_set()
    assert a._producer_task is None and a._emitter_task is None and a._playout is None
    assert a._running is False and rt.closed == 1 and a._runtime is None and a._fixture is None
    await asyncio.wait_for(waiting, 1.0)
    assert len(consumer_items) == 1
    await asyncio.sleep(0)
    assert producer.cancelled() and clock.cancelled()


def test_cleanup_of_a_stream_that_never_ran_puts_no_sentinel(warnings_log):
    a = loaded()
    rt = a._runtime
    a.cleanup()
    assert a._out_queue.empty() and rt.closed == 1 and a._runtime is None and a._fixture is None
    a.cleanup()
    assert rt.closed == 1 and not warnings_log


@pytest.mark.asyncio
async def test_cleanup_leaves_the_sentinel_for_a_later_reader_of_a_full_queue():
    a = loaded(output_buffer_size=2)
    start(a, forever())
    a._out_queue.put_nowait(1)
    a._out_queue.put_nowait(2)
    a.cleanup()
    assert a._out_queue.qsize() == 1 and a._out_queue.get_nowait() is END


def test_cleanup_closes_a_runtime_without_a_model_once():
    a = AsyncAvatar()
    rt = a._runtime = Runtime()
    a.cleanup()
    a.cleanup()
    assert rt.closed == 1 and a._runtime is None


@pytest.mark.asyncio
async def test_shutdown_after_cleanup_and_cleanup_after_shutdown():
    a = loaded()
    rt = a._runtime
    a.cleanup()
    await a.shutdown()
    b = loaded()
    rt_b = b._runtime
    await b.shutdown()
    b.cleanup()
    assert rt.closed == 1 and rt_b.closed == 1


def test_cleanup_without_a_loop_and_with_odd_tasks():
    class Task:
        def done(self):
            return False

        def cancel(self):
            raise RuntimeError("loop is closed")

    a = loaded()
    a._running, a._producer_task, a._emitter_task = True, Task(), Task()
    del a._stop_event
    a.cleanup()
    assert a._running is False and a._out_queue.get_nowait() is END
    bare = AsyncAvatar()
    del bare._running
    bare._end_stream_before_close()  # absent: not running


@pytest.mark.parametrize("runtime,closed", [(Runtime(RuntimeError("device lost")), 1),
                                            (object(), None)])
def test_a_failing_or_missing_close(runtime, closed, warnings_log):
    a = AsyncAvatar()
    a._fixture, a._runtime = object(), runtime
    a.cleanup()
    assert a._runtime is None and a._fixture is None
    if closed:
        assert runtime.closed == 1
        assert warnings_log == [(RELEASE_FAILED, ("RuntimeError", runtime.error))]
    else:
        assert warnings_log == []


class Recording(Runtime):
    """A runtime whose close notes the thread it ran on in `events`."""

    def __init__(self, events):
        super().__init__()
        self.events = events

    def close(self):
        super().close()
        self.events.append(("close", threading.current_thread().name))


async def call_in_flight(a, events):
    """Hands the engine worker a call that runs until the returned event is set, and one
    more call behind it; returns (the event, the two calls' futures) once the first runs."""
    started, release = threading.Event(), threading.Event()

    def call():
        started.set()
        release.wait(30.0)
        events.append(("call", threading.current_thread().name))

    calls = (asyncio.ensure_future(a._engine(call)),
             asyncio.ensure_future(a._engine(events.append, ("queued", None))))
    await asyncio.get_running_loop().run_in_executor(None, started.wait)
    return release, calls


@pytest.mark.asyncio
@pytest.mark.parametrize("ending", ["cleanup", "two shutdowns"])
async def test_a_call_in_flight_holds_up_no_release(until, ending):
    """The runtime is closed at once, under the call in flight (a runtime takes that: the call
    then fails, or as here ends by itself); a call handed over behind it never runs."""
    a = loaded()
    events = []
    rt = a._runtime = Recording(events)
    release, (call, queued) = await call_in_flight(a, events)
    if ending == "cleanup":
        a.cleanup()
    else:
        await asyncio.wait_for(asyncio.gather(a.shutdown(), a.shutdown()), 5.0)
    assert events == [("close", threading.current_thread().name)] and rt.closed == 1
    assert a._runtime is None and a._fixture is None and a._engine_executor is None
    release.set()
    await call
    assert [e for e, _ in events] == ["close", "call"] and events[1][1].startswith(
        "vorlane-engine")
    with pytest.raises(RuntimeError, match="released"):
        await queued  # handed over before the release: it never runs
    await a.shutdown()
    assert rt.closed == 1


@pytest.mark.asyncio
async def test_an_idle_worker_is_released_and_the_runtime_closed_at_once():
    a = loaded()
    events = []
    rt = a._runtime = Recording(events)
    worker = await a._engine(threading.current_thread)
    a.cleanup()
    assert events == [("close", threading.current_thread().name)] and rt.closed == 1
    assert not worker.is_alive()
