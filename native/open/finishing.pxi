# What is dropped unfinished (an avatar still open, a render not taken to its end) is finished
# on a thread of its own.
#
# A drop runs wherever the thread that lets go of the last reference is, the main thread's
# anywhere included: code run there may take a signal's KeyboardInterrupt, which a finaliser can
# only print and lose, and a lock it takes may be one that the interrupted code holds. So the
# drop runs no Python code and takes no lock: it counts the hand-over (a C variable) and puts
# the object to close (an engine, a render's generator) on a simple queue, whose put is C. The
# finishing thread ("vorlane-finish") closes them in order, a failure logged; a render or a
# release of this module waits first until everything handed over before it is done, so that an
# engine is never interrupted by a late finish of an earlier render.
#
# A child made with `fork` starts afresh: what the parent handed over is the parent's work,
# done by the parent's finishing thread in the parent (see `_finisher_after_fork`).

cimport cython
from cpython.ref cimport Py_INCREF

import queue
import threading

# Longest wait of a render or a release for what was handed over before it.
_FINISH_WAIT_S = 10.0

cdef object _finishing = queue.SimpleQueue()
cdef Py_ssize_t _handed = 0  # bits of work handed over so far in this process
cdef Py_ssize_t _finished = 0  # and done, under _finished_cond
cdef object _finished_cond = threading.Condition()
cdef object _finisher = None  # the finishing thread, started before anything can be handed over


cdef _start_finisher():
    """Starts the finishing thread unless it runs (from ordinary code, never at a drop)."""
    global _finisher
    if _finisher is not None:
        return
    # A daemon: it never keeps the interpreter from exiting, and a render host left running
    # is closed by its client's exit handler.
    thread = threading.Thread(target=_finish, name="vorlane-finish", daemon=True)
    thread.start()
    _finisher = thread


cdef void _hand_over(obj) noexcept:
    """Puts `obj`, whose `close()` the finishing thread calls, on the finishing queue; no Python
    code runs (a drop's)."""
    global _handed
    try:
        _finishing.put(obj)
    except BaseException:
        return  # no memory for the queue's list: it is left unclosed
    _handed += 1


def _finish():
    """The finishing thread: does each bit of work that comes, in order."""
    global _finished
    while True:
        obj = _finishing.get()
        try:
            obj.close()
        except Exception as e:
            _log.warning("vorlane: finishing a dropped render or avatar failed (%s: %s)",
                         type(e).__name__, e)
        obj = None
        with _finished_cond:
            _finished += 1
            _finished_cond.notify_all()


cdef _await_finishing():
    """Waits until everything handed over so far is done, at most `_FINISH_WAIT_S`, in slices
    between which a stop noted is raised (`vorlane._stops`)."""
    cdef Py_ssize_t target = _handed
    if _finished >= target:
        return
    # A forked child may have dropped an avatar before anything started its finishing thread.
    _start_finisher()
    deadline = time.monotonic() + _FINISH_WAIT_S
    while _finished < target:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        _stops.check()
        with _finished_cond:
            _finished_cond.wait_for(lambda: _finished >= target, min(left, _stops.SLICE_S))


def _finisher_after_fork():
    """In a child made with `fork`: the parent's finishing thread does not exist here, so
    nothing here may wait for what it was doing or had still to do. That work stays the
    parent's, done there: an engine that the parent dropped is the parent's to close (its
    render host is the parent's, which a child lets go of and never ends), and a render that it
    dropped is the parent's to end. So the child neither does nor waits for any of it: the
    queue is set aside with what waits on it, and the child starts with an empty one, counts
    from zero and a new condition (the old one's lock may have been held by the parent's
    thread). Its own finishing thread is started with its next avatar, render, or wait for
    finishing. What the child drops is the child's to close, its copies of the parent's
    avatars included: their render host clients count as closed in a child, so such a close
    ends nothing of the parent's."""
    global _finisher, _finished_cond, _finishing, _handed, _finished
    # The set-aside queue is never given back: freed, it would let go of what it holds, and a
    # dropped render's generator runs its ending (the engine's interrupt) as it is collected.
    Py_INCREF(_finishing)
    _finishing = queue.SimpleQueue()
    _handed = _finished = 0
    _finished_cond = threading.Condition()
    _finisher = None


os.register_at_fork(after_in_child=_finisher_after_fork)


# Its generator stays set until the dealloc, also when a collection breaks a cycle through it.
@cython.no_gc_clear
cdef class _Frames:
    """The frames of one render, as `Avatar.render(audio)` returns them: an iterator over the
    render loop's generator, with its `send`, `throw` and `close`. Dropped before the loop has
    ended, it hands the generator's `close` to the finishing thread, so that the render's own
    ending (the engine's interrupt) runs there, never where the drop happened."""

    cdef object _gen
    cdef bint _ended  # the loop ended, or was closed here

    def __cinit__(self, gen):
        self._gen = gen
        self._ended = False

    def __iter__(self):
        return self

    # Each step is a call of the package: SIGINT is deferred while it runs (interrupts.pxi).
    def __next__(self):
        with _SigintDeferred():
            try:
                step = next(self._gen)
            except BaseException:
                self._ended = True  # it raised, or it is exhausted: nothing is left to finish
                raise
        return step

    def send(self, value):
        with _SigintDeferred():
            try:
                step = self._gen.send(value)
            except BaseException:
                self._ended = True
                raise
        return step

    def throw(self, *args):
        with _SigintDeferred():
            try:
                step = self._gen.throw(*args)
            except BaseException:
                self._ended = True
                raise
        return step

    def close(self):
        with _SigintDeferred():
            self._ended = True
            self._gen.close()

    def __dealloc__(self):
        if not self._ended and self._gen is not None:
            _hand_over(self._gen)
