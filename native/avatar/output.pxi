# Frame output: the lazy start of the stream's tasks, run(), and the routing of output items.


def _is_frame(item):
    return isinstance(item, VideoFrame)


def _is_resting(item):
    return bool(getattr(item, "_vl_resting", False))


cdef _filter_queue(q, drop):
    """Takes every item off the asyncio queue `q` without waiting and puts back, in order, those
    for which `drop(item)` is false."""
    kept = []
    while True:
        try:
            item = q.get_nowait()
        except asyncio.QueueEmpty:
            break
        if not drop(item):
            kept.append(item)
    for item in kept:  # never more than were taken, and nothing runs in between
        q.put_nowait(item)


class _Output:
    def run(self) -> AsyncIterator[VideoFrame]:
        """The stream's frames, for `async for`; the first iteration starts the stream.

        Each frame carries one tick of audio. A failure of the stream is raised from the
        iteration; the iteration ends with the stream. Cancelling the task that iterates stops
        the stream; closing the iterator does not.
        """
        return self._run_iter()

    async def _run_iter(self) -> AsyncIterator[VideoFrame]:
        await self._ensure_running()
        while True:
            try:
                item = await self._out_queue.get()
            except asyncio.CancelledError:
                await self.stop()  # completes the teardown even while being cancelled
                raise
            if item is _STREAM_END:
                return
            if isinstance(item, BaseException):
                raise item
            yield item

    async def _ensure_running(self) -> None:
        """Starts the stream's tasks unless they run: for m2 streams the playout queue and
        clock, then the producer."""
        if self._fixture is None or self._runtime is None:
            raise RuntimeNotReadyError("AsyncAvatar: no fixture loaded. Call "
                                       "create(model_path=...).")
        if self._running:
            return
        self._stop_event = asyncio.Event()
        self._interrupt_event = asyncio.Event()
        self._running = True
        self._drain_queue(self._out_queue)  # what a stream ended by clean-up left behind
        if self._is_m2_stream():
            self._playout = asyncio.Queue()
            self._playout_reset = False
            self._emitter_task = asyncio.create_task(self._emit_clock(),
                                                     name="vorlane-m2-playout-clock")
        self._producer_task = asyncio.create_task(self._produce_frames(),
                                                  name="vorlane-calder-async-producer")

    async def _emit_out(self, item) -> None:
        """Puts an output item on the playout queue of an m2 stream, else on the output queue,
        waiting for room."""
        playout = self._playout
        if playout is not None:
            await playout.put(item)
        else:
            await self._out_queue.put(item)

    def _drop_queued_resting(self) -> None:
        """Takes the resting frames off the output queue, keeping every other item in order."""
        _filter_queue(self._out_queue, _is_resting)
