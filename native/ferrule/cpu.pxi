# Processors this process can use (core/cpu) and the LiteRT interpreter thread rule.


def effective_cpu_count():
    """Processors this process can use: system count, affinity set, cgroup CPU bandwidth."""
    return effective_cpu_count_of(real_cpu_sources())


def default_threads(n_interpreters=1, requested=0):
    """LiteRT thread count: a positive request, else LIBSTREAM_THREADS, else the usable CPUs
    (at most 24); held to half the usable CPUs when several interpreters share them. Counts
    stay Python integers, so a request of any size is used unchanged."""
    t = 0 if requested is None else int(requested)
    if t <= 0:
        v = os.environ.get("LIBSTREAM_THREADS")
        t = int(v) if v else 0  # the interpreter's int(): its accepted forms and error exactly
    if t <= 0:
        t = min(effective_cpu_count(), 24)
    if n_interpreters > 1:
        t = min(t, max(1, effective_cpu_count() // 2))
    return max(1, t)


def _cpu_count_from(machine, affinity, proc_cgroup, cgroup_root):
    """The same count over other sources (fixture trees, a given system and affinity count),
    for diagnostics; the program itself always reads the real ones."""
    cdef CpuSources src
    if machine is not None:
        src.machine = <long>machine
    if affinity is not None:
        src.affinity = <long>affinity
    src.proc_cgroup = os.fsencode(proc_cgroup)
    src.cgroup_root = os.fsencode(cgroup_root)
    return effective_cpu_count_of(src)
