// The processor-information probe of the int8 variant gate: the first "flags" line of a
// cpuinfo file, read without blocking on a FIFO and with memory bounded by its longest line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ferrule::bundle {

struct FlagsScan {
  enum Kind {
    Unreadable,   // the file could not be opened or read
    NoFlagsLine,  // no line begins with "flags"
    Found,        // line holds the first line that begins with "flags"
    BadText,      // line holds a line, up to the first flags line, that is not valid UTF-8
  } kind = Unreadable;
  std::string line;  // Found: without its line end; BadText: with it
};

// Reads the file line by line (line ends "\n", "\r\n" or "\r") up to the first line that
// begins with "flags". Memory use is bounded by the longest line read.
FlagsScan scan_flags_line(const std::string& path);

}  // namespace ferrule::bundle
