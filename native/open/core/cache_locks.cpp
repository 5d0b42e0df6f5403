#include "cache_locks.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

#include "cache_tree.h"

namespace vorlane::cache {

namespace {

// Non-blocking so that a FIFO in the manifest's place never stalls the open; flock itself is
// unaffected by the flag.
int open_manifest(const char* manifest) {
  return open(manifest, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

// Modification time of path itself (links not followed) in whole nanoseconds; false when it
// has no status record.
bool own_mtime_ns(const char* path, std::int64_t* mtime_ns) {
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  *mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return true;
}

bool same_file(int fd, const char* path) {
  struct stat held, now;
  return fstat(fd, &held) == 0 && stat(path, &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

}  // namespace

int hold_lock(const char* manifest, int* fd, double wait_s) {
  using Clock = std::chrono::steady_clock;
  int f = open_manifest(manifest);
  if (f < 0) return errno == ENOENT || errno == ENOTDIR ? kHoldGone : kHoldUnlocked;
  // Clamped, so that no wait overflows the clock's range (a NaN waits not at all).
  const double wait = wait_s > 0 ? std::min(wait_s, 1e9) : 0.0;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(wait));
  auto pause = std::chrono::milliseconds(1);
  while (flock(f, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      close(f);
      return kHoldUnlocked;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      // Still refused: the caller may go on without the lock if the entry is the one opened.
      const int result = same_file(f, manifest) ? kHoldBusy : kHoldGone;
      close(f);
      return result;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  // Checked even after an immediate grant: a sweep may have moved the entry away between our
  // open and our lock.
  if (!same_file(f, manifest)) {
    close(f);
    return kHoldGone;
  }
  *fd = f;
  return kHoldLocked;
}

bool probe_in_use(const char* manifest) {
  int f = open_manifest(manifest);
  if (f < 0) return false;
  bool busy = flock(f, LOCK_EX | LOCK_NB) != 0;
  close(f);
  return busy;
}

int evict_entry(const char* entry, const char* manifest, const char* parking, bool lock,
                double now, double min_idle_s) {
  // An entry without a manifest cannot be held by anyone: it goes without a lock.
  int f = lock ? open_manifest(manifest) : -1;
  if (f >= 0 && flock(f, LOCK_EX | LOCK_NB) != 0) {
    close(f);
    return kEvictInUse;
  }
  int result;
  std::int64_t mtime_ns;
  struct stat left;
  if (!own_mtime_ns(entry, &mtime_ns)) {
    result = kEvictRemoved;  // another sweep got there first
  } else if (now - static_cast<double>(mtime_ns) / 1e9 < min_idle_s) {
    result = kEvictFresh;
  } else if (rename(entry, parking) != 0) {
    result = kEvictKept;
  } else {
    remove_tree(parking);
    result = lstat(parking, &left) == 0 ? kEvictLeftover : kEvictRemoved;
  }
  // Closing lets a holder that waited for our lock go on; it then finds the entry gone.
  if (f >= 0) close(f);
  return result;
}

bool pid_alive(long long pid) {
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

long long pid_low() { return std::numeric_limits<pid_t>::min(); }
long long pid_high() { return std::numeric_limits<pid_t>::max(); }

}  // namespace vorlane::cache
