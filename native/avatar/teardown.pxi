# Stop, shutdown and clean-up, and the queue drains they use.

_RESET_AT_END = "vorlane: could not reset the engine as the stream ended (%s: %s)"


async def _stop(self) -> None:
    """Ends the running stream and keeps the model; a later `run()` starts afresh.

    What the stream had taken and not handed out is dropped; an iteration of `run()` waiting
    on it, or read on after the stop, ends. Speech the stream had not taken stays queued for the
    next stream, where the rest of a cut utterance plays as an utterance of its own. The
    engine's stream is reset at once, so that no engine call in flight (a render host that is
    starting, say) holds anything up. Every step is taken also when the producer ended with
    an exception, which is then raised at the end. Ends within a bounded time whatever the
    producer, the clock and the consumer do: each wait has its limit, the output queue is
    drained while a task may wait for room in it, and a task that carries on after its
    cancellation is cancelled again. A stop called while another is under way ends with that
    one, and a `run()` entered meanwhile waits for it, then starts the next stream.

    Cancelling the task that awaits a stop ends that task cancelled, once the stop has taken
    every step: the stream is stopped all the same, and `asyncio.timeout()` or a task group
    around the call sees the cancellation it made.

    Run outside the avatar's event loop (a coroutine that awaited it, closed as its task is
    destroyed with that loop left unfinished), it ends the stream without that loop, as
    `cleanup()` does, and touches nothing of it.
    """
    if not _on_own_loop(self):
        self._end_stream_before_close()
        return
    cancels = _Cancels()
    if self._stopping is not None:
        await _joined(self._stopping, cancels)  # one stop at a time: this one ends with it
        cancels.go_on()
    elif self._running:
        stopping = self._stopping = asyncio.get_running_loop().create_future()
        try:
            await _stop_steps(self, cancels)
        finally:
            self._stopping = None
            # Closed as its task is destroyed with its event loop, it wakes nobody: nothing
            # would deliver the wake-up, and a closed loop refuses it.
            if not stopping.done() and _runs_on(stopping.get_loop()):
                stopping.set_result(None)
            cancels.go_on()


cdef class _Cancels:
    """The cancellation of the task that runs a teardown, held while the teardown's waits
    finish their work and raised once it is done (a failure of the teardown comes with it, as
    its context): asyncio's cancellation is never swallowed, only put off."""
    cdef object error

    def __cinit__(self):
        self.error = None

    def held(self, error):
        """Notes the CancelledError `error` that a wait of the teardown took."""
        if self.error is None:
            self.error = error

    def go_on(self):
        """Raises the cancellation that was held, if any."""
        error, self.error = self.error, None
        if error is not None:
            raise error


async def _stop_steps(self, cancels):
    """The steps of `stop()`, one stop at a time; the waits hold a cancellation in `cancels`."""
    self._stop_event.set()
    self._input_cut_off()
    held = self._held
    if held is not None:
        held.wake()  # a producer waiting for room ends now
    wake = VideoControl(end_of_speech=True)
    try:
        self._in_queue.put_nowait(wake)
    except asyncio.QueueFull:
        wake = None
    # Every wait of an engine call in flight ends now (a push waiting for the engine's pictures,
    # a render host starting): the stream's speech is dropped, and no stop waits out an engine.
    _reset_quietly(self._runtime, _RESET_AT_END)
    failure = None
    producer = self._producer_task
    if producer is not None:
        # Drops output while the producer ends, so that it never waits for a reader.
        drain = _task(self._drain_out_queue_until, (producer,))
        if not await _ended(producer, _STOP_WAIT_S, cancels):
            await _cancel_within(producer, _STOP_CANCEL_WAIT_S, cancels)
        if producer.done() and not producer.cancelled():
            failure = producer.exception()  # the producer's own end, whatever it was
            if isinstance(failure, (KeyboardInterrupt, SystemExit)):
                # Raised in the producer's step, it has left the event loop already, as asyncio
                # lets these two go: raised again here, it would end another task with it.
                failure = None
        await _cancel_within(drain, _STOP_CANCEL_WAIT_S, cancels)
        # Reset once more: a call of the producer that the worker took only after the reset
        # above (the worker was late to take it), and that may run on, belongs to no stream,
        # and what it started (a render host) ends now.
        _reset_quietly(self._runtime, _RESET_AT_END)
    self._producer_task = None
    if wake is not None:  # left by a producer that ended without reading it
        self._in_queue.remove(lambda item: item is wake)
    clock = self._emitter_task
    if clock is not None:
        if not clock.done():
            # The clock may wait for room in the output queue, now or after a cancellation
            # it carried on from: the queue is drained until it has ended.
            drain = _task(self._drain_out_queue_until, (clock,))
            await _cancel_within(clock, _STOP_CANCEL_WAIT_S, cancels)
            await _cancel_within(drain, _STOP_CANCEL_WAIT_S, cancels)
        elif not clock.cancelled():
            clock.exception()  # taken, so that it is not reported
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


async def _joined(stopping, _Cancels cancels):
    """Waits for the stop under way to end (`stopping` done). A cancellation of the waiting
    task is held in `cancels` until then, as in every wait of a stop: the stop it joined is
    bounded."""
    while not stopping.done():
        try:
            await asyncio.wait((stopping,))
        except asyncio.CancelledError as e:
            cancels.held(e)


async def _ended(task, double seconds, _Cancels cancels):
    """Waits up to `seconds` for `task` to end, without cancelling it; whether it has. A
    cancellation of the waiting task ends the wait early and is held in `cancels`: the teardown
    that waits goes on, each of its waits bounded, and raises it at its end."""
    try:
        await asyncio.wait((task,), timeout=seconds)
    except asyncio.CancelledError as e:
        cancels.held(e)
    return task.done()


async def _cancel_within(task, double seconds, _Cancels cancels):
    """Cancels `task` and waits up to `seconds` for it to end, cancelling it again at every
    poll while it runs on (a cancellation can be lost in a wait that ends as it comes). A
    cancellation of the waiting task is held in `cancels`."""
    cdef double deadline = time.monotonic() + seconds
    cdef double left
    while not task.done():
        task.cancel()
        left = deadline - time.monotonic()
        if left <= 0.0:
            return
        await _ended(task, min(_DRAIN_POLL_S, left), cancels)
    if not task.cancelled():
        task.exception()  # taken, so that it is not reported


async def _drain_out_queue_until(self, task) -> None:
    """Drops output items until `task` is done; being cancelled ends it quietly."""
    try:
        while not task.done():
            await _get_within(self._out_queue, _DRAIN_POLL_S)
    except asyncio.CancelledError:
        return


async def _shutdown(self) -> None:
    """Stops the stream, then releases the engine and forgets the model. The runtime is closed
    at once, also while a call of it runs on the engine worker (that call then fails), and the
    call returns once the engine has ended: the render host it ended has exited (waited for on a
    thread of its own, never on the event loop, and at most `_HOST_EXIT_WAIT_S`). A model
    change under way is overtaken: what its load puts in place is closed as soon as the load
    ends (see `set_model`). A cancellation of the awaiting task is raised once all of this is
    done, as `stop()` raises it.

    Run outside the avatar's event loop (the way out of an `async with` block whose coroutine is
    closed as its task is destroyed with that loop left unfinished), it does what `cleanup()`
    does, without waiting, and touches nothing of that loop."""
    if not _on_own_loop(self):
        self.cleanup()
        return
    self._ends += 1
    try:
        await self.stop()
    finally:
        runtime = getattr(self, "_runtime", None)
        self._close_runtime()
        self._forget_model()
        try:
            if _on_own_loop(self):  # else closed in the stop's wait, as above: nobody waits
                await _engine_ended(runtime)
        finally:
            # Let go of while the SIGINT handler is still the avatar's (`_hold_sigint`): what
            # the drop runs (a render host's process object) can lose no interrupt then.
            runtime = None
            _release_sigint(self)


async def _engine_ended(runtime):
    """Waits until the render hosts that closing `runtime` ended have exited, when it has any
    (its `wait_closed`), on a thread of its own ("vorlane-engine-exit"), at most
    `_HOST_EXIT_WAIT_S`. Where no thread can start (Python 3.12 starts none once the interpreter
    has begun to exit), the event loop looks every `_ENGINE_EXIT_POLL_S` instead, each look
    waiting for nothing. A cancellation of the waiting task is held until then, and raised."""
    wait_closed = getattr(runtime, "wait_closed", None)
    if wait_closed is None:
        return
    loop = asyncio.get_running_loop()
    ended = loop.create_future()
    try:
        threading.Thread(target=_wait_engine_ended, args=(wait_closed, loop, ended),
                         name="vorlane-engine-exit", daemon=True).start()
    except RuntimeError:
        ended = _task(_look_engine_ended, (wait_closed,))
    cancels = _Cancels()
    await _joined(ended, cancels)
    cancels.go_on()


def _wait_engine_ended(wait_closed, loop, ended):
    """The thread of `_engine_ended`: waits, then tells the event loop."""
    try:
        _engine_exited(wait_closed, _HOST_EXIT_WAIT_S)
    finally:
        try:
            loop.call_soon_threadsafe(_set_done, ended)
        except RuntimeError:
            pass  # the event loop is closed: nobody waits any more


async def _look_engine_ended(wait_closed):
    """`_engine_ended` without a thread: looks from the event loop until the hosts have exited,
    at most `_HOST_EXIT_WAIT_S`."""
    cdef double deadline = time.monotonic() + _HOST_EXIT_WAIT_S
    while not _engine_exited(wait_closed, 0.0) and time.monotonic() < deadline:
        await asyncio.sleep(_ENGINE_EXIT_POLL_S)


cdef bint _engine_exited(wait_closed, double timeout):
    """`wait_closed(timeout)`: whether the hosts have exited. A failure is logged, and ends the
    wait."""
    try:
        return wait_closed(timeout)
    except Exception as e:
        _log.warning("vorlane: waiting for the engine to end failed (%s: %s)",
                     type(e).__name__, e)
        return True


def _set_done(future):
    if not future.done():
        future.set_result(None)


async def _aenter(self):
    """`async with`: the avatar itself, shut down as the block ends."""
    return self


async def _aexit(self, exc_type, exc, tb) -> None:
    """Shuts the avatar down as the `async with` block ends, however it ends: normally, with an
    error (which goes on) or cancelled (the task then ends cancelled, its engine released)."""
    await self.shutdown()


cdef bint _on_own_loop(self):
    """Whether this runs on the event loop of the avatar's streams, or no stream has bound the
    avatar to a loop yet."""
    loop = getattr(self, "_loop", None)
    return loop is None or _runs_on(loop)


def _drain_queue(q) -> None:
    """Takes every item off the asyncio queue `q` without waiting and drops it."""
    while True:
        try:
            q.get_nowait()
        except asyncio.QueueEmpty:
            return


def _end_stream_before_close(self) -> None:
    """Ends a running stream without waiting: its tasks are cancelled and a consumer still
    in `run()` receives the end of the stream. Once the stream's event loop is closed, its
    tasks, events and queues are left as they are: nothing of them can run any more, and a
    closed loop refuses every wake-up."""
    if not getattr(self, "_running", False):
        return
    self._input_cut_off()
    loop = getattr(self, "_loop", None)
    live = loop is None or not loop.is_closed()
    stop_event = getattr(self, "_stop_event", None)
    if stop_event is not None and live:
        try:
            stop_event.set()
        except Exception:
            pass
    for name in ("_producer_task", "_emitter_task"):
        task = getattr(self, name, None)
        setattr(self, name, None)
        if task is not None and live:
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
        if live:
            q.put_nowait(_STREAM_END)
    except Exception:
        pass


def _close_runtime(self):
    """Releases the engine worker, without waiting for a call in flight, and closes the runtime
    at once. A runtime takes its close while a call of it runs on the worker: that call then
    fails at once (a render host is ended), so nothing waits on an engine that stopped
    answering. A failure to close is logged. Leaves `_runtime` as it is."""
    executor = getattr(self, "_engine_executor", None)
    self._engine_executor = None
    if executor is not None:
        executor.release()
    _close_quietly(getattr(self, "_runtime", None))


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
    call in flight on the engine worker."""
    self._ends = getattr(self, "_ends", 0) + 1
    self._end_stream_before_close()
    self._close_runtime()
    self._forget_model()
    _release_sigint(self)


def _forget_model(self) -> None:
    """The avatar keeps no model once its runtime was closed (a second clean-up or shutdown
    must not close it again); but while a load runs in its thread, which replaces the fields
    when it ends, the end of that model change forgets them, so that nothing it loads is
    left open."""
    if getattr(self, "_loading", None) is None:
        self._fixture = None
        self._runtime = None
