"""`Runtime`: the base of the runtimes, which also picks the one that runs a fixture."""
from ..unified_header import ENGINE_MARLOW2


class Runtime:
    """`Runtime(fx)` builds the runtime of `fx.engine`: the render host program for marlow2,
    the synthetic engine otherwise. Subclasses set `_rest` (the resting picture) and `_last`
    (the last picture handed out, or None)."""

    def __new__(cls, fx):
        if cls is Runtime:
            if fx.engine == ENGINE_MARLOW2:
                from ._m2 import MarlowRuntime as cls
            else:
                from ._synthetic import SyntheticRuntime as cls
        return super().__new__(cls)

    def get_source_frame(self, index):
        """0: the resting picture; -1: the last picture handed out, else the resting one."""
        if index == 0:
            return self._rest
        if index == -1:
            last = self._last
            return self._rest if last is None else last
        raise IndexError(f"no source picture {index}; 0 and -1 exist")

    def close(self):
        """Releases the engine; the synthetic engine holds nothing to release."""
