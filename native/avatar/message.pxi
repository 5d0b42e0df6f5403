# The producer's message buffer: float32 samples at 16 kHz that grow by doubling capacity.

cdef Py_ssize_t _MESSAGE_MIN_CAPACITY = 16384


cdef class _MessageBuffer:
    """The samples of one message. Appends write past the end of the samples handed out, never
    into them, so a view from `samples()` keeps its values; when the capacity runs out the
    samples move to a new store twice as large (the old one lives on while a view holds it)."""

    cdef object _store  # float32 NumPy array: the samples, then unused capacity
    cdef readonly Py_ssize_t size

    def __cinit__(self):
        self._store = np.empty(0, dtype=np.float32)
        self.size = 0

    cdef float* _grow_to(self, Py_ssize_t n):
        """Capacity for `n` samples; returns where sample `size` goes."""
        cdef float[::1] store
        if n > self._store.shape[0]:
            bigger = np.empty(max(n, 2 * self._store.shape[0], _MESSAGE_MIN_CAPACITY),
                              dtype=np.float32)
            bigger[:self.size] = self._store[:self.size]
            self._store = bigger
        store = self._store
        return &store[0] + self.size

    def append_i16(self, pcm_i16):
        """Appends int16 samples (a contiguous one-dimensional array), divided by INT16_MAX."""
        cdef const int16_t[::1] src = pcm_i16
        cdef size_t n = src.shape[0]
        if not n:
            return
        cdef float* tail = self._grow_to(self.size + n)
        cdef float scale = <float>float(INT16_MAX)
        if n < _NOGIL_SAMPLES:
            i16_to_f32(&src[0], tail, n, scale)
        else:
            with nogil:  # a long item: the store is the producer's own, nothing else writes it
                i16_to_f32(&src[0], tail, n, scale)
        self.size += n

    def pad_to(self, Py_ssize_t n):
        """Appends silence up to `n` samples in all (nothing when there are as many)."""
        if n <= self.size:
            return
        cdef float* tail = self._grow_to(n)
        silence_f32(tail, <size_t>(n - self.size))
        self.size = n

    def samples(self):
        """A float32 view of the samples so far."""
        return self._store[:self.size]
