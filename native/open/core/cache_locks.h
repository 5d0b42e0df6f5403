// Entry locks of the avatar cache (flock on an entry's manifest), the in-use probe, eviction
// under the exclusive lock, and the liveness of a process. No function throws or touches
// Python; hold_lock and evict_entry may block or walk and are meant to run without the GIL.
#pragma once

namespace vorlane::cache {

enum HoldResult {
  kHoldLocked = 0,    // *fd holds the shared lock on the entry's current manifest
  kHoldUnlocked = 1,  // the manifest could not be opened or locked: use the entry unlocked
  kHoldGone = 2,      // the entry was removed (or replaced) under us: unfold it again
  kHoldBusy = 3,      // still refused at the end of the wait, on the entry opened: wait on,
                      // or use it unlocked
};

enum EvictResult {
  kEvictInUse = 0,     // some descriptor holds a lock on the manifest
  kEvictFresh = 1,     // used since the scan: idle for less than the least idle time now
  kEvictKept = 2,      // could not be moved aside; left as it was
  kEvictRemoved = 3,   // nothing of it is left
  kEvictLeftover = 4,  // moved aside, but part of it could not be removed
};

// Opens manifest read-only and takes a shared lock on it. When a non-blocking attempt is
// refused (a sweep holds the exclusive lock) it tries again, a few times a second, for up to
// wait_s seconds: a sweep stopped in the middle must not stop every user of the entry. Once
// locked, the descriptor must still be the file at manifest (same device and inode), else the
// entry was evicted while we waited. Without the lock at the end of the wait, the same test
// decides: the same file is kHoldBusy (the caller waits again, or uses it unlocked), another
// or none is kHoldGone.
int hold_lock(const char* manifest, int* fd, double wait_s);
// Whether some descriptor holds a lock on manifest: an exclusive non-blocking lock on a new
// descriptor is refused. An unopenable manifest is not in use. Leaves no lock behind.
bool probe_in_use(const char* manifest);
// Evicts the entry directory `entry`: with `lock`, takes the exclusive non-blocking lock on
// its manifest (when it has one) and keeps it throughout; re-checks that the entry is still
// idle for at least min_idle_s at wall-clock time now; renames it to `parking` and only then
// removes that tree.
int evict_entry(const char* entry, const char* manifest, const char* parking, bool lock,
                double now, double min_idle_s);
// Whether process pid exists (kill with signal 0; only ESRCH means no). pid must lie within
// pid_low()..pid_high(), the range of the platform's process-id type.
bool pid_alive(long long pid);
long long pid_low();
long long pid_high();

}  // namespace vorlane::cache
