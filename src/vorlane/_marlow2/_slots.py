"""Where a stream's pictures are shown: every picture of the render host at its presentation slot.

Slot s is the frame period that starts at sample 800 s of a stream: frame s of an offline render
and tick s of a live stream. The host numbers its pictures with their slots: a stream's first
picture is meant for slot 3 and comes twice (for slots 3 and 4), and every later picture is
meant for the slot after the one before (the host client hands the repeat out once). So the k-th
picture handed out is shown at `picture_slot(k)`: 3 for the first, k + 4 after it. The slots
before the first picture, and its repeat, show that first picture, so that every slot has one.
The picture of slot s shows the audio of slot s - 1.

`SlotPlacement` is the one placement that the marlow-2 engine (offline frames) and the marlow-2
runtime (live ticks) both use, so the two paths show the same picture at every slot.
"""
from .._picture_memory import copy_picture

FIRST_SLOT = 3  # slot of a stream's first picture ...
REPEATED_SLOT = 4  # ... and of its repeat, which the host client hands out once


def picture_slot(k):
    """Presentation slot of the k-th picture (from 0) that a stream hands out."""
    return FIRST_SLOT if k == 0 else k + REPEATED_SLOT


def slots_filled(pictures):
    """Slots that a stream's first `pictures` pictures fill: none, or slots 0 to
    `picture_slot(pictures - 1)` with the first picture's repeat."""
    return 0 if pictures <= 0 else max(picture_slot(pictures - 1), REPEATED_SLOT) + 1


class SlotPlacement:
    """Places a stream's pictures, in the order the host client hands them out, at their
    slots; one placement per stream."""

    __slots__ = ("pictures",)

    def __init__(self):
        self.pictures = 0  # pictures placed

    @property
    def slots(self):
        """Slots filled so far."""
        return slots_filled(self.pictures)

    def place(self, pic):
        """The pictures of the slots that `pic` fills, in slot order, starting at slot
        `slots` as it was before the call. The first picture fills the slots before it, its own
        and its repeat's, each with an array of its own (`pic` itself for its own slot); every
        later one only its own slot."""
        first = self.pictures == 0
        self.pictures += 1
        if not first:
            return [pic]
        before = [copy_picture(pic) for _ in range(FIRST_SLOT)]
        return before + [pic] + [copy_picture(pic) for _ in range(REPEATED_SLOT - FIRST_SLOT)]
