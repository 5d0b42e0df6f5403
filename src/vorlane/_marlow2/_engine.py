"""`Marlow2Engine(source)`: the render engine of "marlow2" avatars behind `vorlane.open`.

It runs the render host program on the avatar (a bundle directory, IMX container or zip archive)
through `HostClient`, started once per engine. `frames(chunks)` takes an iterator of PCM chunks
(signed 16-bit little-endian mono at 16 kHz) and yields the frames of one utterance as uint8
RGB arrays of 720 rows of 416 pixels: it starts a new stream, sends the audio as float32 in
steps of at most 25600 samples (written by the client's writer thread) while keeping the host
at most `_AHEAD_PICTURES` pictures ahead of the caller, flushes after the last chunk and takes
the pictures up to the end marker. Frame i is the picture of presentation slot i, so the video
keeps time with the speech: the slots before the stream's first picture, and its repeat, show
that picture. There are ceil(N / 800) frames for N samples. `frames_per_second` is 20;
`stop_reason` tells why the last iteration ended. `interrupt()` abandons the stream (audio
not yet written is dropped, the rest of its replies discarded); `close()` ends the host.

A bundle the host refuses is `InvalidAvatar` "that is not a usable avatar" with the host's
"FATAL: " line as detail; a host that cannot start or stops while rendering is `EngineFailed`.
"""
from .._pcm16 import Pcm16Reader
from ._client import END, FPS, SAMPLES_PER_PICTURE, BundleFault, HostClient, HostError, \
    picture_slot

_READY_TIMEOUT_S = 60.0
_REPLY_TIMEOUT_S = 60.0
# Pictures the host may run ahead of the caller: three chunks (about 86 MB) keep it busy while
# the caller works, without buffering a long utterance's video in memory.
_AHEAD_PICTURES = 96
_STEP_SAMPLES = 25600


class Marlow2Engine:
    frames_per_second = FPS

    def __init__(self, source):
        from .._errors import InvalidAvatar, refuse
        from .._session import EngineFailed

        try:
            self._host = HostClient(source, ready_timeout=_READY_TIMEOUT_S)
        except BundleFault as e:
            raise refuse(InvalidAvatar, "that is not a usable avatar", e.fatal) from None
        except HostError as e:
            raise EngineFailed("the avatar engine could not start", _detail(e)) from None

    def frames(self, chunks):
        from .._session import EngineFailed

        host = self._host
        self.stop_reason = "unfinished"
        try:
            host.reset()
            pcm = Pcm16Reader()
            slots = _Slots()
            for chunk in chunks:
                samples = pcm.floats(chunk)
                for start in range(0, samples.size, _STEP_SAMPLES):
                    while host.pictures_due() >= _AHEAD_PICTURES:
                        yield from slots.place(self._picture())
                    host.send(samples[start:start + _STEP_SAMPLES])
                while host.pictures_ready():  # what is here already, before the next chunk
                    yield from slots.place(self._picture())
            if not pcm.samples:
                self.stop_reason = "no-audio"
                return
            host.flush()
            # The flush renders whole chunks: pictures past the audio's end are read and dropped.
            slots.end = -(-pcm.samples // SAMPLES_PER_PICTURE)
            while (pic := host.take(_REPLY_TIMEOUT_S)) is not END:
                yield from slots.place(pic)
            self.stop_reason = "end-marker (all audio rendered)"
        except HostError as e:
            raise EngineFailed("the avatar engine stopped", _detail(e)) from None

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
        self._host.close()


class _Slots:
    """Places a stream's pictures, in the order the client hands them out, at their
    presentation slots, up to the slot `end` (None: no end yet)."""

    def __init__(self):
        self.taken = 0  # pictures placed
        self.next = 0  # the next slot to fill
        self.end = None
        self._last = None

    def place(self, pic):
        """The frames up to and including `pic`'s slot: a slot without a picture of its own
        holds the last picture (before the first one, that one), as a copy of its own."""
        slot = picture_slot(self.taken)
        self.taken += 1
        hold = pic if self._last is None else self._last
        self._last = pic
        while self.next < slot and self._open():
            self.next += 1
            yield hold.copy()
        if self._open():
            self.next += 1
            yield pic

    def _open(self):
        return self.end is None or self.next < self.end


def _detail(e):
    """What went wrong with the host, then the tail of its standard error."""
    return f"{e}\n{e.detail}" if e.detail else str(e)
