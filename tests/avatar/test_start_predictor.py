"""The playout clock's start prediction, on virtual time: with 21 to 35 pictures pending and no
end in sight, an m2 utterance starts once its pictures are predicted to last until the engine's
next chunk, from the arrival of the speech and the engine's response times.

The clock starts at 101.0 with 21 pictures pending, so its first step asks at once. At 25
frames per second (640 samples a tick) the engine's next chunk needs audio_for(53) = 2.56 s of
speech unless the runtime says otherwise."""
import asyncio

import numpy as np
import pytest

from vorlane._models import AudioChunk, VideoFrame

T = 101.0
PERIOD = 0.04


class ChunkRuntime:
    """The avatar's runtime with `samples_for_chunk`, answering `answer` (raised when it is an
    exception); `asked` lists the chunks asked about."""

    def __init__(self, inner, answer):
        self.inner, self.answer, self.asked = inner, answer, []

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def samples_for_chunk(self, chunk):
        self.asked.append(chunk)
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


def frame(i):
    return VideoFrame(bgr_image=np.zeros((24, 32, 3), np.uint8),
                      audio_chunk=AudioChunk(data=np.zeros(640, np.int16)),
                      frame_index=i, source_message_id="m")


async def start_time(a, pending=21, until=1.0):
    """Starts the clock with `pending` pictures queued; the loop time of the first picture
    released within `until` seconds, else None."""
    loop = asyncio.get_running_loop()
    assert loop.time() == T
    a._playout = asyncio.Queue()
    for i in range(pending):
        a._playout.put_nowait(frame(i))
    clock = asyncio.ensure_future(a._emit_clock())
    deadline = T + until
    while loop.time() < deadline:
        try:
            item = await asyncio.wait_for(a._out_queue.get(), deadline - loop.time())
        except asyncio.TimeoutError:
            break
        if item.source_message_id == "m":
            clock.cancel()
            return loop.time()
    clock.cancel()
    return None


def arrival(a, t0, seconds, ended_at=None):
    a._arr_t0, a._arr_s = t0, seconds
    a._arr_done = ended_at is not None
    if ended_at is not None:
        a._arr_t_end = ended_at


def at_step(t):
    """The clock step at loop time `t`, counted from T."""
    k = (t - T) / PERIOD
    assert abs(k - round(k)) < 1e-6
    return round(k)


@pytest.fixture
def m2(avatar_on):
    async def make():
        a = await avatar_on(engine_id="marlow2", output_buffer_size=0)
        return a
    return make


# The worked example: speech arrived at 5 s a second since 100.0, not ended; lag0 is 0.744 s.
@pytest.mark.parametrize("steady,r0,step", [
    # r1 = lag0 x 1.35: too late at 101.0; t_chunk0 and lag0 stay, so it is in time from
    # 101.3144 on, at the first step after it.
    (None, None, 8),
    (0.5, None, 0),  # the steady response time, unscaled
    (None, 0.2, 0),  # the first response time x 1.35, lag0 left aside
    (0.9, 0.01, 6),  # a steady time wins over the first one: in time from 101.21 on
])
def test_response_times_measured_and_estimated(run_virtual, m2, steady, r0, step):
    async def main():
        a = await m2()
        arrival(a, 100.0, 5.0)
        if steady is not None:
            a._m2_steady_s = steady
        a._m2_r0 = r0
        assert at_step(await start_time(a)) == step
    run_virtual(main(), start=T)


@pytest.mark.parametrize("answer,starts", [
    (None, True),  # no samples_for_chunk: audio_for(53) = 2.56 s, in time
    (51200, False),  # 3.2 s at 2 s of speech a second falling: never in time
    (ValueError("unknown"), True),  # a runtime that cannot tell: the estimate
])
def test_the_runtime_tells_what_the_next_chunk_needs(run_virtual, m2, answer, starts):
    async def main():
        a = await m2()
        if answer is not None:
            a._runtime = ChunkRuntime(a._runtime, answer)
        arrival(a, 100.0, 2.0)
        a._m2_steady_s = 0.1
        got = await start_time(a)
        assert (got is not None and at_step(got) == 0) if starts else got is None
        if answer is not None:
            assert a._runtime.asked and set(a._runtime.asked) == {1}
    run_virtual(main(), start=T)


@pytest.mark.parametrize("ended_at,starts", [
    (100.5, True),  # ended: the rate is that of the arrival, 4 s a second
    (None, False),  # still open: 2 s a second at 101.0, falling as the clock waits
])
def test_an_ended_utterance_keeps_its_arrival_rate(run_virtual, m2, ended_at, starts):
    async def main():
        a = await m2()
        arrival(a, 100.0, 2.0, ended_at)
        a._m2_steady_s = 0.5
        got = await start_time(a)
        assert (got is not None and at_step(got) == 0) if starts else got is None
    run_virtual(main(), start=T)


@pytest.mark.parametrize("t0,seconds,ended_at", [
    (100.0, 1.28, 100.1),  # the pictures came no later than their audio: lag0 0, r1 0
    (T, 5.0, None),  # the first audio came this very moment: rates over 1 ms
])
def test_without_response_times_and_lag_the_start_is_at_once(run_virtual, m2, t0, seconds,
                                                              ended_at):
    async def main():
        a = await m2()
        arrival(a, t0, seconds, ended_at)
        assert at_step(await start_time(a)) == 0
    run_virtual(main(), start=T)


@pytest.mark.parametrize("t0,seconds", [(None, 0.0), (100.0, 0.0), (None, 5.0)])
def test_without_speech_noted_it_waits_for_the_preroll(run_virtual, m2, t0, seconds):
    async def main():
        a = await m2()
        a._runtime = ChunkRuntime(a._runtime, 25600)
        a._arr_t0, a._arr_s = t0, seconds
        a._m2_steady_s = 0.0
        assert await start_time(a, pending=35) is None
        assert a._runtime.asked == []
    run_virtual(main(), start=T)


def test_it_is_asked_only_from_the_first_chunk_on(run_virtual, m2):
    async def main():
        a = await m2()
        a._runtime = ChunkRuntime(a._runtime, 25600)
        arrival(a, 100.0, 5.0)
        a._m2_steady_s = 0.0
        assert await start_time(a, pending=20, until=0.5) is None
        assert a._runtime.asked == []
    run_virtual(main(), start=T)
