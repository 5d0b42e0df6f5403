#include "cpuinfo.h"

#include <vector>

#include "files.h"

namespace ferrule::bundle {

namespace {

bool starts_with_flags(const std::string& line) { return line.compare(0, 5, "flags") == 0; }

// ASCII white space as str.split() sees it, the information separators included.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || (c >= 0x1C && c <= 0x1F);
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
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    if (j > i) names.push_back(text.substr(i, j - i));
    i = j;
  }
  for (const char* want : INT8_DOT_FLAG_NAMES)
    for (auto n : names)
      if (n == want) return std::string(want);
  return std::nullopt;
}

}  // namespace ferrule::bundle
