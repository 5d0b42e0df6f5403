"""`Marlow2Engine(source)`: the render engine of "marlow2" avatars behind `vorlane.open`.

It runs the render host program on the avatar (a bundle directory, IMX container or zip archive)
through `HostClient`, started with the engine. `frames(chunks)` takes an iterator of PCM chunks
(signed 16-bit little-endian mono at 16 kHz, read as samples divided by `INT16_MAX` as the live
facade reads speech, so that both feed the host the same audio) and yields the frames of one
utterance as uint8 RGB arrays of 720 rows of 416 pixels: it starts a new stream, sends the audio
as float32 in steps of at most 25600 samples (written by the client's writer thread) while
keeping the host at most `_AHEAD_PICTURES` pictures ahead of the caller, flushes after the last
chunk and takes the pictures up to the end marker. Frame i is the picture of presentation slot
i, placed by `SlotPlacement` as the live runtime places its ticks, so the video keeps time with
the speech. There are ceil(N / 800) frames for N samples; a frame goes out once the audio
received so far reaches its slot. `frames_per_second` is 20; `stop_reason` tells why the last
iteration ended. `interrupt()` abandons the stream (audio not yet written is dropped, the rest
of its replies discarded); `close()` ends the host.

A bundle the host refuses is `InvalidAvatar` "that is not a usable avatar" with the host's
"FATAL: " line as detail; a host that cannot start or stops while rendering is `EngineFailed`.
A render that finds its host already dead before it sends anything (killed or crashed while
idle, or failed in an earlier render) starts a new host on the avatar first, and renders on it.
A host that dies during a render (or hangs, or gets out of step) fails that render, and has
been ended before the error leaves it; the next render starts a new host. A render starts at
most one host and is never retried: a new host that cannot start fails its render, and the
next render tries again.
"""
import collections

from .._models import INT16_MAX
from .._pcm16 import Pcm16Reader
from ._client import END, BundleFault, HostClient, HostError
from ._schedule import CHUNK_SAMPLES, FPS, SAMPLES_PER_PICTURE
from ._slots import SlotPlacement

_READY_TIMEOUT_S = 60.0
_REPLY_TIMEOUT_S = 60.0
# Pictures the host may run ahead of the caller: three chunks (about 86 MB) keep it busy while
# the caller works, without buffering a long utterance's video in memory.
_AHEAD_PICTURES = 96


class Marlow2Engine:
    frames_per_second = FPS

    def __init__(self, source):
        self._source = source
        self._host = _start_host(source)
        self._closed = False

    def frames(self, chunks):
        from .._session import EngineFailed

        self.stop_reason = "unfinished"
        host = self._live_host()
        try:
            host.reset()
            pcm = Pcm16Reader(INT16_MAX)
            slots = _Slots()
            for chunk in chunks:
                # Converted a step at a time: a long chunk is never held as floats whole.
                for samples in pcm.steps(chunk, CHUNK_SAMPLES):
                    # The audio reaches this far at least, so frames before it may go out now.
                    yield from slots.reach_to(_frames_for(pcm.samples))
                    while host.pictures_due() >= _AHEAD_PICTURES:
                        yield from slots.place(self._picture())
                    host.send(samples)
                while host.pictures_ready():  # what is here already, before the next chunk
                    yield from slots.place(self._picture())
            if not pcm.samples:
                self.stop_reason = "no-audio"
                return
            host.flush()
            # The flush renders whole chunks: pictures past the audio's end are read and dropped.
            slots.ended = True
            while (pic := host.take(_REPLY_TIMEOUT_S)) is not END:
                yield from slots.place(pic)
            self.stop_reason = "end-marker (all audio rendered)"
        except HostError as e:
            # Ended here, so that nothing of it is left once the render has failed.
            host.close()
            raise EngineFailed("the avatar engine stopped", _detail(e)) from None

    def _live_host(self):
        """The host for a render: a new one in place of one that is dead (it exited, or failed
        in an earlier render, which closed it). A closed engine keeps its closed host, so that
        its renders fail as stopped. A host that dies after this check fails the render."""
        if not self._closed and self._host.dead():
            self._host.close()  # reaps the process and the client's threads
            self._host = _start_host(self._source)
        return self._host

    def _picture(self):
        pic = self._host.take(_REPLY_TIMEOUT_S)
        if pic is None or pic is END:
            raise HostError("the render host's replies do not match its requests")
        return pic

    def interrupt(self):
        try:
            self._host.reset()
        except HostError:
            pass  # a host that failed has no stream left to abandon

    def close(self):
        self._closed = True
        self._host.close()


class _Slots:
    """Hands a stream's frames out in slot order as far as the audio reaches, each the picture
    that `SlotPlacement` places at its slot.

    A picture may stand for a slot past the audio received so far (a chunk's pictures reach
    two frames beyond the audio that completes it), and whether the stream's audio ends before
    that slot is known only later: such frames wait until more audio comes or the stream ends.
    """

    def __init__(self):
        self.reach = 0  # frames that the audio received so far covers
        self.ended = False  # the audio is complete: no frame at or past `reach` is kept
        self._placement = SlotPlacement()
        self._out = 0  # frames handed out
        self._waiting = collections.deque()  # frames placed, not yet handed out

    def place(self, pic):
        """Places `pic` at its slot (the first picture at the slots before it too), then hands
        out the frames that may go."""
        slot = self._placement.slots
        for frame in self._placement.place(pic):
            if not self.ended or slot < self.reach:
                self._waiting.append(frame)
            slot += 1
        return self._release()

    def reach_to(self, frames):
        """Hands out the waiting frames of the slots below `frames`, which the audio covers."""
        self.reach = frames
        return self._release()

    def _release(self):
        while self._waiting and self._out < self.reach:
            self._out += 1
            yield self._waiting.popleft()


def _frames_for(samples):
    """Frames of `samples` samples of audio: one per started frame period."""
    return -(-samples // SAMPLES_PER_PICTURE)


def _detail(e):
    """What went wrong with the host and how it ended, then its last lines on standard error."""
    return e.detail or str(e)


def _start_host(source):
    """A render host on the avatar at `source`, ready; its failures as the package's errors."""
    from .._errors import InvalidAvatar, refuse
    from .._session import EngineFailed

    try:
        return HostClient(source, ready_timeout=_READY_TIMEOUT_S)
    except BundleFault as e:
        raise refuse(InvalidAvatar, "that is not a usable avatar", e.fatal) from None
    except HostError as e:
        raise EngineFailed("the avatar engine could not start", _detail(e)) from None
