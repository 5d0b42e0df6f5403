#include "pcm.h"

namespace vorlane_open {
namespace {

template <typename T>
void convert(const T* src, std::size_t n, std::int16_t* dst) noexcept {
  const T lo = T(-1), hi = T(1), scale = T(32767);
  for (std::size_t i = 0; i < n; ++i) {
    const T x = src[i];
    // Comparisons with NaN are false: a NaN passes both clips and is caught here.
    const T c = x < lo ? lo : (x > hi ? hi : x);
    dst[i] = c == c ? static_cast<std::int16_t>(c * scale) : std::int16_t(0);
  }
}

}  // namespace

void float_to_s16(const float* src, std::size_t n, std::int16_t* dst) noexcept {
  convert(src, n, dst);
}

void float_to_s16(const double* src, std::size_t n, std::int16_t* dst) noexcept {
  convert(src, n, dst);
}

}  // namespace vorlane_open
