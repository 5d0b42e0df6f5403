// Decoder input records in display order.
#include "dec_inputs.h"

#include <algorithm>
#include <cstring>

namespace ferrule {

long dec_input_count(long blk, bool has_prev) {
  if (blk <= 0) return 0;
  return 4 * blk - (has_prev ? 0 : 3);
}

void build_dec_input_rows(const float* const* lats, long blk, const float* prev, long first, long count, long rows,
                          float* out) {
  constexpr std::size_t latent_bytes = static_cast<std::size_t>(LC * PLANE) * sizeof(float);
  // Without a previous latent the block's records start at (0, 3): record r is then the
  // record r + 3 of a block that has one.
  const long skipped = prev ? 0 : 3;
  for (long r = 0; r < count; ++r) {
    const long k = first + r + skipped;
    const long j = k / 4, p = k % 4;
    const float* cur = lats[j];
    const float* before = j > 0 ? lats[j - 1] : (prev ? prev : lats[0]);
    float* rec = out + r * DEC_RECORD;
    std::memcpy(rec, cur, latent_bytes);
    std::memcpy(rec + LC * PLANE, before, latent_bytes);
    for (long q = 0; q < 4; ++q) {
      float* plane = rec + (2 * LC + q) * PLANE;
      std::fill(plane, plane + PLANE, q == p ? 1.0f : 0.0f);
    }
  }
  if (rows > count) std::fill(out + count * DEC_RECORD, out + rows * DEC_RECORD, 0.0f);
}

void build_dec_inputs(const float* const* lats, long blk, const float* prev, float* out) {
  const long n = dec_input_count(blk, prev != nullptr);
  build_dec_input_rows(lats, blk, prev, 0, n, n, out);
}

}  // namespace ferrule
