// Sample work of the live-streaming facade: int16 to float32 scaling, linear resampling, the
// int16 audio of a tick and silence.
// Plain C++ over caller-owned arrays; no allocation, no Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlane_avatar {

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

}  // namespace vorlane_avatar
