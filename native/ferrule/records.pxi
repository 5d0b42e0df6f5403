# Frame records and request bytes on the protocol's two streams. Reads and writes go through
# the module's _IN and _OUT, looked up at every use like any module-level name.
from cpython.buffer cimport PyBUF_WRITE
from cpython.memoryview cimport PyMemoryView_FromMemory


cdef _silence_broken_output(out):
    """The parent closed our standard output: the bytes still buffered can never be delivered.
    Point the descriptor at /dev/null so that the interpreter's final flush succeeds and the
    process ends as for any uncaught error (traceback, status 1), not with the flush status."""
    try:
        fd = out.fileno()
    except Exception:
        return  # not a file-backed stream: nothing buffered for the interpreter to flush
    devnull = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
    os.dup2(devnull, fd)
    os.close(devnull)


cdef _out_write(out, data):
    """Hands all of data to the stream. A buffered writer takes it whole; an unbuffered one
    (interpreter run with -u) may take part of it, and the rest follows."""
    try:
        done = out.write(data)
        if not isinstance(done, int):
            return  # a writer that reports no count took it all
        total = len(data)
        while done < total:
            k = out.write(data[done:])
            if not isinstance(k, int):
                return
            if k <= 0:
                raise ValueError("standard output accepted no bytes")
            done += k
    except BrokenPipeError:
        _silence_broken_output(out)
        raise


cdef _out_flush(out):
    try:
        out.flush()
    except BrokenPipeError:
        _silence_broken_output(out)
        raise


cdef bytes _record_word(int32_t v):
    cdef unsigned char head[4]
    encode_i32le(v, head)
    return (<char*>head)[:4]


cdef _write_record(out, idx, rgb):
    """One record: the index word, then the pixel bytes as a view of the caller's buffer."""
    i = operator.index(idx)
    cdef optional[int32_t] wire = wire_index(i) if -(1 << 62) < i < (1 << 62) else optional[int32_t]()
    if not wire.has_value():
        raise OverflowError(f"frame index {idx} does not fit a signed 32-bit record index")
    _out_write(out, _record_word(wire.value()))
    _out_write(out, memoryview(rgb).cast("B"))


cdef bint _read_into(stream, char* dst, size_t n) except -1:
    """Reads exactly n bytes into dst; False when the input ends first."""
    cdef size_t got = 0
    readinto = stream.readinto
    while got < n:
        # A writable view over the caller's memory, released before the memory can go.
        view = PyMemoryView_FromMemory(dst + got, n - got, PyBUF_WRITE)
        try:
            r = readinto(view)
        finally:
            view.release()
        if r is None or r <= 0:
            return False
        got += r
    return True


def read_exact(n):
    """Read exactly n bytes from _IN; None when the input ends first."""
    data = PyBytes_FromStringAndSize(NULL, n)  # filled before anyone else can see it
    if not _read_into(_IN, PyBytes_AS_STRING(data), n):
        return None
    return data


def write_frame(idx, rgb):
    """Write one frame record to _OUT: the index as int32 little-endian, then the pixel bytes."""
    _write_record(_OUT, idx, rgb)


def emit(frames):
    """Write every (idx, rgb) record to _OUT in order and flush once if there was any."""
    out = _OUT
    written = False
    for idx, rgb in frames:
        _write_record(out, idx, rgb)
        written = True
    if written:
        _out_flush(out)
