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
the call that finds out with `EngineStoppedError`, whose message says how it ended (killed by
which signal, its exit status, only that it ended where the process ignores SIGCHLD, or no
answer within how long) and whose `detail` says so too,
then gives the host's last lines on standard error, and every later call of that stream the
same way. A new stream
(`reset_stream()`) drops the dead host without waiting for it, and the next request starts a new
one on the bundle. A host that was ready and dies before it has answered anything of a stream
(killed while the stream was idle, say, and found out only once the stream's first requests
went to it) has died before the stream began: the stream moves, once, to a new host, which gets
the stream's requests so far, and runs on. A host that dies again fails its stream.

Hosts are started without waiting for them to be ready: requests queue until they are, and a
call waits for replies as it always does, so that no call that may run on the caller's event
loop (`reset_stream()`, `ticks_available()`, `owes_ticks()`, which may find a host dead and move
the stream) waits for a host to start; nor does a reset wait for the start of a host by the
worker's call. A new stream drops a host that is not ready yet, and one started for the stream
that ends that has answered nothing of it (a start that stalled, say, ready or not, or before
its program even ran): it is killed and reaped, the calls that wait for it fail, and the next
request starts one of its own.
A host started for a stream that a reset ended meanwhile is killed too.

A start fails when the host's program cannot be started or the host ends before it is ready: its
stream fails with `EngineStoppedError`, whose message and `detail` say why (the error that kept
the program from starting, or how the host ended and what it printed), and never moves. After a
failed start no host starts for `_START_RETRY_S` seconds, twice as long after every further
failure in a row, up to `_START_RETRY_CAP_S`; a host that is ready ends the waiting. Meanwhile a
stream without a host notes its requests while they make no reply due (less audio than the first
chunk's, and no end: a host would answer nothing of them yet), so that it takes the speech as it
comes: a push returns at once, and a composed tick asks for more audio ("status=6"). The request
that makes a reply due waits out the rest of the wait on the caller's thread (the engine
worker), then starts the host, which gets the stream's requests so far. A reset or a close ends
that wait at once, and the call fails with `EngineStoppedError` ("the stream ended while its
render host was starting"). So a program that cannot start fails a stream once at its first
request and then about once per wait, however the speech comes; once it can start again, the
first request after the wait starts a host that serves.

`close()`, and the drop of a runtime (its host client's own drop), only ask the host to end and
return: they may run on the caller's event loop, also while a call of the runtime waits for the
host on another thread; that call then fails at once with `EngineStoppedError`, whatever the
host does. The client's reaper thread waits for the host, kills it after a short time-out (a
host that stopped answering included) and is waited for at exit, so no host outlives the
process. `wait_closed(timeout)`, off the event loop, waits until every host that the runtime
ended (the one `close()` ended, and those dropped before) has exited; whether they have.
"""
import collections
import threading
import time

import numpy as np

from .._exceptions import EngineStoppedError
from .._marlow2._client import END, HostClient, HostError
from .._marlow2._schedule import SAMPLES_PER_PICTURE, samples_for_chunk
from .._marlow2._slots import SlotPlacement, slots_filled
from ._base import BaseRuntime
from ._pictures import fit

_REPLY_TIMEOUT_S = 60.0
# Once a render host has failed to start, no new one starts for this long, twice as long after
# each further failure in a row up to the cap; a host that is ready ends the waiting.
_START_RETRY_S = 2.0
_START_RETRY_CAP_S = 4.0
# Pictures a composed message may have due from the host, rendered and not yet taken: however
# far ahead the caller's buffer runs, the client holds no more (about 90 MB).
_COMPOSE_AHEAD_PICTURES = 100
_CLOSED = "the marlow2 runtime is closed"
_RESET = object()  # what a stream reset since a call began has in place of its next tick
_ENDED_IN_START = "the stream ended while its render host was starting"
_RESET_IN_COMPOSE = "tick_compose_to_size: status=6 (the stream was reset while the tick was " \
    "composed)"


def _stopped(error):
    """The `EngineStoppedError` that stands for a `HostError` (or repeats an earlier one)."""
    return EngineStoppedError(str(error), detail=error.detail, status=error.status)


def _send_all(host, requests):
    """Sends `requests` (float32 samples, None for a flush) to `host`, in order."""
    for request in requests:
        if request is None:
            host.flush()
        else:
            host.send(request)


def _started_host(bundle, threads, wait):
    """A host on `bundle`, its pictures in BGR; HostError when its start cannot begin (no
    pipes for it, say) or, with `wait`, when its program cannot run (missing, say), saying why.
    Without `wait` a program that cannot run fails the first call that finds it so."""
    return HostClient(bundle, threads=threads, bgr=True, wait=wait)


class MarlowRuntime(BaseRuntime):
    def __init__(self, fx):
        self._bundle, self._threads = fx.path, fx.intra_op_threads
        host = _started_host(fx.path, fx.intra_op_threads, wait=True)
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
        # ticks_available, owes_ticks) and the worker's; the lock is never held while anything
        # waits for the host.
        self._lock = threading.Lock()
        # Notified as a stream begins and as the runtime closes: a wait for a host start ends.
        self._woken = threading.Condition(self._lock)
        self._start_failures = 0  # host starts that failed in a row
        self._next_start = 0.0  # when the next host may start (time.monotonic())
        self._host = host  # None: the next request starts one
        self._host_stream = -1  # the stream for which the host was started
        self._failure = None  # the EngineStoppedError of the current stream's dead host
        self._stream = 0  # streams begun so far
        self._closed = False
        self._ended = []  # the hosts this runtime ended whose exit has not been seen
        self._start()

    def _start(self):
        self._placement = SlotPlacement()
        self._placed = collections.deque()  # pictures of the slots placed, not yet handed out
        self._handed = 0  # ticks handed out (pulled or composed)
        self._composing = False  # the stream's ticks are composed from a caller's buffer
        self._sent = 0  # samples of that buffer sent
        self._end_due = False  # end_utterance() came while composing; flush after the samples
        self._flushed = False
        # The stream's requests (float32 samples, None for a flush) while its host has answered
        # none of them, so that a host found dead before its first answer can be replaced;
        # None once it has answered.
        self._log = []
        self._moved = False  # the stream moved to a new host once

    def _new_stream(self):
        """Begins a new stream (with the lock held). A host is dropped, unwaited, when it is dead
        or not ready yet, or when it was started for the stream that ends and has answered
        nothing of it: a start that may have stalled (a host paused once it was ready, say)
        is never handed on, so no stream waits out its reply time-out."""
        host = self._host
        unproven = host is not None and self._host_stream == self._stream \
            and not host.answered()
        self._stream += 1
        self._failure = None
        self._woken.notify_all()
        if host is not None:
            try:
                if unproven or host.dead() or host.hello is None:
                    raise HostError("the render host cannot serve a new stream")
                host.reset()
            except HostError:
                self._retire(host)
        self._start()

    def _retire(self, host):
        """Drops the current host `host` (with the lock held): it is killed, unwaited, and its
        reaper reaps it. Nothing of it is wanted any more: a host that ends by itself may take
        its time (one that is paused never ends). One that ended before it was ready is a failed
        start; one that was ready ends the waiting after failed starts."""
        if self._host is host:
            self._host = None
            if host.hello is None and host.dead():
                self._start_failed()  # it ended (or broke) before it was ready
            else:
                self._note_ready(host)
        self._ending(host)
        host.close(wait=False, kill=True)

    def _ending(self, host):
        """Notes that the runtime ends `host` (with the lock held), for `wait_closed`."""
        self._ended = [h for h in self._ended if not h.wait_closed(0)]
        self._ended.append(host)

    def _note_ready(self, host):
        """A host that is ready ends the waiting after failed starts (with the lock held)."""
        if host.hello is not None:
            self._start_failures, self._next_start = 0, 0.0

    def _start_failed(self):
        """Notes a host start that failed (with the lock held): the next waits."""
        self._start_failures += 1
        wait = min(_START_RETRY_S * 2 ** (self._start_failures - 1), _START_RETRY_CAP_S)
        self._next_start = time.monotonic() + wait

    def _await_start(self, stream):
        """Returns once a host may start for stream `stream`; EngineStoppedError once a reset
        or a close ended the stream meanwhile."""
        with self._lock:
            while not self._closed and stream == self._stream:
                left = self._next_start - time.monotonic()
                if left <= 0:
                    return
                self._woken.wait(left)
        raise EngineStoppedError(_ENDED_IN_START)

    def _spawn(self):
        """A new host on the bundle, started and not waited for."""
        return _started_host(self._bundle, self._threads, wait=False)

    def _current(self):
        """(the current stream's host or None, the stream's number), called with the lock held;
        EngineStoppedError when the runtime is closed or the stream's host died."""
        if self._closed:
            raise EngineStoppedError(_CLOSED)
        if self._failure is not None:
            raise _stopped(self._failure)
        if self._host is not None:
            self._note_ready(self._host)
        return self._host, self._stream

    def _stream_host(self, request):
        """The number of the current stream, once it has a host for its next request `request`
        (samples, or None for an end): a new one when it has none, or when it has sent nothing
        yet and its host has exited. While starts wait after a failure, the stream goes on
        without one as long as its requests with `request` make no reply due (the host would
        answer nothing of them yet); else the rest of the wait is waited out here, and the new
        host gets the stream's requests so far. A new host is started outside the lock, so
        that a reset never waits for a start, and is noted only when its stream is still the
        current one; else it is killed and the stream's end fails the call."""
        with self._lock:
            host, stream = self._current()
            if host is not None and self._log == [] and host.dead():
                self._retire(host)
                host = None
            if host is not None or (time.monotonic() < self._next_start
                                    and not self._replies_due(request)):
                return stream
        self._await_start(stream)
        try:
            new = self._spawn()
        except HostError as e:
            with self._lock:
                self._start_failed()
            raise self._died(None, stream, e) from None
        with self._lock:
            noted = not self._closed and stream == self._stream and self._host is None
            if noted:
                self._host, self._host_stream = new, stream
                log = list(self._log or ())
            else:
                self._ending(new)
        if not noted:
            new.close(wait=False, kill=True)
            raise EngineStoppedError(_ENDED_IN_START)
        try:
            _send_all(new, log)
        except HostError as e:
            self._carry_on(new, stream, e)
        return stream

    def _replies_due(self, request):
        """Whether the stream's requests so far and `request` (samples, or None for an end)
        make a host send anything (with the lock held): an end does, and audio that reaches
        the first chunk's."""
        if request is None or any(r is None for r in self._log):
            return True
        return sum(r.size for r in self._log) + request.size >= samples_for_chunk(0)

    def _host_of(self, stream):
        """The host of stream `stream`, or None when a new stream began since."""
        with self._lock:
            host, current = self._current()
            return host if current == stream else None

    def _record(self, host, request):
        """Notes a request of the stream for `host` (with the lock held), while the host has
        answered nothing of the stream."""
        if self._log is not None:
            if host is not None and host.answered():
                self._log = None
            else:
                self._log.append(None if request is None else request.copy())

    def _request(self, request):
        """Sends one request (one-dimensional float32 samples, or None for the end of the
        utterance) to the current stream's host; returns the stream's number. Only the engine
        worker sends, so the requests go in the order noted. A request of a stream that a reset
        ended meanwhile is dropped."""
        stream = self._stream_host(request)
        with self._lock:
            host, current = self._current()
            if current != stream:
                return stream
            self._record(host, request)  # before it goes: a new host gets it too
            if host is None:
                return stream  # goes to the host that starts
        try:
            # Without the lock: a host that has failed may keep the call a moment, while the
            # client reads its exit status, and the event loop's calls take the lock.
            _send_all(host, (request,))
        except HostError as e:
            self._carry_on(host, stream, e)
        return stream

    def _failed(self, host, stream, error):
        """`host` failed with the HostError `error` in stream `stream`: None when the stream has
        a live host to go on with (`host` was ready and had none of its requests answered, so
        it moved to a new host with those requests, now or in another call), else the
        EngineStoppedError to raise. A host that was never ready failed to start: its stream
        fails. A new host that cannot be started, or refuses the requests at once, fails the
        stream with its own error."""
        with self._lock:
            if not self._closed and stream == self._stream and self._failure is None:
                if self._host is not host and self._moved and self._host is not None:
                    return None  # moved by another call
                if (self._host is host and self._log is not None and not self._moved
                        and not host.answered() and host.hello is not None):
                    self._retire(host)
                    self._moved = True
                    try:
                        new = self._host = self._spawn()
                        self._host_stream = stream
                        _send_all(new, self._log)
                        return None
                    except HostError as e:
                        if self._host is None:
                            self._start_failed()  # its program could not be started
                        host, error = self._host, e
        return self._died(host, stream, error)

    def _carry_on(self, host, stream, error):
        """Raises the EngineStoppedError for the failure `error` of `host`, unless the stream
        goes on on a new host."""
        failure = self._failed(host, stream, error)
        if failure is not None:
            raise failure from error

    def _died(self, host, stream, error):
        """Records that `host` failed with the HostError `error` during stream `stream`; returns
        the EngineStoppedError to raise. The stream stays failed unless a new one began since."""
        failure = _stopped(error)
        with self._lock:
            if host is not None and self._host is host:
                self._retire(host)
            if stream == self._stream and not self._closed:
                self._failure = failure
        return failure

    def _on_host(self, stream, wait):
        """`wait(host)`, which waits for replies, on the host of stream `stream`, and again on
        its new host when the stream moves; None when a new stream began before."""
        host = self._host_of(stream)
        while host is not None:
            try:
                return wait(host)
            except HostError as e:
                self._carry_on(host, stream, e)
            host = self._host_of(stream)
        return None

    def push_audio(self, samples):
        pcm = np.asarray(samples, dtype=np.float32)
        if pcm.ndim != 1:
            raise ValueError(f"audio must be one-dimensional, not of shape {pcm.shape}")
        stream = self._request(pcm)
        self._on_host(stream, lambda host: host.settle(_REPLY_TIMEOUT_S))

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
            self._carry_on(host, stream, e)
            return 0  # on a new host, which has sent nothing yet
        # Until the utterance ends, the last four ticks placed wait for the next chunk (or the
        # end): the ticks counted are as many as the pictures, 21 for chunk 0, 32 for later ones.
        ticks = slots_filled(pictures) if ended else pictures
        return max(0, ticks - handed)

    def pull_frame(self, index=-1):
        with self._lock:
            stream = self._current()[1]
        got = self._on_host(stream, lambda host: self._pull(host, stream))
        if got is None or got is _RESET:
            raise RuntimeError("pull_frame: no tick is ready")
        self._last = got[1]
        return got

    def _pull(self, host, stream):
        """The stream's next tick and its picture, taking the host's pictures until it is
        placed; None when the host owes none, `_RESET` when the stream was reset."""
        while (got := self._next_placed(stream)) is None:
            item = host.take(_REPLY_TIMEOUT_S)
            if item is None:
                break
            if item is not END:
                self._place(stream, item)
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
        stream = self._request(None)
        with self._lock:
            if stream == self._stream:  # not a stream that a reset began meanwhile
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
            self._carry_on(host, stream, e)
            return True  # a new host owes all of it

    def reset_stream(self):
        with self._lock:
            self._new_stream()

    def samples_for_chunk(self, chunk):
        return samples_for_chunk(int(chunk))

    def tick_compose_to_size(self, samples, index, width, height):
        pcm = np.asarray(samples, dtype=np.float32)
        # Read without the lock: only the worker composes (a reset meanwhile fails the call).
        stream = self._stream_host(None if self._end_due else pcm[self._sent:])
        with self._lock:
            host, current = self._current()
            if current != stream:
                raise ValueError(_RESET_IN_COMPOSE)
            if pcm.size < self._sent:
                raise ValueError(
                    f"tick_compose_to_size: the buffer holds {pcm.size} samples, fewer than the "
                    f"{self._sent} of this message already sent (a new message begins with "
                    "reset_stream())")
            self._composing = True
            sent = self._sent
        # The host is asked without the lock (only the worker composes), as in `_request`.
        try:
            if pcm.size > sent:
                upto = pcm.size  # without a host: too little to render, noted
                if host is not None:
                    upto = min(upto, sent + host.sendable(_COMPOSE_AHEAD_PICTURES))
                self._compose_request(host, stream, pcm[sent:upto], upto)
            with self._lock:
                flush = self._end_due and not self._flushed and self._sent == pcm.size
            if flush:
                self._compose_request(host, stream, None)
        except HostError as e:
            self._carry_on(host, stream, e)
        with self._lock:
            tick = self._handed
            beyond = tick * SAMPLES_PER_PICTURE >= pcm.size  # no audio of its own
        item = None
        if not beyond:
            item = self._on_host(stream, lambda host: self._placed_tick(host, stream))
        with self._lock:
            if stream != self._stream:
                raise ValueError(_RESET_IN_COMPOSE)
            if item is None or item is END:
                if self._flushed or (beyond and self._end_due):
                    raise ValueError(f"tick_compose_to_size: cursor past end (tick {tick})")
                raise ValueError(f"tick_compose_to_size: status=6 (tick {tick} needs more "
                                 "audio than was sent)")
            self._placed.popleft()
            self._handed += 1
        self._last = pic = fit(item, int(width), int(height))
        return tick, pic

    def _compose_request(self, host, stream, part, upto=None):
        """Notes, then sends, one request of a composed stream: the samples `part`, which bring
        the samples sent up to `upto`, or None for the flush. A request that the host refuses
        for its failure is noted as sent: a new host gets it with the others, as does one
        noted while the stream has no host (`host` None). Nothing goes once a reset ended the
        stream."""
        with self._lock:
            if stream != self._stream:
                return
            if part is None:
                self._flushed = True
            else:
                self._sent = upto
            self._record(host, part)
        if host is None:
            return
        if part is None:
            host.flush()
        else:
            host.send(part)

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
            self._woken.notify_all()
            host, self._host = self._host, None
            if host is not None:
                self._ending(host)
        if host is not None:
            host.close(wait=False)

    def wait_closed(self, timeout):
        """Waits up to `timeout` seconds until every host that the runtime ended has exited;
        whether they have. Blocks: for a thread of its own, never an event loop."""
        deadline = time.monotonic() + timeout
        with self._lock:
            hosts = list(self._ended)
        return all([host.wait_closed(max(0.0, deadline - time.monotonic())) for host in hosts])
