# Frame output: the lazy start of the stream's tasks, run(), and the routing of output items.


def _is_frame(item):
    return isinstance(item, VideoFrame)


def _is_resting(item):
    return bool(getattr(item, "_vl_resting", False))


def _is_terminal(item):
    """An item that ends what the consumer reads: a failure or the end of the stream."""
    return item is _STREAM_END or isinstance(item, BaseException)


cdef _keep_only(items, keep):
    """Removes from the deque `items` every item for which `keep(item)` is false."""
    kept = [item for item in items if keep(item)]
    items.clear()
    items.extend(kept)


cdef list _filter_queue(q, drop):
    """Takes every item off the asyncio queue `q` without waiting and puts back, in order, those
    for which `drop(item)` is false; returns the others."""
    kept = []
    dropped = []
    while True:
        try:
            item = q.get_nowait()
        except asyncio.QueueEmpty:
            break
        (dropped if drop(item) else kept).append(item)
    for item in kept:  # never more than were taken, and nothing runs in between
        q.put_nowait(item)
    return dropped


cdef _end_now(q):
    """Puts `_STREAM_END` on the asyncio queue `q` without waiting. A full queue makes room by
    dropping its frames: whatever ends a stream this way (a cancellation) has nobody left who
    would read them in time, and the end must not wait for a reader. A queue full of failures
    keeps them, as each ends what reads it."""
    try:
        q.put_nowait(_STREAM_END)
        return
    except asyncio.QueueFull:
        pass
    _filter_queue(q, _is_frame)
    try:
        q.put_nowait(_STREAM_END)
    except asyncio.QueueFull:
        pass


_NO_ITEM = object()  # what `_get_within` returns when no item came in time
_TIMEOUT = getattr(asyncio, "timeout", None)  # Python 3.11 on


async def _get_within(q, double seconds):
    """The next item of the asyncio queue `q`, or `_NO_ITEM` when none comes within `seconds`.

    A cancellation always ends the wait with CancelledError, also one that comes in the loop
    step in which an item arrives (`asyncio.wait_for` returns the item then, up to Python 3.11,
    and the cancellation is lost). The item then stays queued (on Python 3.10 one that the wait
    took in that very step is lost with it).
    """
    if _TIMEOUT is not None:
        try:
            async with _TIMEOUT(seconds):
                return await q.get()
        except TimeoutError:
            return _NO_ITEM
    # Python 3.10: a get of its own, waited for with asyncio.wait, which never takes the
    # waiting task's cancellation for a time-out or a result.
    get = _task(q.get)
    try:
        done, _ = await asyncio.wait((get,), timeout=seconds)
    except BaseException:
        if _runs_on(get.get_loop()):
            get.cancel()  # an item it took already is lost with the waiting task
        raise
    if not done:
        get.cancel()  # it has taken nothing: a cancelled get leaves the queue as it was
        return _NO_ITEM
    return get.result()


async def _take_output(avatar):
    """The next item of the output queue, with the count of barge-ins when it was taken."""
    item = await avatar._out_queue.get()
    return item, avatar._cuts


def _run(self) -> AsyncIterator[VideoFrame]:
    """The stream's frames, for `async for`; the first iteration starts the stream.

    Each frame carries one tick of audio; with a sink set by `sync_to`, it comes in two
    parts, its voice at once and its picture when that voice starts playing at the sink. A
    failure of the stream is raised from the iteration; the iteration ends with the stream.
    An iteration that finds the stream ended on its own (after a failure) with nothing left
    to hand out starts it anew.
    Cancelling the task that iterates stops the stream; closing the iterator does not, and
    an item it had already taken comes first out of the next iteration.
    """
    return self._run_iter()


async def _run_iter(self) -> AsyncIterator[VideoFrame]:
    await self._ensure_running()
    pend = self._sync_pend  # interrupt() empties this very deque
    kept = self._out_kept
    nxt = None  # sync mode: the get in flight, kept over time-outs so that no item is lost
    split = None  # (barge-ins so far, audio, picture-only frame) of a frame whose voice
    # was just handed out
    ending = False  # the end of the stream was taken: pending pictures go out first
    try:
        while True:
            if kept:
                item = kept.popleft()
            elif nxt is None and self._audio_queued is None and not pend:
                # Plain mode. (A get that sync mode left in flight is awaited below, or the
                # item it takes would be lost.)
                try:
                    item = await self._out_queue.get()
                except asyncio.CancelledError:
                    await self.stop()  # completes the teardown even while being cancelled
                    raise
            else:
                if nxt is None:
                    nxt = _task(_take_output, (self,))
                timeout = max(0.0, pend[0][0] - time.monotonic()) if pend else None
                try:
                    done, _ = await asyncio.wait((nxt,), timeout=timeout)
                except asyncio.CancelledError:
                    nxt.cancel()
                    nxt = None  # the stream stops: nothing is carried over
                    await self.stop()
                    raise
                while pend and pend[0][0] <= time.monotonic():
                    yield pend.popleft()[1]
                if not done:
                    continue
                item, cuts = nxt.result()
                nxt = None
                if self._cuts != cuts and _is_frame(item):
                    continue  # taken before a barge-in, which would have dropped it
            if item is _STREAM_END:
                ending = True
                while pend:
                    entry = pend[0]
                    try:
                        await asyncio.sleep(max(0.0, entry[0] - time.monotonic()))
                    except asyncio.CancelledError:
                        ending = False
                        await self.stop()
                        raise
                    if pend and pend[0] is entry:  # not dropped by a barge-in meanwhile
                        pend.popleft()
                        yield entry[1]
                ending = False
                return
            if isinstance(item, BaseException):
                raise item
            if (self._audio_queued is not None and isinstance(item, VideoFrame)
                    and item.bgr_image is not None and item.audio_chunk is not None):
                # Shallow copies: the picture and the audio are shared with `item`.
                split = (self._cuts, item.audio_chunk,
                         dataclasses.replace(item, audio_chunk=None, end_of_speech=False))
                yield dataclasses.replace(item, bgr_image=None)
                self._hold_picture(pend, *split)
                split = None
                continue
            yield item
    finally:
        # Closed at a yield (a hand-over to another consumer, or dropped): what this
        # iteration had taken goes to the next one.
        if nxt is not None:
            if nxt.done() and not nxt.cancelled() and nxt.exception() is None:
                item, cuts = nxt.result()
                if self._cuts == cuts or not _is_frame(item):
                    kept.append(item)
            elif _runs_on(nxt.get_loop()):
                nxt.cancel()  # a get that has taken nothing leaves the item queued
        if split is not None:
            self._hold_picture(pend, *split)
        if ending:
            kept.append(_STREAM_END)


def _hold_picture(self, pend, cuts, audio, picture) -> None:
    """Appends `picture` to the pending pictures, due `_SYNC_LEAD_S` before its voice
    `audio`, the last audio the sink was given, starts playing there; unless a barge-in came
    since that voice was handed out (`cuts`: the count of barge-ins then), which cut it."""
    if self._cuts != cuts:
        return
    try:
        queued = float(self._audio_queued())
    except Exception:
        queued = 0.0  # a sink that cannot tell: the picture is due at once
    if not 0.0 < queued < math.inf:
        queued = 0.0  # nor can one that reports a negative, infinite or NaN figure
    dur = audio.data.size / float(audio.sample_rate)
    pend.append((time.monotonic() + max(0.0, queued - dur) - _SYNC_LEAD_S, picture))


async def _ensure_running(self) -> None:
    """Starts the stream's tasks unless they run: for m2 streams the playout queue and
    clock, then the producer. Waits first while a stop or a model change is under way.

    A stream whose producer ended on its own (after a failure) and has handed out all it
    left behind is stopped on the spot, as `stop()` would, and started anew, so that speech
    pushed meanwhile is rendered and no iteration waits for ever.
    """
    while self._stopping is not None or self._model_change is not None:
        # No stream starts on a model being replaced (the load would close its runtime under
        # it), and none attaches to a stream being stopped (it would end at once, without a
        # frame). Shielded: a consumer that leaves ends only its own wait.
        await asyncio.shield(self._stopping if self._stopping is not None
                             else self._model_change)
    if self._fixture is None or self._runtime is None:
        raise RuntimeNotReadyError("AsyncAvatar: no fixture loaded. Call "
                                   "create(model_path=...).")
    if self._running:
        if not self._ended_on_its_own():
            return
        self._reset_ended_stream()
    # The queues bind to the loop of the first stream, and so does the avatar.
    self._loop = asyncio.get_running_loop()
    _hold_sigint(self)
    self._stop_event = asyncio.Event()
    self._interrupt_event = asyncio.Event()
    self._running = True
    self._drain_queue(self._out_queue)  # what a stream ended by clean-up left behind
    self._out_kept.clear()
    if self._is_m2_stream():
        self._playout = _Queue()
        self._held = _HeldPictures()
        self._playout_reset = False
        self._emitter_task = _task(self._emit_clock, (), "vorlane-m2-playout-clock")
    self._producer_task = _task(self._produce_frames, (), "vorlane-calder-async-producer")


def _ended_on_its_own(self) -> bool:
    """Whether the running stream's producer (and on m2 streams its clock) has ended and
    nothing it put is left to hand out. A stream being stopped has not: `stop()` completes
    its teardown, and its end of the stream ends what reads."""
    if self._stop_event.is_set():
        return False
    for task in (self._producer_task, self._emitter_task):
        if task is not None and not task.done():
            return False
    return self._out_queue.empty() and not self._out_kept


def _reset_ended_stream(self) -> None:
    """The stopped state after a stream that ended on its own, reached as `stop()` reaches
    it but at once: nothing is left to wait for, and no wake-up control is queued, which
    would end a message still open in the input early. A failure with which the producer
    task itself ended (not one it handed out) is raised once the state is reset."""
    producer, clock = self._producer_task, self._emitter_task
    self._producer_task = None
    self._emitter_task = None
    if clock is not None and not clock.cancelled():
        clock.exception()  # as stop() ignores it: taken, so that it is not reported
    self._playout = None
    self._held = None
    self._running = False
    self._drain_queue(self._out_queue)
    self._out_kept.clear()
    if producer is not None and not producer.cancelled():
        failure = producer.exception()
        # Not an interrupt or an exit, which left the loop already (see `_stop_steps`).
        if failure is not None and not isinstance(failure, (KeyboardInterrupt, SystemExit)):
            raise failure


async def _emit_out(self, item) -> None:
    """Puts an output item on the playout queue of an m2 stream, which has no bound (the
    producer waits for room before it takes a picture from the engine, never here), else on
    the output queue, waiting for room."""
    playout = self._playout
    if playout is not None:
        held = self._held
        if held is not None:
            held.took(item)
        await playout.put(item)
    else:
        await self._out_queue.put(item)


def _drop_queued_resting(self) -> None:
    """Takes the resting frames off the output queue, keeping every other item in order."""
    _filter_queue(self._out_queue, _is_resting)
