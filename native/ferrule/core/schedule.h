// Chunk schedule of the streaming renderer, in absolute sample offsets counted from the last
// reset: where each chunk's window starts, how much audio it needs, and how many chunks an
// utterance needs in all.
#pragma once

#include <algorithm>
#include <cstdint>

#include "constants.h"

namespace ferrule::sched {

// Largest chunk index (in magnitude) whose sample offsets fit comfortably in 64 bits.
inline constexpr int64_t MAX_CHUNK_INDEX = int64_t{1} << 40;

// Frame slots that chunk 0 decodes fewer than a steady chunk: 21 instead of 32.
inline constexpr int64_t CHUNK0_SHORTFALL = STEADY_PX - (4 * CHUNK0_LAT - 3);

constexpr int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

constexpr bool valid_chunk_index(int64_t ci) { return ci <= MAX_CHUNK_INDEX && ci >= -MAX_CHUNK_INDEX; }

// First frame slot of chunk ci's window.
constexpr int64_t start_pix(int64_t ci) { return ci <= 1 ? 0 : (ci - 1) * STEADY_PX; }

// First sample of chunk ci's window.
constexpr int64_t window_start(int64_t ci) { return start_pix(ci) * SPF; }

// Samples that must have been fed before chunk ci renders; also the end of its window's audio.
constexpr int64_t need(int64_t ci) { return std::min(window_start(ci) + WIN_SAMPLES, (ci + 1) * SPC); }

// Latents of chunk ci and the first token row they use.
constexpr int64_t latents(int64_t ci) { return ci == 0 ? CHUNK0_LAT : STEADY_LAT; }
constexpr int64_t token_row(int64_t ci) { return ci == 0 ? 0 : CHUNK0_LAT; }

// Chunks an utterance of `fed` samples needs in all: the smallest count whose decoded frames
// (21 for chunk 0, 32 for each later one) reach every frame slot that holds fed audio.
constexpr int64_t flush_chunk_count(int64_t fed) {
  int64_t end_fi = floor_div(fed + SPF - 1, SPF) - 1;  // last slot with audio, -1 for none
  return std::max<int64_t>(1, floor_div(end_fi + 1 + CHUNK0_SHORTFALL + STEADY_PX - 1, STEADY_PX));
}

static_assert(need(0) == 25600 && need(1) == 44000 && need(2) == 69600);
static_assert(flush_chunk_count(0) == 1 && flush_chunk_count(16800) == 1 && flush_chunk_count(16801) == 2);

}  // namespace ferrule::sched
