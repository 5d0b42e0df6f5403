"""Memory of whole pictures that goes back to the system once no picture needs it.

Provides `new_picture(shape, zeroed=True)`, a new writable, C-contiguous uint8 array of `shape`
backed by an anonymous private mapping of its own (CPython's mmap module), zero-filled unless
`zeroed` is false (then its contents are undefined: the caller writes every byte), and
`copy_picture(picture)`, such an array holding a copy of `picture`.

A picture's mapping is free once the last reference to the array, or to any view or buffer of
it, goes: so a consumer may keep a picture as long as it likes. A free mapping becomes a spare
while fewer than `_SPARES` of its size are kept and pictures of that size are still alive: the
next picture of that size takes it over, without a system call and without its pages being
faulted in again (a render that takes each picture as it is made reuses a handful). Every other
free mapping, and the spares of a size once no picture of that size is left, are unmapped by a
thread of this module ("vorlane-picture-unmap"), so that letting go of many pictures at once
(a barge-in drops a hundred) never holds up the thread that does it, an event loop's say.

Why: a live stream makes a picture of about 0.9 MB per frame on one thread (the render host
client's reader) and frees it on another (the event loop, once a consumer lets it go), some
hundred in flight at once. From the C allocator such blocks come out of its heaps, which keep
what is freed for later and fragment under this traffic, so that the process kept its peak for
good. Mappings of their own change nothing about how the rest of the process allocates.
"""
import ctypes
import mmap
import os
import queue
import threading
import weakref

import numpy as np

# Pages are mapped and zeroed in one call, rather than one fault at a time as they are written.
_FLAGS = mmap.MAP_PRIVATE | getattr(mmap, "MAP_POPULATE", 0)
_SPARES = 4  # free mappings kept per picture size, while pictures of that size are alive

# Per size in bytes: the pictures alive and the free mappings kept. Re-entrant: a picture may be
# freed, and its finaliser run, on a thread that holds it (a collection during a call here).
_LOCK = threading.RLock()
_alive = {}
_spare = {}
# Free mappings (or lists of them) for the unmapping thread. A simple queue: its put may run in
# a finaliser, whatever the thread that runs it was doing.
_unmapping = queue.SimpleQueue()
_unmapper = None  # the unmapping thread, started with the first picture


def new_picture(shape, zeroed=True):
    """A new uint8 array of `shape` in a mapping of its own (see the module's description)."""
    size = 1
    for n in shape:
        size *= int(n)
    if size <= 0:
        return np.zeros(shape, dtype=np.uint8)  # a mapping cannot be empty
    with _LOCK:
        if _unmapper is None:
            _start_unmapper()
        spare = _spare.get(size)
        mapping = spare.pop() if spare else None
    fresh = mapping is None
    if fresh:
        mapping = mmap.mmap(-1, size, flags=_FLAGS)  # zero-filled
    # The array's memory is exported by `owner`, which holds the mapping: every view and buffer
    # of the array holds `owner` in turn, so it dies, and the mapping is free, only once nothing
    # can reach the memory any more.
    owner = (ctypes.c_ubyte * size).from_buffer(mapping)
    picture = np.frombuffer(owner, dtype=np.uint8).reshape(shape)
    if zeroed and not fresh:
        picture.fill(0)
    with _LOCK:
        _alive[size] = _alive.get(size, 0) + 1
    weakref.finalize(owner, _freed, mapping, size).atexit = False
    return picture


def copy_picture(picture):
    """A copy of the uint8 array `picture` in a mapping of its own (C-contiguous)."""
    out = new_picture(picture.shape, zeroed=False)
    out[...] = picture
    return out


def _freed(mapping, size):
    """The picture in `mapping` is gone: the mapping becomes a spare, or goes to be unmapped."""
    with _LOCK:
        left = _alive.get(size, 1) - 1
        if left > 0:
            _alive[size] = left
            spare = _spare.setdefault(size, [])
            if len(spare) < _SPARES:
                spare.append(mapping)
                return
        else:  # the last picture of its size: every spare of the size goes with it
            _alive.pop(size, None)
            spares = _spare.pop(size, None)
            if spares:
                _unmapping.put(spares)
        unmapper = _unmapper
    if unmapper is not None:
        _unmapping.put(mapping)  # else unmapped here, with its last reference


def _start_unmapper():
    """Starts the unmapping thread (with the lock held)."""
    global _unmapper
    # A daemon: it never keeps the interpreter from exiting, and what it has not unmapped by
    # then goes with the process.
    thread = threading.Thread(target=_unmap, args=(_unmapping,), name="vorlane-picture-unmap",
                              daemon=True)
    thread.start()
    _unmapper = thread


def _unmap(mappings):
    """The unmapping thread: drops each free mapping that comes, whose last reference it holds
    as a rule, so that it is unmapped here (the mmap module unmaps without the GIL)."""
    while True:
        mappings.get()


def _after_fork_in_child():
    """In a child made with `fork`: the unmapping thread does not exist here and a lock that
    another thread held at the fork stays held, so both are made anew (the thread with the
    child's first picture); the mappings that were on their way to the parent's thread are let
    go at once."""
    global _LOCK, _unmapping, _unmapper
    _LOCK = threading.RLock()
    _unmapping = queue.SimpleQueue()
    _unmapper = None


os.register_at_fork(after_in_child=_after_fork_in_child)
