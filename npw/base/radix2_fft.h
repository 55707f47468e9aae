#pragma once

// The analysis side's own radix-2 FFT: the spectral analysers take their magnitude spectra with it
// and the spectral frame processor owns a table set for it. It is the engine side's transform (see
// base/fft/radix2_fft_core.h for the 1-based arrays, the sign and packing conventions and the supported
// sizes); the analysis side wraps it only in the forward direction on 0-based arrays.

#include "base/fft/radix2_fft_core.h"

namespace NPW {

using FFTTables = tkz::Radix2FftTables;

// ComplexFFT (tables, data[1 .. 2nn], nn, sign) and RealFFT (tables, data[1 .. 2nn], nn, sign).
using tkz::ComplexFFT;
using tkz::RealFFT;

// Forward transform of x[0 .. n - 1] in the packing of RealFFT (kernel e^(+2 pi i jk / n)).
inline bool RealFFTForward(const FFTTables* tables, float* x, int n) {
  return tkz::RealFFTArray(tables, x, n, 1);
}

// Forward transform of x[0 .. n - 1] whose imaginary parts x[3], x[5], .. x[n - 1] then change sign:
// the spectrum with the kernel e^(-2 pi i jk / n).
inline bool RealFFTForwardConjugated(const FFTTables* tables, float* x, int n) {
  return tkz::RealFFTConjugated(tables, x, n, 1);
}

// Conjugation of a packed spectrum of n floats or doubles (odd positions 3, 5, .. below n).
using tkz::NegateOddDoubles;
using tkz::NegateOddFloats;

// RealFFT with 2 nn and the sign given over the 4 nn values that begin two positions after data.
using tkz::RealFFTShifted;

}  // namespace NPW
