# The m2 playout clock, as a pass-through: playout items go to the output queue in order.


class _Clock:
    async def _emit_clock(self) -> None:
        """Moves the playout queue's items to the output queue in their order, waiting for room,
        and ends right after `_STREAM_END`. After a stop only failures and `_STREAM_END` go on.
        A barge-in empties the playout queue of its frames; a frame that was waiting for room
        then is taken back out."""
        q = self._playout
        assert q is not None, "the playout clock needs the playout queue"
        while True:
            item = await q.get()
            self._playout_reset = False  # a barge-in came before the take: the item is newer
            if self._stop_event.is_set() and not (
                    item is _STREAM_END or isinstance(item, BaseException)):
                continue
            await self._out_queue.put(item)
            if item is _STREAM_END:
                return
            if self._playout_reset:
                # The barge-in came while the item waited for room, and emptied the output
                # queue of frames before it went in: a frame in there now is the cut one.
                self._playout_reset = False
                _filter_queue(self._out_queue, _is_frame)
