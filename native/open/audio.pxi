# Audio input: PCM bytes, sample arrays, audio files and iterables of these, as 16 kHz PCM chunks.
from cpython.bytes cimport PyBytes_AS_STRING, PyBytes_FromStringAndSize
from libc.stdint cimport int16_t

cdef extern from "pcm.h" namespace "vorlane_open" nogil:
    void float_to_s16(const float* src, size_t n, int16_t* dst) noexcept
    void float_to_s16(const double* src, size_t n, int16_t* dst) noexcept

_BAD_ARRAY = "audio arrays must be int16, or float32/float64 in [-1, 1]; got "
_BAD_AUDIO = ("audio must be 16 kHz mono samples (bytes / int16 or float array), an audio file "
              "path, or an iterable of those; got ")
_UNREADABLE = "could not read that audio"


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
            # Standard input from /dev/null: ffmpeg must never read or wait on the caller's.
            proc = subprocess.run(
                ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", _local_name(path),
                 "-ar", str(_SAMPLE_RATE), "-ac", "1", "-f", "s16le", "-"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except FileNotFoundError:
            return _decode(path)
        if proc.returncode != 0:
            raise refuse(Failed, _UNREADABLE, proc.stderr.decode("utf-8", "replace")[:300])
        return proc.stdout
    try:
        import numpy as np
    except Exception:
        np = None
    if np is not None and isinstance(obj, np.ndarray):
        if obj.dtype == np.int16:
            return obj.tobytes()
        if obj.dtype == np.float32 or obj.dtype == np.float64:
            return _s16_from_floats(np, obj)
        raise TypeError(_BAD_ARRAY + str(obj.dtype))
    raise TypeError(_BAD_AUDIO + type(obj).__name__)


def _whole_clip(audio):
    """The whole input as one PCM chunk when it is a single clip; None for an iterable."""
    if isinstance(audio, (bytes, bytearray, memoryview, str, os.PathLike)):
        return _pcm(audio)
    try:
        import numpy as np
        if isinstance(audio, np.ndarray):
            return _pcm(audio)
    except Exception:
        # An array that cannot be converted whole is taken as an iterable of pieces.
        pass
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
    buf = bytearray()
    try:
        with av.open(_local_name(path)) as container:
            resampler = av.AudioResampler(format="s16", layout="mono", rate=_SAMPLE_RATE)
            decoded = list(container.decode(audio=0))
        for frame in decoded + [None]:
            for out in resampler.resample(frame) or ():
                buf += out.to_ndarray().tobytes()
        if not buf:
            raise ValueError("no audio in that file")
        return bytes(buf)
    except Exception as e:
        raise refuse(Failed, _UNREADABLE, e) from None
