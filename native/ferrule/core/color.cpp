// Colour-correction kernels and the lookup-table description.
#include "color.h"

#include <cstdio>
#include <cstdlib>

namespace ferrule {

uint8_t gain_bias_value(uint8_t v, float gain, float bias) {
  float f = static_cast<float>(v);
  f = f * gain;  // two separately rounded float32 operations (built with -ffp-contract=off)
  f = f + bias;
  // Written so that NaN fails both comparisons' "keep" side: NaN becomes 0, and the cast
  // below only ever sees a value in [0, 255].
  f = f > 0.0f ? f : 0.0f;
  f = f < 255.0f ? f : 255.0f;
  return static_cast<uint8_t>(static_cast<int>(f));
}

ChannelTable table_from_rows(const uint8_t* rows) {
  ChannelTable t{};
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) t[c][v] = rows[c * 256 + v];
  return t;
}

ChannelTable gain_bias_table(const float gain[3], const float bias[3]) {
  ChannelTable t{};
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) t[c][v] = gain_bias_value(static_cast<uint8_t>(v), gain[c], bias[c]);
  return t;
}

void apply_table_interleaved(const uint8_t* in, uint8_t* out, size_t pixels, const ChannelTable& table) {
  const uint8_t* r = table[0].data();
  const uint8_t* g = table[1].data();
  const uint8_t* b = table[2].data();
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = in + 3 * i;
    uint8_t* q = out + 3 * i;
    uint8_t vr = r[p[0]], vg = g[p[1]], vb = b[p[2]];
    q[0] = vr;
    q[1] = vg;
    q[2] = vb;
  }
}

std::string describe_lut(const ChannelTable& lut) {
  std::string items;
  const char letters[] = "RGB";
  for (int c = 0; c < 3; ++c) {
    int max_d = 0;
    long sum = 0;
    for (int v = 0; v < 256; ++v) {
      int d = std::abs(static_cast<int>(lut[c][v]) - v);
      if (d > max_d) max_d = d;
      sum += d;
    }
    // The mean is a multiple of 1/256, exact in a double; glibc's printf rounds that exact
    // value half to even, as the ".1f" format of the Python side does.
    double mean = static_cast<double>(sum) / 256.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c max %d mean %.1f", letters[c], max_d, mean);
    if (c) items += "/";
    items += buf;
  }
  return "per-channel LUT (model->driver), deviation from identity: " + items;
}

}  // namespace ferrule
