/*
 * Converts samples between int16 and float32 by a caller-given scale, builds one tick's int16
 * audio padded with silence, and resamples linearly in double precision. The functions share no
 * state and write only into caller-owned arrays of the given lengths; resample_linear is
 * instantiated here for float and double.
 */
#include "samples.h"

#include <algorithm>
#include <cmath>

namespace vorlane_avatar {

void i16_to_f32(const int16_t* in, float* out, std::size_t n, float scale) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) / scale;
}

void div_f32(float* data, std::size_t n, float scale) {
  for (std::size_t i = 0; i < n; ++i) data[i] = data[i] / scale;
}

void f32_to_i16(const float* in, int16_t* out, std::size_t n, float scale) {
  for (std::size_t i = 0; i < n; ++i) {
    const float y = in[i] * scale;
    // Truncation toward zero; the range test keeps the conversion defined for any input.
    out[i] = (y > -32769.0f && y < 32768.0f) ? static_cast<int16_t>(static_cast<int32_t>(y)) : 0;
  }
}

void tick_audio(const float* pcm, std::size_t avail, int16_t* out, std::size_t spt, float scale) {
  if (avail > spt) avail = spt;
  for (std::size_t i = 0; i < avail; ++i) {
    float x = pcm[i];
    x = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    // NaN passes the clip unchanged because both comparisons are false, and x == x fails only for
    // NaN, which becomes 0.
    out[i] = x == x ? static_cast<int16_t>(x * scale) : 0;
  }
  // avail was capped at spt above, so spt - avail never wraps around.
  silence_i16(out + avail, spt - avail);
}

void silence_f32(float* out, std::size_t n) { std::fill(out, out + n, 0.0f); }

void silence_i16(int16_t* out, std::size_t n) { std::fill(out, out + n, int16_t{0}); }

template <typename T>
void resample_linear(const T* in, std::size_t n_in, T* out, std::size_t n_out) {
  const double din = static_cast<double>(n_in);
  const double dout = static_cast<double>(n_out);
  // Position of the last input sample: n_in = 4 gives 0.75, so outputs at or past it copy in[3].
  const double last_x = static_cast<double>(n_in - 1) / din;
  std::size_t k = 0;  // the input interval [k / n_in, (k + 1) / n_in) holding the position
  for (std::size_t j = 0; j < n_out; ++j) {
    const double x = static_cast<double>(j) / dout;
    if (x >= last_x) {
      out[j] = in[n_in - 1];
      continue;
    }
    while (static_cast<double>(k + 1) / din <= x) ++k;
    const double xk = static_cast<double>(k) / din;
    const double yk = static_cast<double>(in[k]);
    // An exact hit copies the sample: n_in = 4, n_out = 8, j = 2 gives x = 0.25, k = 1, xk = 0.25.
    if (x == xk) {
      out[j] = in[k];
      continue;
    }
    const double xk1 = static_cast<double>(k + 1) / din;
    const double yk1 = static_cast<double>(in[k + 1]);
    const double slope = (yk1 - yk) / (xk1 - xk);
    double y = slope * (x - xk) + yk;
    if (std::isnan(y)) {  // an infinite sample: try from the other end, as NumPy does
      y = slope * (x - xk1) + yk1;
      if (std::isnan(y) && yk == yk1) y = yk;
    }
    out[j] = static_cast<T>(y);
  }
}

template void resample_linear<float>(const float*, std::size_t, float*, std::size_t);
template void resample_linear<double>(const double*, std::size_t, double*, std::size_t);

}  // namespace vorlane_avatar
