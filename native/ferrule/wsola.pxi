# WSOLA time compression: the face of core/wsola.
from numpy.lib.stride_tricks import sliding_window_view

SR_WSOLA_SEGMENT = 1312
SR_WSOLA_OVERLAP = 192
SR_WSOLA_SEARCH = 235


cdef _as_f64(x):
    """The samples as a C-contiguous float64 array; NumPy's own error for what has no such form."""
    return np.ascontiguousarray(np.asarray(x, dtype=np.float64))


def _wsola_to_buf(d):
    """Samples to the 2^24 fixed-point buffer scale, as float32 of the same shape."""
    a = _as_f64(d)
    out = np.empty(a.shape, np.float32)
    cdef const double[::1] s = a.reshape(-1)
    cdef float[::1] o = out.reshape(-1)
    if s.shape[0]:
        wsola_to_buf_n(&s[0], &o[0], s.shape[0])
    return out


def _wsola_from_buf(v):
    """Buffer-scale values back to float32 samples of the same shape."""
    a = _as_f64(v)
    out = np.empty(a.shape, np.float32)
    cdef const double[::1] s = a.reshape(-1)
    cdef float[::1] o = out.reshape(-1)
    if s.shape[0]:
        wsola_from_buf_n(&s[0], &o[0], s.shape[0])
    return out


def tempo_wsola(x, factor=1.25):
    """Shorten mono speech by factor without changing its pitch (WSOLA); a new float32 array."""
    a = _as_f64(x)
    cdef double f = factor  # read as a Python float, the way n / factor reads it
    if f == 0.0:
        raise ZeroDivisionError("float division by zero")
    if f != f:
        raise ValueError("cannot convert float NaN to integer")
    if a.ndim != 1:
        raise ValueError("one-dimensional samples required")
    cdef const double[::1] s = a
    cdef size_t n = s.shape[0]
    out = np.empty(tempo_wsola_length(n, f), np.float32)
    cdef float[::1] o = out
    if o.shape[0]:
        # Pure arithmetic on memory this call holds (the float64 input and the new result).
        with nogil:
            tempo_wsola_f64(&s[0], n, f, &o[0])
    return out
