# Audio input: PCM bytes, sample arrays, audio files and iterables of these, as 16 kHz PCM chunks.
from cpython.bytes cimport PyBytes_AS_STRING, PyBytes_FromStringAndSize, _PyBytes_Resize
from cpython.exc cimport PyErr_CheckSignals
from cpython.ref cimport PyObject, Py_INCREF, Py_XDECREF
from libc.errno cimport EINTR, ETIMEDOUT
from libc.string cimport memcpy

import signal

from . import _child, _stops

_BAD_ARRAY = "audio arrays must be int16, or float32/float64 in [-1, 1]; got "
_NOT_MONO = ("audio arrays must be mono, one channel of samples (shape (n,), (n, 1) or (1, n)); "
             "got shape ")
_BAD_AUDIO = ("audio must be 16 kHz mono samples (bytes / int16 or float array), an audio file "
              "path, or an iterable of those; got ")
_UNREADABLE = "could not read that audio"
# Bytes of ffmpeg's standard error kept: more than the 300 characters a failure shows; and of
# its progress report: its last line.
cdef enum:
    _ERR_KEEP = 4096
    _PROGRESS_KEEP = 64
# The last line of ffmpeg's progress report once it has decoded the whole file.
_RAN_TO_END = b"progress=end\n"
# Free room asked for before each read of ffmpeg's output, and the first size of the buffer.
_READ_ROOM = 1 << 20


cdef class _PcmBuffer:
    """PCM bytes gathered in one bytes object that grows in place, so that a long decoding never
    holds its audio twice: the object is private until `take` hands it out, and a large block
    grows by having its pages remapped (realloc), not copied."""
    cdef PyObject* _obj  # the only reference to the bytes object, or NULL
    cdef Py_ssize_t _len
    cdef Py_ssize_t _cap

    def __dealloc__(self):
        Py_XDECREF(self._obj)

    cdef Py_ssize_t reserve(self, Py_ssize_t n) except -1:
        """Makes room for at least `n` more bytes; returns the room there is."""
        cdef Py_ssize_t cap
        if self._len + n > self._cap:
            cap = max(self._len + n, 2 * self._cap, _READ_ROOM)
            if self._obj == NULL:
                first = PyBytes_FromStringAndSize(NULL, cap)
                Py_INCREF(first)
                self._obj = <PyObject*>first
            else:
                # On failure the object is freed, _obj set to NULL and MemoryError raised.
                _PyBytes_Resize(&self._obj, cap)
            self._cap = cap
        return self._cap - self._len

    cdef char* end(self):
        """Where the next bytes go; valid until the next `reserve`."""
        return PyBytes_AS_STRING(<object>self._obj) + self._len

    cdef void grew(self, Py_ssize_t n):
        self._len += n

    cdef int append(self, const unsigned char[::1] data) except -1:
        cdef Py_ssize_t n = data.shape[0]
        if n:
            self.reserve(n)
            memcpy(self.end(), &data[0], n)
            self._len += n
        return 0

    cdef bytes take(self):
        """The bytes gathered, cut to their length; the buffer is empty afterwards."""
        if self._obj == NULL:
            return b""
        _PyBytes_Resize(&self._obj, self._len)
        out = <bytes>self._obj
        Py_XDECREF(self._obj)
        self._obj = NULL
        self._len = self._cap = 0
        return out


cdef tuple _run_ffmpeg(str path):
    """ffmpeg's decoding of the file `path`: (its exit status, whether it decoded the whole file,
    its standard output, the start of its standard error). The status is None where someone else
    reaped ffmpeg and it is lost: the kernel, in a process that ignores SIGCHLD, or a SIGCHLD
    handler that reaps every child. FileNotFoundError when there is no ffmpeg program.

    ffmpeg reports its progress on a pipe of its own (its descriptor 3), whose last line is
    "progress=end" only once it has decoded the whole file: an ffmpeg that was killed or crashed
    never writes it, whatever became of its status.

    The child (`vorlane._child`) is held from its start by this call's clean-up, with no Python
    code in between: whatever ends the call (an interrupt, wherever it lands; a failure) ends
    ffmpeg and reaps it before it goes on. A stop that the command line noted (`vorlane._stops`)
    is raised at every return of the wait for the pipes, at least every `SLICE_S`. ffmpeg runs
    in a process group of its own: a signal sent to this process's group (a Ctrl-C at the
    terminal, or a group's signal that the command ignores) ends it only through that clean-up,
    never through ffmpeg's own handlers."""
    # Standard input from /dev/null: ffmpeg must never read or wait on the caller's.
    args = ["ffmpeg", "-nostdin", "-loglevel", "error", "-progress", "pipe:3",
            "-i", _local_name(path), "-ar", str(_SAMPLE_RATE), "-ac", "1", "-f", "s16le", "-"]
    out = _PcmBuffer()
    check_stop = _stops.check
    cdef int slice_ms = <int>(_stops.SLICE_S * 1000)
    cdef ChildPipes pipes
    cdef char err[_ERR_KEEP]
    cdef char tail[_PROGRESS_KEEP]
    cdef size_t err_len = 0
    cdef size_t tail_len = 0
    cdef size_t got_out, got_err, room
    cdef char* dst
    cdef int rc
    child = _child.Child(args, "nrrr", new_group=True, buffering=0)
    try:
        pipes.out_fd = child.pipes[1].fileno()
        pipes.err_fd = child.pipes[2].fileno()
        pipes.progress_fd = child.pipes[3].fileno()
        while pipes.out_fd >= 0 or pipes.err_fd >= 0 or pipes.progress_fd >= 0:
            room = out.reserve(_READ_ROOM)
            dst = out.end()
            # The GIL is released while the pipes are waited for and read: the buffers are this
            # call's own, and nothing else resizes them meanwhile.
            with nogil:
                rc = read_child_pipes(pipes, dst, room, &got_out, err + err_len,
                                      _ERR_KEEP - err_len, &got_err, tail, _PROGRESS_KEEP,
                                      &tail_len, slice_ms)
            out.grew(got_out)
            err_len += got_err
            if rc == EINTR:
                PyErr_CheckSignals()  # an interrupt, or a signal whose handler raises, ends it
            elif rc and rc != ETIMEDOUT:
                raise OSError(rc, os.strerror(rc))
            check_stop()
        child.wait()  # its pipes have ended: it is exiting
    except BaseException:
        child.end()  # killed (a start under way abandoned) and reaped
        raise
    finally:
        for pipe in child.pipes[1:]:
            pipe.close()
    if child.error is not None:
        raise child.error  # FileNotFoundError when it is missing
    whole = tail[:tail_len].endswith(_RAN_TO_END)
    return child.returncode, whole, out.take(), err[:err_len]


cdef str _ffmpeg_detail(status, bint whole, bytes err):
    """What a failed decoding's error gives as its detail: ffmpeg's own words (the start of its
    standard error) where it wrote any and was not killed, else how it ended, then its words."""
    words = err.decode("utf-8", "replace")
    if words and (status is None or status >= 0):
        return words[:300]
    if status is None:
        how = "ffmpeg ended before the end of the file (its exit status is not known)"
    elif status > 0:
        how = f"ffmpeg exited with status {status}"
    elif status < 0:
        try:
            name = f" ({signal.Signals(-status).name})"
        except ValueError:
            name = ""
        how = f"ffmpeg was killed by signal {-status}{name}"
    else:
        how = "ffmpeg exited before the end of the file"
    return (how + "\n" + words if words else how)[:300]


cdef bytes _s16_from_floats(np, a):
    """A float32 or float64 array of any shape as int16 PCM bytes in row-major order."""
    flat = np.ascontiguousarray(a).reshape(-1)
    cdef Py_ssize_t n = flat.shape[0]
    # The bytes object is new and not yet shared, so it may be filled in place.
    cdef bytes out = PyBytes_FromStringAndSize(NULL, 2 * n)
    cdef int16_t* dst = <int16_t*>PyBytes_AS_STRING(out)
    cdef const float[::1] f32
    cdef const double[::1] f64
    if n == 0:
        return out
    # The GIL is released for the conversion: it touches no Python object, and the memoryview
    # keeps the array alive while it runs.
    if flat.itemsize == 4:
        f32 = flat
        with nogil:
            float_to_s16(&f32[0], <size_t>n, dst)
    else:
        f64 = flat
        with nogil:
            float_to_s16(&f64[0], <size_t>n, dst)
    return out


cdef str _local_name(str path):
    """`path` as ffmpeg and PyAV must be given it so that they read it as a file name.

    Both take names as URLs: a relative name whose first component holds a ":" would be read as
    a protocol ("pipe:0"), and one beginning with "-" as an option or standard input. Such names
    are given a "./" in front; every other name goes through unchanged.
    """
    if path.startswith("-") or ":" in path.partition("/")[0]:
        return "./" + path
    return path


def _pcm(obj) -> bytes:
    """One piece of audio as one PCM chunk: 16 kHz mono signed 16-bit samples."""
    if isinstance(obj, (bytes, bytearray, memoryview)):
        return bytes(obj)
    if isinstance(obj, (str, os.PathLike)):
        path = os.fsdecode(os.fspath(obj))
        if not os.path.isfile(path):
            raise FileNotFoundError("no audio at " + path)
        try:
            status, whole, pcm, err = _run_ffmpeg(path)
        except FileNotFoundError:
            return _decode(path)
        # Judged by what ffmpeg delivered, the same wherever its status is lost: the whole file
        # decoded, and no failure where its status is known. A damaged file that it decodes to
        # its end (it skips what it cannot decode, saying so on standard error, and exits with 0)
        # gives what it decoded.
        if not whole or (status is not None and status != 0):
            raise refuse(Failed, _UNREADABLE, _ffmpeg_detail(status, whole, err))
        return pcm
    np = _numpy()
    if np is not None and isinstance(obj, np.ndarray):
        dtype = obj.dtype
        if dtype != np.int16 and dtype != np.float32 and dtype != np.float64:
            raise TypeError(_BAD_ARRAY + str(dtype))
        # Mono: every dimension but one holds a single element. Several channels are refused
        # rather than read one after another as if they were one longer voice.
        if sum(1 for d in obj.shape if d != 1) > 1:
            raise ValueError(_NOT_MONO + str(obj.shape))
        return obj.tobytes() if dtype == np.int16 else _s16_from_floats(np, obj)
    raise TypeError(_BAD_AUDIO + type(obj).__name__)


cdef object _numpy():
    """NumPy, or None where it cannot be imported."""
    try:
        import numpy
    except Exception:
        return None
    return numpy


def _whole_clip(audio):
    """The whole input as one PCM chunk when it is a single clip; None for an iterable."""
    if isinstance(audio, (bytes, bytearray, memoryview, str, os.PathLike)):
        return _pcm(audio)
    np = _numpy()
    if np is not None and isinstance(audio, np.ndarray):
        return _pcm(audio)  # an array is one clip: what it cannot be is refused at once
    try:
        iter(audio)
    except TypeError:
        return _pcm(audio)
    return None


def _chunks(audio, clip=None) -> Iterator[bytes]:
    """The PCM chunks for the engine: the whole clip once, or one chunk per item, lazily."""
    if clip is None:
        clip = _whole_clip(audio)
    if clip is not None:
        yield clip
        return
    for item in audio:
        yield _pcm(item)


def _decode(path: str) -> bytes:
    """Decode an audio file with PyAV, for machines without the ffmpeg program."""
    try:
        import av
    except Exception as e:
        raise refuse(Failed, _UNREADABLE, e) from None
    buf = _PcmBuffer()
    try:
        with av.open(_local_name(path)) as container:
            resampler = av.AudioResampler(format="s16", layout="mono", rate=_SAMPLE_RATE)
            decoded = list(container.decode(audio=0))
        decoded.append(None)  # flushes what the resampler holds back
        for i in range(len(decoded)):
            frame = decoded[i]
            decoded[i] = None  # each decoded frame is let go once it is resampled
            for out in resampler.resample(frame) or ():
                buf.append(out.to_ndarray().reshape(-1).view("u1"))
        pcm = buf.take()
        if not pcm:
            raise ValueError("no audio in that file")
        return pcm
    except Exception as e:
        raise refuse(Failed, _UNREADABLE, e) from None
