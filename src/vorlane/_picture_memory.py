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

Nothing of this module runs as a picture goes: the drop of its memory calls the unmapping
queue's put (a weak reference's callback, in C), which hands the picture's reference, with its
mapping, to the unmapping thread; that thread does the bookkeeping. So the drop takes no lock and
runs no Python code, and an interrupt (a signal's handler raising KeyboardInterrupt) can never
land in it, where it would be lost, whatever thread lets the picture go.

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

# Per size in bytes: the pictures alive and the free mappings kept; and the reference of every
# picture alive, which keeps it until its callback has run. Taken by `new_picture` and by the
# unmapping thread, never at a picture's drop.
_LOCK = threading.Lock()
_alive = {}
_spare = {}
_watched = {}  # id of the reference: the reference (a weak reference hashes as its referent)
# The references of pictures gone, put by their callbacks, for the unmapping thread. A simple
# queue: its put is C code that takes no lock another thread could hold (a forked child keeps
# it usable too).
_unmapping = queue.SimpleQueue()
_unmapper = None  # the unmapping thread, started with the first picture


class _Memory(weakref.ref):
    """The weak reference to a picture's memory: dead once the picture is gone, it carries the
    picture's mapping and size to the unmapping thread."""
    __slots__ = ("mapping", "size")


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
    memory = _Memory(owner, _unmapping.put)  # the callback is C: no Python code at the drop
    memory.mapping, memory.size = mapping, size
    with _LOCK:
        _alive[size] = _alive.get(size, 0) + 1
        _watched[id(memory)] = memory
    return picture


def copy_picture(picture):
    """A copy of the uint8 array `picture` in a mapping of its own (C-contiguous)."""
    out = new_picture(picture.shape, zeroed=False)
    out[...] = picture
    return out


def _freed(memory):
    """The picture of `memory` is gone: its mapping becomes a spare, or is let go here (the
    unmapping thread's), the last reference to it, so that it is unmapped."""
    mapping, size = memory.mapping, memory.size
    memory.mapping = None
    with _LOCK:
        _watched.pop(id(memory), None)
        left = _alive.get(size, 1) - 1
        if left > 0:
            _alive[size] = left
            spare = _spare.setdefault(size, [])
            if len(spare) < _SPARES:
                spare.append(mapping)
                return
            spares = None
        else:  # the last picture of its size: every spare of the size goes with it
            _alive.pop(size, None)
            spares = _spare.pop(size, None)
    del spares, mapping  # unmapped now, outside the lock (the mmap module unmaps without the GIL)


def _start_unmapper():
    """Starts the unmapping thread (with the lock held)."""
    global _unmapper
    # A daemon: it never keeps the interpreter from exiting, and what it has not unmapped by
    # then goes with the process.
    thread = threading.Thread(target=_unmap, args=(_unmapping,), name="vorlane-picture-unmap",
                              daemon=True)
    thread.start()
    _unmapper = thread


def _unmap(memories):
    """The unmapping thread: takes each picture gone as it comes."""
    while True:
        _freed(memories.get())


def _after_fork_in_child():
    """In a child made with `fork`: the unmapping thread does not exist here and a lock that
    another thread held at the fork stays held, so the lock is made anew and the thread started
    again when pictures are left to watch (the queue stays: the callbacks of those pictures put
    into it)."""
    global _LOCK, _unmapper
    _LOCK = threading.Lock()
    _unmapper = None
    if _watched:
        _start_unmapper()


os.register_at_fork(after_in_child=_after_fork_in_child)
