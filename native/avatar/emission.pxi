# Ready-tick emission: the message's audio in, one frame per tick out; and the v2 tail drain.

_NOT_YET = object()  # a composing runtime needs more audio for the tick
_USED_UP = object()  # a composing runtime has no audio left for a tick


def _composed_picture(rt, pcm_buf, out_size):
    """The next tick composed at `out_size`, or `_NOT_YET` ("status=6") or `_USED_UP` ("cursor
    past end") when the runtime has no audio for it. Runs on the engine worker: composing may
    wait for the engine (the render host's chunk), which must not hold the event loop."""
    try:
        result = rt.tick_compose_to_size(pcm_buf, -1, int(out_size[0]), int(out_size[1]))
    except ValueError as e:
        text = str(e)
        if "cursor past end" in text:
            return _USED_UP
        if "status=6" in text:
            return _NOT_YET
        raise
    _, picture = result
    return picture


def _cut(self) -> bool:
    """A stop or a barge-in is pending, the playout clock failed, or the producer that asks was
    detached from the avatar (by clean-up): the message in hand is being dropped, and no engine
    call of it follows."""
    return (self._stream_ending() or self._interrupt_event.is_set()
            or asyncio.current_task() is not self._producer_task)


async def _emit_ready_ticks(self, *, rt, pcm_buf, spt, out_size, ticks_emitted, message_id,
                            eos_padding, tail_total=None, mark_last=True, origin=0) -> int:
    """Pushes the new audio of `pcm_buf` (streaming mode), emits every tick that may be
    shown now and returns how many it emitted.

    `pcm_buf` holds the message's samples from sample `origin` on: in streaming mode those
    before it, which the engine has and whose ticks went out, may have been released.
    While speech goes on the last `_LOOKBACK_TICKS` whole ticks stay back; with
    `eos_padding` ticks up to `tail_total` go out and, with `mark_last`, the last one carries
    the end of speech. Nothing is pushed or emitted once a stop or barge-in is pending. On an
    m2 stream each push and each pull first waits for room at the playout clock.
    """
    if self._cut():
        return 0
    streaming = out_size is None
    end = origin + pcm_buf.size  # samples of the message so far
    if streaming and self._is_m2_stream():
        # The m2 engine takes at most one chunk step per call while more audio waits.
        early = 0
        while end - self._stream_pushed > _M2_FEED_SLICE_SAMPLES:
            if self._cut():
                return early  # the rest of a dropped message is not rendered
            early += await self._emit_ready_ticks(
                rt=rt,
                pcm_buf=pcm_buf[:self._stream_pushed - origin + _M2_FEED_SLICE_SAMPLES],
                spt=spt, out_size=out_size, ticks_emitted=ticks_emitted + early,
                message_id=message_id, eos_padding=False, mark_last=False, origin=origin)
        if early:
            return early + await self._emit_ready_ticks(
                rt=rt, pcm_buf=pcm_buf, spt=spt, out_size=out_size,
                ticks_emitted=ticks_emitted + early, message_id=message_id,
                eos_padding=eos_padding, tail_total=tail_total, mark_last=mark_last,
                origin=origin)
    if streaming and end > self._stream_pushed:
        if not await self._room_for_pictures():
            return 0
        await self._push(rt, pcm_buf, origin)
    if streaming:
        n = int(rt.ticks_available())
        if eos_padding:
            if tail_total is not None:
                n = min(max(tail_total - ticks_emitted, 0), n)
        else:
            ready_total = max(end // spt - _LOOKBACK_TICKS, 0)
            n = min(max(ready_total - ticks_emitted, 0), n)
    elif eos_padding:
        assert tail_total is not None, "a composed tail needs its tail_total"
        n = tail_total - ticks_emitted
    else:
        n = max(end // spt - _LOOKBACK_TICKS, 0) - ticks_emitted
    count = 0
    for k in range(max(n, 0)):
        if self._cut():
            break
        tick_idx = ticks_emitted + k
        if streaming:
            if not await self._room_for_pictures():
                break
            _, picture = await self._engine(rt.pull_frame, -1)
        else:
            # The buffer is read on the worker while the producer awaits it: the message
            # buffer is only ever written past the samples it has handed out.
            picture = await self._engine(_composed_picture, rt, pcm_buf, out_size)
            if picture is _NOT_YET or picture is _USED_UP:
                break
        if self._cut():
            break  # a picture of a message cut while it was made never leaves
        if streaming:
            is_last = mark_last and eos_padding and k == n - 1
        else:
            is_last = mark_last and eos_padding and tick_idx == tail_total - 1
        await self._emit_tick(pcm_buf, spt, tick_idx, picture, message_id, is_last, origin)
        count += 1
    return count


async def _room_for_pictures(self) -> bool:
    """On an m2 stream, waits while the playout clock holds as many pictures as it may
    (`_M2_HOLD_FRAMES`). Returns False, at once, when a stop or a barge-in came or the clock
    failed: nothing more of the message goes to the engine or out of it."""
    held = self._held
    while held is not None and held.full() and not self._cut():
        await held.changed()
    return not self._cut()


async def _push_new_audio(self, rt, pcm_buf, origin):
    """Pushes the samples of `pcm_buf` (the message's from sample `origin` on) not pushed yet
    on the engine worker; on m2 streams it times the engine's answer when the push made
    ticks ready."""
    # A view, read on the worker thread while the producer awaits it: the message buffer
    # is only ever written past the samples it has handed out.
    new = pcm_buf[self._stream_pushed - origin:]
    m2 = self._is_m2_stream()
    had = int(rt.ticks_available()) if m2 else 0
    t_feed = time.monotonic()
    await self._engine(rt.push_audio, new)
    if m2 and int(rt.ticks_available()) > had:
        dur = time.monotonic() - t_feed
        if getattr(self, "_m2_r0", None) is None:
            self._m2_r0 = dur
        else:
            steady = getattr(self, "_m2_steady_s", None)
            self._m2_steady_s = dur if steady is None else 0.7 * steady + 0.3 * dur
    self._stream_pushed = origin + pcm_buf.size


async def _emit_tick(self, pcm_buf, spt, tick_idx, picture, message_id, is_last, origin=0):
    """Emits the frame of tick `tick_idx`: `picture` with the tick's audio of `pcm_buf`,
    which holds the message's samples from sample `origin` on."""
    audio = AudioChunk(data=_tick_samples(pcm_buf, tick_idx * spt - origin, spt),
                       sample_rate=_SAMPLE_RATE_HZ, last_chunk=is_last)
    await self._emit_out(VideoFrame(bgr_image=picture, audio_chunk=audio,
                                    frame_index=tick_idx, source_message_id=message_id,
                                    end_of_speech=is_last))


async def _drain_v2_tail(self, *, rt, pcm_buf, spt, ticks_emitted, tail_total, message_id,
                         out_size=None, origin=0) -> int:
    """After the end of an utterance on a v2 engine: tells the engine, then emits the
    utterance's remaining ticks (below `tail_total`) as they arrive; returns how many it
    emitted. A stop or a barge-in ends it at the next poll.

    At the model's size, a runtime that tells whether it still owes ticks of the ended
    utterance (`owes_ticks()`) is waited for while it does, however long it pauses: it fails
    itself once it has owed them past its own reply time-out. The drain ends once it owes
    none and every tick it delivered went out. Any other runtime, and a composed tail, gives up
    when no tick has come for `_V2_DRAIN_STALL_S` seconds.

    At the model's size the tick pictures are pulled and none carries the end of speech;
    with an `out_size` they are composed at it and the message's last tick carries it. The
    engine gets the message's padded audio before it is told of the end: pushed at the
    model's size, given with a composed tick at an `out_size`.
    """
    emitted = 0
    if out_size is None:
        emitted = await self._emit_ready_ticks(
            rt=rt, pcm_buf=pcm_buf, spt=spt, out_size=None, ticks_emitted=ticks_emitted,
            message_id=message_id, eos_padding=True, tail_total=tail_total, mark_last=False,
            origin=origin)
    elif ticks_emitted < tail_total:
        # A composed message reaches the engine through its composed ticks: one is composed
        # (or found not ready yet) before the end is told, so that the end is this message's
        # also when none of its ticks was composed during the speech (a short utterance).
        n = await self._emit_composed_tail_tick(
            rt, pcm_buf, spt, out_size, ticks_emitted, tail_total, message_id)
        if n is None:
            return emitted
        emitted = n
    if self._cut():
        return emitted
    try:
        await self._engine(rt.end_utterance)
    except Exception:
        pass  # the engine may still deliver its tail; the polling below finds out
    owes_ticks = getattr(rt, "owes_ticks", None) if out_size is None else None
    stall = time.monotonic() + _V2_DRAIN_STALL_S
    poll = 1.0 / self._engine_fps
    while ticks_emitted + emitted < tail_total and not self._cut():
        # Asked before the ticks are counted: an engine that owed none then has delivered
        # every tick that the count finds.
        owed = None if owes_ticks is None else bool(owes_ticks())
        if out_size is None:
            n = await self._emit_ready_ticks(
                rt=rt, pcm_buf=pcm_buf, spt=spt, out_size=None,
                ticks_emitted=ticks_emitted + emitted, message_id=message_id,
                eos_padding=True, tail_total=tail_total, mark_last=False, origin=origin)
        else:
            n = await self._emit_composed_tail_tick(
                rt, pcm_buf, spt, out_size, ticks_emitted + emitted, tail_total, message_id)
            if n is None:
                break
        if n:
            emitted += n
            stall = time.monotonic() + _V2_DRAIN_STALL_S
            continue
        if owed is False or (owed is None and time.monotonic() > stall):
            break
        await asyncio.sleep(poll)
    return emitted


async def _emit_composed_tail_tick(self, rt, pcm_buf, spt, out_size, tick_idx, tail_total,
                                   message_id):
    """Composes and emits tick `tick_idx` of a tail: 1 when it went out, 0 when the runtime
    needs more time, None when no tick can follow (its audio is used up, or the message was
    cut while the tick was made)."""
    if self._cut():
        return None
    picture = await self._engine(_composed_picture, rt, pcm_buf, out_size)
    if picture is _USED_UP or self._cut():
        return None
    if picture is _NOT_YET:
        return 0
    await self._emit_tick(pcm_buf, spt, tick_idx, picture, message_id,
                          tick_idx == tail_total - 1)
    return 1
