/*
 * Wraps POSIX file calls so that most functions return 0 or an errno value instead of leaving
 * errno for the caller. Reads go through open_regular, which checks the file type on the opened
 * descriptor, and then read_piece. write_replace makes the parent directories, fills a temporary
 * file and renames it over the target, so readers see either the old content or the new.
 */
#include "cache_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlane::cache {

PathStatus path_status(const char* path, bool follow_links) {
  struct stat st;
  int r = follow_links ? stat(path, &st) : lstat(path, &st);
  // The errno is captured before anything can overwrite it; every other field is zero.
  if (r != 0) return PathStatus{errno, false, false, 0, 0, 0};
  // Seconds and nanoseconds are combined, e.g. 2 s and 5 ns give 2000000005.
  std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL +
                          st.st_mtim.tv_nsec;
  return PathStatus{0, S_ISDIR(st.st_mode), S_ISREG(st.st_mode),
                    static_cast<std::uint64_t>(st.st_size), mtime_ns,
                    static_cast<std::uint64_t>(st.st_ino)};
}

bool path_exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

int touch_now(const char* path) {
  return utimensat(AT_FDCWD, path, nullptr, 0) == 0 ? 0 : errno;
}

static int make_one(const std::string& dir) {
  if (mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  struct stat st;
  // An earlier or concurrent mkdir is no error as long as a directory (links followed) now stands
  // there.
  if (err == EEXIST) return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : EEXIST;
  return err;
}

int make_dirs(const char* path) {
  std::string p(path);
  if (p.empty()) return ENOENT;
  // Each proper prefix that ends before a separator is a parent; the root "/" is skipped.
  for (std::size_t i = 1; i < p.size(); ++i) {
    // A run of separators makes one parent: "a//b/c" makes "a", skips the second slash, then makes
    // "a//b" and finally the whole path.
    if (p[i] != '/' || p[i - 1] == '/') continue;
    if (int err = make_one(p.substr(0, i))) return err;
  }
  return make_one(p);
}

int rename_onto(const char* from, const char* to) {
  return rename(from, to) == 0 ? 0 : errno;
}

int read_small_file(const char* path, std::string& out) {
  int fd;
  if (int err = open_regular(path, &fd)) return err == kNotRegular ? EISDIR : err;
  out.clear();
  char buf[4096];
  long long n;
  while ((n = read_piece(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  // n holds the last read_piece result: 0 at end of file, or minus the errno after a failed read.
  return n < 0 ? static_cast<int>(-n) : 0;
}

static int write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

int write_replace(const char* dir, const char* tmp, const char* path, const char* data,
                  std::size_t n) {
  if (int err = make_dirs(dir)) return err;
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = write_all(fd, data, n);
  // A close failure counts only when the write succeeded, so the first error is the one kept.
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp, path) != 0) err = errno;
  if (err != 0) unlink(tmp);
  return err;
}

int open_regular(const char* path, int* fd) {
  // Non-blocking so that opening a FIFO returns at once; the flag is no-op for regular files.
  int f = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f < 0) return errno;
  struct stat st;
  if (fstat(f, &st) != 0) {
    int err = errno;
    close(f);
    return err;
  }
  // The type is tested on the opened descriptor, so it is the type of the file actually read, even
  // if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    close(f);
    return kNotRegular;
  }
  *fd = f;
  return 0;
}

long long read_piece(int fd, char* buf, long long n) {
  long long got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, static_cast<std::size_t>(n - got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -static_cast<long long>(errno);
    }
    if (r == 0) break;
    got += r;
  }
  return got;
}

void close_fd(int fd) { close(fd); }

}  // namespace vorlane::cache
