// Sample conversion of the open-and-render module's audio input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlane_open {

// Float samples to signed 16-bit: each value is clipped to [-1, 1], scaled by 32767 in its own
// precision and truncated toward zero, so 1.0 gives 32767 and -1.0 gives -32767. Infinities clip
// to the ends of the range; NaN, for which the integer cast is undefined, gives 0.
void float_to_s16(const float* src, std::size_t n, std::int16_t* dst) noexcept;
void float_to_s16(const double* src, std::size_t n, std::int16_t* dst) noexcept;

}  // namespace vorlane_open
