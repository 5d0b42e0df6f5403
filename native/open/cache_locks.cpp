#include "cache_locks.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "cache_files.h"
#include "cache_tree.h"

namespace vorlane::cache {

namespace {

// Non-blocking so that a FIFO in the manifest's place never stalls the open; flock itself is
// unaffected by the flag.
int open_manifest(const char* manifest) {
  return open(manifest, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

bool same_file(int fd, const char* path) {
  struct stat held, now;
  return fstat(fd, &held) == 0 && stat(path, &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

}  // namespace

int hold_lock(const char* manifest, int* fd) {
  int f = open_manifest(manifest);
  if (f < 0) return errno == ENOENT || errno == ENOTDIR ? kHoldGone : kHoldUnlocked;
  if (flock(f, LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      close(f);
      return kHoldUnlocked;
    }
    int r;
    do {
      r = flock(f, LOCK_SH);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      close(f);
      return kHoldUnlocked;
    }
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
  PathStatus st = path_status(entry, false);
  if (st.err != 0) {
    result = kEvictRemoved;  // another sweep got there first
  } else if (now - static_cast<double>(st.mtime_ns) / 1e9 < min_idle_s) {
    result = kEvictFresh;
  } else if (rename(entry, parking) != 0) {
    result = kEvictKept;
  } else {
    remove_tree(parking);
    result = path_exists(parking) ? kEvictLeftover : kEvictRemoved;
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
