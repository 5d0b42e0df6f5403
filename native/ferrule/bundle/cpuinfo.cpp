#include "cpuinfo.h"

#include <vector>

#include "files.h"

namespace ferrule::bundle {

namespace {

bool starts_with_flags(const std::string& line) { return line.compare(0, 5, "flags") == 0; }

// White space as str.split() sees it: the ASCII blanks and information separators and the
// Unicode space characters.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at text[i] (valid UTF-8) and sets len to its byte count.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c < 0xF0) {
    len = 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  len = 4;
  return (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

}  // namespace

FlagsScan scan_flags_line(const std::string& path) {
  FlagsScan out;
  try {
    ReadFile f(path);
    std::string line;
    char buf[65536];
    bool pending_cr = false;  // a "\r" ended the last line; a "\n" right after it belongs to it
    // Hands over one complete line; true when the scan is decided.
    auto finish_line = [&](const char* end) {
      if (!valid_utf8(line)) {
        out.kind = FlagsScan::BadText;
        out.line = std::move(line) + end;  // the decoder's message then matches reading the text
        return true;
      }
      if (starts_with_flags(line)) {
        out.kind = FlagsScan::Found;
        out.line = std::move(line);
        return true;
      }
      line.clear();
      return false;
    };
    while (true) {
      std::size_t got = f.read(buf, sizeof buf);
      if (got == 0) break;
      for (std::size_t i = 0; i < got; ++i) {
        char c = buf[i];
        if (pending_cr) {
          pending_cr = false;
          if (c == '\n') continue;
        }
        if (c == '\n' || c == '\r') {
          pending_cr = c == '\r';
          if (finish_line(c == '\r' ? "\r" : "\n")) return out;
        } else {
          line.push_back(c);
        }
      }
    }
    if (!line.empty() && finish_line("")) return out;
    out.kind = FlagsScan::NoFlagsLine;
    return out;
  } catch (const SysFailure&) {
    out.kind = FlagsScan::Unreadable;
    return out;
  }
}

std::optional<std::string_view> after_colon(std::string_view line) {
  auto cut = line.find(':');
  if (cut == std::string_view::npos) return std::nullopt;
  return line.substr(cut + 1);
}

std::optional<std::string> int8_dot_flag(std::string_view text) {
  std::vector<std::string_view> names;
  std::size_t start = 0, i = 0, len = 0;
  while (i < text.size()) {
    char32_t c = code_point_at(text, i, len);
    if (is_space(c)) {
      if (i > start) names.push_back(text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (text.size() > start) names.push_back(text.substr(start));
  for (const char* want : INT8_DOT_FLAG_NAMES)
    for (auto n : names)
      if (n == want) return std::string(want);
  return std::nullopt;
}

}  // namespace ferrule::bundle
