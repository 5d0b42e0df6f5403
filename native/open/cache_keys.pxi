# The per-user avatar cache, first section: the cache root and content keys with their identity
# memos.
#
# Layout under the cache root: avatars/{key} (an unfolded avatar, complete when its
# manifest.json exists), avatars/{key}.tmp.{pid} (an unfold in progress, or an entry being
# evicted, by process pid), avatars/.idx/{m} (identity memos). Processes share the tree only
# through atomic renames, flock on entry manifests and directory modification times.
# Single file-system calls go through os, which lets go of the GIL around each of them; the C++
# cores that wait or walk a tree run with the GIL released. Everything here runs on the thread
# that called open(); _HELD and _SWEPT are changed under the GIL only, and _KEY_LOCKS keeps
# threads of this process apart per content.
import errno as _errno
import hashlib as _hashlib
import locale as _locale
import stat as _stat
import threading as _threading

_HASH_PIECE = 4194304
_MEMO_RE = re.compile(r"[0-9a-f]{32}")
# Content key -> lock serialising this process's unfolds and evictions of that content, so
# that two threads never share one temporary entry.
_KEY_LOCKS = {}


cdef object _key_lock(key):
    return _KEY_LOCKS.setdefault(key, _threading.Lock())


cdef bytes _fs(path):
    """The path as the bytes the C++ cores take; an embedded NUL is refused as os does."""
    cdef bytes raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("embedded null byte")
    return raw


def _cache_root():
    return os.path.expanduser(os.environ.get("VORLANE_CACHE_DIR", "~/.cache/vorlane"))


cdef int _open_regular(path) except -1:
    """A descriptor reading the regular file at `path`. Anything else (a FIFO, a directory) is
    refused with EINVAL before anything is read; the open is non-blocking so that a FIFO never
    stalls it (the flag changes nothing for a regular file)."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        if not _stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(_errno.EINVAL, "not a regular file", path)
    except BaseException:
        os.close(fd)
        raise
    return fd


cdef _read_memo(memo):
    """The key digits of a valid memo, or None when there is none (unreadable, undecodable or
    malformed memos count as none)."""
    parts = []
    try:
        fd = _open_regular(memo)
        try:
            while part := os.read(fd, 4096):
                parts.append(part)
        finally:
            os.close(fd)
    except OSError:
        return None
    try:
        text = b"".join(parts).decode(_locale.getpreferredencoding(False)).strip()
    except UnicodeDecodeError:
        return None
    return text if _MEMO_RE.fullmatch(text) else None


cdef str _hash_file(source):
    cdef int fd = _open_regular(source)
    # Private to this call: nothing else reads or resizes it while os.readv fills it.
    piece = bytearray(_HASH_PIECE)
    view = memoryview(piece)
    h = _hashlib.sha256()
    try:
        while True:
            try:
                n = os.readv(fd, [piece])  # reading gigabytes: the GIL is let go meanwhile
            except OSError as e:
                raise OSError(e.errno, e.strerror, source) from None
            if n == 0:
                return h.hexdigest()[:32]
            h.update(view[:n])
            _stops.check()  # a piece takes milliseconds: a stop noted is raised between them
    finally:
        os.close(fd)


cdef _write_memo(idx, memo, str digits):
    """Writes the memo under a name of this process's and renames it into place; best effort."""
    tmp = f"{memo}.{os.getpid()}"
    try:
        os.makedirs(idx, exist_ok=True)
        with builtins.open(tmp, "wb") as out:
            out.write(digits.encode("ascii"))
        os.replace(tmp, memo)
    except OSError:
        try:
            os.unlink(tmp)  # a half-written memo of ours
        except OSError:
            pass


def _content_key(source, st, avatars):
    ident = f"{os.path.abspath(source)}\0{st.st_size}\0{st.st_mtime_ns}\0{st.st_ino}"
    # surrogateescape, as os.fsencode does, keys paths whose names hold undecodable bytes.
    name = _hashlib.sha256(ident.encode("utf-8", "surrogateescape")).hexdigest()[:32]
    idx = os.path.join(avatars, ".idx")
    memo = os.path.join(idx, name)
    digits = _read_memo(memo)
    if digits is None:
        digits = _hash_file(source)
        _write_memo(idx, memo, digits)
    return "sha256-" + digits
