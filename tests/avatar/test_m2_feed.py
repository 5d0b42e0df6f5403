"""The m2 stream kind on the synthetic runtime (its engine identifier set to "marlow2"): feeding
in chunk-step slices, the engine's response times, and the pass-through playout clock."""
import asyncio
import threading

import pytest

from vorlane import _avatar
from vorlane._avatar import AsyncAvatar
from vorlane._models import VideoFrame

SPT = 640
SLICE = 25600
END = _avatar._STREAM_END


class Clock:
    """The module's time source, advanced only by the engine: a push takes `durations[i]`."""

    def __init__(self, durations):
        self.now, self.durations = 100.0, list(durations)

    def monotonic(self):
        return self.now

    def push(self, samples):
        self.now += self.durations.pop(0) if self.durations else 0.0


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


@pytest.mark.asyncio
@pytest.mark.parametrize("samples,pushes", [
    (SLICE, [SLICE]),
    (SLICE + 1, [SLICE, 1]),
    (3 * SLICE + 5000, [SLICE, SLICE, SLICE, 5000]),
])
async def test_audio_goes_to_the_engine_in_slices(m2, runtimes, make_tone, frames_until,
                                                  tick_audio, samples, pushes):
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


@pytest.mark.asyncio
async def test_the_engine_response_times(m2, runtimes, make_tone, frames_until, monkeypatch):
    clock = Clock([0.4, 0.2, 0.3, 0.1, 0.5])
    monkeypatch.setattr(_avatar, "time", clock)
    runtimes.faults["push_audio"] = clock.push
    a = await m2()
    reading = asyncio.ensure_future(frames_until(a, is_eos))
    pcm = make_tone([0.5] * 3)
    for i in range(3):
        await a.push_audio(pcm[i * SPT:(i + 1) * SPT].tobytes(), 16000, last_chunk=False)
    await asyncio.sleep(0.1)
    assert a._m2_r0 == pytest.approx(0.4)  # the first push that made a tick ready
    assert a._m2_steady_s == pytest.approx(0.7 * 0.2 + 0.3 * 0.3)
    await a.flush()  # the padded tail: one more push
    await reading
    assert a._m2_steady_s == pytest.approx(0.7 * (0.7 * 0.2 + 0.3 * 0.3) + 0.3 * 0.1)
    await a.push_audio(pcm[:SPT].tobytes(), 16000, last_chunk=False)  # the next message
    await asyncio.sleep(0.1)
    assert a._m2_r0 == pytest.approx(0.5)


@pytest.mark.asyncio
async def test_a_barge_in_stops_the_slicing(m2, runtimes, make_tone, frames_until):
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
    it = a.run()
    pending = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0.2)
    assert calls == [SLICE, SLICE]  # the rest of the dropped message is not rendered
    await a.push_audio(make_tone([0.3] * 4).tobytes(), 16000)
    cut = await pending
    frames = await frames_until(a, is_eos)
    assert cut.frame_index == 0 and [f.frame_index for f in frames] == [0, 1, 2, 3, 4]
    assert cut.source_message_id not in {f.source_message_id for f in frames}


@pytest.mark.asyncio
async def test_the_pass_through_clock_keeps_order_and_stops_on_the_end():
    a = AsyncAvatar(output_size=None)
    a._playout = asyncio.Queue()
    frames = [VideoFrame(frame_index=i) for i in range(3)]
    error = OSError("engine")
    for item in (frames[0], frames[1], error, frames[2], END):
        a._playout.put_nowait(item)
    a._playout_reset = True
    await asyncio.wait_for(a._emit_clock(), 5.0)
    out = [a._out_queue.get_nowait() for _ in range(a._out_queue.qsize())]
    assert out == [frames[0], frames[1], error, frames[2], END]
    assert a._playout_reset is False


@pytest.mark.asyncio
async def test_after_a_stop_the_clock_forwards_only_failures_and_the_end():
    a = AsyncAvatar(output_size=None)
    a._playout = asyncio.Queue()
    clock = asyncio.ensure_future(a._emit_clock())
    a._playout.put_nowait(VideoFrame(frame_index=0))
    await asyncio.sleep(0.01)
    a._stop_event.set()
    error = OSError("engine")
    for item in (VideoFrame(frame_index=1), error, VideoFrame(frame_index=2), END):
        a._playout.put_nowait(item)
    await asyncio.wait_for(clock, 5.0)
    out = [a._out_queue.get_nowait() for _ in range(a._out_queue.qsize())]
    assert [type(x) for x in out] == [VideoFrame, OSError, object] and out[1:] == [error, END]


@pytest.mark.asyncio
async def test_the_clock_needs_the_playout_queue():
    with pytest.raises(AssertionError):
        await AsyncAvatar()._emit_clock()
