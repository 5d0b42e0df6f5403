"""run() and the lazy start of the stream's tasks: what starts when, what cancelling and closing
the iteration do, how output items are routed, and what a new stream finds."""
import asyncio

import pytest

from vorlane import _avatar
from vorlane._avatar import AsyncAvatar
from vorlane._exceptions import RuntimeNotReadyError
from vorlane._models import VideoFrame

END = _avatar._STREAM_END
NO_MODEL = "AsyncAvatar: no fixture loaded. Call create(model_path=...)."


@pytest.mark.asyncio
async def test_run_without_a_model_starts_nothing():
    a = AsyncAvatar()
    it = a.run()
    with pytest.raises(RuntimeNotReadyError, match=r"^AsyncAvatar: no fixture loaded\. Call "):
        await it.__anext__()
    assert a._running is False and a._producer_task is None and a._emitter_task is None


@pytest.mark.asyncio
@pytest.mark.parametrize("output_size,engine_id,clock", [
    (None, "marlow2", True), ((40, 30), "marlow2", False), (None, None, False)])
async def test_the_first_iteration_starts_the_tasks(avatar_on, monkeypatch, until, output_size,
                                                    engine_id, clock):
    a = await avatar_on(output_size=output_size, engine_id=engine_id)
    made = []
    create_task = asyncio.create_task

    def noted(coro, **kw):
        if kw.get("name"):  # the stream's tasks (the waits of Python 3.10 have no name)
            made.append(kw["name"])
        return create_task(coro, **kw)
    monkeypatch.setattr(asyncio, "create_task", noted)
    first, second = a.run(), a.run()
    assert first is not second and a._producer_task is None
    reading = asyncio.ensure_future(first.__anext__())
    await until(lambda: a._producer_task is not None)
    producer = a._producer_task
    assert a._running and producer.get_name() == "vorlane-calder-async-producer"
    also = asyncio.ensure_future(second.__anext__())
    await asyncio.sleep(0.05)
    assert a._producer_task is producer
    if clock:
        assert made == ["vorlane-m2-playout-clock", "vorlane-calder-async-producer"]
        assert a._emitter_task.get_name() == "vorlane-m2-playout-clock"
        assert isinstance(a._playout, asyncio.Queue) and a._playout_reset is False
    else:
        assert made == ["vorlane-calder-async-producer"]
        assert a._emitter_task is None and a._playout is None
    await a.stop()
    for pending in (reading, also):
        pending.cancel()


@pytest.mark.asyncio
async def test_cancelling_the_consumer_stops_the_stream(avatar_on, make_tone, frames_until,
                                                        until):
    a = await avatar_on(output_size=(40, 30))
    got = []

    async def consume():
        async for f in a.run():
            got.append(f)

    consumer = asyncio.ensure_future(consume())
    await until(lambda: a._producer_task is not None)
    producer = a._producer_task
    consumer.cancel()
    with pytest.raises(asyncio.CancelledError):
        await consumer
    assert producer.done() and a._running is False and a._producer_task is None
    assert a._out_queue.qsize() == 1  # the end of the stream, which the next start discards
    await a.push_audio(make_tone([0.5] * 4).tobytes(), 16000)  # a new stream on the same model
    frames = await frames_until(a, lambda f: f.end_of_speech)
    assert got == [] and [f.frame_index for f in frames] == [0, 1, 2, 3]


@pytest.mark.asyncio
async def test_closing_the_iterator_stops_nothing(avatar_on, make_tone, frames_until):
    a = await avatar_on()
    it = a.run()
    await asyncio.wait_for(it.__anext__(), 5.0)  # an idle frame
    await it.aclose()
    assert a._running and not a._producer_task.done()
    await a.push_audio(make_tone([0.5] * 4).tobytes(), 16000)
    frames = await frames_until(a, lambda f: f.end_of_speech)
    assert [f.frame_index for f in frames] == [0, 1, 2, 3]


@pytest.mark.asyncio
async def test_an_exception_item_then_the_end(avatar_on):
    a = await avatar_on()
    a._running = True  # a stream whose producer already ended after a failure
    error = KeyError("lost")
    a._out_queue.put_nowait(VideoFrame(frame_index=7))
    a._out_queue.put_nowait(error)
    a._out_queue.put_nowait(END)
    it = a.run()
    assert (await it.__anext__()).frame_index == 7
    with pytest.raises(KeyError) as raised:
        await it.__anext__()
    assert raised.value is error
    assert [f async for f in a.run()] == []


def producers():
    return [t for t in asyncio.all_tasks() if t.get_name() == "vorlane-calder-async-producer"]


@pytest.mark.parametrize("output_size,engine_id,call", [
    (None, None, "push_audio"), ((40, 30), None, "tick_compose_to_size"),
    (None, "marlow2", "push_audio")])
def test_a_stream_that_failed_runs_again_from_the_third_iteration(
        run_virtual, avatar_on, runtimes, make_tone, frames_until, output_size, engine_id, call):
    async def main():
        a = await avatar_on(output_size=output_size, engine_id=engine_id, output_buffer_size=0)
        error = RuntimeError("engine lost")

        def fail_once(*args):
            del runtimes.faults[call]
            raise error
        runtimes.faults[call] = fail_once
        await a.push_audio(make_tone([0.5] * 4).tobytes(), 16000)
        with pytest.raises(RuntimeError) as raised:
            async for _ in a.run():
                pass
        assert raised.value is error
        assert [f async for f in a.run()] == []  # the end of the stream behind the failure
        failed = a._producer_task
        await asyncio.sleep(1.0)
        assert failed.done() and a._running
        pcm = make_tone([0.2, 0.9, 0.4, 0.7, 0.5, 0.3])
        for start in range(0, pcm.size, 320):  # speech of a message left open, meanwhile
            await a.push_audio(pcm[start:start + 320].tobytes(), 16000, last_chunk=False)
        # Two iterations starting together start one stream.
        one, two = a.run(), a.run()
        firsts = [asyncio.ensure_future(it.__anext__()) for it in (one, two)]
        await asyncio.sleep(0)
        assert producers() == [a._producer_task] and a._producer_task is not failed
        await asyncio.sleep(2.0)
        queued = list(a._out_queue._queue) + [f.result() for f in firsts if f.done()]
        assert not any(getattr(f, "end_of_speech", False) for f in queued)  # still open
        await a.flush()
        frames = [await f for f in firsts] + await frames_until(a, lambda f: f.end_of_speech)
        ticks = [f for f in frames if f.source_message_id is not None]
        assert [f.frame_index for f in ticks] == list(range(len(ticks)))
        assert [f for f in ticks if f.bgr_image is not None][-1].frame_index == 5
        assert ticks[-1].end_of_speech and not any(f.end_of_speech for f in ticks[:-1])
        assert len({f.source_message_id for f in ticks}) == 1
    run_virtual(main())


@pytest.mark.asyncio
@pytest.mark.parametrize("engine_id", [None, "marlow2"])
async def test_an_iteration_entered_during_a_stop_waits_for_it_then_streams(
        avatar_on, runtimes, make_tone, frames_until, engine_id):
    """A stream that failed, then a stop of it: an iteration entered while the stop is under
    way attaches to nothing of the stopped stream; once the stop has ended it starts the next
    stream, which plays the speech queued for it."""
    a = await avatar_on(engine_id=engine_id)

    def fail(*args):
        raise RuntimeError("engine lost")
    runtimes.faults["push_audio"] = fail
    await a.push_audio(make_tone([0.5] * 4).tobytes(), 16000)
    with pytest.raises(RuntimeError):
        async for _ in a.run():
            pass
    assert [f async for f in a.run()] == []
    del runtimes.faults["push_audio"]
    await a.push_audio(make_tone([0.5]).tobytes(), 16000)  # for the next stream
    stopped = a._producer_task
    stopping = asyncio.ensure_future(a.stop())
    await asyncio.sleep(0)  # the stop has begun
    assert not stopping.done() and a._stopping is not None
    frames = await frames_until(a, lambda f: f.end_of_speech)
    assert stopping.done() and a._producer_task not in (None, stopped)
    ticks = [f for f in frames if f.source_message_id is not None and f.bgr_image is not None]
    assert len(ticks) == 1 and ticks[0].audio_chunk.data.size == 640
    await a.stop()
    assert not any(t.get_name() == "vorlane-m2-playout-clock" for t in asyncio.all_tasks())


@pytest.mark.asyncio
async def test_a_producer_task_that_ended_with_an_error_raises_it_then_restarts(avatar_on):
    a = await avatar_on()
    a._running = True

    async def broken():
        raise KeyError("lost")
    a._producer_task = asyncio.ensure_future(broken())
    await asyncio.sleep(0)
    with pytest.raises(KeyError):
        await a.run().__anext__()
    assert not a._running and a._producer_task is None
    frame = await asyncio.wait_for(a.run().__anext__(), 5.0)  # an idle frame: it runs
    assert isinstance(frame, VideoFrame) and not a._producer_task.done()
    await a.stop()


@pytest.mark.asyncio
async def test_a_stream_ended_by_cleanup_leaves_nothing_stale(avatar_on, make_model, runtimes,
                                                              until):
    a = await avatar_on(output_buffer_size=1)
    it = a.run()
    await asyncio.wait_for(it.__anext__(), 5.0)
    # The producer now waits to put its third idle frame: the second fills the queue.
    await until(lambda: len(runtimes.named("get_source_frame")) >= 3)
    old = a._producer_task
    a.cleanup()
    assert a._out_queue.get_nowait() is END and a._out_queue.empty()
    a._out_queue.put_nowait(END)  # as cleanup leaves it for a consumer that never came
    await a.set_model(str(make_model("calder1", name="again.json")))
    await until(old.done)
    assert old.cancelled()
    frame = await asyncio.wait_for(a.run().__anext__(), 5.0)
    assert isinstance(frame, VideoFrame)  # an idle frame of the new stream, not its end


@pytest.mark.asyncio
async def test_emit_out_routes_by_the_playout_queue():
    a = AsyncAvatar(output_buffer_size=1)
    await a._emit_out("first")
    assert a._out_queue.get_nowait() == "first"
    a._playout = asyncio.Queue()
    await a._emit_out("paced")
    assert a._playout.get_nowait() == "paced" and a._out_queue.empty()
    a._playout = None
    a._out_queue.put_nowait("full")
    waiting = asyncio.ensure_future(a._emit_out("second"))
    await asyncio.sleep(0.01)
    assert not waiting.done()
    assert a._out_queue.get_nowait() == "full"
    await waiting
    assert a._out_queue.get_nowait() == "second"


def test_drop_queued_resting_keeps_the_rest_in_order():
    a = AsyncAvatar(output_buffer_size=0)
    frame, kept, error = VideoFrame(frame_index=1), VideoFrame(frame_index=2), OSError("x")
    resting = []
    for _ in range(2):
        r = VideoFrame()
        r._vl_resting = True
        resting.append(r)
    kept._vl_resting = False
    for item in (frame, resting[0], error, kept, resting[1], END):
        a._out_queue.put_nowait(item)
    a._drop_queued_resting()
    assert [a._out_queue.get_nowait() for _ in range(4)] == [frame, error, kept, END]
    assert a._out_queue.empty()
    a._drop_queued_resting()
    assert a._out_queue.empty()
