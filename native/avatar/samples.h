// Sample work of the live-streaming facade: int16 to float32 scaling and linear resampling.
// Plain C++ over caller-owned arrays; no allocation, no Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlane_avatar {

// out[i] = float(in[i]) / scale, in single precision.
void i16_to_f32(const int16_t* in, float* out, std::size_t n, float scale);

// data[i] = data[i] / scale in place, in single precision.
void div_f32(float* data, std::size_t n, float scale);

// Linear interpolation of the n_in samples of `in`, placed at k / n_in, at the n_out positions
// j / n_out (all in double precision); positions after the last input sample take it unchanged.
// The arithmetic is that of NumPy's interp, so results match it bit for bit. T: float or double.
template <typename T>
void resample_linear(const T* in, std::size_t n_in, T* out, std::size_t n_out);

}  // namespace vorlane_avatar
