# The per-user avatar cache: content keys, unfolding and publication, holds, in-use probe, sweep.
#
# Layout under the cache root: avatars/{key} (an unfolded avatar, complete when its
# manifest.json exists), avatars/{key}.tmp.{pid} (an unfold in progress, or an entry being
# evicted, by process pid), avatars/.idx/{m} (identity memos). Processes share the tree only
# through atomic renames, flock on entry manifests and directory modification times.
# Single quick system calls run with the GIL held; calls that may wait or walk a tree release
# it. Everything here runs on the thread that called open(); _HELD and _SWEPT are changed
# under the GIL only, and _KEY_LOCKS keeps threads of this process apart per content.
from libc.stdint cimport int64_t, uint64_t
from libcpp cimport bool as cbool
from libcpp.string cimport string
from libcpp.vector cimport vector

import errno as _errno
import hashlib as _hashlib
import locale as _locale
import threading as _threading

cdef extern from "cache_files.h" namespace "vorlane::cache" nogil:
    cdef struct PathStatus:
        int err
        cbool is_dir
        cbool is_regular
        uint64_t size
        int64_t mtime_ns
        uint64_t ino
    const int kNotRegular
    PathStatus path_status(const char* path, cbool follow_links)
    cbool path_exists(const char* path)
    int touch_now(const char* path)
    int make_dirs(const char* path)
    int rename_onto(const char* src, const char* dst)
    int read_small_file(const char* path, string& out)
    int write_replace(const char* dir, const char* tmp, const char* path, const char* data,
                      size_t n)
    int open_regular(const char* path, int* fd)
    long long read_piece(int fd, char* buf, long long n)
    void close_fd(int fd)

cdef extern from "cache_tree.h" namespace "vorlane::cache" nogil:
    cdef cppclass DirItem:
        string name
        int err
        int64_t mtime_ns
    int list_entries(const char* path, vector[DirItem]& out)
    uint64_t tree_size(const char* path)
    void remove_tree(const char* path)

cdef extern from "cache_locks.h" namespace "vorlane::cache" nogil:
    cdef enum HoldResult:
        kHoldLocked, kHoldUnlocked, kHoldGone
    cdef enum EvictResult:
        kEvictInUse, kEvictFresh, kEvictKept, kEvictRemoved, kEvictLeftover
    int hold_lock(const char* manifest, int* fd, double wait_s)
    cbool probe_in_use(const char* manifest)
    int evict_entry(const char* entry, const char* manifest, const char* parking, cbool lock,
                    double now, double min_idle_s)
    cbool pid_alive(long long pid)
    long long pid_low()
    long long pid_high()

_TMP_MAX_IDLE_S = 86400
_NO_LOCK_IN_USE_S = 604800
_HASH_PIECE = 4194304
_MEMO_RE = re.compile(r"[0-9a-f]{32}")
_PREPARE_FAILED = "could not prepare that avatar"
_NOT_AN_AVATAR = "that is not a usable avatar"
# How often one call may find its entry evicted under it before it gives up.
_ENTRY_TRIES = 5
# Seconds a hold waits for a sweep that holds the entry's lock; then the entry is used without
# the lock when it is still there, and unfolded again when it is gone.
_HOLD_WAIT_S = 5.0
# Content key -> lock serialising this process's unfolds and evictions of that content, so
# that two threads never share one temporary entry.
_KEY_LOCKS = {}

cdef object _key_lock(key):
    return _KEY_LOCKS.setdefault(key, _threading.Lock())


# Outcomes of a miss.
cdef enum:
    _PUBLISHED
    _LOST_RACE
    _FOUND


cdef bytes _fs(path):
    """The path as the bytes the system calls take; an embedded NUL is refused as os does."""
    cdef bytes raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("embedded null byte")
    return raw


cdef _os_error(int err, path, path2=None):
    return OSError(err, os.strerror(err), path, None, path2)


cdef PathStatus _status(path) except *:
    cdef PathStatus st = path_status(_fs(path), True)
    if st.err:
        raise _os_error(st.err, path)
    return st


cdef cbool _is_dir(path):
    try:
        return path_status(_fs(path), True).is_dir
    except ValueError:
        return False


cdef cbool _is_regular(path) except *:
    return path_status(_fs(path), True).is_regular


cdef _remove(path):
    cdef bytes raw = _fs(path)
    cdef const char* where = raw
    with nogil:  # a whole tree may be walked; other threads go on meanwhile
        remove_tree(where)


def _cache_root():
    return os.path.expanduser(os.environ.get("VORLANE_CACHE_DIR", "~/.cache/vorlane"))


cdef _read_memo(memo):
    """The key digits of a valid memo, or None when there is none (unreadable, undecodable or
    malformed memos count as none)."""
    cdef string raw
    if read_small_file(_fs(memo), raw):
        return None
    try:
        text = (<bytes>raw).decode(_locale.getpreferredencoding(False)).strip()
    except UnicodeDecodeError:
        return None
    return text if _MEMO_RE.fullmatch(text) else None


cdef str _hash_file(source):
    cdef int fd = -1
    cdef int err
    cdef long long n
    cdef long long piece_len = _HASH_PIECE
    cdef bytes raw = _fs(source)
    cdef const char* where = raw
    with nogil:  # opening may wait on a slow or remote file system
        err = open_regular(where, &fd)
    if err == kNotRegular:
        raise OSError(_errno.EINVAL, "not a regular file", source)
    if err:
        raise _os_error(err, source)
    # Private to this call, so no other thread can resize it while the GIL is released.
    piece = bytearray(_HASH_PIECE)
    cdef unsigned char[::1] buf = piece
    cdef char* data = <char*>&buf[0]
    view = memoryview(piece)
    h = _hashlib.sha256()
    try:
        while True:
            with nogil:  # reading gigabytes: other threads go on meanwhile
                n = read_piece(fd, data, piece_len)
            if n < 0:
                raise _os_error(-n, source)
            if n == 0:
                return h.hexdigest()[:32]
            h.update(view[:n])
    finally:
        close_fd(fd)


cdef str _key_of(source, size, mtime_ns, ino, avatars):
    ident = f"{os.path.abspath(source)}\0{size}\0{mtime_ns}\0{ino}"
    # surrogateescape, as os.fsencode does, keys paths whose names hold undecodable bytes.
    name = _hashlib.sha256(ident.encode("utf-8", "surrogateescape")).hexdigest()[:32]
    idx = os.path.join(avatars, ".idx")
    memo = os.path.join(idx, name)
    digits = _read_memo(memo)
    if digits is None:
        digits = _hash_file(source)
        data = digits.encode("ascii")
        write_replace(_fs(idx), _fs(f"{memo}.{os.getpid()}"), _fs(memo), data, len(data))
    return "sha256-" + digits


def _content_key(source, st, avatars):
    return _key_of(source, st.st_size, st.st_mtime_ns, st.st_ino, avatars)


cdef int _hold_entry(dest) except -1:
    """Touches the entry and takes its entry lock once per process. Returns kHoldGone when the
    entry turned out to have been evicted, so that the caller unfolds it again."""
    cdef int fd = -1
    cdef int got
    cdef bytes raw = _fs(os.path.join(dest, "manifest.json"))
    cdef const char* manifest = raw
    cdef double wait_s = _HOLD_WAIT_S
    touch_now(_fs(dest))
    if _fcntl is None or dest in _HELD:
        return kHoldLocked
    with nogil:  # may wait, a bounded time, for another process's sweep of this entry
        got = hold_lock(manifest, &fd, wait_s)
    if got == kHoldLocked and _HELD.setdefault(dest, fd) != fd:
        close_fd(fd)  # another thread got there first; one descriptor per entry is enough
    return got


def _hold(dest):
    _hold_entry(dest)


cdef int _unfold(source, key, dest, marker) except -1:
    """Unfolds source into this process's temporary entry and publishes it as dest."""
    from ._offline import unfold_imx
    tmp = f"{dest}.tmp.{os.getpid()}"
    # Blocking on a threading lock lets go of the GIL while it waits.
    with _key_lock(key):
        if _is_regular(marker):
            return _FOUND  # another thread published it while we waited
        try:
            _remove(tmp)
            if path_exists(_fs(tmp)):
                raise OSError(_errno.ENOTEMPTY, "could not empty the temporary entry", tmp)
            err = make_dirs(_fs(tmp))
            if err:
                raise _os_error(err, tmp)
            unfold_imx(source, tmp)
            err = rename_onto(_fs(tmp), _fs(dest))
            if err:
                raise _os_error(err, tmp, dest)
        except OSError as e:
            _remove(tmp)
            if _is_regular(marker):
                return _LOST_RACE
            raise refuse(Failed, _PREPARE_FAILED, e) from None
        except Exception as e:
            _remove(tmp)
            raise refuse(InvalidAvatar, _NOT_AN_AVATAR, e) from None
    return _PUBLISHED


def _materialise(source):
    global _SWEPT
    if _is_dir(source):
        return source
    cdef PathStatus st = _status(source)
    if not st.is_regular:
        raise refuse(InvalidAvatar, _NOT_AN_AVATAR,
                     f"{source!r} is neither a directory nor a regular file")
    avatars = os.path.join(_cache_root(), "avatars")
    try:
        key = _key_of(source, st.size, st.mtime_ns, st.ino, avatars)
    except OSError as e:
        raise refuse(Failed, _PREPARE_FAILED, e) from None
    dest = os.path.join(avatars, key)
    marker = os.path.join(dest, "manifest.json")
    cdef int outcome
    for _ in range(_ENTRY_TRIES):
        outcome = _FOUND if _is_regular(marker) else _unfold(source, key, dest, marker)
        if _hold_entry(dest) == kHoldGone:
            continue
        if outcome == _PUBLISHED or (outcome == _FOUND and not _SWEPT):
            _SWEPT = True
            _sweep(avatars, dest)
        return dest
    raise refuse(Failed, _PREPARE_FAILED, f"the cache entry {dest!r} was evicted while in use")


def _in_use(entry, idle_s):
    if _fcntl is None:
        return idle_s < _NO_LOCK_IN_USE_S
    return probe_in_use(_fs(os.path.join(entry, "manifest.json")))


def _pid_alive(pid):
    if os.name == "nt":
        return True
    if not pid_low() <= pid <= pid_high():
        return False  # no process can have such an id
    return pid_alive(pid)


def _cache_cap_bytes():
    text = os.environ.get("VORLANE_AVATAR_CACHE_GB", "")
    try:
        gb = float(text) if text else _DEFAULT_CACHE_GB
    except ValueError:
        gb = _DEFAULT_CACHE_GB
    return int(max(gb, 0.0) * 1e9)


def _du(path):
    cdef bytes raw = _fs(path)
    cdef const char* where = raw
    cdef uint64_t size
    with nogil:  # walks a whole tree
        size = tree_size(where)
    return size


cdef int _evict(path, double now, cbool lock):
    """Evicts one entry unless this process is unfolding or evicting the same content."""
    guard = _key_lock(os.path.basename(path))
    if not guard.acquire(False):
        return kEvictKept
    cdef bytes raw_entry = _fs(path)
    cdef bytes raw_manifest = _fs(os.path.join(path, "manifest.json"))
    cdef bytes raw_parking = _fs(f"{path}.tmp.{os.getpid()}")
    cdef const char* entry = raw_entry
    cdef const char* manifest = raw_manifest
    cdef const char* parking = raw_parking
    cdef double min_idle = _EVICT_MIN_IDLE_S
    cdef int outcome
    try:
        with nogil:  # removes a whole tree under the exclusive lock
            outcome = evict_entry(entry, manifest, parking, lock, now, min_idle)
    finally:
        guard.release()
    return outcome


cdef _sweep_cache(avatars, keep):
    cdef vector[DirItem] items
    cdef bytes raw
    cdef const char* where
    cdef int err
    cdef size_t i
    now = time.time()
    cap = _cache_cap_bytes()
    raw = _fs(avatars)
    where = raw
    with nogil:  # lists a directory that may hold thousands of entries
        err = list_entries(where, items)
    if err:
        return
    total = 0
    candidates = []
    for i in range(items.size()):
        if items[i].err:
            return  # gone under us: another process is sweeping or publishing
        name = os.fsdecode(items[i].name)
        path = os.path.join(avatars, name)
        idle = now - items[i].mtime_ns / 1e9
        tmp = _TMP_RE.match(name)
        if tmp:
            if idle > _EVICT_MIN_IDLE_S and (
                    idle > _TMP_MAX_IDLE_S or not _pid_alive(int(tmp.group(1)))):
                _remove(path)
            continue
        size = _du(path)
        total += size
        if path != keep:
            candidates.append((idle, size, path))
    candidates.sort(reverse=True)
    for idle, size, path in candidates:
        if total <= cap:
            return
        if idle < _EVICT_MIN_IDLE_S or (_fcntl is None and _in_use(path, idle)):
            continue
        if _evict(path, now, _fcntl is not None) == kEvictRemoved:
            total -= size


def _sweep(avatars, keep):
    try:
        _sweep_cache(avatars, keep)
    except Exception:
        pass  # housekeeping: a sweep that cannot go on leaves the rest as it is
