// Wire format of the step protocol.
#include "wire.h"

#include <cstdio>
#include <limits>

#include "constants.h"

namespace ferrule {

// Flush and reset are tested first because both words exceed MAX_STEP_SAMPLES; 0x01000000 is
// Audio, 0x01000001 is Desync.
StepKind classify_step(std::uint32_t word) {
  if (word == FLUSH_WORD) return StepKind::Flush;
  if (word == RESET_WORD) return StepKind::Reset;
  if (word <= MAX_STEP_SAMPLES) return StepKind::Audio;
  return StepKind::Desync;
}

std::uint32_t decode_u32le(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

// The unsigned cast keeps the shifts well defined for negatives, so END_MARKER (-1) becomes four
// 0xFF bytes.
void encode_i32le(std::int32_t v, unsigned char* out) {
  const auto u = static_cast<std::uint32_t>(v);
  out[0] = static_cast<unsigned char>(u & 0xFF);
  out[1] = static_cast<unsigned char>((u >> 8) & 0xFF);
  out[2] = static_cast<unsigned char>((u >> 16) & 0xFF);
  out[3] = static_cast<unsigned char>((u >> 24) & 0xFF);
}

// The bounds are checked in long long before narrowing, so 4294967295 yields nothing instead of
// wrapping to the end marker.
std::optional<std::int32_t> wire_index(long long idx) {
  if (idx < std::numeric_limits<std::int32_t>::min() || idx > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(idx);
}

std::string rtf_line(double rtf, long long chunks, double wall) {
  // A zero (or unmeasurably small) wall time means unbounded throughput, not a failure.
  const double mean = wall / static_cast<double>(chunks > 1 ? chunks : 1);
  const double fps = mean > 0.0 ? static_cast<double>(STEADY_PX) / mean : std::numeric_limits<double>::infinity();
  char buf[128];
  std::snprintf(buf, sizeof buf, "rtf=%.3f chunks=%lld fps=%.1f", rtf, chunks, fps);
  return buf;
}

}  // namespace ferrule
