"""sync_to() and the frames of run() in sync mode, on virtual time: each frame's voice at once,
its picture 0.025 s before that voice starts playing at the sink, and what an iteration closed
at a hand-over leaves to the next one. The stream counts as running; its output queue is fed
by hand."""
import asyncio

import numpy as np
import pytest

from vorlane import _avatar
from vorlane._models import AudioChunk, VideoFrame

END = _avatar._STREAM_END
START = 1000.0  # the loop's clock when a test begins
SINK_TYPES = ("sync_to() needs the LiveKit plugin's AvatarSession (after start()), an "
              "AvatarRunner, its AVSynchronizer, an rtc.AudioSource or a function returning the "
              "seconds of audio queued; got ")


def frame(i, *, eos=False):
    """Tick `i`: a picture and 40 ms of audio."""
    return VideoFrame(bgr_image=np.full((30, 40, 3), i, np.uint8),
                      audio_chunk=AudioChunk(data=np.full(640, i + 1, np.int16)),
                      frame_index=i, source_message_id="m", end_of_speech=eos)


def bare(i):
    """A frame without picture and audio (as the end marker of a message)."""
    return VideoFrame(frame_index=i, source_message_id="m", end_of_speech=True)


class Sink:
    """A reader of the seconds queued: the values of `values` in turn (the last repeats); an
    exception among them is raised. Counts its calls."""

    def __init__(self, *values):
        self.values, self.calls = list(values), 0

    def __call__(self):
        self.calls += 1
        value = self.values.pop(0) if len(self.values) > 1 else self.values[0]
        if isinstance(value, BaseException):
            raise value
        return value


def kind(item):
    """("voice" | "picture" | "whole" | "bare", frame index) of an item of run()."""
    if item.bgr_image is None and item.audio_chunk is None:
        return ("bare", item.frame_index)
    if item.bgr_image is None:
        return ("voice", item.frame_index)
    if item.audio_chunk is None:
        return ("picture", item.frame_index)
    return ("whole", item.frame_index)


class Reader:
    """One iteration of `a.run()`, read item by item, each noted with the time at which it came
    (in seconds from the start)."""

    def __init__(self, a):
        self.it, self.got = a.run(), []

    async def next(self):
        item = await asyncio.wait_for(self.it.__anext__(), 5.0)
        self.got.append((round(asyncio.get_running_loop().time() - START, 9), kind(item)))
        return item

    async def all(self):
        while True:
            try:
                await self.next()
            except StopAsyncIteration:
                return self.got


@pytest.fixture
def running(avatar_on):
    async def make():
        a = await avatar_on(output_size=(40, 30), output_buffer_size=0)
        a._running = True  # so run() starts nothing: its output is put here by hand
        return a
    return make


def put(a, *items):
    for item in items:
        a._out_queue.put_nowait(item)


async def at(t):
    """Waits until `t` seconds after the start."""
    await asyncio.sleep(START + t - asyncio.get_running_loop().time())


async def voice_out(a, *later):
    """With a sink that holds 0.2 s, frame 0 (and then the items `later`) queued: a new
    iteration of `a.run()` that has handed out the voice of frame 0."""
    a.sync_to(Sink(0.2))
    put(a, frame(0), *later)
    r = Reader(a)
    await r.next()
    return r


class Queued:
    """A sink with `queued_duration`; calling it is a fault."""

    def __init__(self, value):
        self.queued_duration = value

    def __call__(self):
        raise AssertionError("a sink with queued_duration is read, not called")


def chain(**links):
    """An object of a class named after the "kind" link, with the other links as attributes."""
    cls = type(links.pop("kind"), (), {})
    obj = cls()
    for name, value in links.items():
        setattr(obj, name, value)
    return obj


def test_sync_to_finds_the_seconds_queued_at_the_sink(avatar_on):
    from vorlane._avatar import AsyncAvatar

    a = AsyncAvatar()
    fn = Sink(0.5)
    a.sync_to(fn)
    assert a._audio_queued is fn  # a plain function is kept as it is
    source = Queued(0.25)
    a.sync_to(source)
    assert a._audio_queued() == 0.25
    source.queued_duration = 0.75
    assert a._audio_queued() == 0.75  # the live value
    cases = [
        chain(kind="AvatarSession", _avatar_runner=chain(
            kind="AvatarRunner", av_sync=chain(kind="AVSynchronizer", _audio_source=source))),
        chain(kind="AVSynchronizer", _audio_source=source),
        chain(kind="AvatarRunner", av_sync=None, _audio_source=source),  # skips to its source
        source,
    ]
    for sink in cases:
        a.sync_to(sink)
        assert a._audio_queued() == 0.75
    a.sync_to(None)
    assert a._audio_queued is None


@pytest.mark.parametrize("sink,named", [
    (chain(kind="AvatarSession", _avatar_runner=None), "AvatarSession"),  # before start()
    (3, "int"),
    (chain(kind="AvatarRunner", av_sync=chain(kind="AVSynchronizer", _audio_source=None)),
     "AvatarRunner"),
])
def test_a_sink_without_the_seconds_queued_is_refused(sink, named):
    from vorlane._avatar import AsyncAvatar

    a = AsyncAvatar()
    before = Sink(0.1)
    a.sync_to(before)
    with pytest.raises(TypeError) as raised:
        a.sync_to(sink)
    assert str(raised.value) == SINK_TYPES + named
    assert a._audio_queued is before


def test_an_attribute_that_fails_to_read_is_not_taken_for_a_missing_one():
    from vorlane._avatar import AsyncAvatar

    class Broken:
        @property
        def av_sync(self):
            raise RuntimeError("not started")

    with pytest.raises(RuntimeError, match="not started"):
        AsyncAvatar().sync_to(Broken())


def test_voice_at_once_and_the_picture_when_its_voice_plays(run_virtual, running):
    async def main():
        a = await running()
        sink = Sink(0.2)
        a.sync_to(sink)
        f = frame(0, eos=True)
        put(a, f)
        r = Reader(a)
        voice = await r.next()
        assert voice.bgr_image is None and voice.audio_chunk is f.audio_chunk
        assert (voice.frame_index, voice.source_message_id, voice.end_of_speech) == (0, "m", True)
        picture = await r.next()
        assert picture.audio_chunk is None and picture.bgr_image is f.bgr_image
        assert (picture.frame_index, picture.source_message_id, picture.end_of_speech) == \
            (0, "m", False)
        # Its voice starts playing behind the 0.16 s queued ahead of it; 0.025 s before that.
        assert r.got == [(0.0, ("voice", 0)), (0.135, ("picture", 0))]
        assert sink.calls == 1
    run_virtual(main())


@pytest.mark.parametrize("queued", [0.01, -1.0, float("nan"), float("inf"), float("-inf"),
                                    "soon", OSError("gone")])
def test_a_sink_that_cannot_tell_makes_the_picture_due_at_once(run_virtual, running, queued):
    async def main():
        a = await running()
        a.sync_to(Sink(queued))
        put(a, frame(0), bare(1), frame(2), END)
        # Due 0.025 s ago: out at the next check, before the next item; the end of the stream
        # waits for no picture.
        assert await Reader(a).all() == [
            (0.0, ("voice", 0)), (0.0, ("picture", 0)), (0.0, ("bare", 1)), (0.0, ("voice", 2)),
            (0.0, ("picture", 2))]
    run_virtual(main())


class Halt(BaseException):
    pass


def test_a_reader_failing_with_more_than_an_exception_is_not_swallowed(run_virtual, running):
    async def main():
        a = await running()
        a.sync_to(Sink(Halt()))
        put(a, frame(0))
        it = a.run()
        await it.__anext__()
        with pytest.raises(Halt):
            await it.__anext__()
    run_virtual(main())


def test_items_and_pictures_in_their_order(run_virtual, running):
    async def main():
        a = await running()
        a.sync_to(Sink(0.2, 0.3, 0.2))
        r = Reader(a)
        put(a, frame(0))
        await r.next()
        reading = asyncio.ensure_future(r.next())
        await at(0.1)
        put(a, frame(1))  # comes before picture 0 is due
        await reading
        await r.next()  # picture 0, due while the next item was awaited
        put(a, bare(2))  # a frame without picture overtakes picture 1
        await r.next()
        await r.next()
        await at(0.5)
        put(a, frame(3))
        await r.next()
        assert r.got == [(0.0, ("voice", 0)), (0.1, ("voice", 1)), (0.135, ("picture", 0)),
                         (0.135, ("bare", 2)), (0.335, ("picture", 1)), (0.5, ("voice", 3))]
    run_virtual(main())


@pytest.mark.parametrize("closed", [False, True])
def test_the_end_of_the_stream_releases_the_pending_pictures_first(run_virtual, running, closed):
    async def main():
        a = await running()
        a.sync_to(Sink(0.2, 0.3))
        put(a, frame(0), frame(1), END)
        whole = [(0.0, ("voice", 0)), (0.0, ("voice", 1)), (0.135, ("picture", 0)),
                 (0.235, ("picture", 1))]
        r = Reader(a)
        if not closed:
            assert await r.all() == whole
            return
        for _ in range(3):
            await r.next()
        await r.it.aclose()  # the end of the stream was taken; picture 1 still waits
        assert await Reader(a).all() == whole[3:]  # where it would wait for ever
        a._running = False
    run_virtual(main())


def test_turning_sync_off_still_releases_the_pending_pictures(run_virtual, running):
    async def main():
        a = await running()
        r = await voice_out(a)
        reading = asyncio.ensure_future(r.next())
        await at(0.01)
        a.sync_to(None)
        await at(0.05)
        put(a, frame(1))
        await reading
        await r.next()
        await at(0.2)
        put(a, frame(2))
        await r.next()
        assert r.got == [(0.0, ("voice", 0)), (0.05, ("whole", 1)), (0.135, ("picture", 0)),
                         (0.2, ("whole", 2))]
    run_virtual(main())


@pytest.mark.parametrize("when", ["waiting for an item", "releasing at the end"])
def test_a_barge_in_drops_the_pending_pictures(run_virtual, running, when):
    async def main():
        a = await running()
        r = await voice_out(a, *([END] if when == "releasing at the end" else []))
        reading = asyncio.ensure_future(r.next())
        await at(0.1)
        a.interrupt()
        if when == "releasing at the end":
            with pytest.raises(StopAsyncIteration):
                await reading
        else:
            put(a, bare(1))
            await reading
        await at(0.5)
        assert ("picture", 0) not in [k for _, k in r.got]
        a._running = False
    run_virtual(main())


@pytest.mark.parametrize("closed", [False, True])
def test_a_barge_in_while_the_consumer_holds_a_voice_drops_its_picture(run_virtual, running,
                                                                      closed):
    async def main():
        a = await running()
        r = await voice_out(a)  # the consumer holds the voice of frame 0 ...
        a.interrupt()  # ... when the barge-in comes
        put(a, frame(1))  # the next utterance
        if closed:
            await r.it.aclose()
            r = Reader(a)
        await r.next()
        await r.next()
        assert [k for _, k in r.got][-2:] == [("voice", 1), ("picture", 1)]
        assert ("picture", 0) not in [k for _, k in r.got] and not a._sync_pend
        a._running = False
    run_virtual(main())


def test_pictures_pending_when_the_consumer_is_cancelled_outlive_the_stream(run_virtual,
                                                                             running):
    async def main():
        a = await running()
        r = await voice_out(a)
        reading = asyncio.ensure_future(r.next())
        await at(0.05)
        reading.cancel()
        with pytest.raises(asyncio.CancelledError):
            await reading
        assert a._running is False and len(a._sync_pend) == 1  # stopped; the picture waits
        again = Reader(a)
        await again.next()  # a new stream, whose first item is that picture, when it is due
        assert again.got == [(0.135, ("picture", 0))]
        await a.stop()
    run_virtual(main())


async def keep(a, item):
    """Leaves `item` taken by an iteration that a consumer closed at a hand-over: a picture
    falls due while the iteration's get is in flight, the consumer takes the picture, the get
    takes `item`, and the consumer closes the iteration."""
    r = await voice_out(a)
    await r.next()
    assert r.got[-1][1] == ("picture", 0)
    put(a, item)
    await asyncio.sleep(0.001)
    assert a._out_queue.empty()  # taken by the get in flight
    await r.it.aclose()


@pytest.mark.parametrize("item", ["frame", "failure", "end"])
def test_an_item_taken_by_a_closed_iteration_comes_first_out_of_the_next(run_virtual, running,
                                                                       item):
    async def main():
        a = await running()
        error = OSError("engine")
        await keep(a, {"frame": frame(1), "failure": error, "end": END}[item])
        r = Reader(a)
        if item == "frame":
            await r.next()
            assert r.got[-1][1] == ("voice", 1)
        elif item == "failure":
            with pytest.raises(OSError) as raised:
                await r.next()
            assert raised.value is error
        else:
            assert await r.all() == []  # ends at once, where it would wait for ever
        a._running = False
    run_virtual(main())


def test_a_picture_whose_voice_was_handed_over_outlives_the_iteration(run_virtual, running):
    async def main():
        a = await running()
        r = await voice_out(a)
        await r.it.aclose()  # closed with the voice handed over
        again = Reader(a)
        await again.next()
        assert again.got == [(0.135, ("picture", 0))]
        a._running = False
    run_virtual(main())


@pytest.mark.parametrize("closed", [False, True])
def test_a_frame_taken_before_a_barge_in_never_leaves(run_virtual, running, closed):
    async def main():
        a = await running()
        r = await voice_out(a)
        await r.next()  # picture 0, due while the get of the next item waits
        put(a, frame(1))
        await asyncio.sleep(0.001)  # taken by that get
        a.interrupt()
        put(a, frame(2))  # the next utterance
        if closed:
            await r.it.aclose()
            r = Reader(a)
        await r.next()
        assert r.got[-1][1] == ("voice", 2)
        a._running = False
    run_virtual(main())


@pytest.mark.parametrize("clear", ["stop", "cleanup", "interrupt"])
def test_what_a_closed_iteration_kept_is_cleared(run_virtual, running, clear):
    async def main():
        a = await running()
        await keep(a, frame(1))
        if clear == "stop":
            await a.stop()
        elif clear == "cleanup":
            a.cleanup()
        else:
            a.interrupt()  # the kept frame belongs to the utterance cut
        assert not a._out_kept
        if clear == "interrupt":
            await keep(a, END)
            a.interrupt()
            assert list(a._out_kept) == [END]  # the end of the stream is never dropped
            a._running = False
    run_virtual(main())
