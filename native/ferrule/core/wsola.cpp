// WSOLA time compression on the 2^24 fixed-point buffer scale.
#include "wsola.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace ferrule {

namespace {

constexpr long OV = SR_WSOLA_OVERLAP;                  // cross-fade and compared stretch length
constexpr long HOP = SR_WSOLA_SEGMENT - OV;            // output samples per block
constexpr long HALF = (SR_WSOLA_SEARCH - 1) / 2;       // search radius
constexpr long NCAND = 2 * HALF + 1;                   // candidate offsets -HALF .. +HALF
constexpr long PAD = HALF + SR_WSOLA_SEGMENT + 1;      // zeros before and after the input

// Two float64 lanes; plain IEEE element-wise arithmetic, with no contraction (-ffp-contract=off).
typedef double v2d __attribute__((vector_size(16)));

inline v2d load2(const double* p) {
  v2d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Index of the candidate stretch c[k, k + OV), k in [0, NCAND), closest to t[0, OV) by the sum
// of squared differences. Each candidate's sum runs strictly in order of increasing i in its
// own float64 accumulator; eight candidates advance side by side, which leaves every sum's
// order untouched. A NaN sum beats every number (the first NaN wins); among equal sums the
// lowest index wins.
long best_candidate(const float* c, const float* t) {
  constexpr long TILE = 8;
  constexpr long NTILE = (NCAND + TILE - 1) / TILE;
  constexpr long NC = NTILE * TILE;
  // Widened once per block: every value is an integer of at most 2^24 in magnitude (or NaN),
  // so each difference and square is exact and only the running sums round.
  alignas(16) double cd[NC + OV];
  alignas(16) double td[OV];
  for (long i = 0; i < NCAND + OV - 1; ++i) cd[i] = c[i];
  for (long i = NCAND + OV - 1; i < NC + OV; ++i) cd[i] = 0.0;  // feeds only the unused lanes
  for (long i = 0; i < OV; ++i) td[i] = t[i];

  alignas(16) double ssd[NC];
  for (long tile = 0; tile < NTILE; ++tile) {
    const double* p = cd + tile * TILE;
    v2d a0 = {0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0;
    for (long i = 0; i < OV; ++i) {
      const v2d tv = {td[i], td[i]};
      const v2d d0 = load2(p + i) - tv;
      const v2d d1 = load2(p + i + 2) - tv;
      const v2d d2 = load2(p + i + 4) - tv;
      const v2d d3 = load2(p + i + 6) - tv;
      a0 += d0 * d0;
      a1 += d1 * d1;
      a2 += d2 * d2;
      a3 += d3 * d3;
    }
    std::memcpy(ssd + tile * TILE + 0, &a0, sizeof a0);
    std::memcpy(ssd + tile * TILE + 2, &a1, sizeof a1);
    std::memcpy(ssd + tile * TILE + 4, &a2, sizeof a2);
    std::memcpy(ssd + tile * TILE + 6, &a3, sizeof a3);
  }

  long best = 0;
  for (long k = 0; k < NCAND; ++k) {
    if (std::isnan(ssd[k])) return k;
    if (ssd[k] < ssd[best]) best = k;
  }
  return best;
}

template <typename T>
void tempo_impl(const T* x, std::size_t n, double factor, float* out) {
  const std::size_t n_out = tempo_wsola_length(n, factor);
  if (n_out == 0) return;
  const double skip = factor * static_cast<double>(HOP);
  auto nominal = [skip](long blk) { return static_cast<long>(std::floor(static_cast<double>(blk) * skip + 0.5)); };

  // Zeros after the input reach past the farthest read of any block (its candidates, its
  // segment and the next block's continuation); for every positive factor that is within PAD.
  const long nblocks = static_cast<long>((n_out + HOP - 1) / HOP);
  const long ln = static_cast<long>(n);
  long after = PAD;
  for (long b = 1; b < nblocks; ++b) after = std::max(after, nominal(b) + HALF + SR_WSOLA_SEGMENT + 1 - ln);

  // pb[a] is input sample a on the buffer scale, 0.0 outside [0, n).
  std::vector<float> pbuf(static_cast<std::size_t>(PAD + ln + after), 0.0f);
  float* pb = pbuf.data() + PAD;
  for (std::size_t i = 0; i < n; ++i) pb[i] = wsola_to_buf(static_cast<double>(x[i]));

  float w[OV], u[OV];
  const float inv = 1.0f / static_cast<float>(OV);
  for (long i = 0; i < OV; ++i) {
    w[i] = static_cast<float>(i) * inv;
    u[i] = 1.0f - w[i];
  }

  long q = 0;  // input start of the previous block's segment
  for (long blk = 0; blk < nblocks; ++blk) {
    const long o0 = blk * HOP;
    const long emit = std::min<long>(HOP, static_cast<long>(n_out) - o0);
    float* dst = out + o0;
    if (blk == 0) {
      std::memcpy(dst, pb, static_cast<std::size_t>(emit) * sizeof(float));
      continue;
    }
    const float* tail = pb + q + HOP;  // natural continuation of the previous segment
    const long nom = nominal(blk);
    const long qj = nom - HALF + best_candidate(pb + nom - HALF, tail);
    const float* seg = pb + qj;
    const long nmix = std::min(emit, OV);
    for (long i = 0; i < nmix; ++i) {
      const float a = tail[i] * u[i];
      const float b = seg[i] * w[i];
      dst[i] = a + b;
    }
    if (emit > OV) std::memcpy(dst + OV, seg + OV, static_cast<std::size_t>(emit - OV) * sizeof(float));
    q = qj;
  }

  for (std::size_t i = 0; i < n_out; ++i) out[i] = wsola_from_buf(static_cast<double>(out[i]));
}

}  // namespace

float wsola_to_buf(double x) {
  double s = std::trunc(x * 2147483648.0);
  if (s < -2147483648.0)
    s = -2147483648.0;
  else if (s > 2147483647.0)
    s = 2147483647.0;
  return static_cast<float>(std::floor((s + 64.0) / 128.0));
}

float wsola_from_buf(double v) {
  double s = std::floor(v + 0.5) * 128.0;
  if (s < -2147483648.0)
    s = -2147483648.0;
  else if (s > 2147483647.0)
    s = 2147483647.0;
  return static_cast<float>(s / 2147483648.0);
}

void wsola_to_buf(const double* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = wsola_to_buf(in[i]);
}

void wsola_from_buf(const double* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = wsola_from_buf(in[i]);
}

std::size_t tempo_wsola_length(std::size_t n, double factor) {
  const double v = std::floor(static_cast<double>(n) / factor + 0.5);
  if (!(v > 0.0)) return 0;
  if (v >= 0x1p60) throw std::bad_alloc();
  return static_cast<std::size_t>(v);
}

void tempo_wsola(const double* x, std::size_t n, double factor, float* out) { tempo_impl(x, n, factor, out); }

void tempo_wsola(const float* x, std::size_t n, double factor, float* out) { tempo_impl(x, n, factor, out); }

std::vector<float> tempo_wsola(const float* x, std::size_t n, double factor) {
  std::vector<float> out(tempo_wsola_length(n, factor));
  tempo_impl(x, n, factor, out.data());
  return out;
}

}  // namespace ferrule
