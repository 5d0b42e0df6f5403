// Plain POSIX file access for bundle members: descriptors opened close-on-exec, reads that
// never ask for more than the file holds, and the IMX container table.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrule::bundle {

// A failed system call; err is the errno value, turned into the platform's OSError by the
// binding layer.
class SysFailure : public std::exception {
 public:
  explicit SysFailure(int e) : err(e) {}
  const char* what() const noexcept override { return "system call failed"; }
  int err;
};

// A file opened for reading. Opened close-on-exec, without becoming a controlling terminal and
// non-blocking, so that a FIFO or device named by an untrusted path never stalls start-up
// (the flag has no effect on regular files).
class ReadFile {
 public:
  // Throws SysFailure when the file cannot be opened or examined.
  explicit ReadFile(const std::string& path);
  ~ReadFile();
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  bool regular() const { return regular_; }
  // Size recorded when the file was opened (0 for files that do not report one).
  std::uint64_t size() const { return size_; }
  // Reads up to n bytes at offset, looping over short reads; stops early only at the end of
  // the file. Throws SysFailure on a read error.
  std::size_t read_at(std::uint64_t offset, char* dst, std::size_t n) const;
  // Sequential read from the current position, same rules as read_at.
  std::size_t read(char* dst, std::size_t n) const;

 private:
  int fd_ = -1;
  bool regular_ = false;
  std::uint64_t size_ = 0;
};

// Bytes that exist of the span [offset, offset + size) in a file of file_size bytes: none when
// the offset lies at or past the end, else at most what lies between the offset and the end.
constexpr std::uint64_t clamp_span(std::uint64_t file_size, std::uint64_t offset, std::uint64_t size) {
  if (offset >= file_size) return 0;
  std::uint64_t left = file_size - offset;
  return size < left ? size : left;
}

// Strict UTF-8, as CPython's decoder accepts it: no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool valid_utf8(std::string_view s);

// One entry of an IMX container table.
struct ImxEntry {
  std::string name;  // stored name, valid UTF-8, directory parts included
  std::uint64_t offset;
  std::uint64_t size;
};

// The table of the IMX container at path, or nullopt when the file is not one for any reason
// (cannot be opened, is not a regular file, short header, other magic, a table that ends
// early, a name that is not UTF-8, a read error). Memory use is bounded by the file's size.
std::optional<std::vector<ImxEntry>> read_imx_toc(const std::string& path);

// Whether the regular file at path begins as a zip archive does: with a local file header's
// signature, or with the end record of an empty archive. False for any other file, and when it
// cannot be read. Such a file is a zip whatever else of it is damaged (its central directory).
bool starts_as_zip(const std::string& path);

}  // namespace ferrule::bundle
