// File-system primitives of the avatar cache: status records, touches, directory making,
// renames, the small memo files and piecewise reads of avatar files. Every function reports
// failure as an errno value (0 for success) and never throws; none touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorlane::cache {

// The status record of one path: err is 0 or the errno of the failed stat.
struct PathStatus {
  int err;
  bool is_dir;
  bool is_regular;
  std::uint64_t size;
  std::int64_t mtime_ns;
  std::uint64_t ino;
};

// Returned by open_regular when the path names something other than a regular file.
constexpr int kNotRegular = -1;

PathStatus path_status(const char* path, bool follow_links);
// Whether anything, even a dangling symbolic link, exists at path.
bool path_exists(const char* path);
// Sets the access and modification times of path to the present moment.
int touch_now(const char* path);
// Makes the directory path with every missing parent (default permissions); an existing
// directory is no error, an existing non-directory is EEXIST.
int make_dirs(const char* path);
int rename_onto(const char* from, const char* to);
// Reads the whole regular file at path into out; anything else (a FIFO, a directory) is an
// error, so a stray special file is never waited on.
int read_small_file(const char* path, std::string& out);
// Writes data to tmp (replacing it) and renames tmp onto path in one atomic step, making dir
// first; on failure the half-written tmp is removed.
int write_replace(const char* dir, const char* tmp, const char* path, const char* data,
                  std::size_t n);
// Opens path for reading; fails with kNotRegular, before anything is read, when it is not a
// regular file (the open itself never blocks on a FIFO).
int open_regular(const char* path, int* fd);
// Reads up to n bytes, looping over short reads; returns the count (0 at the end of the file)
// or minus the errno.
long long read_piece(int fd, char* buf, long long n);
void close_fd(int fd);

}  // namespace vorlane::cache
