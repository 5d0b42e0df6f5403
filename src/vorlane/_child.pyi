# Type stub of the child-process module, a native module.
import io
import os
from collections.abc import Iterable, Mapping

from typing_extensions import disjoint_base

_Arg = str | bytes | os.PathLike[str] | os.PathLike[bytes]

@disjoint_base
class Child:
    pipes: tuple[io.RawIOBase | io.BufferedIOBase | None, ...]
    def __init__(
        self,
        argv: Iterable[_Arg],
        streams: str,
        env: Mapping[str | bytes, str | bytes] | None = None,
        new_group: bool = False,
        buffering: int = -1,
    ) -> None: ...
    @property
    def pid(self) -> int | None: ...
    @property
    def returncode(self) -> int | None: ...
    @property
    def error(self) -> OSError | None: ...
    def poll(self) -> bool: ...
    def wait(self, timeout: float | None = None) -> bool: ...
    def kill(self) -> None: ...
    def end(self, timeout: float = ...) -> None: ...
