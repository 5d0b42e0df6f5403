"""Item types of the live-streaming facade.

Provides `AudioChunk` (one piece of mono PCM), `VideoControl` (an input item: speech, or the end
of speech), `VideoFrame` (an output item: one picture with its tick of audio) and `INT16_MAX`,
the int16 full-scale value by which samples are scaled in both directions. The three types are
plain dataclasses: mutable, without slots, every field with a default.
"""
import uuid
from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np

INT16_MAX = 32767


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
        """The item for signed 16-bit little-endian mono PCM bytes, under a new message id.

        The bytes are copied, so the caller may reuse its buffer. An odd number of bytes is
        refused with ValueError.
        """
        raw = memoryview(data).cast("B")
        if raw.nbytes % 2:
            raise ValueError(f"PCM16 audio needs an even number of bytes, got {raw.nbytes}")
        samples = np.frombuffer(raw.tobytes(), dtype="<i2").astype(np.int16, copy=False)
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
