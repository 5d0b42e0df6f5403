# Type stub of the open-and-render module, a native module.
import os
from collections.abc import Iterable, Iterator
from typing import Any, Literal, NamedTuple, overload

import numpy as np
from numpy.typing import NDArray
from typing_extensions import Self, TypeAlias

# One piece of speech: 16 kHz mono PCM bytes, an int16 or float array, or an audio file's path.
_Clip: TypeAlias = (
    bytes
    | bytearray
    | memoryview
    | str
    | os.PathLike[str]
    | NDArray[np.int16]
    | NDArray[np.float32]
    | NDArray[np.float64]
)
_Audio: TypeAlias = _Clip | Iterable[_Clip]
_VideoPath: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]

class RenderStats(NamedTuple):
    frames: int
    render_seconds: float
    render_fps: float

class Avatar:
    def __init__(self, engine: Any, engine_id: str) -> None: ...
    @property
    def render_stats(self) -> RenderStats | None: ...
    @overload
    def render(self, audio: _Audio, out_mp4: None = None) -> Iterator[NDArray[np.uint8]]: ...
    @overload
    def render(self, audio: _Audio, out_mp4: _VideoPath) -> str: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, *exc: object) -> Literal[False]: ...
    def __del__(self) -> None: ...

def open(source: str | os.PathLike[str]) -> Avatar: ...
