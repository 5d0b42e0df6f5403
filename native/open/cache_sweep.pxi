# The avatar cache, third section: the in-use probe, the owner liveness test and the
# least-recently-used sweep under the size cap.
_TMP_MAX_IDLE_S = 86400
_NO_LOCK_IN_USE_S = 604800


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
        _stops.check()  # a stop noted is raised between the entries, each walked in one go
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
        _stops.check()
        if idle < _EVICT_MIN_IDLE_S or (_fcntl is None and _in_use(path, idle)):
            continue
        if _evict(path, now, _fcntl is not None) == kEvictRemoved:
            total -= size


def _sweep(avatars, keep):
    try:
        _sweep_cache(avatars, keep)
    except Exception:
        pass  # housekeeping: a sweep that cannot go on leaves the rest as it is
