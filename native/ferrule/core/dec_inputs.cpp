// Decoder input records in display order.
#include "dec_inputs.h"

#include <algorithm>
#include <cstring>

namespace ferrule {

long dec_input_count(long blk, bool has_prev) {
  if (blk <= 0) return 0;
  return 4 * blk - (has_prev ? 0 : 3);
}

void build_dec_inputs(const float* const* lats, long blk, const float* prev, float* out) {
  constexpr std::size_t latent_bytes = static_cast<std::size_t>(LC * PLANE) * sizeof(float);
  float* rec = out;
  for (long j = 0; j < blk; ++j) {
    const float* cur = lats[j];
    const float* before = j > 0 ? lats[j - 1] : (prev ? prev : lats[0]);
    for (long p = (j == 0 && !prev) ? 3 : 0; p < 4; ++p) {
      std::memcpy(rec, cur, latent_bytes);
      std::memcpy(rec + LC * PLANE, before, latent_bytes);
      for (long q = 0; q < 4; ++q) {
        float* plane = rec + (2 * LC + q) * PLANE;
        std::fill(plane, plane + PLANE, q == p ? 1.0f : 0.0f);
      }
      rec += DEC_RECORD;
    }
  }
}

}  // namespace ferrule
