# The input queue: every item carries the era in which it was pushed.


cdef class _Stamped:
    """An item on its way into the input queue with the era of its push (a push that waits for
    room keeps the era in which it was made)."""

    cdef readonly object era
    cdef readonly object item

    def __cinit__(self, era, item):
        self.era = era
        self.item = item


class _InputQueue(_Queue):
    """The avatar's input queue: an asyncio queue of input items, each stored with its era, the
    pair (barge-ins so far, streams ended so far) when it was pushed.

    The producer takes an item and its era in one step (`take`), so it tells by the era, never
    by when it resumes, whether the item was pushed before a barge-in (the cut utterance's:
    dropped) or before the stream that took it last ended (the untaken rest of an utterance
    that a stop or a failure cut: it plays as an utterance of its own). `get` and `get_nowait`
    hand out the bare items, as any asyncio queue's do.
    """

    def _init(self, maxsize):
        from collections import deque

        self._queue = deque()  # (era, item), oldest first
        self.cuts = 0  # barge-ins so far
        self.ends = 0  # streams ended so far (stop, failure, clean-up)
        self._taken = None  # the era of the item taken last

    def era(self):
        """The era of an item pushed now."""
        return (self.cuts, self.ends)

    def stamped(self, item):
        """`item` with the era of now, for a `put` that may wait for room."""
        return _Stamped(self.era(), item)

    def _put(self, item):
        if isinstance(item, _Stamped):
            self._queue.append((item.era, item.item))
        else:
            self._queue.append((self.era(), item))

    def _get(self):
        era, item = self._queue.popleft()
        self._taken = era
        return item

    async def take(self):
        """(the next item, its era): both read in the step that takes the item."""
        item = await self.get()
        return item, self._taken

    def take_nowait(self):
        """(the next item, its era) without waiting; asyncio.QueueEmpty when there is none."""
        item = self.get_nowait()
        return item, self._taken

    def put_back(self, item, era):
        """Puts an item that its taker cannot use back in front of the others, with its era.
        Wakes no waiting getter: only the taker itself gets from this queue."""
        self._queue.appendleft((era, item))

    def next_era(self):
        """The era of the next item, or None when the queue is empty."""
        return self._queue[0][0] if self._queue else None

    def remove(self, drop):
        """Removes every item for which `drop(item)` is true; the others keep their order and
        their eras. Goes through the queue's own get and put, so that a push waiting for room
        is woken as after any get."""
        kept = []
        while True:
            try:
                item = self.get_nowait()
            except asyncio.QueueEmpty:
                break
            if not drop(item):
                kept.append(_Stamped(self._taken, item))
        for entry in kept:  # never more than were taken, and nothing runs in between
            self.put_nowait(entry)
