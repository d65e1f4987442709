// The real FFT kernels: in place, single precision, no allocation and no
// call out. Every spectral unit of the server reads their layout.
//
// A block of N = 2^log2N reals (8 <= N <= 262144) becomes its packed
// spectrum, N floats:
//   [0]        Re X[0]     (DC)
//   [1]        Re X[N/2]   (Nyquist)
//   [2k]       Re X[k]     k = 1 .. N/2 - 1
//   [2k + 1]   Im X[k]
// with X[k] = sum over m of x[m] e^(-2 pi i k m / N): unnormalised, negative
// exponent. The inverse takes that layout back to the samples, the factor
// 1/N included, so forward then inverse is the identity up to rounding.
//
// cosineTable holds cos(2 pi i / N) for i = 0 .. N/4 (the FFT service's
// cosine table of that size); sines are read from it by quarter-wave
// symmetry. `rows` consecutive blocks are transformed; rows <= 0 does nothing.
#pragma once

#include <cstdint>

namespace orvane {

void Fft_RealForward(float* data, int32_t log2N, int32_t rows, const float* cosineTable);
void Fft_RealInverse(float* data, int32_t log2N, int32_t rows, const float* cosineTable);

}  // namespace orvane
