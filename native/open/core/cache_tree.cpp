#include "cache_tree.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlane::cache {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_dot(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Whether the name in dirfd is a directory itself (not a link to one); d_type when the file
// system gives it, else a status record.
bool real_dir(int dirfd, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st;
  return fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Takes ownership of dfd. Subdirectories are entered after the listing of this one, each
// while this one stays open, so the depth of the tree bounds the descriptors in use.
std::uint64_t size_in(int dfd) {
  DIR* d = fdopendir(dfd);
  if (d == nullptr) {
    close(dfd);
    return 0;
  }
  std::uint64_t total = 0;
  std::vector<std::string> subdirs;
  while (const dirent* e = readdir(d)) {
    if (is_dot(e->d_name)) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subdirs.emplace_back(e->d_name);
      continue;
    }
    struct stat target;
    if (S_ISLNK(st.st_mode) && fstatat(dirfd(d), e->d_name, &target, 0) == 0 &&
        S_ISDIR(target.st_mode))
      continue;
    total += static_cast<std::uint64_t>(st.st_size);
  }
  for (const std::string& name : subdirs) {
    int fd = openat(dirfd(d), name.c_str(), kDirFlags);
    if (fd >= 0) total += size_in(fd);
  }
  closedir(d);
  return total;
}

// Empties the directory dfd (taking ownership of it), depth first.
void clear_in(int dfd) {
  DIR* d = fdopendir(dfd);
  if (d == nullptr) {
    close(dfd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    if (!is_dot(e->d_name)) names.emplace_back(e->d_name);
  }
  for (const std::string& name : names) {
    if (unlinkat(dirfd(d), name.c_str(), 0) == 0) continue;
    int fd = openat(dirfd(d), name.c_str(), kDirFlags);
    if (fd < 0) continue;
    clear_in(fd);
    unlinkat(dirfd(d), name.c_str(), AT_REMOVEDIR);
  }
  closedir(d);
}

}  // namespace

int list_entries(const char* path, std::vector<DirItem>& out) {
  out.clear();
  int dfd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno;
  DIR* d = fdopendir(dfd);
  if (d == nullptr) {
    int err = errno;
    close(dfd);
    return err;
  }
  errno = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || !real_dir(dirfd(d), e)) {
      errno = 0;
      continue;
    }
    struct stat st;
    DirItem item{e->d_name, 0, 0};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      item.err = errno;
    else
      item.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL +
                      st.st_mtim.tv_nsec;
    out.push_back(std::move(item));
    errno = 0;
  }
  int err = errno;
  closedir(d);
  return err;
}

std::uint64_t tree_size(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 0 : size_in(fd);
}

void remove_tree(const char* path) {
  if (unlink(path) == 0) return;
  int fd = open(path, kDirFlags);
  if (fd < 0) return;
  clear_in(fd);
  rmdir(path);
}

}  // namespace vorlane::cache
