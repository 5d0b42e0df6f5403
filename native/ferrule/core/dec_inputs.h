// Decoder input records: for each frame of a block of latents, 36 planes of LH x LW values:
// the current latent, the latent before it and a one-hot position of the frame among the
// latent's four frames.
#pragma once

#include <cstddef>

#include "constants.h"

namespace ferrule {

inline constexpr long DEC_CHANNELS = 2 * LC + 4;
inline constexpr long DEC_RECORD = DEC_CHANNELS * PLANE;  // floats per record

// Records for a block of blk latents: four per latent, except that the first latent of a
// stream (no previous latent) yields only its last position. 0 when blk <= 0.
long dec_input_count(long blk, bool has_prev);

// Writes records [first, first + count) of the block's dec_input_count(blk, prev != nullptr)
// records to rows 0 .. count-1 of out, in display order (latent j ascending, then position p
// ascending), and zeros to rows count .. rows-1. lats[j] points to latent j's LC x PLANE
// values; prev is the latent before lats[0] or nullptr at the start of a stream, where
// lats[0] stands in for its own predecessor. Every value of the rows rows is written.
void build_dec_input_rows(const float* const* lats, long blk, const float* prev, long first, long count, long rows,
                          float* out);

// All records of the block, rows = count = dec_input_count(blk, prev != nullptr).
void build_dec_inputs(const float* const* lats, long blk, const float* prev, float* out);

}  // namespace ferrule
