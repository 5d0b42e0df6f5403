// Sample work of the live-streaming facade: int16 to float32 scaling, linear resampling, the
// int16 audio of a tick and silence.
// Plain C++ over caller-owned arrays; no allocation, no Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlane::samples {

// out[i] = float(in[i]) / scale, in single precision.
void i16_to_f32(const int16_t* in, float* out, std::size_t n, float scale);

// data[i] = data[i] / scale in place, in single precision.
void div_f32(float* data, std::size_t n, float scale);

// out[i] = in[i] * scale in single precision, truncated toward zero to int16, without clipping
// (the callers' values lie within int16 range; anything else, NaN included, gives 0).
void f32_to_i16(const float* in, int16_t* out, std::size_t n, float scale);

// The int16 audio of one tick: `spt` samples, of which the first `avail` come from `pcm` and
// the rest are silence; each is clipped to [-1, 1], multiplied by `scale` in single precision
// and truncated toward zero (a NaN sample counts as silence).
void tick_audio(const float* pcm, std::size_t avail, int16_t* out, std::size_t spt, float scale);

// Silence: n zero samples.
void silence_f32(float* out, std::size_t n);
void silence_i16(int16_t* out, std::size_t n);

// Linear interpolation of the n_in samples of `in`, placed at k / n_in, at the n_out positions
// j / n_out (all in double precision); positions after the last input sample take it unchanged.
// The arithmetic is that of NumPy's interp, so results match it bit for bit. T: float or double.
template <typename T>
void resample_linear(const T* in, std::size_t n_in, T* out, std::size_t n_out);

// A signal resampled linearly as it arrives in pieces. Output sample j lies at input position
// j * src_rate / dst_rate, counted in input samples from the signal's first, so the positions
// run on across pieces at the exact step; the last input sample of the earlier pieces is kept
// for the interval that spans a boundary. Until the end, a piece gives the outputs whose
// position lies at or before its last sample; at the end, the positions past the last sample
// and before the signal's length take it unchanged. Plain state, owned by the caller.
struct ResampleRun {
  double src_rate = 0.0;  // input samples per second
  double dst_rate = 0.0;  // output samples per second
  std::uint64_t consumed = 0;  // input samples of the pieces so far
  std::uint64_t next = 0;  // index of the next output sample
  float last = 0.0f;  // the last input sample so far (when `consumed` > 0)
};

// Outputs that `resample_run` gives for a piece of `n_in` more input samples (n_in may be 0),
// with `end` the signal's last piece.
std::size_t resample_run_count(const ResampleRun& run, std::size_t n_in, bool end);

// Writes those `resample_run_count(run, n_in, end)` outputs for the piece `in` to `out`, each
// interpolated in double precision and rounded to float, and moves the run past the piece.
void resample_run(ResampleRun& run, const float* in, std::size_t n_in, float* out, bool end);

}  // namespace vorlane::samples
