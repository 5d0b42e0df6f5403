# _SlidingPCM: the face of core/pcm_store, with NumPy arrays over its backing memory.
import operator

cdef int64_t _SATURATED = (<int64_t>1) << 62  # stands for any larger int: no array gets that big


cdef int64_t _exact_int(obj, int64_t least, str message) except? -1:
    """Value of an object whose type is exactly int (not bool, not a NumPy integer) and at
    least `least`, saturated at 2**62; ValueError(message) for anything else."""
    if type(obj) is not int or obj < least:
        raise ValueError(message)
    return min(obj, _SATURATED)


cdef class _Backing:
    """Exports one backing array of a store as a writable buffer. It holds its own reference
    to the memory, so arrays made over it stay valid after the store has moved on."""
    cdef shared_ptr[float] mem
    cdef Py_ssize_t n
    cdef Py_ssize_t shape[1]
    cdef Py_ssize_t strides[1]

    def __getbuffer__(self, Py_buffer* b, int flags):
        self.shape[0] = self.n
        self.strides[0] = sizeof(float)
        b.buf = <void*>self.mem.get()
        b.obj = self
        b.len = self.n * sizeof(float)
        b.readonly = 0
        b.itemsize = sizeof(float)
        b.format = "f"
        b.ndim = 1
        b.shape = self.shape
        b.strides = self.strides
        b.suboffsets = NULL
        b.internal = NULL


cdef class _SlidingPCM:
    """The samples of one stream in one growable float32 array, each named by its absolute
    sample offset. Not thread-safe: one thread appends and discards."""
    cdef SlidingPCM* core
    cdef readonly object minimum_capacity
    cdef object _storage   # the array over the current backing array, made when first asked
    cdef int64_t _storage_generation

    def __cinit__(self, minimum_capacity=51200):
        self.core = new SlidingPCM(_exact_int(minimum_capacity, 1, "positive capacity required"))
        self.minimum_capacity = minimum_capacity
        self._storage_generation = -1

    def __dealloc__(self):
        del self.core

    cdef _forget_stale_storage(self):
        # Drop the array over a replaced backing array, so its memory goes once no view is left.
        if self._storage_generation != self.core.allocations:
            self._storage = None

    @property
    def storage(self):
        cdef _Backing backing
        self._forget_stale_storage()
        if self._storage is None:
            backing = _Backing()
            backing.mem = self.core.storage()
            backing.n = self.core.capacity()
            self._storage = np.frombuffer(backing, dtype=np.float32)
            self._storage_generation = self.core.allocations
        return self._storage

    @property
    def live(self):
        return self.storage[self.core.start:self.core.end]

    @property
    def start(self):
        return self.core.start

    @property
    def end(self):
        return self.core.end

    @property
    def base(self):
        return self.core.base

    @property
    def fed(self):
        return self.core.fed

    @property
    def appended_samples(self):
        return self.core.appended_samples

    @property
    def moved_samples(self):
        return self.core.moved_samples

    @property
    def allocations(self):
        return self.core.allocations

    @property
    def aliased_samples_snapshotted(self):
        return self.core.aliased_samples_snapshotted

    @property
    def peak_capacity(self):
        return self.core.peak_capacity

    def append(self, pcm):
        cdef Py_buffer b
        a = np.asarray(pcm, dtype=np.float32)
        if a.size == 0:
            return
        if a.ndim != 1:
            raise ValueError("one-dimensional PCM required")
        # `a` is held until the copy is done, whatever the caller does with its own reference.
        PyObject_GetBuffer(a, &b, PyBUF_RECORDS_RO)
        try:
            self.core.append(b.buf, b.shape[0], b.strides[0])
        finally:
            PyBuffer_Release(&b)
        self._forget_stale_storage()

    def discard_before(self, absolute_sample):
        self.core.discard_before(_exact_int(absolute_sample, 0, "nonnegative absolute sample offset required"))
        self._forget_stale_storage()

    def counters(self):
        cdef PcmCounters c = self.core.counters()
        return {
            "live_samples": c.live_samples,
            "backing_bytes": c.backing_bytes,
            "peak_backing_bytes": c.peak_backing_bytes,
            "input_samples_copied": c.input_samples_copied,
            "retained_samples_moved": c.retained_samples_moved,
            "aliased_samples_snapshotted": c.aliased_samples_snapshotted,
            "allocations": c.allocations,
            "absolute_base": c.absolute_base,
            "absolute_fed": c.absolute_fed,
        }

    def _allocate(self, capacity):
        cap = operator.index(capacity)
        if cap < 0:
            raise ValueError("negative dimensions are not allowed")
        if cap > _SATURATED:
            raise MemoryError()
        # The live samples must fit: anything else would write past the new array.
        if cap < self.core.live_count():
            raise ValueError(f"could not broadcast input array from shape ({self.core.live_count()},) "
                             f"into shape ({cap},)")
        self.core.allocate(cap)
        self._forget_stale_storage()


_defined_here("_SlidingPCM")
