// The render host's one log channel: "[render-stream-ferrule] <text>" on standard error.
#pragma once

#include <string_view>

namespace ferrule {

inline constexpr const char* LOG_TAG = "[render-stream-ferrule]";

// Writes one ready-made text as a log line through the current sys.stderr and flushes it.
// Needs the GIL. Drops the line when the process has no standard error stream.
void elog(std::string_view text);

}  // namespace ferrule
