# Sample work of the producer, over the C++ core: int16 to float32, linear resampling (of a whole
# piece, or of a signal that comes in pieces), the int16 audio of a tick and silence.


ctypedef fused _sample_t:
    float
    double


# Releasing the GIL costs the event loop a thread switch on its way back (up to the interpreter's
# switch interval); only work on at least this many samples (a minute of speech) releases it.
cdef size_t _NOGIL_SAMPLES = 1 << 20


def _i16_to_f32(arr):
    """`arr` as a new float32 array of the same shape, every element divided by INT16_MAX."""
    cdef float scale = <float>float(INT16_MAX)
    cdef const int16_t[::1] src
    cdef float[::1] dst
    cdef size_t n
    a = np.asarray(arr)
    if a.dtype == np.int16:
        out = np.empty(a.shape, dtype=np.float32)
        n = out.size
        if n:
            src = np.ascontiguousarray(a).reshape(-1)
            dst = out.reshape(-1)
            if n < _NOGIL_SAMPLES:
                i16_to_f32(&src[0], &dst[0], n, scale)
            else:
                with nogil:
                    i16_to_f32(&src[0], &dst[0], n, scale)
        return out
    out = np.array(a, dtype=np.float32)  # a new C-ordered copy of any other element type
    n = out.size
    if n:
        dst = out.reshape(-1)
        if n < _NOGIL_SAMPLES:
            div_f32(&dst[0], n, scale)
        else:
            with nogil:
                div_f32(&dst[0], n, scale)
    return out


def _resample_linear(pcm, src_sr, dst_sr):
    """`pcm` linearly interpolated from `src_sr` to `dst_sr` samples per second.

    Returns `pcm` itself when the rates are equal or it is empty; otherwise a new array of
    round(size * dst_sr / src_sr) samples (halves to even) in `pcm`'s element type, holding the
    last input sample past the last input position.
    """
    if src_sr == dst_sr or pcm.size == 0:
        return pcm
    n_out = round(float(pcm.size * dst_sr / src_sr))
    if n_out <= 0:
        return np.empty(0, dtype=pcm.dtype)
    if pcm.dtype == np.float32:
        out = np.empty(n_out, dtype=np.float32)
        _resample_into[float](np.ascontiguousarray(pcm).reshape(-1), out)
        return out
    # Every other element type is interpolated in double precision and converted back.
    out = np.empty(n_out, dtype=np.float64)
    _resample_into[double](np.ascontiguousarray(pcm, dtype=np.float64).reshape(-1), out)
    return out if pcm.dtype == np.float64 else out.astype(pcm.dtype)


cdef void _resample_into(const _sample_t[::1] src, _sample_t[::1] dst):
    cdef size_t n_in = src.shape[0]
    cdef size_t n_out = dst.shape[0]
    if n_in + n_out < _NOGIL_SAMPLES:
        resample_linear(&src[0], n_in, &dst[0], n_out)
    else:
        with nogil:
            resample_linear(&src[0], n_in, &dst[0], n_out)


cdef object _scaled_to_i16(const float[::1] pcm):
    """`pcm` times INT16_MAX in single precision, truncated toward zero to int16 (no clipping)."""
    cdef size_t n = pcm.shape[0]
    out = np.empty(n, dtype=np.int16)
    cdef int16_t[::1] dst = out
    cdef float scale = <float>float(INT16_MAX)
    if n:
        if n < _NOGIL_SAMPLES:
            f32_to_i16(&pcm[0], &dst[0], n, scale)
        else:
            with nogil:
                f32_to_i16(&pcm[0], &dst[0], n, scale)
    return out


cdef object _tick_samples(const float[::1] pcm, Py_ssize_t start, Py_ssize_t spt):
    """A new int16 array of the `spt` samples of `pcm` from `start`: clipped to [-1, 1], scaled
    by INT16_MAX and truncated, with silence where `pcm` ends first."""
    out = np.empty(spt, dtype=np.int16)
    cdef int16_t[::1] dst = out
    cdef Py_ssize_t avail = max(0, min(spt, pcm.shape[0] - start))
    if spt:
        # One tick: far too short to be worth releasing the GIL.
        tick_audio(&pcm[start] if avail else NULL, <size_t>avail, &dst[0], <size_t>spt,
                   <float>float(INT16_MAX))
    return out


cdef object _silent_tick(Py_ssize_t spt):
    """A new int16 array of `spt` zero samples."""
    out = np.empty(spt, dtype=np.int16)
    cdef int16_t[::1] dst = out
    if spt:
        silence_i16(&dst[0], <size_t>spt)
    return out
