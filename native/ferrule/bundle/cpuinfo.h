// The processor-information probe of the int8 variant gate: the first "flags" line of a
// cpuinfo file and the int8 dot-product flag it names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ferrule::bundle {

// Flags that count as an int8 dot product, in order of preference.
inline constexpr const char* INT8_DOT_FLAG_NAMES[] = {"avx512_vnni", "avx_vnni"};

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

// The text after the first ":" of a flags line, or nullopt when it has none.
std::optional<std::string_view> after_colon(std::string_view line);

// The first of INT8_DOT_FLAG_NAMES among the white-space separated names of text, which must
// be valid UTF-8.
std::optional<std::string> int8_dot_flag(std::string_view text);

}  // namespace ferrule::bundle
