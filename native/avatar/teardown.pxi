# Stop, shutdown and clean-up, and the queue drains they use.


async def _stop(self) -> None:
    """Ends the running stream and keeps the model; a later `run()` starts afresh.

    What the stream had not handed out is dropped; an iteration of `run()` waiting on it,
    or read on after the stop, ends. Every step is taken also when the producer ended with
    an exception, which is then raised at the end.
    """
    if not self._running:
        return
    self._stop_event.set()
    held = self._held
    if held is not None:
        held.wake()  # a producer waiting for room ends now
    wake = VideoControl(end_of_speech=True)
    try:
        self._in_queue.put_nowait(wake)
    except asyncio.QueueFull:
        wake = None
    failure = None
    producer = self._producer_task
    if producer is not None:
        # Drops output while the producer ends, so that it never waits for a reader.
        drain_task = asyncio.create_task(self._drain_out_queue_until(producer))
        try:
            await asyncio.wait_for(producer, _STOP_WAIT_S)
        except asyncio.TimeoutError:
            producer.cancel()
            try:
                await asyncio.wait_for(producer, _STOP_CANCEL_WAIT_S)
            except (asyncio.TimeoutError, asyncio.CancelledError):
                pass
            except BaseException as e:
                failure = e
        except asyncio.CancelledError:
            pass
        except BaseException as e:  # the producer's own end, whatever it was
            failure = e
        drain_task.cancel()
        try:
            await drain_task
        except (asyncio.CancelledError, Exception):
            pass
    self._producer_task = None
    if wake is not None:  # left by a producer that ended without reading it
        _filter_queue(self._in_queue, lambda item: item is wake)
    clock = self._emitter_task
    if clock is not None:
        if not clock.done():
            clock.cancel()
            try:
                await clock
            except (asyncio.CancelledError, Exception):
                pass
        self._emitter_task = None
    self._playout = None
    self._held = None
    self._running = False
    self._drain_queue(self._out_queue)
    self._out_kept.clear()
    # The stream's own end may have gone to the drain or died with the clock: an iteration
    # still reading would wait for ever. The next start discards this one.
    self._out_queue.put_nowait(_STREAM_END)
    if failure is not None:
        raise failure


async def _drain_out_queue_until(self, producer_task) -> None:
    """Drops output items until `producer_task` is done; being cancelled ends it quietly."""
    try:
        while not producer_task.done():
            try:
                await asyncio.wait_for(self._out_queue.get(), _DRAIN_POLL_S)
            except asyncio.TimeoutError:
                pass
    except asyncio.CancelledError:
        return


async def _shutdown(self) -> None:
    """Stops the stream, then releases the engine and forgets the model. Returns once the
    runtime is closed: after a call in flight on the engine worker, which it awaits without
    holding up the event loop. Nothing starts on the model meanwhile: it is forgotten first."""
    try:
        await self.stop()
    finally:
        closing = self._close_runtime()
        self._runtime = None
        self._fixture = None
        if closing is not None:
            # Shielded: a cancelled shutdown stops waiting, the runtime is closed all the same.
            await asyncio.shield(asyncio.wrap_future(closing))


def _drain_queue(q) -> None:
    """Takes every item off the asyncio queue `q` without waiting and drops it."""
    while True:
        try:
            q.get_nowait()
        except asyncio.QueueEmpty:
            return


def _end_stream_before_close(self) -> None:
    """Ends a running stream without waiting: its tasks are cancelled and a consumer still
    in `run()` receives the end of the stream."""
    if not getattr(self, "_running", False):
        return
    stop_event = getattr(self, "_stop_event", None)
    if stop_event is not None:
        try:
            stop_event.set()
        except Exception:
            pass
    for name in ("_producer_task", "_emitter_task"):
        task = getattr(self, name, None)
        setattr(self, name, None)
        if task is not None:
            try:
                if not task.done():
                    task.cancel()
            except Exception:
                pass
    self._playout = None
    self._held = None
    self._running = False
    self._out_kept.clear()
    q = self._out_queue
    try:
        self._drain_queue(q)
        q.put_nowait(_STREAM_END)
    except Exception:
        pass


def _close_runtime(self):
    """Shuts the engine worker down and closes the runtime once no call of it runs: at once
    when the worker is idle, else as the worker's last job, after its call in flight, which
    this never waits for. Returns None when the runtime is closed, else a concurrent future
    done when it is (also the one of an earlier release still under way). A failure to close
    is logged. Leaves `_runtime` as it is."""
    executor = getattr(self, "_engine_executor", None)
    self._engine_executor = None
    runtime = getattr(self, "_runtime", None)
    if executor is None:
        _close_quietly(runtime)
        closing = None
    else:
        closing = executor.release(lambda: _close_quietly(runtime))
    if closing is None:
        earlier = getattr(self, "_closing", None)
        if earlier is not None and not earlier.done():
            return earlier
    self._closing = closing
    return closing


cdef _close_quietly(runtime):
    """Calls the runtime's `close()`, if it has one; a failure is logged."""
    close = getattr(runtime, "close", None)
    if close is not None:
        try:
            close()
        except Exception as e:
            _log.warning("vorlane: releasing the engine failed (%s: %s)",
                         type(e).__name__, e)


def _cleanup(self) -> None:
    """Synchronous teardown for a host's own close: ends the stream (a consumer in `run()`
    gets the end of the stream), releases the engine and forgets the model. Never waits for a
    call in flight on the engine worker: the runtime is then closed right after it."""
    self._end_stream_before_close()
    self._close_runtime()
    if getattr(self, "_fixture", None) is not None:
        self._fixture = None
    self._runtime = None  # closed: a second cleanup or shutdown must not close it again
