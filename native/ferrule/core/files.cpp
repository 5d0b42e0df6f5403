#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace ferrule::bundle {

ReadFile::ReadFile(const std::string& path) {
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw SysFailure(errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    int e = errno;
    ::close(fd_);
    throw SysFailure(e);
  }
  regular_ = S_ISREG(st.st_mode);
  size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Fills up to n bytes through read_part(done, want), which reads at most want bytes behind the
// done already read: retries interrupted calls, stops at the end of the file.
template <class ReadPart>
std::size_t read_fully(std::size_t n, ReadPart read_part) {
  std::size_t done = 0;
  while (done < n) {
    std::size_t want = n - done;
    if (want > (1u << 30)) want = 1u << 30;
    ssize_t got = read_part(done, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw SysFailure(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace

std::size_t ReadFile::read_at(std::uint64_t offset, char* dst, std::size_t n) const {
  return read_fully(n, [&](std::size_t done, std::size_t want) {
    return ::pread(fd_, dst + done, want, static_cast<off_t>(offset + done));
  });
}

std::size_t ReadFile::read(char* dst, std::size_t n) const {
  return read_fully(n, [&](std::size_t done, std::size_t want) { return ::read(fd_, dst + done, want); });
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      i += 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return false;
      unsigned char c1 = p[i + 1];
      if (c == 0xE0 && c1 < 0xA0) return false;  // overlong
      if (c == 0xED && c1 > 0x9F) return false;  // surrogate
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      unsigned char c1 = p[i + 1];
      if (c == 0xF0 && c1 < 0x90) return false;  // overlong
      if (c == 0xF4 && c1 > 0x8F) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

namespace {

// Sequential reader over a file with a small buffer, for the table walk.
class TableReader {
 public:
  explicit TableReader(const ReadFile& f) : f_(f) {}
  // Bytes of the file not taken yet, by the size recorded at open.
  std::uint64_t left() const { return f_.size() > taken_ ? f_.size() - taken_ : 0; }
  // Reads exactly n bytes into dst; false when the file ends first.
  bool take(char* dst, std::size_t n) {
    taken_ += n;
    while (n > 0) {
      if (pos_ == end_) {
        end_ = f_.read(buf_, sizeof buf_);
        pos_ = 0;
        if (end_ == 0) return false;
      }
      std::size_t k = std::min(n, end_ - pos_);
      std::memcpy(dst, buf_ + pos_, k);
      pos_ += k;
      dst += k;
      n -= k;
    }
    return true;
  }

 private:
  const ReadFile& f_;
  char buf_[65536];
  std::size_t pos_ = 0, end_ = 0;
  std::uint64_t taken_ = 0;
};

std::uint64_t le(const unsigned char* b, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

std::optional<std::vector<ImxEntry>> read_imx_toc(const std::string& path) {
  try {
    ReadFile f(path);
    if (!f.regular()) return std::nullopt;
    auto reader = std::make_unique<TableReader>(f);
    unsigned char head[8];
    if (!reader->take(reinterpret_cast<char*>(head), 8)) return std::nullopt;
    if (std::memcmp(head, "IMX\0", 4) != 0) return std::nullopt;
    std::uint64_t count = le(head + 6, 2);
    std::vector<ImxEntry> toc;
    // Never reserve more entries than the file could hold (18 bytes each at least).
    std::uint64_t fits = f.size() > 8 ? (f.size() - 8) / 18 : 0;
    toc.reserve(static_cast<std::size_t>(std::min(count, fits)));
    for (std::uint64_t i = 0; i < count; ++i) {
      unsigned char lb[2];
      if (!reader->take(reinterpret_cast<char*>(lb), 2)) return std::nullopt;
      std::size_t len = static_cast<std::size_t>(le(lb, 2));  // at most 65535
      // A name the file cannot hold is a table that ends early: refuse before allocating.
      if (len > reader->left()) return std::nullopt;
      std::string name(len, '\0');
      if (!reader->take(name.data(), len)) return std::nullopt;
      unsigned char span[16];
      if (!reader->take(reinterpret_cast<char*>(span), 16)) return std::nullopt;
      if (!valid_utf8(name)) return std::nullopt;
      toc.push_back(ImxEntry{std::move(name), le(span, 8), le(span + 8, 8)});
    }
    return toc;
  } catch (const SysFailure&) {
    return std::nullopt;
  }
}

bool starts_as_zip(const std::string& path) {
  try {
    ReadFile f(path);
    if (!f.regular()) return false;
    char head[4];
    if (f.read_at(0, head, 4) != 4) return false;
    return std::memcmp(head, "PK\x03\x04", 4) == 0 || std::memcmp(head, "PK\x05\x06", 4) == 0;
  } catch (const SysFailure&) {
    return false;
  }
}

}  // namespace ferrule::bundle
