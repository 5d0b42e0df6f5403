// Walks of the avatar cache: listing the avatars directory, measuring a tree and removing
// one. Descents never follow symbolic links; no function throws or touches Python.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlane::cache {

// A subdirectory of the avatars directory: err is 0 or the errno of its status record, taken
// without following links when the listing reached it.
struct DirItem {
  std::string name;
  int err;
  std::int64_t mtime_ns;
};

// The subdirectories (symbolic links excluded) of path whose names do not begin with ".", in
// the file system's order. Returns 0 or the errno of opening or reading path.
int list_entries(const char* path, std::vector<DirItem>& out);
// Sum of the apparent sizes (lstat st_size) of every non-directory name under path, counted
// once per name; symbolic links to directories are neither entered nor counted, and what
// cannot be listed or examined is passed over.
std::uint64_t tree_size(const char* path);
// Removes whatever is at path, a whole tree included, never following links; every error is
// ignored (what could not be removed stays).
void remove_tree(const char* path);

}  // namespace vorlane::cache
