# The producer's message buffer: float32 samples at 16 kHz, of which those no later step reads
# may be released, and the resampling of the message's speech at other rates.

cdef Py_ssize_t _MESSAGE_MIN_CAPACITY = 16384


cdef bint _runs_at(rate):
    """Whether speech at `rate` can be resampled as one signal across pieces: a finite rate of
    at least one sample per second. Other values keep the piece-by-piece conversion, which
    refuses them as it always did."""
    if isinstance(rate, bool) or not isinstance(rate, (int, float, np.integer, np.floating)):
        return False
    return math.isfinite(rate) and rate >= 1


cdef class _MessageBuffer:
    """The samples of one message. `size` counts every sample of the message; those before
    `origin` were released (`release_to`), and the buffer holds the rest. Appends write past the
    end of the samples handed out, never into them, so a view from `samples()` keeps its values;
    when the store runs out the samples held move to a new store twice as large as they are, or
    as large as the append needs (the old one lives on while a view holds it). A message whose
    early samples are released so holds bounded memory however long it runs.

    Speech at another rate than 16 kHz that comes in pieces is resampled as one signal: the
    resampler's position and last input sample carry over from one piece to the next of the
    same rate, until the message's speech ends (`end_audio`) or a piece with samples at another
    rate comes. A piece without samples that does not end the speech (a keep-alive) changes
    nothing, whatever its rate.
    """

    cdef object _store  # float32 NumPy array: released room, the samples held, unused room
    cdef Py_ssize_t _start  # where sample `origin` lies in the store
    cdef readonly Py_ssize_t size  # samples of the message so far
    cdef readonly Py_ssize_t origin  # the first sample held
    cdef ResampleRun _run  # the resampler's state while `_run_rate` is not None
    cdef object _run_rate  # source rate of the pieces being resampled as one signal, or None

    def __cinit__(self):
        self._store = np.empty(0, dtype=np.float32)
        self._start = 0
        self.size = 0
        self.origin = 0
        self._run_rate = None

    @property
    def held(self):
        """Samples held: `size` less those released."""
        return self.size - self.origin

    @property
    def capacity(self):
        """Samples the current store has room for."""
        return self._store.shape[0]

    def append_chunk(self, chunk):
        """Appends the speech of the `AudioChunk` `chunk` at 16 kHz (see the class).

        Its samples are read as a contiguous one-dimensional int16 array (a single value is one
        sample). A piece at another rate is resampled linearly in float32 and truncated back to
        int16 before it is stored; a message's only piece, ending its speech, exactly as
        `_resample_linear` resamples it whole. `last_chunk` ends the speech.
        """
        pcm = np.ascontiguousarray(chunk.data, dtype=np.int16)
        if pcm.ndim != 1:
            raise ValueError(f"audio samples must be one-dimensional, not of shape {pcm.shape}")
        rate = chunk.sample_rate
        last = bool(chunk.last_chunk)
        if not pcm.size and not last:
            return  # a keep-alive: the signal in progress goes on past it
        if self._run_rate is not None and self._run_rate != rate:
            self.end_audio()  # a piece at another rate starts afresh
        if rate == _SAMPLE_RATE_HZ:
            self.append_i16(pcm)
        elif self._run_rate is None and (last or not _runs_at(rate)):
            tmp = _resample_linear(_i16_to_f32(pcm), rate, _SAMPLE_RATE_HZ)
            self.append_i16(_scaled_to_i16(tmp))
        elif self._run_rate is not None or pcm.size:
            if self._run_rate is None:
                self._run.src_rate = float(rate)
                self._run.dst_rate = float(_SAMPLE_RATE_HZ)
                self._run.consumed = 0
                self._run.next = 0
                self._run.last = 0.0
                self._run_rate = rate
            self._resample_piece(pcm, last)
            if last:
                self._run_rate = None

    def end_audio(self):
        """The message's speech ended: a resampled signal gets its last output samples, those
        past its last input sample, which they hold."""
        if self._run_rate is not None:
            self._resample_piece(np.empty(0, dtype=np.int16), True)
            self._run_rate = None

    cdef _resample_piece(self, pcm_i16, bint end):
        """Resamples one piece of the signal in progress and appends what it gives."""
        tmp = _i16_to_f32(pcm_i16)
        cdef const float[::1] src = tmp
        cdef size_t n_in = src.shape[0]
        cdef size_t n_out = resample_run_count(self._run, n_in, end)
        out = np.empty(n_out, dtype=np.float32)
        cdef float[::1] dst = out
        cdef const float* src_p = &src[0] if n_in else NULL
        cdef float* dst_p = &dst[0] if n_out else NULL
        if n_in + n_out < _NOGIL_SAMPLES:
            resample_run(self._run, src_p, n_in, dst_p, end)
        else:
            with nogil:  # a long piece; the run's state is this buffer's own, touched only here
                resample_run(self._run, src_p, n_in, dst_p, end)
        self.append_i16(_scaled_to_i16(out))

    cdef float* _grow_to(self, Py_ssize_t n):
        """Room for the message's samples up to `n`; returns where sample `size` goes."""
        cdef float[::1] store
        cdef Py_ssize_t held = self.size - self.origin
        cdef Py_ssize_t need = n - self.origin
        if self._start + need > self._store.shape[0]:
            # Twice the samples held: moves cost a constant per sample appended, on average.
            bigger = np.empty(max(need, 2 * held, _MESSAGE_MIN_CAPACITY), dtype=np.float32)
            bigger[:held] = self._store[self._start:self._start + held]
            self._store = bigger
            self._start = 0
        store = self._store
        return &store[0] + self._start + held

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
        """Appends silence up to `n` samples of the message (nothing when there are as many)."""
        if n <= self.size:
            return
        cdef float* tail = self._grow_to(n)
        silence_f32(tail, <size_t>(n - self.size))
        self.size = n

    def release_to(self, Py_ssize_t n):
        """Releases the samples before sample `n` of the message (at most all of them): nothing
        reads them again. Their room is given back when the samples next move."""
        n = min(n, self.size)
        if n > self.origin:
            self._start += n - self.origin
            self.origin = n

    def samples(self):
        """A float32 view of the samples held: the message's from sample `origin` on."""
        return self._store[self._start:self._start + self.size - self.origin]
