# The m2 playout clock: the engine's chunks of pictures out at one picture per frame period.


cdef _take_waiting(q, buf):
    """Appends every item waiting on the asyncio queue `q` to the deque `buf`, in order."""
    while True:
        try:
            buf.append(q.get_nowait())
        except asyncio.QueueEmpty:
            return


cdef bint _has_picture(item):
    return isinstance(item, VideoFrame) and item.bgr_image is not None


cdef Py_ssize_t _pictures_in(items):
    cdef Py_ssize_t n = 0
    for item in items:
        if _has_picture(item):
            n += 1
    return n


cdef class _HeldPictures:
    """The pictures of an m2 stream that the producer has taken from the engine and the playout
    clock has not yet released or dropped. The producer waits for room while `_M2_HOLD_FRAMES`
    are held, so however far ahead of real time speech comes, the stream holds no more (the
    speech waits in the input queue, and the engine with it). The clock makes room as it
    releases or drops pictures, and a barge-in or a stop wakes the waiting producer at once."""

    cdef readonly Py_ssize_t count
    cdef readonly bint ended  # the clock ended on a failure: nothing makes room any more
    cdef object _changed  # asyncio.Event: set when a waiting producer should look again

    def __cinit__(self):
        self.count = 0
        self.ended = False
        self._changed = asyncio.Event()

    def full(self):
        return self.count >= _M2_HOLD_FRAMES

    def took(self, item):
        """`item` went on the playout queue."""
        if _has_picture(item):
            self.count += 1

    def let_go(self, Py_ssize_t pictures):
        """`pictures` held pictures were released or dropped."""
        if pictures:
            self.count -= pictures
            self._changed.set()

    def wake(self):
        """A waiting producer looks again (a stop or a barge-in came)."""
        self._changed.set()

    def end(self):
        """The clock failed: the producer stops, waiting for room or not."""
        self.ended = True
        self._changed.set()

    def changed(self):
        """An awaitable that completes at the next `let_go` or `wake`."""
        self._changed.clear()
        return self._changed.wait()


cdef tuple _pending_start(buf):
    """(pictures pending in `buf`, whether the end of an utterance or of the stream is pending)."""
    cdef Py_ssize_t ready = 0
    ended = False
    for item in buf:
        if isinstance(item, VideoFrame):
            if item.bgr_image is not None:
                ready += 1
            if item.end_of_speech:
                ended = True
        elif _is_terminal(item):
            ended = True
    return ready, ended


async def _emit_clock(self) -> None:
    """The playout clock of an m2 stream: moves the playout queue's items to the output
    queue, one picture per frame period.

    An utterance waits until 36 pictures are pending, its end is pending, or (from 21 on)
    the engine's next chunk is predicted in time; then each step releases the next picture,
    or repeats the last one with silence while the engine is behind. Between utterances each
    step sends the resting picture. A step that falls more than 0.5 s behind skips ahead.
    A barge-in drops what is pending except failures and the end of the stream; after a
    stop only those go on. Ends right after `_STREAM_END`.

    A failure of the clock ends the stream as one of the producer does: the producer stops,
    and the consumer gets the failure, then, once the producer has ended, `_STREAM_END`.
    """
    q = self._playout
    assert q is not None, "the playout clock needs the playout queue"
    held = self._held
    if held is None:
        held = _HeldPictures()  # a queue fed by hand: nobody waits for room
    loop = asyncio.get_running_loop()
    try:
        await self._play_out(q, held)
    except Exception as e:
        held.end()
        if not _runs_on(loop):
            return  # closed as its task was destroyed with its event loop: nothing to tell
        await self._out_queue.put(e)
        producer = self._producer_task
        if producer is not None and not producer.done():
            await asyncio.wait((producer,))  # its output goes nowhere now; its end comes soon
        await self._out_queue.put(_STREAM_END)


async def _play_out(self, q, held) -> None:
    """The clock's loop over the playout queue `q`, until it released `_STREAM_END`."""
    from collections import deque

    fx = self._fixture
    cdef double period = 1.0 / self._engine_fps
    spt = 800 if fx is None else int(fx.audio_samples_per_tick)
    silence = _silent_tick(spt)  # one array, shared by every silent frame of this clock
    cdef _StartPredictor predictor = _StartPredictor(period, spt)
    buf = deque()
    playing = False
    last_bgr = None
    cdef double next_due = time.monotonic()
    cdef double now
    cdef Py_ssize_t ready
    while True:
        _take_waiting(q, buf)
        if self._playout_reset:
            self._playout_reset = False
            held.let_go(_pictures_in(buf))
            _keep_only(buf, _is_terminal)
            playing = False
            predictor.clear()
        if self._stop_event.is_set() and any(_is_terminal(item) for item in buf):
            for item in buf:
                if _is_terminal(item):
                    await self._out_queue.put(item)
                    if item is _STREAM_END:
                        return
            held.let_go(_pictures_in(buf))
            buf.clear()
        if self._playout_reset:
            continue  # a barge-in while a failure waited for room: acted on first
        now = time.monotonic()
        if now < next_due:
            item = await _get_within(q, next_due - now)
            if item is not _NO_ITEM:
                buf.append(item)
            item = None
            continue
        next_due = max(next_due + period, time.monotonic() - _M2_CATCHUP_S)
        if not playing and buf:
            ready, ended = _pending_start(buf)
            playing = (ready >= _M2_PREROLL_FRAMES or ended or (
                ready >= _M2_CHUNK0_FRAMES
                and predictor.next_chunk_in_time(self, ready, time.monotonic())))
            if playing:
                predictor.clear()
                self._drop_queued_resting()
        shown = False
        while playing and buf and not shown:
            item = buf.popleft()
            cut = await self._release(item)
            if _has_picture(item):
                held.let_go(1)
            if item is _STREAM_END:
                return  # released, also when a barge-in came while it waited for room
            if cut:
                break  # a barge-in came while it waited for room
            if isinstance(item, VideoFrame):
                if item.bgr_image is not None:
                    last_bgr = item.bgr_image
                    shown = True
                if item.end_of_speech:
                    playing = False
        if shown or self._playout_reset:
            continue
        if playing and last_bgr is not None:
            await self._release(_silent_frame(last_bgr, silence))
            continue
        # The avatar at rest, in step with the silence it comes with; never the runtime's
        # last picture, which the producer took ahead of the clock: one of speech still to
        # play, or cut by a barge-in and never played.
        idle = None
        if self._runtime is not None:
            try:
                idle = self._runtime.get_source_frame(0)
            except Exception:
                idle = None  # no resting picture this step: the last one shown stands in
        if idle is None:
            idle = last_bgr
        if idle is not None:
            resting = _silent_frame(idle, silence)
            resting._vl_resting = True
            await self._release(resting)


async def _release(self, item) -> bool:
    """Puts `item` on the output queue, waiting for room. A barge-in that came while it
    waited has already emptied the output queue of frames: the frames in it now were put
    after that, so they are the cut utterance's and are taken back. Returns whether that
    happened."""
    await self._out_queue.put(item)
    if not self._playout_reset:
        return False
    _filter_queue(self._out_queue, _is_frame)
    return True


cdef object _silent_frame(bgr, silence):
    """A frame of the picture `bgr` with one tick of silence."""
    return VideoFrame(bgr_image=bgr, audio_chunk=AudioChunk(
        data=silence, sample_rate=_SAMPLE_RATE_HZ, last_chunk=False))
