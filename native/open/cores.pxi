# The C++ cores of the open-and-render module, one extern block per header. They hold no
# Python object and may run without the GIL wherever they are declared nogil.
from libc.stdint cimport int16_t, int64_t, uint64_t
from libcpp cimport bool as cbool
from libcpp.string cimport string
from libcpp.vector cimport vector


cdef extern from "core/pcm.h" namespace "vorlane::pcm" nogil:
    void float_to_s16(const float* src, size_t n, int16_t* dst) noexcept
    void float_to_s16(const double* src, size_t n, int16_t* dst) noexcept
    void s16le_to_float(const unsigned char* src, size_t n, float* dst) noexcept
    cdef struct ChildPipes:
        int out_fd
        int err_fd
        int progress_fd
    int read_child_pipes(ChildPipes& pipes, char* out, size_t out_room, size_t* out_got,
                         char* err, size_t err_room, size_t* err_got, char* tail,
                         size_t tail_room, size_t* tail_len, int timeout_ms) noexcept


cdef extern from "core/cache_tree.h" namespace "vorlane::cache" nogil:
    cdef cppclass DirItem:
        string name
        int err
        int64_t mtime_ns
    int list_entries(const char* path, vector[DirItem]& out)
    uint64_t tree_size(const char* path)
    void remove_tree(const char* path)


cdef extern from "core/cache_locks.h" namespace "vorlane::cache" nogil:
    cdef enum HoldResult:
        kHoldLocked, kHoldUnlocked, kHoldGone, kHoldBusy
    cdef enum EvictResult:
        kEvictInUse, kEvictFresh, kEvictKept, kEvictRemoved, kEvictLeftover
    int hold_lock(const char* manifest, int* fd, double wait_s)
    cbool probe_in_use(const char* manifest)
    int evict_entry(const char* entry, const char* manifest, const char* parking, cbool lock,
                    double now, double min_idle_s)
    cbool pid_alive(long long pid)
    long long pid_low()
    long long pid_high()
