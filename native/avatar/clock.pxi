# The m2 playout clock, as a pass-through: playout items go to the output queue in order.


class _Clock:
    async def _emit_clock(self) -> None:
        """Moves the playout queue's items to the output queue in their order, waiting for room,
        and ends right after `_STREAM_END`. After a stop only failures and `_STREAM_END` go on;
        a barge-in leaves nothing behind here (the playout queue was emptied of its frames)."""
        q = self._playout
        assert q is not None, "the playout clock needs the playout queue"
        while True:
            item = await q.get()
            self._playout_reset = False
            if self._stop_event.is_set() and not (
                    item is _STREAM_END or isinstance(item, BaseException)):
                continue
            await self._out_queue.put(item)
            if item is _STREAM_END:
                return
