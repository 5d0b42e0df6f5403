"""Stops that a signal asks for, raised where the code can unwind.

CPython runs a signal's Python handler wherever the main thread is when it looks for one (at
the start of a Python function, say), and a handler that raises could raise inside a finaliser,
inside code that swallows what it is given, or between a lock's taking and its letting go in a
context manager whose `__enter__` and `__exit__` are Python code (a condition's): the stop would
be lost there, or the lock left held, and every thread that waits for it would wait for ever.
So the package notes such signals where its own code runs on the main thread, and raises the
stop with `check()` at points of its own there: after every frame of a render and before its
video is put in place, after the avatar is opened, and between the slices (`SLICE_S`) of every
long wait there (a render host's start and its replies, the closing of an avatar, an audio
file's decoding, the avatar cache's locks and the unfolding of an avatar into it).

The command line (`vorlane.__main__`) handles SIGINT, SIGTERM and SIGHUP (those not ignored as it
starts) with `note`, which only notes the first signal. `check()` raises a noted stop once:
`KeyboardInterrupt` for SIGINT, `Stopped` (a `KeyboardInterrupt` that carries the signal's
number) for the others; what runs after that, the clean-up, is not stopped again.

In a program, while a call of the package runs on the main thread (`vorlane.open()`, a render,
each step of an iterated render, the closing of an avatar: `vorlane._open` defers there), a
SIGINT whose handler is a Python callable (Python's own, which raises KeyboardInterrupt, an
`asyncio.Runner`'s, the program's own) is noted by `note_sigint` instead, and `deferred` holds
that handler meanwhile. `check()` hands each SIGINT noted to it, as the signal would have: it
raises there (Python's own handler), or does what else it does and the call goes on; once one
has raised, the clean-up that follows is not stopped again, and the SIGINTs noted meanwhile are
part of that stop. The call hands over what is left once it has put the handler back.

Wherever nothing was noted, and on any other thread, `check()` does nothing.
"""
import queue
import signal
import sys
import threading

# Longest piece of a wait on the main thread between two checks.
SLICE_S = 0.1

_noted = None  # the number of the signal noted, or None
_raised = False  # the stop noted was raised

# The SIGINTs noted while a call defers the program's handler. `note_sigint`, the handler then,
# is this queue's put (called as put(signum, frame)): C code that runs no Python code and takes
# no lock that the code it lands in may hold, so nothing can land inside it.
sigints = queue.SimpleQueue()
note_sigint = sigints.put
deferred = None  # the program's SIGINT handler while a call defers it, else None
deferred_raised = False  # a SIGINT handed over in that call has raised: its clean-up runs


class Stopped(KeyboardInterrupt):
    """SIGTERM or SIGHUP, raised where the command is, so that it unwinds as an interrupt does."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def note(signum, frame=None):
    """The signal handler: notes the first signal; never raises."""
    global _noted
    if _noted is None:
        _noted = signum


def noted():
    """The number of the signal noted, or None."""
    return _noted


def check():
    """Raises the stop noted, once, on the main thread (see the module's description)."""
    global _raised
    if threading.current_thread() is not threading.main_thread():
        return
    if deferred is not None and not sigints.empty():
        _hand_over(deferred, sys._getframe(1))
    if _noted is None or _raised:
        return
    _raised = True
    if _noted == signal.SIGINT:
        raise KeyboardInterrupt
    raise Stopped(_noted)


def _hand_over(handler, frame):
    """Calls `handler` once per SIGINT noted, as the signal would have at `frame`."""
    global deferred_raised
    while True:
        try:
            sigints.get_nowait()
        except queue.Empty:
            return
        if deferred_raised:
            continue  # the clean-up of the stop raised: not stopped again
        try:
            handler(signal.SIGINT, frame)
        except BaseException:
            deferred_raised = True
            raise


def forget():
    """Forgets what was noted and raised: the next command starts afresh."""
    global _noted, _raised
    _noted = None
    _raised = False
