"""`MessageCursor`: where a composing runtime stands in the message it is handed."""
import numpy as np


class MessageCursor:
    """The composing caller hands the whole buffer of its current message at every tick and
    never says that a new message began. A buffer shorter than the samples the cursor has
    passed, or one whose first tick or last passed tick differs from the samples passed, starts
    a new message. Samples are compared by value, so the rule holds when the caller's buffer is
    reallocated as it grows."""

    def __init__(self, spt):
        self.spt = spt
        self.tick = 0  # the next tick to compose
        self._first = None  # samples of the message's first tick (fewer while it is partial)
        self._prev = None  # samples of the last tick passed

    def follow(self, pcm):
        """True when `pcm` starts a new message; the cursor then stands at its tick 0."""
        spt = self.spt
        new = (self._first is None or pcm.size < self.tick * spt
               or not _holds(pcm, 0, self._first)
               or (self._prev is not None and not _holds(pcm, (self.tick - 1) * spt, self._prev)))
        if new:
            self.tick = 0
            self._prev = None
        if new or self._first.size < spt:
            self._first = pcm[:spt].copy()
        return new

    def passed(self, pcm):
        """Moves the cursor past its tick of `pcm`."""
        start = self.tick * self.spt
        self._prev = pcm[start:start + self.spt].copy()
        self.tick += 1


def _holds(pcm, start, ref):
    part = pcm[start:start + ref.size]
    return part.size == ref.size and np.array_equal(part, ref, equal_nan=True)
