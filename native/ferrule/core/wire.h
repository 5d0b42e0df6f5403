// Wire format of the step protocol between the render host and its parent: request words,
// frame record headers and the end marker, all little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ferrule {

inline constexpr std::uint32_t FLUSH_WORD = 0xFFFFFFFFu;
inline constexpr std::uint32_t RESET_WORD = 0xFFFFFFFEu;
inline constexpr std::uint32_t MAX_STEP_SAMPLES = 16777216u;  // 0x01000000, a valid count
inline constexpr std::int32_t END_MARKER = -1;

enum class StepKind { Flush, Reset, Audio, Desync };

// What a step word asks for. Audio covers 0 to MAX_STEP_SAMPLES samples.
StepKind classify_step(std::uint32_t word);

// Little-endian u32 of four bytes as they arrived.
std::uint32_t decode_u32le(const unsigned char* p);

// The four bytes of a signed 32-bit little-endian value.
void encode_i32le(std::int32_t v, unsigned char* out);

// The presentation index as it goes on the wire, or nothing when it does not fit a signed
// 32-bit value (a wrapped value could even read as the end marker).
std::optional<std::int32_t> wire_index(long long idx);

// The periodic throughput line. Never fails: a zero wall time gives "fps=inf".
std::string rtf_line(double rtf, long long chunks, double wall);

}  // namespace ferrule
