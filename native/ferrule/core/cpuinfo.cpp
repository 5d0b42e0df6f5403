#include "cpuinfo.h"

#include "files.h"

namespace ferrule::bundle {

namespace {

bool starts_with_flags(const std::string& line) { return line.compare(0, 5, "flags") == 0; }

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

}  // namespace ferrule::bundle
