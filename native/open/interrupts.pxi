# A program's SIGINT, deferred while a call of this module runs on the main thread.
#
# A signal's Python handler runs wherever the main thread is when CPython looks for one, inside
# the Python code of a context manager's `__enter__` or `__exit__` too: one that raises there
# (Python's own, which raises KeyboardInterrupt) can leave a lock held between its taking and
# its letting go, which the render host client's threads, and the closing that waits for them,
# then wait for for ever. So `open()`, `Avatar.render()`, each step of a render's iteration
# (`_Frames`) and the closing of an avatar run inside `_SigintDeferred()`: on the main thread, a
# SIGINT whose handler is a Python callable (Python's own, an `asyncio.Runner`'s, the
# program's) is noted meanwhile (`vorlane._stops.note_sigint`) and handed to that handler at the
# package's check points (`vorlane._stops.check`) and once the call ends, with the handler back
# in place. SIG_IGN, SIG_DFL, a handler set outside Python and the command line's own `note` are
# left alone, and so is every other thread, where no signal's handler runs. The outermost call
# defers; the calls it makes (a render to MP4 iterates one) find SIGINT deferred already. The
# code of the program's that a call runs (an audio iterable) runs deferred too.
#
# No Python code runs between the swap of the handler and the moment the call holds the handler
# it found (this is C), and the swap looks for pending signals only before it changes anything:
# so an interrupt that lands anywhere finds the handler either not swapped yet, and raises
# before the call has done anything, or swapped, and is noted. Nothing stays swapped after the
# call, however it ends (an error, an interrupt, a generator left unfinished between its steps):
# the handler found is put back, unless one was set meanwhile (by the handler itself, say),
# which then stays.
from cpython.pythread cimport PyThread_get_thread_ident

import signal as _signal
import sys as _sys
import threading as _threading_mod

from . import _stops

cdef object _SIGINT = _signal.SIGINT
cdef object _getsignal = _signal.getsignal
cdef object _setsignal = _signal.signal
cdef unsigned long _main_ident = _threading_mod.main_thread().ident


cdef Py_ssize_t _take_notes() except -1:
    """Takes the SIGINTs noted from their queue (C calls only); how many they were."""
    cdef Py_ssize_t taken = 0
    notes = _stops.sigints
    while not notes.empty():
        notes.get_nowait()
        taken += 1
    return taken


cdef class _SigintDeferred:
    """The context of one call: defers SIGINT as it enters, when it is the outermost call on the
    main thread and the handler a Python callable, and puts the handler back as it leaves (see
    this section's description)."""

    cdef object _found  # the handler put aside, or None: this call defers nothing

    def __enter__(self):
        if PyThread_get_thread_ident() != _main_ident:
            return self
        note = _stops.note_sigint
        found = _getsignal(_SIGINT)
        if not callable(found) or found is note or found is _stops.note:
            return self  # ignored, the default, not Python's, deferred already, or the command's
        _take_notes()  # none should be left: a stale one must never stop this call
        _setsignal(_SIGINT, note)  # raises before the swap when a pending signal's handler does
        self._found = found
        _stops.deferred = found
        return self

    def __exit__(self, exc_type, exc, tb):
        cdef Py_ssize_t noted
        found = self._found
        if found is None:
            return False
        self._found = None
        failure = None
        note = _stops.note_sigint
        while _getsignal(_SIGINT) is note:  # else a handler set meanwhile stays
            try:
                _setsignal(_SIGINT, found)
            except OSError as e:  # the system refused: what the program must hear of
                failure = e
                break
            except BaseException as e:
                # Another signal's handler raised as the swap looked for pending signals: the
                # swap is tried again, and that stop raised once it is done.
                if failure is None:
                    failure = e
        # A KeyboardInterrupt on its way out (one handed over raised) is what the SIGINTs noted
        # since ask for: they are part of it.
        folded = _stops.deferred_raised or (
            exc_type is not None and issubclass(exc_type, KeyboardInterrupt))
        _stops.deferred = None
        _stops.deferred_raised = False
        noted = _take_notes()
        if failure is not None:
            raise failure
        if folded:
            return False
        frame = _sys._getframe()  # the caller's, where the call ends
        while noted > 0:
            noted -= 1
            found(_SIGINT, frame)
        return False


def _sigint_after_fork():
    """In a child made with `fork`: the thread that forked is its main thread. Forked by another
    thread while a call on the main thread deferred SIGINT, the child has no such call: the
    handler that call put aside is put back, and what it noted forgotten. Forked by code that
    the call runs on the main thread, the call goes on in the child, and so does the deferral."""
    global _main_ident
    forker = PyThread_get_thread_ident()
    if forker == _main_ident:
        return
    _main_ident = forker
    found = _stops.deferred
    _stops.deferred = None
    _stops.deferred_raised = False
    _take_notes()
    if found is not None and _getsignal(_SIGINT) is _stops.note_sigint:
        _setsignal(_SIGINT, found)


os.register_at_fork(after_in_child=_sigint_after_fork)
