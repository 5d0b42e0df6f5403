# RGB888 frame conversion: planar float frames to interleaved bytes on the process-wide pool.
# Frames are prepared here with the GIL; the pixel work is core/rgb, run without it.
from cpython.buffer cimport (PyBUF_C_CONTIGUOUS, PyBUF_RECORDS, PyBUF_RECORDS_RO, PyBUF_WRITABLE,
                             PyBuffer_Release, PyObject_GetBuffer)
from cpython.bytes cimport PyBytes_AS_STRING, PyBytes_FromStringAndSize

cdef enum:
    FRAME_BYTES = 720 * 416 * 3
_RGB_THREAD_PREFIX = "m2-rgb"


cdef class _RgbPool:
    """The process-wide frame conversion pool: a fixed set of native threads named
    "m2-rgb_<i>" that never run Python code."""
    cdef unique_ptr[RgbPool] pool

    def __cinit__(self, size_t workers):
        cdef string prefix = _RGB_THREAD_PREFIX.encode()
        # Starting threads needs no Python state; a concurrent caller waits on _RGB_POOL_LOCK.
        with nogil:
            self.pool.reset(new RgbPool(workers, prefix))

    @property
    def _max_workers(self):
        return self.pool.get().size()

    def __repr__(self):
        return f"<_RgbPool m2-rgb, {self.pool.get().size()} workers>"


cdef int _frame_memory(a, bint in_place, PlanarSource* src, ByteSpan* span) except -1:
    """Describes a's samples in src and span. 0 when they are not 4-byte aligned, or, for a
    frame to be scaled in place, when two samples could share memory."""
    cdef Py_buffer b
    PyObject_GetBuffer(a, &b, PyBUF_RECORDS if in_place else PyBUF_RECORDS_RO)
    try:
        if (<size_t>b.buf) % 4 or b.strides[0] % 4 or b.strides[1] % 4 or b.strides[2] % 4:
            return 0
        if in_place and not layout_is_disjoint(b.shape, b.strides, 3, 4):
            return 0
        src.base = <char*>b.buf
        src.stride[0] = b.strides[0]
        src.stride[1] = b.strides[1]
        src.stride[2] = b.strides[2]
        src.in_place = in_place
        span[0] = span_of(b.buf, b.shape, b.strides, 3, 4)
        return 1
    finally:
        PyBuffer_Release(&b)


cdef object _frame_source(v, PlanarSource* src, ByteSpan* span):
    """The memory frame v is converted from; returns the object that owns it. A writeable
    float32 (3, FH, FW) array is scaled in place; anything else is made such an array (a view
    when it already is one) and only read."""
    if (isinstance(v, np.ndarray) and v.dtype == np.float32 and v.shape == (3, FH, FW) and v.flags.writeable
            and _frame_memory(v, True, src, span)):
        return v
    a = np.asarray(v, dtype=np.float32).reshape(3, FH, FW)
    if not _frame_memory(a, False, src, span):
        a = np.array(a, dtype=np.float32)
        _frame_memory(a, False, src, span)
    return a


cdef class _FramePlan:
    """The frames of one conversion call: their memory, which are scaled in place, and where
    each range stops (a frame that cannot be prepared ends its own range only)."""
    cdef vector[PlanarSource] src
    cdef vector[ByteSpan] span
    cdef vector[pair[size_t, size_t]] ranges
    cdef vector[size_t] stop
    cdef list keep    # owners of the memory the workers read and write
    cdef list errors  # per range: the exception that stopped it, or None

    def __cinit__(self):
        self.keep = []
        self.errors = []

    cdef prepare(self, px, vector[pair[size_t, size_t]] ranges, size_t n_total, output):
        cdef size_t r, k
        cdef ByteSpan out_span
        self.ranges = ranges
        self.src.resize(n_total)
        self.span.resize(n_total)
        self.keep = [None] * n_total
        for r in range(ranges.size()):
            self.stop.push_back(ranges[r].second)
            self.errors.append(None)
            for k in range(ranges[r].first, ranges[r].second):
                try:
                    self.keep[k] = _frame_source(px[k], &self.src[k], &self.span[k])
                except Exception as e:
                    self.errors[r] = e
                    self.stop[r] = k
                    break
        # Frames sharing memory with another frame of the call (the same frame twice, views of
        # one buffer) are not scaled in place: each would see the other's writes.
        cdef vector[size_t] idx
        cdef vector[ByteSpan] spans
        for r in range(ranges.size()):
            for k in range(ranges[r].first, self.stop[r]):
                idx.push_back(k)
                spans.push_back(self.span[k])
        if output is not None:
            out_span = _span_of_array(output)
            spans.push_back(out_span)
        cdef vector[cbool] hit = overlapping_spans(spans)
        for r in range(idx.size()):
            k = idx[r]
            if not hit[r]:
                continue
            self.src[k].in_place = False
            if output is not None and _spans_meet(self.span[k], out_span):
                # A frame inside the output buffer itself is read from a private copy.
                self.keep[k] = np.array(self.keep[k], dtype=np.float32)
                _frame_memory(self.keep[k], False, &self.src[k], &self.span[k])

    cdef run(self, RgbPool* pool, const ChannelTable* table, uint8_t* out, ptrdiff_t frame_stride):
        """Converts every planned range, then raises the first failing range's error."""
        cdef vector[string] failed
        # The workers touch only memory owned by this plan and by the caller's output, both
        # held until every range has ended; the GIL is free for other threads meanwhile.
        with nogil:
            failed = convert_ranges(pool, self.src, self.ranges, self.stop, table, out, frame_stride)
        for r in range(failed.size()):
            if failed[r].size():
                raise RuntimeError(failed[r].decode("utf-8", "replace"))
            if self.errors[r] is not None:
                raise self.errors[r]


cdef ByteSpan _span_of_array(a) except *:
    cdef Py_buffer b
    PyObject_GetBuffer(a, &b, PyBUF_RECORDS_RO)
    try:
        return span_of(b.buf, b.shape, b.strides, b.ndim, b.itemsize)
    finally:
        PyBuffer_Release(&b)


cdef bint _spans_meet(ByteSpan a, ByteSpan b):
    return a.lo != a.hi and b.lo != b.hi and a.lo < b.hi and b.lo < a.hi


cdef class _Table:
    """The conversion table of a correction, or none."""
    cdef ChannelTable table
    cdef bint present

    def __cinit__(self, cc):
        if cc is None:
            return
        if not isinstance(cc, ColorCorrect):
            raise TypeError(f"cc must be a ColorCorrect or None, not {type(cc).__name__}")
        self.table = _table_of(cc)
        self.present = True

    cdef const ChannelTable* get(self) noexcept nogil:
        return &self.table if self.present else NULL


def px_to_rgb888(px_chw, cc=None):
    """RGB888 bytes of one planar float frame; the frame is not changed."""
    cdef PlanarSource src
    cdef ByteSpan span
    a = np.asarray(px_chw, dtype=np.float32).reshape(3, FH, FW)
    if not _frame_memory(a, False, &src, &span):
        a = np.array(a, dtype=np.float32)
        _frame_memory(a, False, &src, &span)
    cdef _Table t = _Table(cc)
    out = PyBytes_FromStringAndSize(NULL, FRAME_BYTES)
    cdef uint8_t* dst = <uint8_t*>PyBytes_AS_STRING(out)
    # `a` is held here and the bytes object is not visible to anyone yet.
    with nogil:
        convert_frame(src, t.get(), dst)
    return out


def reverse_channels(pixels):
    """Reverses the channel order of interleaved 3-byte pixels in place (RGB888 to BGR888 and
    back). `pixels` is any writeable C-contiguous buffer whose size in bytes is a multiple of 3,
    such as a uint8 (height, width, 3) array; returns None."""
    cdef Py_buffer b
    PyObject_GetBuffer(pixels, &b, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)
    try:
        if b.len % 3:
            raise ValueError(f"{b.len} bytes are no whole number of 3-byte pixels")
        # The buffer is held until the pixels are done; no Python object is touched meanwhile.
        with nogil:
            c_reverse_channels(<uint8_t*>b.buf, <size_t>b.len // 3)
    finally:
        PyBuffer_Release(&b)


RGB_THREADS_ENV = "MARLOW2_RGB_THREADS"
# Made by the first conversion that needs more than one worker, never while loading.
_RGB_POOL = None
_RGB_POOL_LOCK = threading.Lock()
# Kept for the module's shape: the C++ kernels interleave straight into the output and need
# no per-thread scratch plane.
_RGB_TLS = threading.local()


def rgb_threads():
    """Conversion threads: MARLOW2_RGB_THREADS when set (at least 1), else max(1, min(8, cpus // 3))."""
    v = os.environ.get(RGB_THREADS_ENV, "").strip()
    if v:
        try:
            return max(1, int(v))
        except ValueError:
            _elog(f"{RGB_THREADS_ENV}={v!r} is not an integer — using the default")
    return max(1, min(8, effective_cpu_count() // 3))


def _rgb_pool(n):
    """The process-wide conversion pool, created with n workers if missing. A pool inherited
    through fork has no threads in this process: it is abandoned and made anew, same size."""
    global _RGB_POOL
    with _RGB_POOL_LOCK:  # the interpreter's lock: waiting for it releases the GIL
        pool = _RGB_POOL
        if pool is not None and not (<_RgbPool>pool).pool.get().usable():
            n = pool._max_workers
            pool = None
        if pool is None:
            if n <= 0:
                raise ValueError("max_workers must be greater than 0")
            _RGB_POOL = pool = _RgbPool(n)
        return pool


def _rgb_convert_range(px, u8, lo, hi, cc):
    """Converts frames lo..hi-1 of px into u8 on the calling thread."""
    cdef _Table t = _Table(cc)
    if not isinstance(u8, np.ndarray):
        raise TypeError("u8 must be a uint8 array of shape (n, 720, 416, 3)")
    if (u8.dtype != np.uint8 or u8.ndim != 4 or u8.shape[1:] != (FH, FW, 3)
            or u8.strides[1:] != (3 * FW, 3, 1)):
        raise ValueError("u8 must be a uint8 array of shape (n, 720, 416, 3) with contiguous frames")
    if not u8.flags.writeable:
        raise ValueError("u8 is read-only")
    lo, hi = int(lo), int(hi)
    if lo < 0 or hi > u8.shape[0]:
        raise IndexError("frame range outside u8")
    if hi <= lo:
        return
    cdef _FramePlan plan = _FramePlan()
    cdef vector[pair[size_t, size_t]] ranges
    ranges.push_back(pair[size_t, size_t](lo, hi))
    plan.prepare(px, ranges, hi, u8)
    cdef uint8_t[:, :, :, :] out = u8
    plan.run(NULL, t.get(), &out[0, 0, 0, 0], u8.strides[0])


def px_to_rgb888_chunk(px, cc=None, threads=1):
    """(n, 720, 416, 3) uint8 RGB of n planar frames, converted on up to `threads` workers."""
    n = len(px)
    u8 = np.empty((n, FH, FW, 3), np.uint8)
    nt = min(max(1, int(threads)), n)
    if n == 0:
        return u8
    cdef _Table t = _Table(cc)
    cdef _FramePlan plan = _FramePlan()
    cdef RgbPool* pool = NULL
    cdef vector[pair[size_t, size_t]] ranges
    if nt <= 1:
        ranges.push_back(pair[size_t, size_t](0, n))
    else:
        # Held for the whole call, so the pool outlives every task handed to it.
        pool_obj = _rgb_pool(nt)
        pool = (<_RgbPool>pool_obj).pool.get()
        ranges = split_ranges(n, nt)
    plan.prepare(px, ranges, n, None)
    cdef uint8_t[:, :, :, ::1] out = u8
    plan.run(pool, t.get(), &out[0, 0, 0, 0], FRAME_BYTES)
    return u8
