"""The m2 stream kind on the synthetic runtime (its engine identifier set to "marlow2"), through
the playout clock on virtual time: feeding in chunk-step slices, the engine's response times,
a barge-in during the slicing, the pictures held while speech comes far ahead of real
time, and a clock that fails."""
import asyncio
import threading

import numpy as np
import pytest

from vorlane import _avatar
from vorlane._models import VideoControl, VideoFrame

SPT = 640
SLICE = 25600


@pytest.fixture
def m2(avatar_on):
    async def make():
        a = await avatar_on(engine_id="marlow2")
        assert a._is_m2_stream()
        return a
    return make


def is_eos(f):
    return f.end_of_speech


def pushed(runtimes):
    return [args[0].size for args in runtimes.named("push_audio")]


@pytest.mark.parametrize("samples,pushes", [
    (SLICE, [SLICE]),
    (SLICE + 1, [SLICE, 1]),
    (3 * SLICE + 5000, [SLICE, SLICE, SLICE, 5000]),
])
def test_audio_goes_to_the_engine_in_slices(run_virtual, m2, runtimes, make_tone, frames_until,
                                            tick_audio, samples, pushes):
    async def main():
        a = await m2()
        pcm = make_tone([0.2, 0.8, 0.5, 0.1] * 60)[:samples]
        await a.push_audio(pcm.tobytes(), 16000, last_chunk=False)
        ticks = (samples // SPT) - 3
        first = await frames_until(a, lambda f: f.frame_index == ticks - 1)
        await a.flush()
        rest = await frames_until(a, is_eos)
        frames = first + rest
        total = -(-samples // SPT)
        assert pushed(runtimes)[:-1] == pushes  # then the padded tail
        assert [f.frame_index for f in frames] == list(range(total + 1))
        assert frames[-1].bgr_image is None  # a v2 tail ends with an end marker
        assert max(pushed(runtimes)) <= SLICE
        assert sum(pushed(runtimes)) == (total + 16) * SPT
        audio = b"".join(f.audio_chunk.data.tobytes() for f in frames[:-1])
        assert audio[:pcm.nbytes] == tick_audio(pcm).tobytes()
    run_virtual(main())


def test_the_engine_response_times(run_virtual, m2, runtimes, make_tone):
    async def main():
        loop = asyncio.get_running_loop()
        durations = [0.4, 0.2, 0.3, 0.1, 0.5]
        runtimes.faults["push_audio"] = lambda samples: loop.advance(durations.pop(0))
        a = await m2()
        reading = asyncio.ensure_future(read_all(a))
        pcm = make_tone([0.5] * 3)
        for i in range(3):
            await a.push_audio(pcm[i * SPT:(i + 1) * SPT].tobytes(), 16000, last_chunk=False)
        await pushes_done(runtimes, 3)
        assert a._m2_r0 == pytest.approx(0.4)  # the first push that made a tick ready
        assert a._m2_steady_s == pytest.approx(0.7 * 0.2 + 0.3 * 0.3)
        await a.flush()  # the padded tail: one more push
        await pushes_done(runtimes, 4)
        assert a._m2_steady_s == pytest.approx(0.7 * (0.7 * 0.2 + 0.3 * 0.3) + 0.3 * 0.1)
        await a.push_audio(pcm[:SPT].tobytes(), 16000, last_chunk=False)  # the next message
        await pushes_done(runtimes, 5)
        assert a._m2_r0 == pytest.approx(0.5)
        reading.cancel()
    run_virtual(main())


async def pushes_done(runtimes, n):
    """Waits until `n` pushes were made, then until the producer has nothing more to do."""
    while len(pushed(runtimes)) < n:
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.05)  # virtual time passes only once every task waits


async def read_all(a):
    async for _ in a.run():
        pass


def test_a_barge_in_stops_the_slicing(run_virtual, m2, runtimes, make_tone, frames_until):
    async def main():
        a = await m2()
        loop = asyncio.get_running_loop()
        calls = []

        def second_slice_barges_in(samples):
            calls.append(samples.size)
            if len(calls) == 2:
                done = threading.Event()
                loop.call_soon_threadsafe(lambda: (a.interrupt(), done.set()))
                done.wait(5.0)
        runtimes.faults["push_audio"] = second_slice_barges_in
        await a.push_audio(make_tone([0.5] * 250).tobytes(), 16000)  # 160000 samples
        frames = asyncio.ensure_future(frames_until(a, lambda f: f.source_message_id == "next"
                                                    and f.end_of_speech))
        await asyncio.sleep(0.2)
        assert calls == [SLICE, SLICE]  # the rest of the dropped message is not rendered
        control = VideoControl.from_audio(make_tone([0.3] * 4).tobytes(), 16000)
        control.message_id = "next"
        await a.push(control)
        got = await frames
        assert [f.frame_index for f in got] == [0, 1, 2, 3, 4]  # nothing of the cut message
        assert {f.source_message_id for f in got} == {"next"}
    run_virtual(main())


def test_speech_far_ahead_of_real_time_holds_a_bounded_number_of_pictures(
        run_virtual, avatar_on, runtimes, held_pictures, make_tone, frames_until, tick_audio):
    async def main():
        from vorlane._avatar import _M2_HOLD_FRAMES

        loop = asyncio.get_running_loop()
        runtimes.faults["push_audio"] = lambda samples: loop.advance(0.25)  # the engine's time
        a = await avatar_on(engine_id="marlow2", output_buffer_size=0)
        held = held_pictures(a)
        pcm = make_tone([0.2, 0.8, 0.5, 0.1] * 190)  # 30.4 s, all of it pushed at once
        for start in range(0, pcm.size, 16000):
            await a.push_audio(pcm[start:start + 16000].tobytes(), 16000,
                               last_chunk=start + 16000 >= pcm.size)
        frames = await frames_until(a, is_eos, timeout=60.0)
        assert max(held) == _M2_HOLD_FRAMES and len(held) == 760
        assert [f.frame_index for f in frames] == list(range(761))  # then the end marker
        audio = np.concatenate([f.audio_chunk.data for f in frames[:-1]])
        assert np.array_equal(audio, tick_audio(pcm))
        # The waits for room lie outside the timed pushes: the figures are the engine's own.
        assert a._m2_r0 == pytest.approx(0.25) and a._m2_steady_s == pytest.approx(0.25)
    run_virtual(main())


@pytest.mark.parametrize("cut", ["barge-in", "stop"])
def test_a_producer_waiting_for_room_ends_the_message_at_once(
        run_virtual, avatar_on, runtimes, make_tone, cut):
    async def main():
        loop = asyncio.get_running_loop()
        a = await avatar_on(engine_id="marlow2")
        got = []
        reading = asyncio.ensure_future(collect(a, got))
        await a.push_audio(make_tone([0.5] * 300).tobytes(), 16000)
        for _ in range(1000):  # wait for the clock to play and the producer to wait for room
            await asyncio.sleep(0.01)
            if a._held is not None and a._held.full() and not loop.workers:
                break
        assert a._held.full() and got
        producer, now = a._producer_task, loop.time()
        if cut == "stop":
            await a.stop()
            assert producer.done() and not producer.cancelled()
        else:
            a.interrupt()
            for _ in range(100):
                if not a._interrupt_event.is_set():  # the producer took up the barge-in
                    break
                await asyncio.sleep(0)
            assert not a._interrupt_event.is_set()
        assert loop.time() == now  # no clock step came in between
        reading.cancel()
    run_virtual(main())


async def collect(a, got):
    async for f in a.run():
        got.append(f)


class Fault(Exception):
    pass


def test_a_failing_clock_ends_its_stream(run_virtual, avatar_on, runtimes, make_tone,
                                         frames_until, until, monkeypatch):
    async def main():
        # Fewer pictures may be held than start an utterance: the producer waits for room while
        # the clock waits for a reason to start playing.
        monkeypatch.setattr(_avatar, "_M2_HOLD_FRAMES", 25)
        a = await avatar_on(engine_id="marlow2")
        error = Fault("the runtime cannot tell its chunk sizes")
        broken = False

        def chunk_sizes(rt):  # read by the clock's start predictor
            if broken:
                raise error
            raise AttributeError("samples_for_chunk")  # the synthetic runtime has none
        monkeypatch.setattr(type(a._runtime), "samples_for_chunk", property(chunk_sizes),
                            raising=False)
        got = []

        async def consume():
            with pytest.raises(Fault) as raised:
                async for f in a.run():
                    got.append(f)
            got.append(raised.value)

        consumer = asyncio.ensure_future(consume())
        # Queued without arrival accounting, which the predictor needs before it is asked.
        await a.push(VideoControl.from_audio(make_tone([0.5] * 60).tobytes(), 16000, False))
        await until(lambda: a._held is not None and a._held.full())
        producer = a._producer_task
        assert not producer.done() and got
        broken = True
        await a.push_audio(make_tone([0.5]).tobytes(), 16000, last_chunk=False)
        await asyncio.wait_for(consumer, 5.0)  # the clock's next step failed
        assert got[-1] is error and all(isinstance(f, VideoFrame) for f in got[:-1])
        assert all(f.source_message_id is None for f in got[:-1])  # resting frames only
        assert await asyncio.wait_for(drain(a), 5.0) == []  # then the end of the stream
        assert producer.done() and not producer.cancelled() and a._emitter_task.done()
        broken = False
        await a.push_audio(make_tone([0.5] * 4).tobytes(), 16000)  # a new stream starts afresh
        frames = await frames_until(a, is_eos)
        assert a._producer_task is not producer
        assert [f.frame_index for f in frames if f.bgr_image is not None] == [0, 1, 2, 3, 4]
        assert frames[-1].end_of_speech
    run_virtual(main())


async def drain(a):
    return [f async for f in a.run()]
