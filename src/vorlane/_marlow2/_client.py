"""Client of the render host program over its standard input and output.

`HostClient(bundle)` starts the package's own render host program (its launcher module, run by
this interpreter) on one bundle and waits for the "READY " line; `HostClient(bundle, wait=False)`
returns once the program runs, and requests queue until the host is ready. Then `send(pcm)`
streams float32 audio at 16 kHz in steps of at most `CHUNK_SAMPLES`, `flush()` ends an utterance
(its remaining pictures follow, then `END`), and `reset()` starts a new stream: audio of the old
one not yet written is dropped, and the replies still due for it are discarded up to their end
marker. `take(timeout)` hands out the current stream's pictures, as uint8 arrays of 720 rows of
416 pixels in the host's RGB order (BGR for a client made with `bgr=True`, turned as each record
is read, by the render host module's own pixel code), and `END`; `owes(timeout)` tells without
waiting whether the host still owes any of them, and `answered()` whether it has sent any;
`pictures_due()` counts those that the audio sent so far gives and that are not yet taken, so a
caller can keep the host a bounded way ahead, and `sendable(pictures)` tells how much more audio
keeps that count within `pictures`.

A stream's first picture, which the host sends twice, is handed out once, so a stream gives
`pictures_for_chunk(0)` = 21 pictures for its first chunk and 32 for every later one; chunk c
renders once `samples_for_chunk(c)` samples have been sent (`flushed_chunks` for a flush).
Pictures come in the order of their presentation slots; `_slots` tells which slot each shows.

Three threads serve the pipes: one writes the requests, one reads the replies (and reaps the
host as soon as its output ends, so that a host that dies never lingers as a zombie), one keeps
the tail of standard error for error details; a fourth, the reaper, waits for the client to
close.
A host that dies, hangs or refuses its bundle turns into `HostError` on the next call
(`BundleFault` for a bundle fault: exit status 3 after one "FATAL: " line); no wait is without a
time-out (on the main thread a wait, closing's included, goes in slices, between which a stop
noted is raised: the command line's, or a program's SIGINT deferred by `vorlane._open`'s calls;
see `vorlane._stops`). Its message says what the client saw and how the host ended:
killed by which signal, its exit status, only that it ended where that status is lost (and, for
one that ended before it was ready, the last line it printed), or no answer within how long; its
`detail` holds that line, then the host's last lines on standard error, labelled as such. A
program that cannot be started at all (missing, say) raises `HostError` from the constructor
(with `wait=False`, from the first call that finds the host failed), which says why.

The host process is a `vorlane._child.Child`: started without waiting for the program to run, so
that a start that stalls (a child stopped before its program runs) holds up no caller; held by a
pidfd where the kernel grants one, by its pid elsewhere; waited for, reaped and killed through
it. A process may run with SIGCHLD ignored (a daemon, or a program that one started: the ignore
survives exec), where the kernel reaps each child as it ends and its exit status is lost, or
have other code that reaps any child (waitpid(-1)); a host that ends so, before it was ready or
after, is reported as ended, with its last line, its status unknown.

`close()` closes standard input, waits, and kills the host after a time-out (at once when it had
failed or was not ready yet, or with `kill=True`); the reaper does that work.
`close(wait=False)` only asks the host to end and returns, starting no thread: it may run on an
event loop; `wait_closed(timeout)` then waits until the host has exited (the reaper's wait, or
its kill after the time-out), as `close()` does. A client that is dropped unclosed is closed as
`close(wait=False)` closes it, by its writer thread: the drop itself only puts the client's weak
reference on the writer's queue (its callback is that queue's put, in C), so no Python code runs
and no lock is taken at the drop, and an interrupt can never land there and be lost. An exit
handler closes every client still open and waits for every reaper still at work, so the kill
after the time-out always comes and no host outlives the process.

The host is started on a thread of its own when the client is made on the main thread: an
interrupt (a signal's handler raising) lands on the main thread only, and one landing inside
the start of the child and its threads would leave a process that nobody ends. An interrupt of
the wait for that start, or for the READY line, ends the host before it goes on; so does closing
the client, whose kill abandons a start still under way.

A child made with `fork` lets go of the ends of its parent's host pipes at once, so a host
sees the end of its input when the process that started it closes it or ends, however long
such a child lives on; in the child those clients count as closed.

The host is started with `OPENBLAS_NUM_THREADS=1` unless this process's environment sets it:
nothing in the host uses BLAS, and idle BLAS threads only slow its start.
"""
import atexit
import collections
import json
import os
import queue
import shlex
import signal
import site
import struct
import sys
import threading
import time
import weakref

import numpy as np

from .. import _child
from .._picture_memory import new_picture
from .._stops import SLICE_S
from .._stops import check as check_stop
from ._schedule import (CHUNK_SAMPLES, FPS, SAMPLE_RATE, flushed_chunks, pictures_for_chunk,
                        samples_for_chunk)
from ._slots import REPEATED_SLOT

WIDTH = 416
HEIGHT = 720
END = object()  # what `take` returns where a flushed utterance ends

_PICTURE_BYTES = HEIGHT * WIDTH * 3
_FLUSH = struct.pack("<I", 0xFFFFFFFF)
_RESET = struct.pack("<I", 0xFFFFFFFE)
_CLOSE = object()  # the writer's last request: close standard input
_TAIL_LINES = 40
_LAST_LINE_CHARS = 200  # of the line an error's message quotes
_CLOSE_WAIT_S = 5.0
_REAP_POLL_S = 0.05  # the reaper's wait for a host to end by itself looks for a kill this often

# The links whose reaper has not finished: every link whose pipes may be open, for the exit
# handler to close and for a forked child to let go of.
_REAPING = set()
_CLOSE_LOCK = threading.Lock()  # guards `_Link.closed` and a start's `abandoned`


class HostError(RuntimeError):
    """The render host failed; `status` is its exit status (None while it is alive but unusable,
    or where its status is lost), `detail` says how it ended, then its last lines on standard
    error."""

    def __init__(self, message, *, status=None, detail=""):
        super().__init__(message)
        self.status = status
        self.detail = detail


class BundleFault(HostError):
    """The render host refused its bundle; `fatal` is its "FATAL: " line."""

    def __init__(self, fatal, *, detail="", status=3):
        super().__init__(fatal, status=status, detail=detail)
        self.fatal = fatal


def program_command():
    """The package's own render host program: its launcher module, run by this interpreter."""
    return [sys.executable, "-m", "vorlane._marlow2._launcher"]


class HostClient:
    """One render host child on one bundle (see the module's description)."""

    def __init__(self, bundle, *, threads=0, ready_timeout=60.0, bgr=False, wait=True):
        cmd = program_command() + ["render-stream", os.fspath(bundle)]
        if threads > 0:
            cmd += ["--threads", str(int(threads))]
        to_bgr = None
        if bgr:
            from ._ferrule import reverse_channels as to_bgr
        self._link = link = _Link(to_bgr)
        # Held by the link, never the client, so a dropped client is collected: its drop puts
        # this reference on the writer's queue, and the writer closes the client.
        link.dropped = weakref.ref(self, link.requests.put)
        try:
            _start(link, cmd)
            if not wait:
                return  # requests queue until the host is ready
            with link.cond:
                _wait_for(link.cond, lambda: link.hello is not None or link.failure is not None,
                          ready_timeout)
                failed, ready = link.failure is not None, link.hello is not None
            if failed or not ready:
                if not failed:
                    link.fail(f"the render host was not ready within {ready_timeout} s")
                try:
                    _raise_failure(link)
                finally:
                    self.close()
        except BaseException:
            # A failure or an interrupt: nothing of a host that started is wanted any more.
            if link.reaper is not None:
                _shut_down(link, False, kill=True)
            raise

    @property
    def hello(self):
        """The header object of the host's READY line."""
        return self._link.hello

    @property
    def pid(self):
        """The host's process id (None in the first moments of its start)."""
        return self._link.child.pid

    def send(self, pcm):
        """Queues one-dimensional audio for the current stream; returns at once."""
        data = np.array(pcm, dtype="<f4")  # a copy: the caller may reuse its array
        if data.ndim != 1:
            raise ValueError(f"audio must be one-dimensional, not of shape {data.shape}")
        link = self._ready_link()
        if not data.size:
            return
        with link.cond:
            for start in range(0, data.size, CHUNK_SAMPLES):
                part = data[start:start + CHUNK_SAMPLES]
                link.requests.put((link.gen, struct.pack("<I", part.size),
                                   memoryview(part).cast("B")))
            link.fed += data.size
            link.heard = time.monotonic()
            while link.fed >= samples_for_chunk(link.chunks):
                link.expected += pictures_for_chunk(link.chunks)
                link.chunks += 1
            link.dirty = link.unflushed = True

    def flush(self):
        """Ends the current utterance: the host renders what its audio still needs, then END."""
        link = self._ready_link()
        with link.cond:
            link.requests.put((None, _FLUSH))
            link.ends.append(link.gen)
            link.ends_due += 1
            link.heard = time.monotonic()
            while link.chunks < flushed_chunks(link.fed):
                link.expected += pictures_for_chunk(link.chunks)
                link.chunks += 1
            link.dirty, link.unflushed = True, False

    def reset(self):
        """Starts a new stream; returns at once and does nothing when the stream is new."""
        link = self._ready_link()
        with link.cond:
            if not link.dirty:
                return
            link.gen += 1
            if link.unflushed:  # a flush marks where the old stream's replies end
                link.requests.put((None, _FLUSH))
                link.ends.append(link.gen)
            elif link.ends:  # the end marker still due closes the old stream
                link.ends[-1] = link.gen
            else:  # every reply of the old stream has been read
                link.rgen = link.gen
            link.requests.put((None, _RESET))
            link.items.clear()
            link.ready = link.received = link.expected = link.ends_due = 0
            link.fed = link.chunks = 0
            link.dirty = link.unflushed = link.answered = False
            link.cond.notify_all()

    def answered(self):
        """Whether the host has sent anything of the current stream (a picture, an end)."""
        return self._link.answered

    def pictures_ready(self):
        """Pictures of the current stream received and not yet taken."""
        return self._ready_link().ready

    def pictures_due(self):
        """Pictures of the current stream that the requests sent so far make the host send and
        that are not yet taken (received or still to come)."""
        link = self._ready_link()
        with link.cond:
            return link.due()

    def sendable(self, pictures):
        """Samples that may still be sent to the current stream while the pictures due stay
        within `pictures`: up to just short of the first chunk that would take them past it.
        With nothing due that is at least a chunk's worth, for `pictures` of 32 or more."""
        link = self._ready_link()
        with link.cond:
            due = link.due()
            chunk = link.chunks
            while due + pictures_for_chunk(chunk) <= pictures:
                due += pictures_for_chunk(chunk)
                chunk += 1
            return max(0, samples_for_chunk(chunk) - 1 - link.fed)

    def take(self, timeout):
        """The current stream's next picture or `END`, waiting up to `timeout` seconds while the
        host still owes one; None when it owes nothing."""
        link = self._ready_link()
        with link.cond:
            if not _wait_for(link.cond, lambda: link.items or link.failure or not link.owed(),
                             timeout):
                link.fail(f"the render host did not answer within {timeout} s")
            elif link.items:
                item = link.items.popleft()
                if item is not END:
                    link.ready -= 1
                return item
            elif link.failure is None:
                return None
        _raise_failure(link)

    def owes(self, timeout):
        """Whether the host still owes replies of the current stream (pictures or an end
        marker); never waits. HostError, as from `take`, when it has owed them for `timeout`
        seconds without a reply."""
        link = self._ready_link()
        with link.cond:
            if not link.owed():
                return False
            if time.monotonic() - link.heard < timeout:
                return True
            link.fail(f"the render host did not answer within {timeout} s")
        # Called on an event loop: a host that has owed its replies so long is hung, and no
        # time is given it to end (the error says how it ended only where it has).
        _raise_failure(link, patience=0.0)

    def settle(self, timeout):
        """Waits up to `timeout` seconds until every reply owed for the current stream is in."""
        link = self._ready_link()
        with link.cond:
            if not _wait_for(link.cond, lambda: link.failure or not link.owed(), timeout):
                link.fail(f"the render host did not answer within {timeout} s")
            if link.failure is None:
                return
        _raise_failure(link)

    def dead(self):
        """Whether the host can serve no more requests: it has exited (told at once, also
        before the reader thread has seen its pipe close), or the client found it failed (hung,
        its pipes broken) or is closed. Never waits."""
        link = self._link
        return link.failure is not None or _collect(link)

    def close(self, wait=True, kill=False):
        """Ends the host: closes its input, waits, and kills it after a time-out (at once with
        `kill`). With `wait` false it returns at once and a reaper thread does the waiting and
        the kill. Idempotent."""
        _shut_down(self._link, wait, kill)

    def wait_closed(self, timeout=None):
        """Waits up to `timeout` seconds (None: as long as it takes) until the host of a closed
        client has exited; whether it has. The reaper kills a host that has not ended by itself
        within its time-out, so this never takes much longer than that."""
        return self._link.exited.wait(timeout)

    def _ready_link(self):
        link = self._link
        if link.failure is not None:
            _raise_failure(link)
        return link


class _Link:
    """What the client shares with its threads. All fields but `tail` change under `cond`."""

    def __init__(self, to_bgr):
        self.command = None  # the host's command line
        self.child = None  # the host process, once its start has begun
        self.stdin = self.stdout = self.stderr = None  # this process's ends of its pipes
        self.to_bgr = to_bgr  # turns a record's pixels to BGR in place, or None
        self.owner = os.getpid()  # the process that started the host
        self.dropped = None  # the weak reference to the client, whose drop closes the link
        self.start_error = None  # why a start on a thread of its own failed, or None
        self.abandoned = False  # the wait for that start was interrupted: the host is unwanted
        self.reaper = None
        self.exited = threading.Event()  # set once the reaper has waited for the host
        # The reaper's signal: once the client is closed, whether the host is to be killed at
        # once (the first of what closes put).
        self.closing = queue.SimpleQueue()
        self.cond = threading.Condition()
        self.threads = []
        # (stream, byte buffers...) in order; stream None for flush and reset, which are always
        # written, else the stream of an audio step, which is dropped once that stream is reset
        self.requests = queue.SimpleQueue()
        self.tail = collections.deque(maxlen=_TAIL_LINES)
        self.hello = None
        self.failure = None  # why the link cannot be used, or None
        self.closed = False
        self.gen = 0  # the stream that requests go to
        self.rgen = 0  # the stream of the replies being read
        self.ends = collections.deque()  # per end marker still to come: the stream after it
        self.items = collections.deque()  # pictures and END of the current stream
        self.ready = 0  # pictures in `items`
        self.received = 0  # pictures of the current stream received so far
        self.expected = 0  # pictures the current stream's requests make the host send
        self.ends_due = 0  # end markers of the current stream still to come
        self.fed = 0  # samples sent in the current stream
        self.chunks = 0  # chunks of the current stream rendered once the requests are served
        self.dirty = False  # anything sent since the last reset
        self.answered = False  # anything of the current stream received
        self.unflushed = False  # audio sent since the last flush or reset
        self.heard = time.monotonic()  # when the host last answered, or was last asked

    def owed(self):
        return self.received < self.expected or self.ends_due > 0

    def due(self):
        """Pictures of the current stream received and not taken, or still to come."""
        return self.expected - self.received + self.ready

    def fail(self, reason):
        with self.cond:
            if self.failure is None:
                self.failure = reason
            self.cond.notify_all()

    def picture(self, pic):
        with self.cond:
            self.heard = time.monotonic()
            if self.rgen == self.gen:  # not abandoned while it was read
                self.answered = True
                self.items.append(pic)
                self.ready += 1
                self.received += 1
                self.cond.notify_all()

    def end_marker(self):
        with self.cond:
            if not self.ends:
                raise RuntimeError("an end marker came that no flush asked for")
            after = self.ends.popleft()
            self.heard = time.monotonic()
            if self.rgen == self.gen:
                self.answered = True
                self.items.append(END)
                self.ends_due -= 1
            self.rgen = after
            self.cond.notify_all()


def _wait_for(cond, predicate, timeout):
    """`cond.wait_for(predicate, timeout)`, with `cond` held; on the main thread in slices of
    `SLICE_S`, between which a stop noted is raised (`vorlane._stops`)."""
    if threading.current_thread() is not threading.main_thread():
        return cond.wait_for(predicate, timeout)
    deadline = time.monotonic() + timeout
    while not (result := predicate()):
        left = deadline - time.monotonic()
        if left <= 0:
            return result
        check_stop()
        cond.wait(min(left, SLICE_S))
    return result


def _join(thread, timeout=None):
    """`thread.join(timeout)`; on the main thread in slices of `SLICE_S`, between which a stop
    noted is raised (`vorlane._stops`)."""
    if threading.current_thread() is not threading.main_thread():
        thread.join(timeout)
        return
    deadline = None if timeout is None else time.monotonic() + timeout
    while thread.is_alive():
        left = SLICE_S if deadline is None else min(SLICE_S, deadline - time.monotonic())
        if left <= 0:
            return
        check_stop()
        thread.join(left)


def _read_into(stream, buf):
    """Fills `buf` from `stream`; False when the stream ends first."""
    view = memoryview(buf).cast("B")
    got = 0
    while got < len(view):
        n = stream.readinto(view[got:])
        if not n:
            return False
        got += n
    return True


def _read_replies(link):
    out = link.stdout
    try:
        line = out.readline()
        if not line:
            link.fail("the render host ended before it was ready")
            _reap_when_exited(link)
            return
        if not line.startswith(b"READY "):
            link.fail(f"the render host sent {line[:60]!r} instead of its READY line")
            return
        hello = json.loads(line[len(b"READY "):])
        shape = (hello.get("width"), hello.get("height"), hello.get("fps"),
                 hello.get("sample_rate"))
        if shape != (WIDTH, HEIGHT, FPS, SAMPLE_RATE):
            link.fail(f"the render host announced an unexpected stream {shape}")
            return
        with link.cond:
            link.hello = hello
            link.cond.notify_all()
        head = bytearray(4)
        scratch = np.empty(_PICTURE_BYTES, dtype=np.uint8)  # takes records that are dropped
        while _read_into(out, head):
            (idx,) = struct.unpack("<i", head)
            if idx == -1:
                link.end_marker()
                continue
            with link.cond:
                keep = link.rgen == link.gen and idx != REPEATED_SLOT
            # Each picture in memory of its own, which goes back to the system once nobody
            # holds the picture (every byte is read into it).
            pic = new_picture((HEIGHT, WIDTH, 3), zeroed=False) if keep else scratch
            if not _read_into(out, pic):
                break
            if keep:
                if link.to_bgr is not None:
                    link.to_bgr(pic)  # without the GIL; the picture is nobody else's yet
                link.picture(pic)
    except Exception as e:  # a broken reply stream: the link is unusable
        link.fail(f"the render host's replies broke off ({type(e).__name__}: {e})")
        return
    link.fail("the render host stopped")
    _reap_when_exited(link)


def _start(link, cmd):
    """Starts the host program for `link` with the link's threads; HostError when the program
    cannot be started, saying why. On the main thread the start runs on a thread of its own
    ("vorlane-host-start"), so that no interrupt can land inside it and leave a child that
    nobody holds; an interrupt of the wait for it abandons the start, and the host, started or
    about to be, is killed and reaped."""
    if threading.current_thread() is not threading.main_thread():
        _start_here(link, cmd)
        return
    starter = threading.Thread(target=_start_here, args=(link, cmd, True),
                               name="vorlane-host-start", daemon=True)
    try:
        starter.start()
        _join(starter)
    except BaseException:
        with _CLOSE_LOCK:
            link.abandoned = True
            started = link.reaper is not None
        if started:  # else the starter ends what it starts
            _shut_down(link, False, kill=True)
        raise
    if link.start_error is not None:
        error, link.start_error = link.start_error, None
        raise error


def _start_here(link, cmd, keep_error=False):
    """Starts the host program for `link` and the link's threads on this thread, without waiting
    for the program to run; with `keep_error` a failure is kept in `link.start_error` for the
    thread that waits for the start."""
    link.command = cmd
    try:
        try:
            child = _child.Child(cmd, "wrr", env=_child_env())
        except OSError as e:  # no pipes or no thread for it
            raise _start_failure(link, e) from None
    except BaseException as e:
        if not keep_error:
            raise
        link.start_error = e
        return
    link.child = child
    link.stdin, link.stdout, link.stderr = child.pipes
    for name, target in (("replies", _read_replies), ("requests", _write_requests),
                         ("stderr", _keep_tail)):
        # Daemon threads: a blocked pipe never keeps the interpreter from exiting.
        t = threading.Thread(target=target, args=(link,), name=f"vorlane-host-{name}",
                             daemon=True)
        link.threads.append(t)
        t.start()
    # Started now, so that closing starts no thread. A daemon, so that an open client never
    # keeps the interpreter from exiting; the exit handler waits for it instead.
    reaper = threading.Thread(target=_reap, args=(link,), name="vorlane-host-reaper",
                              daemon=True)
    _REAPING.add(link)
    reaper.start()
    with _CLOSE_LOCK:
        link.reaper = reaper
        abandoned = link.abandoned
    if abandoned:
        _shut_down(link, False, kill=True)


def _collect(link):
    """Whether the host has ended (a start that failed included); the first call that finds it
    ended reaps it. Never waits."""
    return link.child.poll()


def _await_end(link, timeout=None):
    """Waits up to `timeout` seconds (None: as long as it takes) until the host has ended and is
    reaped; whether it has. On the main thread the wait goes in slices of `SLICE_S`, between
    which a stop noted is raised (`vorlane._stops`)."""
    return link.child.wait(timeout)


def _kill(link):
    """Kills the host (SIGKILL) unless it has ended: a start under way is abandoned."""
    link.child.kill()


def _reap_when_exited(link):
    """The host's output ended: it has exited, or is exiting. It is reaped as soon as it has,
    whether or not anyone calls the client again, so that it never lingers as a zombie."""
    _await_end(link, _CLOSE_WAIT_S)  # else it lives on without its output; closing kills it


def _write_requests(link):
    stdin = link.stdin
    try:
        while (req := link.requests.get()) is not _CLOSE:
            if req is link.dropped:  # the client was dropped unclosed
                _shut_down(link, False)  # drops what is queued, then queues _CLOSE
                continue
            gen, *parts = req
            # A step of an abandoned stream is skipped whole, never cut: the host reads its
            # requests in order, and the reset queued after it starts the new stream. `gen` is
            # read without the lock: a stale value only lets through a step whose replies are
            # discarded anyway.
            if gen is None or gen == link.gen:
                for part in parts:
                    stdin.write(part)
            if link.requests.empty():
                stdin.flush()
    except OSError as e:
        # A host that closed its input before it was ready has ended before it was ready: one
        # failed start reads one way, whichever of the client's threads finds it first.
        link.fail("the render host ended before it was ready" if link.hello is None else
                  f"the render host stopped reading its requests ({type(e).__name__})")
    finally:
        try:
            stdin.close()
        except OSError:
            pass


def _keep_tail(link):
    for raw in iter(link.stderr.readline, b""):
        link.tail.append(raw.decode("utf-8", "replace").rstrip("\n"))


def _raise_failure(link, patience=1.0):
    """Raises the error that stands for the link's failure: what the client saw and how the
    host ended, with its exit status, and its last lines on standard error in the detail. A host
    that is ending is given up to `patience` seconds to end and to have its standard error
    read."""
    if link.closed:
        raise HostError("the render host client is closed")
    ended = _await_end(link, patience)  # else alive but unusable (a hang, a broken reply)
    if ended and link.child.error is not None:
        raise _start_failure(link, link.child.error)
    if ended:
        _join(link.threads[2], patience)  # the rest of standard error
    status = link.child.returncode
    tail = list(link.tail)
    fatal = next((ln[ln.index("FATAL: "):] for ln in reversed(tail) if "FATAL: " in ln), None)
    # A host prints a FATAL line only as it exits with status 3: where that status is lost,
    # the line tells.
    if ended and status in (3, None) and fatal is not None:
        how = "the render host refused its bundle: " + _how_it_ended(status)
        raise BundleFault(fatal, detail=_detail(how, tail), status=status)
    message = link.failure
    if ended:
        message += ": " + _how_it_ended(status)
        last = next((line for line in reversed(tail) if line.strip()), None)
        if link.hello is None and last is not None:  # what it said as it ended: likely why
            message += f', after printing "{last[:_LAST_LINE_CHARS]}"'
    raise HostError(message, status=status, detail=_detail(message, tail))


def _start_failure(link, error):
    """The HostError of a host whose program could not be started, for the OSError `error`."""
    why = f"the render host could not be started: {error}"
    return HostError(why, detail=f"{why}\nthe render host's command: {shlex.join(link.command)}")


def _how_it_ended(status):
    """How a host whose exit status (a subprocess return code) is `status` ended; None: it
    ended, and its status is lost."""
    if status is None:
        return "it ended (its exit status is not known)"
    if status >= 0:
        return f"it exited with status {status}"
    try:
        name = signal.Signals(-status).name
    except ValueError:
        return f"it was killed by signal {-status}"
    return f"it was killed by signal {-status} ({name})"


def _detail(ended, tail):
    """An error's detail: the line `ended`, which says how the host ended, then the host's last
    lines on standard error `tail`, labelled as such."""
    if not tail:
        return f"{ended}\nthe render host printed nothing on standard error"
    return "\n".join([ended, "the render host's last lines on standard error:", *tail])


def _shut_down(link, wait, kill=False):
    """Asks the host to end (the first time), killing it with `kill`, then waits for the
    reaper when `wait` is true.

    The reaper is told first, in one step that nothing can cut (a simple queue's put, C code),
    and it takes the essential steps again itself (the end of the requests, the kill): so an
    interrupt that lands anywhere here, once the client counts as closed, never leaves a host
    that no reaper ends, nor an exit handler that waits for ever."""
    # A host that failed is dead or unusable (hung, its replies broken), and one that is not
    # ready has nothing to finish: nothing is gained by waiting for it to end by itself.
    # (A kill does nothing once the host is collected.)
    link.closing.put(kill or link.failure is not None or link.hello is None)
    with _CLOSE_LOCK:
        first, link.closed = not link.closed, True
    if first:
        link.fail("the render host client is closed")
        while True:  # requests not yet written are dropped
            try:
                link.requests.get_nowait()
            except queue.Empty:
                break
        link.requests.put(_CLOSE)
    if wait and link.reaper is not threading.current_thread():
        _join(link.reaper)


def _reap(link):
    """The reaper: once the client is closed, ends the requests (the writer then closes the
    host's input), kills the host when that was asked, waits for it to end, killing it after
    the time-out, then for the client's threads."""
    try:
        kill = link.closing.get()
        link.fail("the render host client is closed")
        link.requests.put(_CLOSE)
        deadline = time.monotonic() + _CLOSE_WAIT_S
        while True:
            while not kill:  # a later close may ask for the kill
                try:
                    kill = link.closing.get_nowait()
                except queue.Empty:
                    break
            left = deadline - time.monotonic()
            if kill or left <= 0:
                _kill(link)
                _await_end(link)
                break
            if _await_end(link, min(left, _REAP_POLL_S)):
                break
        link.exited.set()
        for t in link.threads:
            t.join(timeout=_CLOSE_WAIT_S)
        for pipe in (link.stdout, link.stderr):
            pipe.close()
    finally:
        _REAPING.discard(link)


def _let_go_after_fork():
    """In a child made with `fork`: closes its copies of the ends of the parent's host pipes,
    which would keep each host's input open for as long as the child lives. The parent's
    threads do not exist here, and a lock that one of them held at the fork stays held: so
    each pipe's raw file is closed beneath its buffer (a reader thread of the parent held the
    buffer's lock while it waited for a record; a closed raw file also keeps the buffer from
    flushing or closing later), the link gets a fresh condition and counts as closed, so that
    a call on the client here raises at once, and the close lock is made anew. The hosts are
    the parent's children, never this process's: here `vorlane._child` never waits for nor
    kills them, and counts them as ended."""
    global _CLOSE_LOCK
    _CLOSE_LOCK = threading.Lock()
    for link in list(_REAPING):
        link.cond = threading.Condition()
        link.closed = True
        if link.failure is None:
            link.failure = "the render host client is closed"
        for pipe in (link.stdin, link.stdout, link.stderr):
            try:
                pipe.raw.close()
            except (OSError, ValueError):
                pass


os.register_at_fork(after_in_child=_let_go_after_fork)


@atexit.register
def _close_at_exit():
    """Closes every client of this process still open and waits for every reaper still at work
    (daemon threads, which the interpreter would not wait for). An interrupt that comes
    meanwhile comes after the program's end: the closing goes on through it, as the command
    line's clean-up goes on through a signal, with the host killed at once, and nothing is
    printed of it (it would only be printed as lost in an exit handler)."""
    for link in _REAPING.copy():
        if link.owner == os.getpid():  # not a client inherited through fork
            while True:
                try:
                    _shut_down(link, True)  # again after an interrupt: then with the kill
                    break
                except KeyboardInterrupt:
                    continue


def _child_env():
    """The environment of the child: this one, with one BLAS thread unless it sets a count, and
    with the directory holding the package on the module path when the interpreter would not
    find it there by itself."""
    env = dict(os.environ)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")  # the host uses no BLAS
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    site_dirs = set(site.getsitepackages()) | {site.getusersitepackages()}
    if root not in site_dirs:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (root, env.get("PYTHONPATH")) if p)
    return env
