// WSOLA time compression on the 2^24 fixed-point buffer scale.
//
// The input is turned into integers on a full scale of 2^24, cut into blocks of 1120 output
// samples whose input segments are chosen by a similarity search around their nominal
// positions, cross-faded over 192 samples and turned back into float32. Every rounding step
// and summation order is fixed, so results are reproducible bit for bit.
#pragma once

#include <cstddef>
#include <vector>

#include "constants.h"

namespace ferrule {

// One sample to the buffer scale: trunc(x * 2^31) saturated to 32 bits, then (s + 64) >> 7.
// NaN stays NaN; the result is an integer in [-2^24, 2^24] held exactly.
float wsola_to_buf(double x);
// One buffer-scale value back to float32: round halves up, * 128, saturate to 32 bits, / 2^31.
float wsola_from_buf(double v);

void wsola_to_buf(const double* in, float* out, std::size_t n);
void wsola_from_buf(const double* in, float* out, std::size_t n);

// Result length for n input samples: max(0, floor(n / factor + 0.5)).
// factor must be neither 0 nor NaN; throws std::bad_alloc when the length is beyond any
// allocation.
std::size_t tempo_wsola_length(std::size_t n, double factor);

// Compresses x[0, n) by factor into out[0, tempo_wsola_length(n, factor)).
// Same preconditions as tempo_wsola_length. Allocates its working buffers; touches nothing else.
void tempo_wsola(const double* x, std::size_t n, double factor, float* out);
void tempo_wsola(const float* x, std::size_t n, double factor, float* out);
std::vector<float> tempo_wsola(const float* x, std::size_t n, double factor = 1.25);

}  // namespace ferrule
