# The producer task: queued speech in, messages of ticks out, ending with `_STREAM_END`.

# Input wait of a composed stream (a streaming one waits one tick period).
_COMPOSED_INPUT_WAIT_S = 1.0


async def _produce_frames(self) -> None:
    """The producer task: reads input items until the stream ends (a stop, or a failed
    playout clock), turns each message's speech into frames of one tick, and always ends
    with `_STREAM_END`. A failure becomes an output item, unless the stream is ending: what
    fails then was cut short by that end. A task that clean-up detached from the avatar puts
    nothing more."""
    me = asyncio.current_task()
    loop = me.get_loop()
    try:
        try:
            await self._produce(me)
        except Exception as e:
            # A call that the stream's own end cut short (a stop resets the engine's stream
            # under a call in flight) is no failure: a stream that is ending ends quietly.
            if self._producer_task is me and not self._stream_ending() and _runs_on(loop):
                self._input_cut_off()  # what it had not taken is the next stream's
                await self._emit_out(e)
        if self._producer_task is me and _runs_on(loop):
            await self._emit_out(_STREAM_END)
    except BaseException:
        # Cancelled (by a stop that waited long enough, or by the event loop's own end, as
        # `asyncio.run()` ends every task left), or ended by what is no Exception: nothing may
        # wait for a reader any more, so the end of the stream goes on at once.
        if self._producer_task is me and _runs_on(loop):
            _end_now(self._playout if self._playout is not None else self._out_queue)
        raise


async def _produce(self, me):
    fx = self._fixture
    if fx is None or self._runtime is None:
        raise RuntimeNotReadyError("AsyncAvatar: no fixture loaded. Call "
                                   "create(model_path=...).")
    spt = int(fx.audio_samples_per_tick)
    fps = self._engine_fps
    out_size = self._output_size
    streaming = out_size is None
    rt = self._runtime
    q = self._in_queue
    wait_s = 1.0 / fps if streaming else _COMPOSED_INPUT_WAIT_S
    await self._begin_stream(rt)
    # A message is open from its first audio to its end of speech; `message_era` is the era
    # of the item that opened it.
    buf, ticks_emitted, message_open, message_id = self._no_message()
    message_era = None
    while not self._stream_ending() and self._producer_task is me:
        if self._interrupt_event.is_set():
            rt = self._barge_in(fx)
            buf, ticks_emitted, message_open, message_id = self._no_message()
        try:
            control, era = await self._next_input(wait_s)
        except asyncio.TimeoutError:
            if self._stream_ending() or self._producer_task is not me:
                break
            if streaming and self._playout is None and buf.size // spt <= ticks_emitted:
                await self._put_idle_frame(rt, spt)
            continue
        if self._stream_ending() or self._producer_task is not me:
            # Stopped, or detached by clean-up, while the item was awaited: it stays untaken,
            # for the next stream, and no engine call of this task follows.
            q.put_back(control, era)
            break
        if self._interrupt_event.is_set():
            rt = self._barge_in(fx)
            buf, ticks_emitted, message_open, message_id = self._no_message()
        if era[0] != q.cuts:
            continue  # pushed before a barge-in since: the cut utterance's
        if not isinstance(control, VideoControl):
            continue
        if message_open and era != message_era:
            # The open message's utterance ended with the stream that cut it: it ends here,
            # before anything of another era.
            rt, buf, ticks_emitted, message_open, message_id = await self._close_message(
                rt, buf, spt, out_size, ticks_emitted, message_id)
        # Pushed before the last stream ended (a stop, a failure): the untaken rest of an
        # utterance that it cut, which ends with the last item of its era.
        stale = era[1] != q.ends
        audio = control.audio
        if stale and audio is None and not message_open:
            continue  # the end of an utterance whose speech went with its stream
        if audio is not None and not message_open:
            if self._runtime is not rt or buf.size > 0 or ticks_emitted > 0:
                rt = self._runtime = self._fresh_runtime(fx)
                buf, ticks_emitted, _, _ = self._no_message()
            else:
                # Told, in either mode: a composing runtime counts the message's ticks from
                # here, so no tick of an earlier message is taken for one of this.
                rt.reset_stream()
            self._stream_pushed = 0
            self._m2_r0 = None
            message_open, message_id, message_era = True, control.message_id, era
        if audio is not None:
            buf.append_chunk(audio)
        is_terminal = bool(control.end_of_speech) or (
            audio is not None and bool(audio.last_chunk)) or (
            stale and q.next_era() != era)
        if is_terminal:
            buf.end_audio()
        if buf.size == 0 and not is_terminal:
            continue
        ticks_emitted += await self._emit_ready_ticks(
            rt=rt, pcm_buf=buf.samples(), spt=spt, out_size=out_size,
            ticks_emitted=ticks_emitted, message_id=message_id, eos_padding=False,
            origin=buf.origin)
        if streaming:
            # The engine has the samples up to `_stream_pushed`, and the ticks emitted have
            # their audio: nothing reads the samples before both again. (Composing reads
            # the whole message at every tick.)
            buf.release_to(min(self._stream_pushed, ticks_emitted * spt))
        if is_terminal:
            rt, buf, ticks_emitted, message_open, message_id = await self._close_message(
                rt, buf, spt, out_size, ticks_emitted, message_id)


async def _close_message(self, rt, buf, spt, out_size, ticks_emitted, message_id):
    """Ends the message in hand (its tail and its end of speech) and readies the runtime for
    the next one; returns the producer's state with no message open."""
    buf.end_audio()
    await self._end_message(rt, buf, spt, out_size, ticks_emitted, message_id)
    if not self._cut():  # a stop ends the stream, a barge-in resets the runtime itself
        rt.reset_stream()
    self._stream_pushed = 0
    return (rt,) + self._no_message()


async def _begin_stream(self, rt):
    """Makes sure that no engine call of an earlier stream reaches this one: a producer stopped
    while it awaited a call left that call on the engine worker. The reset wakes every wait of
    such a call on the engine (it then fails, unheard), and an empty call handed over behind it
    returns once it has ended, the worker running its calls in order."""
    rt.reset_stream()
    await self._engine(_no_call)


def _no_call():
    pass


def _stream_ending(self) -> bool:
    """The stream is ending: a stop came, or the playout clock of an m2 stream failed, so that
    nothing the producer makes would reach the consumer any more."""
    if self._stop_event.is_set():
        return True
    held = self._held
    return held is not None and held.ended


def _no_message(self):
    """(message buffer, ticks emitted, message open, message id) while no message is open:
    a new, empty buffer, which `_message_buf` shows while it is in use."""
    buf = self._message_buf = _MessageBuffer()
    return buf, 0, False, None


async def _next_input(self, wait_s):
    """(the next input item, its era), waiting up to `wait_s` seconds (then
    asyncio.TimeoutError). The item and its era are read in the one step that takes the item,
    so whatever comes before the producer resumes (a barge-in, a stop) is told apart by the
    era. An item that a wait took as the wait was cancelled goes back to the queue's front."""
    q = self._in_queue
    if not q.empty():
        return q.take_nowait()  # on every Python, without leaving the producer's step
    if _TIMEOUT is not None:
        async with _TIMEOUT(wait_s):
            return await q.take()
    # Python 3.10: the take runs as a task of its own, waited for with asyncio.wait, which
    # never takes the producer's cancellation for a result or a time-out.
    take = _task(q.take)
    try:
        done, _ = await asyncio.wait((take,), timeout=wait_s)
    except BaseException:
        if _runs_on(take.get_loop()):
            _give_back(q, take)
        raise
    if not done:
        _give_back(q, take)
        raise asyncio.TimeoutError()
    return take.result()


cdef _give_back(q, take):
    """Ends the take task `take` of the input queue `q`: one that has taken nothing leaves the
    queue as it was once cancelled; the item of one that has is put back in front."""
    if take.done():
        if not take.cancelled() and take.exception() is None:
            q.put_back(*take.result())
    else:
        take.cancel()


def _barge_in(self, fx):
    """Answers a barge-in: clears it and returns the fresh runtime of the next utterance."""
    self._interrupt_event.clear()
    rt = self._runtime = self._fresh_runtime(fx)
    self._stream_pushed = 0
    if self._playout is None:
        # A frame whose put waited on the full queue went in after the barge-in emptied
        # it; nothing of the cut message may reach the consumer.
        _filter_queue(self._out_queue, _is_frame)
    return rt


async def _end_message(self, rt, buf, spt, out_size, ticks_emitted, message_id):
    """The end of speech of a message: pads it with silence, emits its last ticks and marks
    the end (on its last tick, or with an end marker); returns the ticks emitted."""
    if self._cut():
        return ticks_emitted  # dropped: no tail, no end marker
    total_audio_ticks = buf.size // spt + (1 if buf.size % spt else 0)
    remaining = max(0, total_audio_ticks - ticks_emitted)
    marked = False
    if remaining > 0:
        composed = out_size is not None
        pad = _LOOKBACK_TICKS if composed else _STREAM_FLUSH_PAD_TICKS
        v2 = self._is_v2_stream()
        if v2:
            pad = max(pad, _V2_FLUSH_PAD_TICKS)
        tail_total = ticks_emitted + remaining
        buf.pad_to((tail_total + pad) * spt)
        if v2:
            got = await self._drain_v2_tail(
                rt=rt, pcm_buf=buf.samples(), spt=spt, ticks_emitted=ticks_emitted,
                tail_total=tail_total, message_id=message_id, out_size=out_size,
                origin=buf.origin)
        else:
            got = await self._emit_ready_ticks(
                rt=rt, pcm_buf=buf.samples(), spt=spt, out_size=out_size,
                ticks_emitted=ticks_emitted, message_id=message_id, eos_padding=True,
                tail_total=tail_total, origin=buf.origin)
        ticks_emitted += got
        # Which tick carried the end of speech: a composed tail flags the message's last
        # tick; a pulled one flags the last it emitted, except on v2 engines.
        if composed:
            marked = ticks_emitted == tail_total
        else:
            marked = got > 0 and not v2
    if not marked and not self._cut():
        await self._emit_out(VideoFrame(bgr_image=None, audio_chunk=None,
                                        frame_index=ticks_emitted,
                                        source_message_id=message_id, end_of_speech=True))
    return ticks_emitted


async def _put_idle_frame(self, rt, spt):
    """Puts the resting picture with a tick of silence straight on the output queue."""
    try:
        idle = rt.get_source_frame(-1)
    except Exception:
        return
    if idle is not None:
        await self._out_queue.put(VideoFrame(bgr_image=idle, audio_chunk=AudioChunk(
            data=_silent_tick(spt), sample_rate=_SAMPLE_RATE_HZ, last_chunk=False)))
