"""interrupt(): the utterance in flight is dropped, nothing of it reaches the consumer
afterwards, and the stream goes on with the next one."""
import asyncio
import threading

import numpy as np
import pytest

from vorlane import _avatar
from vorlane._models import VideoControl, VideoFrame

OUT = (40, 30)


def is_eos(f):
    return f.end_of_speech


async def push_pieces(a, pcm, last=True):
    for start in range(0, pcm.size, 320):
        await a.push_audio(pcm[start:start + 320].tobytes(), 16000,
                           last_chunk=last and start + 320 >= pcm.size)


@pytest.mark.asyncio
@pytest.mark.parametrize("output_size,engine", [
    (None, "calder1"), (OUT, "calder1"), (None, "calder2-light")])
async def test_barge_in_in_the_middle_of_a_message(avatar_on, runtimes, make_tone, frames_until,
                                                   output_size, engine):
    a = await avatar_on(engine, output_size=output_size)
    await push_pieces(a, make_tone([0.6] * 40), last=False)
    cut = await frames_until(a, lambda f: f.frame_index == 5)
    a.interrupt()
    assert a._in_queue.empty() and a._out_queue.empty()
    await push_pieces(a, make_tone([0.3] * 5))
    frames = await frames_until(a, is_eos)
    assert cut[0].source_message_id not in {f.source_message_id for f in frames}
    pictures = [f for f in frames if f.bgr_image is not None]
    assert [f.frame_index for f in pictures] == [0, 1, 2, 3, 4]
    if engine == "calder1":
        assert len(runtimes.made) == 2  # a fresh runtime for the next utterance
    else:
        assert len(runtimes.made) == 1  # v2: the same runtime, reset


async def collect(avatar, frames):
    async for f in avatar.run():
        frames.append(f)


@pytest.mark.asyncio
@pytest.mark.parametrize("wait", ["this Python's", "Python 3.10's"])
@pytest.mark.parametrize("output_size", [None, OUT])
async def test_a_barge_in_steps_after_a_piece_leaves_nothing_of_it_to_the_next_utterance(
        avatar_on, make_tone, tick_audio, monkeypatch, until, output_size, wait):
    """Pieces 20 ms apart, as a speech engine sends them, then one more and a barge-in 0, 1 or 2
    loop steps later: whether or not the producer's wait has taken that piece by then, it is
    the cut utterance's, and the next one comes whole. Also through the wait that the producer
    makes on Python 3.10, here on every Python."""
    if wait == "Python 3.10's":
        monkeypatch.setattr(_avatar, "_TIMEOUT", None)
    a = await avatar_on(output_size=output_size)
    frames = []
    reader = asyncio.ensure_future(collect(a, frames))
    cut, nxt = make_tone([0.6] * 10), make_tone([0.3] * 3)
    try:
        for steps in (0, 1, 2, 0, 1, 2):
            for start in range(0, 3520, 320):  # five ticks, then one more piece
                await asyncio.sleep(0.02)
                await a.push_audio(cut[start:start + 320].tobytes(), 16000, last_chunk=False)
            for _ in range(steps):
                await asyncio.sleep(0)
            mark = len(frames)
            a.interrupt()
            control = VideoControl.from_audio(nxt.tobytes(), 16000)
            await a.push(control)
            await until(lambda: any(f.end_of_speech for f in frames[mark:]))
            mine = [f for f in frames[mark:] if f.source_message_id is not None]
            assert {f.source_message_id for f in mine} == {control.message_id}
            ticks = [f for f in mine if f.bgr_image is not None]
            assert [f.frame_index for f in ticks] == [0, 1, 2]
            audio = np.concatenate([f.audio_chunk.data for f in ticks])
            assert np.array_equal(audio, tick_audio(nxt))
    finally:
        reader.cancel()
        await asyncio.wait((reader,))


@pytest.mark.asyncio
async def test_barge_in_between_messages(avatar_on, make_tone, frames_until):
    a = await avatar_on(output_size=OUT)
    await a.push_audio(make_tone([0.5] * 4).tobytes(), 16000)
    one = await frames_until(a, is_eos)
    a.interrupt()
    a.interrupt()  # a second one finds nothing more to drop
    await a.push_audio(make_tone([0.5] * 3).tobytes(), 16000)
    two = await frames_until(a, is_eos)
    assert [f.frame_index for f in one] == [0, 1, 2, 3]
    assert [f.frame_index for f in two] == [0, 1, 2]


@pytest.mark.asyncio
async def test_barge_in_keeps_a_failure_and_the_end_queued(avatar_on, runtimes, make_tone):
    a = await avatar_on(output_size=OUT)
    error = RuntimeError("engine lost")
    calls = []

    def fail_third(*args):
        calls.append(1)
        if len(calls) == 3:
            raise error
    runtimes.faults["tick_compose_to_size"] = fail_third
    await a.push_audio(make_tone([0.5] * 8).tobytes(), 16000)
    it = a.run()
    pending = asyncio.ensure_future(it.__anext__())
    first = await pending
    await asyncio.wait_for(a._producer_task, 5.0)  # ended: frame 1, the error, the end queued
    assert a._out_queue.qsize() == 3
    a.interrupt()
    with pytest.raises(RuntimeError) as raised:
        await it.__anext__()
    assert raised.value is error and first.frame_index == 0
    assert [f async for f in a.run()] == []


@pytest.mark.asyncio
async def test_a_picture_made_across_a_barge_in_never_leaves(avatar_on, runtimes, make_tone,
                                                             frames_until):
    a = await avatar_on()
    release, blocked = threading.Event(), threading.Event()

    def slow(index):
        if not release.is_set():
            blocked.set()
            release.wait(10.0)
    runtimes.faults["pull_frame"] = slow
    await a.push_audio(make_tone([0.6] * 8).tobytes(), 16000)
    it = a.run()
    reading = asyncio.ensure_future(it.__anext__())
    await asyncio.get_running_loop().run_in_executor(None, blocked.wait, 10.0)
    a.interrupt()
    release.set()
    await a.push_audio(make_tone([0.2] * 3).tobytes(), 16000)
    first = await reading
    frames = [first] + await frames_until(a, is_eos)
    frames = [f for f in frames if f.source_message_id is not None]
    assert [f.frame_index for f in frames] == [0, 1, 2]
    assert len({f.source_message_id for f in frames}) == 1


@pytest.mark.asyncio
async def test_a_frame_waiting_for_room_is_dropped_by_a_barge_in(avatar_on, make_tone,
                                                                 frames_until, until):
    a = await avatar_on(output_size=OUT, output_buffer_size=1)
    await a.push_audio(make_tone([0.6] * 10).tobytes(), 16000)
    it = a.run()
    cut = await it.__anext__()
    await until(lambda: a._out_queue._putters)  # frame 1 queued, frame 2 waits for room
    a.interrupt()
    await a.push_audio(make_tone([0.2] * 3).tobytes(), 16000)
    frames = await frames_until(a, is_eos)
    assert cut.frame_index == 0
    assert [f.frame_index for f in frames] == [0, 1, 2]
    assert cut.source_message_id not in {f.source_message_id for f in frames}


@pytest.mark.asyncio
async def test_barge_in_does_nothing_while_not_running(avatar_on, make_tone):
    a = await avatar_on(output_size=OUT)
    await a.push_audio(make_tone([0.5]).tobytes(), 16000)
    a._out_queue.put_nowait("left")
    event = a._interrupt_event
    a.interrupt()
    assert a._in_queue.qsize() == 1 and a._out_queue.qsize() == 1 and not event.is_set()


@pytest.mark.asyncio
async def test_barge_in_on_a_composed_and_on_an_m2_stream(avatar_on):
    a = await avatar_on(output_size=OUT)
    a._running = True  # running, as far as interrupt() looks
    a._m2_r0 = 0.5
    a._arr_t0, a._arr_s = 10.0, 2.0
    a._sync_pend.append((0.0, VideoFrame()))
    a._in_queue.put_nowait(VideoControl(end_of_speech=True))
    a.interrupt()
    assert a._in_queue.empty() and not a._sync_pend and a._interrupt_event.is_set()
    assert (a._m2_r0, a._arr_t0, a._arr_s, a._playout_reset) == (0.5, 10.0, 2.0, False)

    a._playout = asyncio.Queue()
    error, end = OSError("x"), object()
    for item in (VideoFrame(), error, VideoFrame(), end):
        a._playout.put_nowait(item)
    a._arr_t_end = 11.0
    a.interrupt()
    assert [a._playout.get_nowait() for _ in range(a._playout.qsize())] == [error, end]
    assert (a._m2_r0, a._arr_t0, a._arr_s, a._arr_done) == (None, None, 0.0, False)
    assert a._playout_reset is True and a._arr_t_end == 11.0
    a._running = False


@pytest.mark.asyncio
async def test_a_runtime_that_cannot_be_made_after_a_barge_in(avatar_on, runtimes, make_tone,
                                                              frames_until):
    a = await avatar_on()
    await a.push_audio(make_tone([0.5] * 4).tobytes(), 16000)
    await frames_until(a, is_eos)
    error = MemoryError("no room for a runtime")

    def refuse(fx):
        raise error
    runtimes.faults["Runtime"] = refuse
    a.interrupt()
    with pytest.raises(MemoryError) as raised:
        async for _ in a.run():
            pass
    assert raised.value is error
    assert [f async for f in a.run()] == []
