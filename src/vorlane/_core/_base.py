"""`BaseRuntime`: what the runtimes share, their source pictures and their release."""


class BaseRuntime:
    """Subclasses set `_rest` (the resting picture) and `_last` (the last picture handed out,
    or None)."""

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
