"""stop, shutdown and cleanup of running streams on the synthetic runtime: the bounded waits with
a runtime that blocks, a producer that ended with an exception, the wake-up control, and the
engine released once, after its call in flight, while the event loop runs on (also when a new
model replaces it)."""
import asyncio
import threading
import time

import numpy as np
import pytest

from _teardown_util import assert_stopped
from vorlane import _avatar
from vorlane._models import VideoControl

OUT = (40, 30)


def is_eos(f):
    return f.end_of_speech


class Blocker:
    """Makes a runtime call block its thread until released."""

    def __init__(self):
        self.release, self.blocked = threading.Event(), threading.Event()
        self.returned = threading.Event()
        self.threads = []

    def __call__(self, *args):
        self.threads.append(threading.current_thread().name)
        self.blocked.set()
        self.release.wait(30.0)
        self.returned.set()


@pytest.mark.asyncio
async def test_stop_cancels_a_producer_stuck_in_the_engine(avatar_on, runtimes, make_tone,
                                                            monkeypatch):
    monkeypatch.setattr(_avatar, "_STOP_WAIT_S", 0.2)
    monkeypatch.setattr(_avatar, "_STOP_CANCEL_WAIT_S", 0.2)
    a = await avatar_on()
    block = Blocker()
    runtimes.faults["pull_frame"] = block
    await a.push_audio(make_tone([0.5] * 6).tobytes(), 16000)
    it = a.run()
    pending = asyncio.ensure_future(it.__anext__())  # an idle frame, or the stuck tick
    await asyncio.get_running_loop().run_in_executor(None, block.blocked.wait, 10.0)
    producer = a._producer_task
    t0 = time.monotonic()
    await a.stop()
    assert time.monotonic() - t0 >= 0.2  # it waited for the producer before cancelling it
    assert producer.cancelled()
    assert_stopped(a)
    block.release.set()
    await a.shutdown()  # the engine is released once its call in flight has returned
    assert runtimes.names()[-1] == "close" and block.threads[0].startswith("vorlane-engine")
    pending.cancel()


@pytest.mark.asyncio
async def test_a_call_that_a_stopped_stream_left_on_the_engine_never_reaches_the_next(
        avatar_on, runtimes, make_tone, frames_until, monkeypatch):
    """Stopped while its compose call is stuck: the producer is cancelled and the call runs on.
    When it returns at last, after the next stream began, it is not counted in that stream."""
    monkeypatch.setattr(_avatar, "_STOP_WAIT_S", 0.05)
    monkeypatch.setattr(_avatar, "_STOP_CANCEL_WAIT_S", 0.05)
    a = await avatar_on(output_size=OUT)
    block = Blocker()
    runtimes.faults["tick_compose_to_size"] = block
    await a.push_audio(make_tone([0.9] * 8).tobytes(), 16000)
    pending = asyncio.ensure_future(a.run().__anext__())
    await asyncio.get_running_loop().run_in_executor(None, block.blocked.wait, 10.0)
    await a.stop()
    del runtimes.faults["tick_compose_to_size"]
    pending.cancel()
    said = make_tone([0.1, 0.5, 0.2, 0.7, 0.3])
    await a.push_audio(said.tobytes(), 16000)
    reading = asyncio.ensure_future(frames_until(a, is_eos))
    await asyncio.sleep(0.1)  # the next stream has begun
    block.release.set()
    first = await reading
    await a.push_audio(said.tobytes(), 16000)
    again = await frames_until(a, is_eos)
    for frames in (first, again):
        assert [f.frame_index for f in frames] == [0, 1, 2, 3, 4]
    assert all(np.array_equal(f.bgr_image, g.bgr_image) for f, g in zip(first, again))


@pytest.mark.asyncio
@pytest.mark.parametrize("ending", ["shutdown", "set_model"])
async def test_a_busy_engine_worker_never_holds_up_an_ending(avatar_on, runtimes, make_tone,
                                                             make_model, frames_until,
                                                             monkeypatch, ending):
    monkeypatch.setattr(_avatar, "_STOP_WAIT_S", 0.05)
    monkeypatch.setattr(_avatar, "_STOP_CANCEL_WAIT_S", 0.05)
    a = await avatar_on()
    first = a._runtime
    block = Blocker()
    runtimes.faults["pull_frame"] = block
    closes = []  # for each close: whether the blocked call had returned by then
    runtimes.faults["close"] = lambda: closes.append(block.returned.is_set())
    await a.push_audio(make_tone([0.5] * 6).tobytes(), 16000)
    pending = asyncio.ensure_future(a.run().__anext__())
    await asyncio.get_running_loop().run_in_executor(None, block.blocked.wait, 10.0)
    if ending == "shutdown":
        await asyncio.wait_for(a.shutdown(), 10.0)
    else:
        await asyncio.wait_for(a.set_model(str(make_model("calder1", name="next.json"))), 10.0)
    # Ended while the call still runs: the runtime is closed under it, once.
    assert closes == [False] and not block.returned.is_set()
    block.release.set()
    if ending == "shutdown":
        assert a._runtime is None and a._fixture is None
    else:
        assert a._runtime is not first
        del runtimes.faults["pull_frame"]
        await a.push_audio(make_tone([0.5] * 4).tobytes(), 16000)
        frames = await frames_until(a, is_eos)
        assert [f.frame_index for f in frames] == [0, 1, 2, 3]
    pending.cancel()


@pytest.mark.asyncio
async def test_stop_from_inside_the_consumer_loop(avatar_on, make_tone):
    a = await avatar_on(output_size=OUT)
    await a.push_audio(make_tone([0.5] * 30).tobytes(), 16000)
    got = []
    async for f in a.run():
        got.append(f)
        if f.frame_index == 2:
            await a.stop()
            break
    assert [f.frame_index for f in got] == [0, 1, 2]
    assert_stopped(a)


@pytest.mark.parametrize("engine_id,output_size", [("marlow2", None), (None, None), (None, OUT)])
@pytest.mark.parametrize("stopper", ["another task", "the consumer, reading on"])
def test_an_iteration_still_reading_ends_with_the_stop(run_virtual, avatar_on, make_tone,
                                                       engine_id, output_size, stopper):
    async def main():
        a = await avatar_on(engine_id=engine_id, output_size=output_size)
        got = []

        async def consume():
            async for f in a.run():
                got.append(f)
                if stopper == "another task":
                    await asyncio.sleep(0.3)  # slower than the stream: the output queue is full
                elif len(got) == 3:
                    await a.stop()

        consumer = asyncio.ensure_future(consume())
        await a.push_audio(make_tone([0.5] * 60).tobytes(), 16000)
        await asyncio.sleep(1.0)
        if stopper == "another task":
            await a.stop()
        await asyncio.wait_for(consumer, 5.0)  # ended, not waiting for ever
        assert len(got) >= 3 and not a._running
        await a.push_audio(make_tone([0.5] * 4).tobytes(), 16000)  # a new stream starts clean
        assert await asyncio.wait_for(a.run().__anext__(), 5.0) is not None
    run_virtual(main())


@pytest.mark.asyncio
async def test_stop_with_a_full_output_queue_and_no_reader(avatar_on, make_tone, until):
    a = await avatar_on(output_size=OUT)
    await a.push_audio(make_tone([0.5] * 40).tobytes(), 16000)
    it = a.run()
    await it.__anext__()
    await until(a._out_queue.full)
    producer = a._producer_task
    await a.stop()
    assert producer.done() and not producer.cancelled()
    assert_stopped(a)


@pytest.mark.asyncio
async def test_cleanup_while_a_consumer_waits(avatar_on, runtimes, make_tone, frames_until,
                                              until):
    a = await avatar_on(output_size=OUT)
    await a.push_audio(make_tone([0.5] * 4).tobytes(), 16000)
    await frames_until(a, is_eos)
    tail = []

    async def consume():
        async for f in a.run():
            tail.append(f)

    consumer = asyncio.ensure_future(consume())
    await until(lambda: a._out_queue._getters)  # the consumer waits for an item
    producer = a._producer_task
    a.cleanup()
    await asyncio.wait_for(consumer, 5.0)  # handed the end of the stream
    await asyncio.sleep(0)
    assert tail == [] and producer.cancelled()
    assert a._runtime is None and a._fixture is None and not a._running
    a.cleanup()
    await a.shutdown()
    assert runtimes.names().count("close") == 1


class Fatal(BaseException):
    """Not an Exception: the producer does not turn it into an output item."""


async def next_input_that_loses_a_cancellation(self, wait_s):
    """The producer's wait for its next item (and its era) as a wait_for of Python 3.10 makes it:
    a cancellation that comes in the loop step in which the item does is lost, and the item
    returned."""
    get = asyncio.ensure_future(self._in_queue.take())
    try:
        return await asyncio.wait_for(asyncio.shield(get), wait_s)
    except asyncio.CancelledError:
        if get.done() and not get.cancelled():
            return get.result()
        get.cancel()
        raise


@pytest.mark.asyncio
@pytest.mark.parametrize("output_size", [None, OUT])
async def test_a_producer_that_cleanup_detached_makes_no_engine_call(
        avatar_on, runtimes, make_tone, warnings_log, until, monkeypatch, output_size):
    monkeypatch.setattr(_avatar.AsyncAvatar, "_next_input",
                        next_input_that_loses_a_cancellation)
    a = await avatar_on("calder2-light", output_size=output_size)
    pending = asyncio.ensure_future(a.run().__anext__())
    await until(lambda: a._in_queue._getters)  # the producer waits for an item
    producer, made = a._producer_task, len(runtimes.calls)
    await a.push_audio(make_tone([0.5] * 4).tobytes(), 16000)  # it comes ...
    a.cleanup()  # ... in the step in which the producer is cancelled
    await asyncio.wait_for(asyncio.wait((producer,)), 5.0)
    assert [name for _, name, _ in runtimes.calls[made:]] == ["close"]
    assert warnings_log == []
    await asyncio.wait((pending,), timeout=5.0)  # an idle frame, or the end of the stream
    assert pending.done()


@pytest.mark.asyncio
async def test_what_stop_drops_and_what_plays_after_it(avatar_on, make_tone, frames_until):
    """As the README says: stop() drops what the stream had taken, the utterance queued behind
    the one that ended included; the rest of a cut utterance, pushed after the stop, plays as
    an utterance of its own from its first frame."""
    a = await avatar_on(output_size=OUT)
    for levels in ([0.2] * 4, [0.8] * 4):  # two utterances pushed at once
        await a.push_audio(make_tone(levels).tobytes(), 16000)
    await frames_until(a, is_eos)  # the first ends; the stream has taken the second
    await a.stop()
    third = make_tone([0.5] * 3)
    await a.push_audio(third.tobytes(), 16000)
    frames = await frames_until(a, is_eos)
    assert [f.frame_index for f in frames] == [0, 1, 2]  # the second never plays
    # An utterance in pieces, cut by a stop: no end of speech; its rest is an utterance.
    pieces = make_tone([0.1, 0.9] * 10)
    await a.push_audio(pieces[:16 * 640].tobytes(), 16000, last_chunk=False)
    cut = await frames_until(a, lambda f: f.frame_index == 3)
    await a.stop()
    await a.push_audio(pieces[16 * 640:].tobytes(), 16000, last_chunk=False)
    await a.flush()
    rest = await frames_until(a, is_eos)
    assert not any(f.end_of_speech for f in cut)
    assert [f.frame_index for f in rest] == [0, 1, 2, 3]
    assert len({f.source_message_id for f in cut + rest}) == 2


async def collect(avatar, frames):
    async for f in avatar.run():
        frames.append(f)


def messages(frames):
    """The frames of a stream's messages, idle frames left out, as (message id, frame indices
    of the pictures, indices of the frames with the end of speech) in the order they came."""
    out = []
    for f in frames:
        if f.source_message_id is None:
            assert not f.end_of_speech  # no bare end marker
            continue
        if not out or out[-1][0] != f.source_message_id:
            out.append((f.source_message_id, [], []))
        if f.bgr_image is not None:
            out[-1][1].append(f.frame_index)
        if f.end_of_speech:
            out[-1][2].append(f.frame_index)
    return out


@pytest.mark.asyncio
@pytest.mark.parametrize("wait", ["this Python's", "Python 3.10's"])
@pytest.mark.parametrize("output_size", [None, OUT])
@pytest.mark.parametrize("cut", ["stop", "set_model", "a failure"])
async def test_speech_a_cut_stream_left_untaken_is_an_utterance_of_its_own(
        avatar_on, runtimes, make_model, make_tone, until, monkeypatch, output_size, cut, wait):
    """Pieces of an utterance that the stream had not taken when a stop, a model change or a
    failure ended it play in the next stream as an utterance of their own, ended by their own
    end of speech, before what was pushed after the cut, which comes whole under its own id.
    The first piece comes in the step of the stop: the producer's wait has it, and gives it
    back. Also through the wait that the producer makes on Python 3.10, on every Python."""
    if wait == "Python 3.10's":
        monkeypatch.setattr(_avatar, "_TIMEOUT", None)
    a = await avatar_on(output_size=output_size)
    frames = []
    reader = asyncio.ensure_future(collect(a, frames))
    await until(lambda: a._in_queue._getters)  # the producer waits for speech
    pieces = make_tone([0.4] * 8)
    if cut == "a failure":
        def fail(*args):
            raise RuntimeError("the engine failed")
        runtimes.faults["push_audio" if output_size is None else "tick_compose_to_size"] = fail
        await a.push_audio(make_tone([0.9] * 4).tobytes(), 16000)  # the producer takes it
    for start in range(0, pieces.size, 320):  # pushed at once: the producer takes none
        await a.push_audio(pieces[start:start + 320].tobytes(), 16000, last_chunk=False)
    if cut == "stop":
        await a.stop()
    elif cut == "set_model":
        await a.set_model(str(make_model(frame_width=32, frame_height=24, name="next.json")))
    else:
        await asyncio.wait((reader,), timeout=5.0)
        assert isinstance(reader.exception(), RuntimeError)
        assert [f async for f in a.run()] == []  # the end of the failed stream
        runtimes.faults.clear()
    await asyncio.wait((reader,), timeout=5.0)
    assert reader.done() and a._in_queue.qsize() == 16
    nxt = VideoControl.from_audio(make_tone([0.2] * 3).tobytes(), 16000)
    await a.push(nxt)
    frames.clear()
    reader = asyncio.ensure_future(collect(a, frames))
    try:
        await until(lambda: any(f.end_of_speech and f.source_message_id == nxt.message_id
                                for f in frames))
    finally:
        reader.cancel()
        await asyncio.wait((reader,))
    (_, rest, rest_end), (last_id, ticks, end) = messages(frames)
    assert rest == list(range(8)) and rest_end == [7]
    assert last_id == nxt.message_id and ticks == [0, 1, 2] and end == [2]


@pytest.mark.asyncio
@pytest.mark.parametrize("output_size", [None, OUT])
async def test_a_stream_that_a_stop_cut_after_all_its_speech_leaves_no_end_marker(
        avatar_on, make_tone, until, output_size):
    """The end of an utterance whose speech the stopped stream had taken, and the wake-up of
    the stop, are not left for the next stream: it begins with the next utterance itself."""
    a = await avatar_on(output_size=output_size)
    frames = []
    reader = asyncio.ensure_future(collect(a, frames))
    pieces = make_tone([0.4] * 8)
    for start in range(0, pieces.size, 320):
        await a.push_audio(pieces[start:start + 320].tobytes(), 16000, last_chunk=False)
    await until(lambda: a._in_queue.empty())  # all taken
    await a.flush()  # the end of the utterance, in the step of the stop
    await a.stop()
    await asyncio.wait((reader,), timeout=5.0)
    nxt = VideoControl.from_audio(make_tone([0.2] * 3).tobytes(), 16000)
    await a.push(nxt)
    frames.clear()
    reader = asyncio.ensure_future(collect(a, frames))
    try:
        await until(lambda: any(f.end_of_speech for f in frames))
    finally:
        reader.cancel()
        await asyncio.wait((reader,))
    assert messages(frames) == [(nxt.message_id, [0, 1, 2], [2])]


@pytest.mark.asyncio
async def test_a_producer_that_raised(avatar_on, runtimes, make_tone):
    a = await avatar_on(output_size=OUT)

    def fatal(*args):
        raise Fatal("engine gone")
    runtimes.faults["tick_compose_to_size"] = fatal
    await a.push_audio(make_tone([0.5] * 6).tobytes(), 16000)
    assert [f async for f in a.run()] == []  # the stream still ends
    assert isinstance(a._producer_task.exception(), Fatal)
    with pytest.raises(Fatal):
        await a.shutdown()  # every step is taken, the engine released, then it is raised
    assert_stopped(a)
    assert a._in_queue.empty()  # the wake-up control nobody read was taken back
    assert a._runtime is None and runtimes.names().count("close") == 1


@pytest.mark.asyncio
async def test_a_failed_stream_then_stop_then_a_clean_start(avatar_on, runtimes, make_tone,
                                                            frames_until):
    a = await avatar_on(output_size=OUT)

    def fail(*args):
        raise RuntimeError("compose failed")
    runtimes.faults["tick_compose_to_size"] = fail
    await a.push_audio(make_tone([0.5] * 6).tobytes(), 16000)
    with pytest.raises(RuntimeError, match="compose failed"):
        async for _ in a.run():
            pass
    await a.stop()
    assert a._in_queue.empty()
    del runtimes.faults["tick_compose_to_size"]
    await a.push_audio(make_tone([0.5] * 4).tobytes(), 16000)
    frames = await frames_until(a, is_eos)
    assert [(f.frame_index, f.bgr_image is None) for f in frames] == [
        (0, False), (1, False), (2, False), (3, False)]


@pytest.mark.asyncio
async def test_shutdown_of_a_running_stream(avatar_on, runtimes, make_tone, frames_until):
    a = await avatar_on()
    await a.push_audio(make_tone([0.5] * 4).tobytes(), 16000)
    await frames_until(a, is_eos)
    producer = a._producer_task
    await a.shutdown()
    assert producer.done() and not producer.cancelled()
    assert_stopped(a)
    assert a._runtime is None and a._fixture is None and a._engine_executor is None
    assert runtimes.names()[-1] == "close"
    await a.shutdown()
    a.cleanup()
    assert runtimes.names().count("close") == 1


@pytest.mark.asyncio
async def test_set_model_restarts_on_the_new_model(avatar_on, make_model, make_tone,
                                                   frames_until):
    a = await avatar_on()
    await a.push_audio(make_tone([0.5] * 4).tobytes(), 16000)
    await frames_until(a, is_eos)
    await a.set_model(str(make_model("calder1", name="big.json", frame_width=64,
                                     frame_height=48, samples_per_tick=800)))
    assert not a._running
    await a.push_audio(make_tone([0.5] * 4, spt=800).tobytes(), 16000)
    frames = await frames_until(a, is_eos)
    assert [f.frame_index for f in frames] == [0, 1, 2, 3]
    assert frames[0].bgr_image.shape == (48, 64, 3) and frames[0].audio_chunk.data.size == 800


@pytest.mark.parametrize("delay_ms", [0, 1, 3, 7, 13, 21, 34, 55])
@pytest.mark.parametrize("ending", ["shutdown", "set_model"])
def test_an_m2_stream_nobody_reads_any_more_ends_when_told(run_virtual, avatar_on, make_model,
                                                            make_tone, ending, delay_ms):
    """The consumer leaves at the first end of speech while a second utterance is queued, and
    the playout clock fills the output queue; the ending, at varied moments after that, ends.
    (It hung when a cancellation of the clock came in the step in which its wait got an item.)"""
    async def main():
        a = await avatar_on(engine_id="marlow2")

        async def consume():
            async for f in a.run():
                if f.end_of_speech:
                    return
        consumer = asyncio.ensure_future(consume())
        for _ in range(2):
            await a.push_audio(make_tone([0.5] * 8).tobytes(), 16000)
        await asyncio.wait_for(consumer, 10.0)
        while not a._out_queue.full():
            await asyncio.sleep(0.005)
        await asyncio.sleep(delay_ms / 1000)
        if ending == "shutdown":
            await asyncio.wait_for(asyncio.shield(a.shutdown()), 10.0)
        else:
            await asyncio.wait_for(asyncio.shield(a.set_model(str(make_model("calder1")))), 10.0)
        assert not a._running and a._emitter_task is None
    run_virtual(main())
