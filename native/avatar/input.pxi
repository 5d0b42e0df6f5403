# Speech input, barge-in, and the arrival accounting of the current utterance.


async def _push_audio(self, data: bytes, sample_rate: int, last_chunk: bool = True) -> None:
    """Queues signed 16-bit little-endian mono PCM at `sample_rate` samples per second;
    `last_chunk` ends the utterance (and is true unless given).

    `data` is bytes, a bytearray or a buffer of 16-bit integers (an int16 array); audio
    that cannot be played (another element type, an odd number of bytes, a rate that is
    not a whole number from 1000 to 384000) is refused here, before anything is counted or
    queued. Empty data is taken whatever the rate.
    """
    control = VideoControl.from_audio(data, sample_rate, last_chunk)
    item = self._in_queue.stamped(control)
    n = control.audio.data.size
    # The item's rate was checked whenever it has samples; empty data counts 0 s.
    self._note_arrival(n / float(control.audio.sample_rate) if n else 0.0)
    if last_chunk:
        self._arrival_ended()
    await self._in_queue.put(item)


async def _push(self, control: VideoControl) -> None:
    """Queues a ready-made input item."""
    await self._in_queue.put(self._in_queue.stamped(control))


async def _flush(self) -> None:
    """Ends the utterance with an item that carries no audio."""
    self._arrival_ended()
    await self._in_queue.put(self._in_queue.stamped(VideoControl(end_of_speech=True)))


def _interrupt(self) -> None:
    """Barge-in: drops the speech and frames of the utterance in flight; the stream goes
    on with the next one. Does nothing while the stream is not running."""
    if not self._running:
        return
    self._drain_queue(self._in_queue)
    # Only frames go: a failure or the end of the stream already queued must still reach
    # the consumer, in order.
    _filter_queue(self._out_queue, _is_frame)
    _keep_only(self._out_kept, _is_terminal)
    self._sync_pend.clear()
    self._cuts += 1
    self._in_queue.cuts += 1  # what is pushed from now on is the next utterance's
    held = self._held
    if self._playout is not None:
        dropped = _filter_queue(self._playout, _is_frame)
        if held is not None:
            held.let_go(_pictures_in(dropped))
        self._playout_reset = True
        self._arrival_dropped()
        self._m2_r0 = None
    self._interrupt_event.set()
    if held is not None:
        held.wake()  # a producer waiting for room drops the message now


def _note_arrival(self, seconds: float) -> None:
    """`seconds` of audio of the current utterance arrived (the first starts a new one)."""
    if getattr(self, "_arr_t0", None) is None or getattr(self, "_arr_done", False):
        self._arr_t0 = time.monotonic()
        self._arr_s = 0.0
        self._arr_done = False
    self._arr_s += max(0.0, seconds)


def _arrival_ended(self) -> None:
    """The caller ended the utterance; a second end keeps the time of the first."""
    if not getattr(self, "_arr_done", False):
        self._arr_t_end = time.monotonic()
    self._arr_done = True


def _arrival_dropped(self) -> None:
    """The utterance was abandoned."""
    self._arr_t0 = None
    self._arr_s = 0.0
    self._arr_done = False


def _input_cut_off(self) -> None:
    """The stream that took the speech ended (a stop, a model change, a failure, a clean-up):
    what is pushed from now on is the next stream's, and an utterance being pushed goes on
    there as an utterance of its own, whose arrival is counted from its next piece on."""
    self._in_queue.ends += 1
    self._arrival_dropped()
