"""Item types of the live-streaming facade.

Provides `AudioChunk` (one piece of mono PCM), `VideoControl` (an input item: speech, or the end
of speech), `VideoFrame` (an output item: one picture with its tick of audio) and `INT16_MAX`,
the int16 full-scale value by which samples are scaled in both directions. The three types are
plain dataclasses: mutable, without slots, every field with a default.
"""
import math
import numbers
import uuid
from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np

INT16_MAX = 32767

# Sample rates that `from_audio` accepts, in samples per second.
MIN_SAMPLE_RATE = 1000
MAX_SAMPLE_RATE = 384000
_BYTE_FORMATS = ("B", "b", "c")


def _no_samples():
    return np.zeros(0, dtype=np.int16)


@dataclass
class AudioChunk:
    """Mono PCM: `data` a one-dimensional int16 array at `sample_rate` samples per second."""

    data: np.ndarray = field(default_factory=_no_samples)
    sample_rate: int = 16000
    last_chunk: bool = False


@dataclass
class VideoControl:
    """An input item: audio of a message (or none) and whether the speech ends here."""

    audio: Optional[AudioChunk] = None
    message_id: Any = None
    end_of_speech: bool = False

    @classmethod
    def from_audio(cls, data, sample_rate, last_chunk=True):
        """The item for mono PCM under a new message id: `data` is signed 16-bit little-endian
        bytes (bytes, bytearray or another byte buffer) or a buffer of 16-bit signed integers
        (an int16 array, `array('h')`), one-dimensional or with every dimension but one of 1.

        The samples are copied, so the caller may reuse its buffer. Anything else is refused
        here, before it is queued: another element type with TypeError, an odd number of bytes
        or a shape with two real dimensions with ValueError, and, when there are samples, a
        `sample_rate` that is not a whole number from 1000 to 384000 with TypeError (not a
        number) or ValueError.
        """
        samples = _pcm16_samples(data)
        if samples.size:
            sample_rate = _checked_rate(sample_rate)
        chunk = AudioChunk(data=samples, sample_rate=sample_rate, last_chunk=bool(last_chunk))
        return cls(audio=chunk, message_id=uuid.uuid4().hex)


@dataclass
class VideoFrame:
    """An output item: a BGR picture (or none) with its audio chunk (or none)."""

    bgr_image: Optional[np.ndarray] = None
    audio_chunk: Optional[AudioChunk] = None
    frame_index: int = 0
    source_message_id: Any = None
    end_of_speech: bool = False


def _pcm16_samples(data):
    """A new one-dimensional int16 array of the samples in `data` (see `from_audio`)."""
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError("PCM16 audio must be bytes, bytearray or a buffer of 16-bit integers, "
                        f"not {type(data).__name__}") from None
    if sum(1 for n in view.shape if n != 1) > 1:
        raise ValueError("PCM16 audio must be one-dimensional (every other dimension 1), "
                         f"not of shape {tuple(view.shape)}")
    if view.format in _BYTE_FORMATS:
        raw = view.tobytes()
        if len(raw) % 2:
            raise ValueError(f"PCM16 audio needs an even number of bytes, got {len(raw)}")
        return np.frombuffer(raw, dtype="<i2").astype(np.int16)
    try:
        arr = np.asarray(view)
    except (TypeError, ValueError, NotImplementedError):
        arr = None  # a buffer format NumPy cannot read is no 16-bit integer either
    if arr is None or arr.dtype.kind != "i" or arr.dtype.itemsize != 2:
        kind = view.format if arr is None else str(arr.dtype)
        raise TypeError("PCM16 audio must be bytes, bytearray or a buffer of 16-bit "
                        f"integers, not {type(data).__name__} of {kind}")
    return arr.reshape(-1).astype(np.int16)  # a copy in native byte order


def _checked_rate(rate):
    """`rate` as an int when it is a whole number of samples per second in the accepted range."""
    if isinstance(rate, (bool, np.bool_)) or not isinstance(rate, numbers.Real):
        raise TypeError(f"sample_rate must be a number of samples per second, not {rate!r}")
    value = float(rate)
    if not (math.isfinite(value) and value.is_integer()
            and MIN_SAMPLE_RATE <= value <= MAX_SAMPLE_RATE):
        raise ValueError(f"sample_rate must be a whole number of samples per second from "
                         f"{MIN_SAMPLE_RATE} to {MAX_SAMPLE_RATE}, not {rate!r}")
    return int(value)
