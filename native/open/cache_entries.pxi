# The avatar cache, second section: unfolding into a temporary entry, publication by one atomic
# rename, and holds (a touch and the entry lock) on the entries in use.
_PREPARE_FAILED = "could not prepare that avatar"
_NOT_AN_AVATAR = "that is not a usable avatar"
# How often one call may find its entry evicted under it before it gives up.
_ENTRY_TRIES = 5
# Seconds a hold waits for a sweep that holds the entry's lock; then the entry is used without
# the lock when it is still there, and unfolded again when it is gone.
_HOLD_WAIT_S = 5.0


# Outcomes of a miss.
cdef enum:
    _PUBLISHED
    _LOST_RACE
    _FOUND


cdef _remove(path):
    cdef bytes raw = _fs(path)
    cdef const char* where = raw
    with nogil:  # a whole tree may be walked; other threads go on meanwhile
        remove_tree(where)


cdef int _hold_entry(dest) except -1:
    """Touches the entry and takes its entry lock once per process. Returns kHoldGone when the
    entry turned out to have been evicted, so that the caller unfolds it again. The wait for a
    sweep goes in slices, between which a stop noted is raised (`vorlane._stops`)."""
    cdef int fd = -1
    cdef int got
    cdef bytes raw = _fs(os.path.join(dest, "manifest.json"))
    cdef const char* manifest = raw
    cdef double wait_s
    try:
        os.utime(dest)
    except OSError:
        pass  # the entry's age is housekeeping: the entry is used all the same
    if _fcntl is None or dest in _HELD:
        return kHoldLocked
    deadline = time.monotonic() + _HOLD_WAIT_S
    while True:
        wait_s = min(_stops.SLICE_S, max(0.0, deadline - time.monotonic()))
        with nogil:  # may wait, a bounded time, for another process's sweep of this entry
            got = hold_lock(manifest, &fd, wait_s)
        if got != kHoldBusy:
            break
        if time.monotonic() >= deadline:
            got = kHoldUnlocked  # the same entry, still locked by a sweep: used without the lock
            break
        _stops.check()
    if got == kHoldLocked and _HELD.setdefault(dest, fd) != fd:
        os.close(fd)  # another thread got there first; one descriptor per entry is enough
    return got


def _hold(dest):
    _hold_entry(dest)


cdef _take(lock):
    """Takes the threading lock `lock`, waiting in slices between which a stop noted is raised
    (`vorlane._stops`); a slice's wait lets go of the GIL."""
    while not lock.acquire(True, _stops.SLICE_S):
        _stops.check()


cdef int _unfold(source, key, dest, marker) except -1:
    """Unfolds source into this process's temporary entry and publishes it as dest."""
    from ._offline import unfold_imx
    tmp = f"{dest}.tmp.{os.getpid()}"
    lock = _key_lock(key)
    _take(lock)
    try:
        if os.path.isfile(marker):
            return _FOUND  # another thread published it while we waited
        try:
            _remove(tmp)
            if os.path.lexists(tmp):
                raise OSError(_errno.ENOTEMPTY, "could not empty the temporary entry", tmp)
            os.makedirs(tmp, exist_ok=True)
            unfold_imx(source, tmp)
            os.replace(tmp, dest)
        except OSError as e:
            _remove(tmp)
            if os.path.isfile(marker):
                return _LOST_RACE
            raise refuse(Failed, _PREPARE_FAILED, e) from None
        except Exception as e:
            _remove(tmp)
            raise refuse(InvalidAvatar, _NOT_AN_AVATAR, e) from None
        except BaseException:  # a stop raised at a check point of the unfolding
            _remove(tmp)
            raise
    finally:
        lock.release()
    return _PUBLISHED


def _materialise(source):
    global _SWEPT
    if os.path.isdir(source):
        return source
    st = os.stat(source)
    if not _stat.S_ISREG(st.st_mode):
        raise refuse(InvalidAvatar, _NOT_AN_AVATAR,
                     f"{source!r} is neither a directory nor a regular file")
    avatars = os.path.join(_cache_root(), "avatars")
    try:
        key = _content_key(source, st, avatars)
    except OSError as e:
        raise refuse(Failed, _PREPARE_FAILED, e) from None
    dest = os.path.join(avatars, key)
    marker = os.path.join(dest, "manifest.json")
    cdef int outcome
    for _ in range(_ENTRY_TRIES):
        outcome = _FOUND if os.path.isfile(marker) else _unfold(source, key, dest, marker)
        if _hold_entry(dest) == kHoldGone:
            continue
        if outcome == _PUBLISHED or (outcome == _FOUND and not _SWEPT):
            _SWEPT = True
            _sweep(avatars, dest)
        return dest
    raise refuse(Failed, _PREPARE_FAILED, f"the cache entry {dest!r} was evicted while in use")
