// Colour correction of decoded frames: per-channel lookup tables and gain/bias, as plain
// byte kernels. Both kinds work channel by channel on 8-bit values, so either one is fully
// described by a 3 x 256 table; the frame conversion and ColorCorrect.apply share it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ferrule {

// Row c maps a value of channel c (0 = R, 1 = G, 2 = B) to its corrected value.
using ChannelTable = std::array<std::array<uint8_t, 256>, 3>;

// The table of a "lut" correction from its 3 x 256 entries, row by row.
ChannelTable table_from_rows(const uint8_t* rows);

// One channel value through a gain and a bias: float32 product, then float32 sum (never
// fused), clipped to [0, 255] and truncated. A NaN result becomes 0.
uint8_t gain_bias_value(uint8_t v, float gain, float bias);

// The table of a gain/bias correction: entry v of row c is gain_bias_value(v, gain[c], bias[c]).
ChannelTable gain_bias_table(const float gain[3], const float bias[3]);

// Copies `pixels` interleaved RGB pixels from `in` to `out` through the table. `in` and
// `out` may be the same buffer.
void apply_table_interleaved(const uint8_t* in, uint8_t* out, size_t pixels, const ChannelTable& table);

// The one-line text of a lookup table: per channel the largest and the mean absolute
// deviation from the identity.
std::string describe_lut(const ChannelTable& lut);

}  // namespace ferrule
