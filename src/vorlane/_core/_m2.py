"""The marlow2 runtime: the render host program on the model's bundle, through `HostClient`.

One child at a time per runtime. A tick is 800 samples (20 per second) and tick k shows the
picture of presentation slot k, placed by `SlotPlacement` as the offline engine places its
frames (turned to BGR by the client as it reads the record): the first picture of a stream shows
at ticks 0 to 4, picture j (j >= 1) at tick j + 4, so live and offline frames of one speech
agree. A stream's first chunk places 25 ticks and every later one 32; until the utterance ends,
`ticks_available()` holds the last four placed ticks back, so that it counts 21 ticks for the
first chunk and 32 for every later one, the counts by which a caller foresees when the next
chunk comes; `end_utterance()` lets them go, and `owes_ticks()` then tells whether the host has
more of the utterance to send.
Pushing audio returns once the host has sent every picture that the audio allows.
`reset_stream()` returns at once: the host's replies for the old stream are discarded as they
arrive. The resting picture is rendered once, when the runtime starts, from a chunk of silence.

Composed ticks (`tick_compose_to_size`) take the caller's whole message buffer, the same message
from the stream's start (the runtime's start or `reset_stream()`, which the caller makes at every
new message) and counted from there: nothing in the samples decides where a message begins, and a
buffer holding fewer samples than were sent is refused with a ValueError. New samples are
sent as they appear, as far as keeps at most `_COMPOSE_AHEAD_PICTURES` pictures due from the
host (the rest follows as ticks are taken), and a tick waits only while the host renders a chunk
that the samples sent allow. A tick that needs more audio raises the ValueError with
"status=6"; one past the end of an ended utterance, or with no samples of its own in an ended
utterance's buffer, the one with "cursor past end". `end_utterance()` while composing flushes
once the buffer's samples are all sent (at a later composed tick).

A host that dies (killed, crashed, its pipes closed, or no answer within the time-out) fails
the call that finds out with `EngineStoppedError`, whose `detail` is the tail of the host's
standard error, and every later call of that stream the same way. A new stream (`reset_stream()`) drops
the dead host without waiting for it, and the next call that
needs a host starts a new one on the bundle: the calls that wait (`push_audio`, `pull_frame`,
`end_utterance`, `tick_compose_to_size`), which the caller makes on its engine worker thread,
never `reset_stream()` or `ticks_available()`. A host that dies again fails its stream again.

`close()`, and the finaliser of a runtime that is dropped, only ask the host to end and return:
they may run on the caller's event loop, also while a call of the runtime waits for the host on
another thread; that call then fails at once with `EngineStoppedError`, whatever the host does.
The client's reaper thread waits for the host, kills it after a short time-out (a host that
stopped answering included) and is waited for at exit, so no host outlives the process.
"""
import collections
import threading

import numpy as np

from .._exceptions import EngineStoppedError
from .._marlow2._client import END, HostClient, HostError
from .._marlow2._schedule import SAMPLES_PER_PICTURE, samples_for_chunk
from .._marlow2._slots import SlotPlacement, slots_filled
from ._base import BaseRuntime
from ._pictures import fit

_REPLY_TIMEOUT_S = 60.0
# Pictures a composed message may have due from the host, rendered and not yet taken: however
# far ahead the caller's buffer runs, the client holds no more (about 90 MB).
_COMPOSE_AHEAD_PICTURES = 100
_CLOSED = "the marlow2 runtime is closed"
_RESET = object()  # what a stream reset since a call began has in place of its next tick


def _stopped(error):
    """The `EngineStoppedError` that stands for a `HostError` (or repeats an earlier one)."""
    return EngineStoppedError(str(error), detail=error.detail, status=error.status)


class MarlowRuntime(BaseRuntime):
    def __init__(self, fx):
        self._bundle, self._threads = fx.path, fx.intra_op_threads
        host = HostClient(fx.path, threads=fx.intra_op_threads, bgr=True)
        try:
            host.flush()  # nothing sent: the host renders chunk 0 from silence
            rest = None
            while (item := host.take(_REPLY_TIMEOUT_S)) is not END:
                rest = item
            host.reset()
        except BaseException:
            host.close()
            raise
        self._rest = rest
        self._last = None
        # The host and the stream state are shared by the event loop's calls (reset_stream,
        # ticks_available) and the worker's; the lock is never held while anything waits.
        self._lock = threading.Lock()
        self._host = host  # None: the next call that needs a host starts one
        self._failure = None  # the EngineStoppedError of the current stream's dead host
        self._retired = []  # dead hosts, closed by the next call that starts a host
        self._stream = 0  # streams begun so far
        self._closed = False
        self._start()

    def _start(self):
        self._placement = SlotPlacement()
        self._placed = collections.deque()  # pictures of the slots placed, not yet handed out
        self._handed = 0  # ticks handed out (pulled or composed)
        self._composing = False  # the stream's ticks are composed from a caller's buffer
        self._sent = 0  # samples of that buffer sent
        self._end_due = False  # end_utterance() came while composing; flush after the samples
        self._flushed = False

    def _new_stream(self):
        """Begins a new stream (with the lock held): a dead host is dropped, unwaited."""
        self._stream += 1
        self._failure = None
        host = self._host
        if host is not None:
            try:
                host.reset()
            except HostError:
                self._host = None
                self._retired.append(host)
        self._start()

    def _current(self):
        """(the current stream's host or None, the stream's number), called with the lock held;
        EngineStoppedError when the runtime is closed or the stream's host died."""
        if self._closed:
            raise EngineStoppedError(_CLOSED)
        if self._failure is not None:
            raise _stopped(self._failure)
        return self._host, self._stream

    def _live_host(self):
        """(the host of the current stream, the stream's number); starts a new host in place
        of a dead one. Waits while it starts: only for the calls made on the engine worker."""
        with self._lock:
            host, stream = self._current()
            retired, self._retired = self._retired, []
        if host is not None:
            return host, stream
        for dead in retired:
            dead.close()
        try:
            host = HostClient(self._bundle, threads=self._threads, bgr=True)
        except HostError as e:
            raise self._died(None, stream, e) from e
        with self._lock:
            if not self._closed:
                self._host = host
                return host, stream
        host.close()
        raise EngineStoppedError(_CLOSED)

    def _died(self, host, stream, error):
        """Records that `host` failed with the HostError `error` during stream `stream`; returns
        the EngineStoppedError to raise. The stream stays failed unless a new one began since."""
        failure = _stopped(error)
        with self._lock:
            if host is not None and self._host is host:
                self._host = None
                self._retired.append(host)
            if stream == self._stream and not self._closed:
                self._failure = failure
        return failure

    def _on_host(self, work):
        """`work(host)` on the current stream's host; a failure of the host becomes
        EngineStoppedError."""
        host, stream = self._live_host()
        try:
            return work(host)
        except HostError as e:
            raise self._died(host, stream, e) from e

    def push_audio(self, samples):
        def push(host):
            host.send(samples)
            host.settle(_REPLY_TIMEOUT_S)
        self._on_host(push)

    def ticks_available(self):
        with self._lock:
            host, stream = self._current()
            # Read before the host's count: a pull takes a picture from the host, then places
            # it, so the sum never counts a picture twice (at worst, once too few).
            pictures, handed, ended = self._placement.pictures, self._handed, self._flushed
        if host is None:
            return 0  # a new host is still to be started: the stream holds nothing yet
        try:
            pictures += host.pictures_ready()
        except HostError as e:
            raise self._died(host, stream, e) from e
        # Until the utterance ends, the last four ticks placed wait for the next chunk (or the
        # end): the ticks counted are as many as the pictures, 21 for chunk 0, 32 for later ones.
        ticks = slots_filled(pictures) if ended else pictures
        return max(0, ticks - handed)

    def pull_frame(self, index=-1):
        host, stream = self._live_host()
        try:
            while (got := self._next_placed(stream)) is None:
                item = host.take(_REPLY_TIMEOUT_S)
                if item is None:
                    break
                if item is not END:
                    self._place(stream, item)
        except HostError as e:
            raise self._died(host, stream, e) from e
        if got is None or got is _RESET:
            raise RuntimeError("pull_frame: no tick is ready")
        self._last = got[1]
        return got

    def _next_placed(self, stream, hand_out=True):
        """(the stream's next tick, its picture) when that picture is placed, handed out unless
        `hand_out` is false; None when it is not placed yet; `_RESET` when the stream was
        reset since the caller began."""
        with self._lock:
            if stream != self._stream:
                return _RESET
            if not self._placed:
                return None
            tick = self._handed
            if not hand_out:
                return tick, self._placed[0]
            self._handed += 1
            return tick, self._placed.popleft()

    def _place(self, stream, pic):
        """Places a picture that the host sent for stream `stream` (dropped when the stream was
        reset since)."""
        with self._lock:
            if stream == self._stream:
                self._placed.extend(self._placement.place(pic))

    def end_utterance(self):
        with self._lock:
            if self._composing:
                self._end_due = True
                return
        self._on_host(lambda host: host.flush())
        self._flushed = True

    def owes_ticks(self):
        """Whether the host still owes pictures (or the end) of the utterance that
        `end_utterance()` ended; False before that end. Never waits: EngineStoppedError when
        the host died, or has owed them for the reply time-out without a word."""
        with self._lock:
            host, stream = self._current()
            flushed = self._flushed
        if host is None or not flushed:
            return False
        try:
            return host.owes(_REPLY_TIMEOUT_S)
        except HostError as e:
            raise self._died(host, stream, e) from e

    def reset_stream(self):
        with self._lock:
            self._new_stream()

    def samples_for_chunk(self, chunk):
        return samples_for_chunk(int(chunk))

    def tick_compose_to_size(self, samples, index, width, height):
        pcm = np.asarray(samples, dtype=np.float32)
        host, stream = self._live_host()
        try:
            with self._lock:
                if stream != self._stream:
                    tick = beyond = None  # reset meanwhile: the tick is the next stream's
                else:
                    if pcm.size < self._sent:
                        raise ValueError(
                            f"tick_compose_to_size: the buffer holds {pcm.size} samples, fewer "
                            f"than the {self._sent} of this message already sent (a new message "
                            "begins with reset_stream())")
                    self._composing = True
                    if pcm.size > self._sent:
                        upto = min(pcm.size,
                                   self._sent + host.sendable(_COMPOSE_AHEAD_PICTURES))
                        host.send(pcm[self._sent:upto])
                        self._sent = upto
                    if self._end_due and not self._flushed and self._sent == pcm.size:
                        host.flush()
                        self._flushed = True
                    tick = self._handed
                    beyond = tick * SAMPLES_PER_PICTURE >= pcm.size  # no audio of its own
            item = None
            if beyond is False:
                item = self._placed_tick(host, stream)
        except HostError as e:
            raise self._died(host, stream, e) from e
        with self._lock:
            if tick is None or stream != self._stream:
                raise ValueError("tick_compose_to_size: status=6 (the stream was reset while "
                                 "the tick was composed)")
            if item is None or item is END:
                if self._flushed or (beyond and self._end_due):
                    raise ValueError(f"tick_compose_to_size: cursor past end (tick {tick})")
                raise ValueError(f"tick_compose_to_size: status=6 (tick {tick} needs more "
                                 "audio than was sent)")
            self._placed.popleft()
            self._handed += 1
        self._last = pic = fit(item, int(width), int(height))
        return tick, pic

    def _placed_tick(self, host, stream):
        """The picture placed at the composed stream's next tick, taking the host's pictures
        until it is placed; None or END when the host owes none. Waits for the host's chunk
        without the lock, so that a reset never waits."""
        while (got := self._next_placed(stream, hand_out=False)) is None:
            item = host.take(_REPLY_TIMEOUT_S)
            if item is None or item is END:
                return item
            self._place(stream, item)
        return None if got is _RESET else got[1]

    def close(self):
        with self._lock:
            self._closed = True
            hosts = self._retired + ([self._host] if self._host is not None else [])
            self._host, self._retired = None, []
        for host in hosts:
            host.close(wait=False)
