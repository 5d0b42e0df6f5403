#include "samples.h"

#include <algorithm>
#include <cmath>

namespace vorlane::samples {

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
    out[i] = x == x ? static_cast<int16_t>(x * scale) : 0;
  }
  silence_i16(out + avail, spt - avail);
}

void silence_f32(float* out, std::size_t n) { std::fill(out, out + n, 0.0f); }

void silence_i16(int16_t* out, std::size_t n) { std::fill(out, out + n, int16_t{0}); }

template <typename T>
void resample_linear(const T* in, std::size_t n_in, T* out, std::size_t n_out) {
  const double din = static_cast<double>(n_in);
  const double dout = static_cast<double>(n_out);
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

namespace {

// Input position of output sample j of a run, in input samples.
double run_position(const ResampleRun& run, std::uint64_t j) {
  return static_cast<double>(j) * run.src_rate / run.dst_rate;
}

// Whether output j can be made once `total` input samples are in: its interval is complete
// (at or before the last sample), or at the end it lies before the signal's length.
bool run_ready(const ResampleRun& run, std::uint64_t j, std::uint64_t total, bool end) {
  const double x = run_position(run, j);
  const double limit = static_cast<double>(total);
  return end ? x < limit : x <= limit - 1.0;
}

}  // namespace

std::size_t resample_run_count(const ResampleRun& run, std::size_t n_in, bool end) {
  const std::uint64_t total = run.consumed + n_in;
  if (total == 0) return 0;
  // A first guess from the step, then exactly the test by which each output is made.
  const double reach = end ? static_cast<double>(total) : static_cast<double>(total) - 1.0;
  double guess = std::floor(reach * run.dst_rate / run.src_rate);
  std::uint64_t stop = guess > static_cast<double>(run.next) ? static_cast<std::uint64_t>(guess)
                                                             : run.next;
  while (stop > run.next && !run_ready(run, stop - 1, total, end)) --stop;
  while (run_ready(run, stop, total, end)) ++stop;
  return static_cast<std::size_t>(stop - run.next);
}

void resample_run(ResampleRun& run, const float* in, std::size_t n_in, float* out, bool end) {
  const std::size_t n_out = resample_run_count(run, n_in, end);
  const std::uint64_t total = run.consumed + n_in;
  // Input sample i of the signal: the kept last sample, or one of this piece.
  auto sample = [&](std::uint64_t i) -> double {
    if (i >= total) i = total - 1;  // past the end: the last sample is held
    return i < run.consumed ? static_cast<double>(run.last)
                            : static_cast<double>(in[i - run.consumed]);
  };
  for (std::size_t o = 0; o < n_out; ++o) {
    const double x = run_position(run, run.next + o);
    const double kf = std::floor(x);
    const auto k = static_cast<std::uint64_t>(kf);
    const double frac = x - kf;
    const double yk = sample(k);
    out[o] = static_cast<float>(frac == 0.0 ? yk : yk + (sample(k + 1) - yk) * frac);
  }
  run.next += n_out;
  if (n_in) run.last = in[n_in - 1];
  run.consumed = total;
}

template void resample_linear<float>(const float*, std::size_t, float*, std::size_t);
template void resample_linear<double>(const double*, std::size_t, double*, std::size_t);

}  // namespace vorlane::samples
