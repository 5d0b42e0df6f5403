"""The m2 playout clock on virtual time: when an utterance starts, one picture per frame period,
catching up after a stall, silent repeats and resting frames, the ends of a message and of the
stream, barge-in and stop. The clock runs on its own here, fed through the playout queue."""
import asyncio

import numpy as np
import pytest

from vorlane import _avatar
from vorlane._models import AudioChunk, VideoFrame

PERIOD = 0.04  # the synthetic model: 640 samples a tick at 16 kHz
SPT = 640
END = _avatar._STREAM_END


def frame(i, *, eos=False, msg="m"):
    """Tick `i` of a message: its own picture and audio."""
    return VideoFrame(bgr_image=np.full((24, 32, 3), i % 256, np.uint8),
                      audio_chunk=AudioChunk(data=np.full(SPT, i + 1, np.int16)),
                      frame_index=i, source_message_id=msg, end_of_speech=eos)


def end_marker(n, msg="m"):
    return VideoFrame(frame_index=n, source_message_id=msg, end_of_speech=True)


def kind(item):
    """What a released item is: ("pic", message, index), "repeat", "rest", "marker", the
    exception itself or "END"."""
    if item is END:
        return "END"
    if isinstance(item, BaseException):
        return item
    if getattr(item, "_vl_resting", False):
        return "rest"
    if item.source_message_id is None:
        return "repeat"
    if item.bgr_image is None:
        return "marker"
    return ("pic", item.source_message_id, item.frame_index)


class Playout:
    """The clock of avatar `a` started by itself on a new playout queue, and a reader that notes
    every output item with the loop time at which it came."""

    def __init__(self, a, read=True):
        self.a = a
        self.loop = asyncio.get_running_loop()
        self.t0 = self.loop.time()
        a._playout = asyncio.Queue()
        self.out = []
        self.clock = asyncio.ensure_future(a._emit_clock())
        self.reader = None
        if read:
            self.read()

    def read(self):
        self.reader = asyncio.ensure_future(self._read())

    async def _read(self):
        while True:
            item = await self.a._out_queue.get()
            self.out.append((self.loop.time() - self.t0, item))

    def put(self, *items):
        for item in items:
            self.a._playout.put_nowait(item)

    async def at(self, t):
        """Waits until `t` seconds after the clock started."""
        await asyncio.sleep(self.t0 + t - self.loop.time())

    def since(self, start):
        """(time, kind) of every item that came after `start`."""
        return [(t, kind(item)) for t, item in self.out if t > start]

    def kinds(self, since=-1.0):
        return [k for _, k in self.since(since)]

    def times(self, what):
        return [t for t, item in self.out if kind(item) == what]

    def first(self, what):
        return next(t for t, item in self.out if kind(item) == what)


def steps(times, start):
    """`times` as step numbers counted from `start`, or None where one falls between steps."""
    out = []
    for t in times:
        k = (t - start) / PERIOD
        out.append(round(k) if abs(k - round(k)) < 1e-6 else None)
    return out


@pytest.fixture
def m2(avatar_on):
    async def make(**kw):
        a = await avatar_on(engine_id="marlow2", output_buffer_size=kw.pop("buffer", 0), **kw)
        assert a._is_m2_stream()
        return a
    return make


def test_resting_frames_before_the_first_utterance(run_virtual, m2):
    async def main():
        a = await m2()
        p = Playout(a)
        await p.at(0.3)
        rest = a._runtime.get_source_frame(0)
        frames = [item for _, item in p.out]
        assert p.kinds() == ["rest"] * len(frames) and len(frames) >= 7
        assert steps([t for t, _ in p.out], 0.0) == list(range(len(frames)))  # at once, then paced
        silence = frames[0].audio_chunk.data
        for f in frames:
            assert f.bgr_image is rest and f.audio_chunk.data is silence
            assert (f.frame_index, f.source_message_id, f.end_of_speech) == (0, None, False)
            assert (f.audio_chunk.sample_rate, f.audio_chunk.last_chunk) == (16000, False)
        assert silence.dtype == np.int16 and silence.shape == (SPT,) and not silence.any()
    run_virtual(main())


@pytest.mark.parametrize("no_rest", ["no runtime", "failing runtime"])
def test_without_a_resting_picture_steps_send_nothing_until_a_picture_was_shown(
        run_virtual, m2, runtimes, no_rest):
    async def main():
        a = await m2()
        if no_rest == "no runtime":
            a._runtime = None
        else:
            def fail(index):
                raise RuntimeError("no picture")
            runtimes.faults["get_source_frame"] = fail
        p = Playout(a)
        await p.at(0.5)
        assert p.out == []
        p.put(frame(0), frame(1, eos=True))  # short, but its end is pending: it starts
        await p.at(0.7)
        assert p.kinds()[:2] == [("pic", "m", 0), ("pic", "m", 1)]
        rests = [item for _, item in p.out if kind(item) == "rest"]
        assert rests and all(f.bgr_image is p.out[1][1].bgr_image for f in rests)
    run_virtual(main())


def test_preroll_pacing_underrun_and_the_end_of_the_message(run_virtual, m2):
    async def main():
        a = await m2()
        p = Playout(a)
        p.put(*[frame(i) for i in range(35)])
        await p.at(1.0)
        assert set(p.kinds()) == {"rest"}  # 35 pending, nothing known of the arrival: waits
        await p.at(1.01)
        p.put(frame(35))  # the 36th: the next step starts the utterance
        await p.at(2.5)
        pictures = p.times(("pic", "m", 0))
        assert steps(pictures, 0.0) == [26]  # the first step after 1.01
        after = p.kinds(since=pictures[0] - 1e-9)
        assert after[:36] == [("pic", "m", i) for i in range(36)]
        assert steps([t for t, item in p.out if t >= pictures[0]][:36], pictures[0]) == \
            list(range(36))
        # The engine is behind: each step repeats the last picture with silence.
        assert set(after[36:]) == {"repeat"}
        repeats = [item for _, item in p.out if kind(item) == "repeat"]
        last = [item for _, item in p.out if kind(item) == ("pic", "m", 35)][0]
        assert all(f.bgr_image is last.bgr_image and not f.audio_chunk.data.any()
                   and not hasattr(f, "_vl_resting") for f in repeats)
        error = OSError("engine")
        p.put(frame(36), error)
        await p.at(2.61)
        p.put(frame(37, eos=True))
        await p.at(3.0)
        tail = p.since(2.5)
        # The failure goes out with the next step and, with no picture behind it, a repeat
        # fills that step; the message's last frame ends playing, and resting frames follow.
        assert [k for _, k in tail[:5]] == [("pic", "m", 36), error, "repeat", "repeat",
                                            ("pic", "m", 37)]
        assert {k for _, k in tail[5:]} == {"rest"}
        assert steps([t for t, _ in tail[:6]], tail[0][0]) == [0, 1, 1, 2, 3, 4]
    run_virtual(main())


@pytest.mark.parametrize("ending", ["last picture", "end marker", "failure", "stream end"])
def test_an_utterance_whose_end_is_pending_starts_at_once(run_virtual, m2, ending):
    async def main():
        a = await m2()
        p = Playout(a)
        await p.at(0.1)
        items = [frame(i) for i in range(5)]
        error = OSError("engine")
        if ending == "last picture":
            items[-1].end_of_speech = True
        else:
            items.append({"end marker": end_marker(5), "failure": error,
                          "stream end": END}[ending])
        p.put(*items)
        await p.at(0.5)
        start = p.first(("pic", "m", 0))
        assert steps([start], 0.0) == [3]
        timed = p.since(start - 1e-9)
        got = [k for _, k in timed]
        assert got[:5] == [("pic", "m", i) for i in range(5)]
        assert steps([t for t, _ in timed[:6]], start) == [0, 1, 2, 3, 4, 5]
        if ending == "last picture":
            assert set(got[5:]) == {"rest"}
        elif ending in ("end marker", "failure"):
            # A picture-less item leaves with the next step, which it fills with a resting
            # frame when it ended playing, else with a repeat.
            assert got[5:7] == (["marker", "rest"] if ending == "end marker"
                                else [error, "repeat"])
            assert steps([timed[6][0]], start) == [5]
        else:
            assert got[5:] == ["END"] and p.clock.done()
    run_virtual(main())


def test_resting_frames_queued_ahead_of_a_start_are_dropped(run_virtual, m2):
    async def main():
        a = await m2()
        p = Playout(a, read=False)
        await p.at(0.19)
        assert a._out_queue.qsize() == 5  # resting frames nobody read
        p.put(*[frame(i) for i in range(3)], end_marker(3))
        await p.at(0.3)
        out = [a._out_queue.get_nowait() for _ in range(a._out_queue.qsize())]
        assert [kind(f) for f in out] == [("pic", "m", 0), ("pic", "m", 1), ("pic", "m", 2)]
    run_virtual(main())


def test_the_clock_catches_up_at_most_half_a_second(run_virtual, m2):
    async def main():
        a = await m2(buffer=1)
        p = Playout(a, read=False)
        p.put(*[frame(i) for i in range(80)], end_marker(80))
        await p.at(2.0)  # blocked on the full output queue for two seconds
        p.read()
        await p.at(3.0)
        times = [t for t, _ in p.out]
        burst = sum(1 for t in times if t == pytest.approx(2.0))
        assert 12 <= burst <= 18  # 0.5 s of steps back to back, not 2 s
        assert steps(times[burst:burst + 10], times[burst]) == list(range(10))
        assert p.kinds()[:40] == [("pic", "m", i) for i in range(40)]
    run_virtual(main())


def test_a_barge_in_drops_the_pending_frames_but_not_a_failure_or_the_end(run_virtual, m2):
    async def main():
        a = await m2()
        a._running = True  # as far as interrupt() looks
        p = Playout(a)
        await p.at(0.02)
        p.put(*[frame(i, msg="cut") for i in range(30)])  # waiting: 30 pending
        await p.at(0.03)
        a.interrupt()
        await p.at(0.5)
        assert set(p.kinds()) == {"rest"} and a._playout_reset is False
        error = OSError("engine")
        p.put(*[frame(i, msg="cut") for i in range(3)], error, END)
        await p.at(0.51)  # collected by the clock, which waits for its next step
        a.interrupt()
        await p.at(0.6)
        assert p.kinds(since=0.5) == [error, "END"] and p.clock.done()
        a._running = False
    run_virtual(main())


def test_a_picture_released_across_a_barge_in_is_taken_back(run_virtual, m2):
    async def main():
        a = await m2(buffer=1)
        a._running = True
        p = Playout(a, read=False)
        p.put(*[frame(i, msg="cut") for i in range(40)])
        await p.at(0.1)  # picture 0 queued, picture 1 waits for room
        a.interrupt()
        p.read()
        await p.at(0.2)
        p.put(frame(0, msg="next"), end_marker(1, msg="next"))
        await p.at(0.5)
        got = p.kinds()
        assert ("pic", "next", 0) in got and not any(k[1] == "cut" for k in got
                                                      if isinstance(k, tuple))
        a._running = False
    run_virtual(main())


def test_the_end_released_across_a_barge_in_ends_the_clock(run_virtual, m2):
    async def main():
        a = await m2(buffer=1)
        a._running = True
        p = Playout(a, read=False)
        p.put(frame(0), END)
        await p.at(0.1)  # picture 0 queued, the end of the stream waits for room
        a.interrupt()
        p.read()
        await p.at(0.5)
        assert p.kinds() == ["END"] and p.clock.done()  # no resting frame after the end
        a._running = False
    run_virtual(main())


def test_a_stop_forwards_only_a_failure_and_the_end(run_virtual, m2):
    async def main():
        a = await m2()
        p = Playout(a)
        await p.at(0.02)
        error = OSError("engine")
        a._stop_event.set()
        p.put(frame(0), frame(1), error, frame(2), END)
        await p.at(0.3)
        assert p.kinds(since=0.0) == [error, "END"] and p.clock.done()
    run_virtual(main())


def test_a_stop_with_only_a_failure_pending_keeps_the_clock_stepping(run_virtual, m2):
    async def main():
        a = await m2()
        p = Playout(a)
        p.put(*[frame(i) for i in range(36)])
        await p.at(0.11)  # playing
        error = OSError("engine")
        a._stop_event.set()
        p.put(frame(40), error)
        await p.at(0.3)
        assert not p.clock.done()
        later = p.kinds(since=0.11)
        assert later[0] == error and set(later[1:]) == {"repeat"}
        p.put(frame(41), END)
        await p.at(0.4)
        assert p.kinds(since=0.29) == ["END"] and ("pic", "m", 41) not in p.kinds()
        assert p.clock.done()
    run_virtual(main())


@pytest.mark.parametrize("wait", ["asyncio.timeout", "a get of its own"])
def test_a_cancellation_in_the_step_an_item_comes_ends_the_clock(run_virtual, m2, monkeypatch,
                                                                 wait):
    """The clock waits with asyncio.timeout where Python has it (3.11 on), and with a get of its
    own on Python 3.10 (tried here on every Python). Either way a cancellation in the step in
    which an item comes ends the clock. With asyncio.timeout the item stays queued. The get of
    its own has taken it by then, and it goes with the clock: that loses nothing a consumer is
    owed, because only the end of a stream (stop, clean-up) cancels the clock, and the end of a
    stream drops the playout queue whole."""
    if wait == "asyncio.timeout" and not hasattr(asyncio, "timeout"):
        pytest.skip("this Python has no asyncio.timeout: its clock waits with a get of its own")

    async def main():
        if wait == "a get of its own":
            monkeypatch.setattr(_avatar, "_TIMEOUT", None)
        a = await m2()
        p = Playout(a)
        await p.at(0.05)  # between two steps: the clock waits for an item
        p.put(frame(0))
        p.clock.cancel()  # in the same loop step
        await asyncio.wait((p.clock,), timeout=1.0)
        assert p.clock.cancelled()
        assert a._playout.qsize() == (1 if wait == "asyncio.timeout" else 0)
    run_virtual(main())


def test_resting_frames_show_the_avatar_at_rest_not_the_engines_last_picture(run_virtual, m2,
                                                                             make_tone):
    async def main():
        a = await m2()
        rt = a._runtime
        rest = rt.get_source_frame(0)
        rt.push_audio(make_tone([0.9] * 3).astype(np.float32) / 32767)
        ahead = rt.pull_frame(-1)[1]  # taken ahead of the clock, as the producer does
        assert rt.get_source_frame(-1) is ahead and not np.array_equal(ahead, rest)
        p = Playout(a)
        await p.at(0.2)
        assert set(p.kinds()) == {"rest"} and all(f.bgr_image is rest for _, f in p.out)
        p.put(frame(0), end_marker(1))
        await p.at(0.4)
        # After an utterance, too: the avatar at rest, not its last picture.
        assert p.kinds(since=0.2)[:3] == [("pic", "m", 0), "marker", "rest"]
        assert all(f.bgr_image is rest for _, f in p.out if kind(f) == "rest")
    run_virtual(main())


def test_the_clock_needs_the_playout_queue(run_virtual):
    async def main():
        with pytest.raises(AssertionError):
            await _avatar.AsyncAvatar()._emit_clock()
    run_virtual(main())
