#pragma once

// The engine side's own radix-2 FFT with its sine and cosine tables. Every FFT frame processor owns
// a table set; the transforms themselves have no caller on the render path. The behaviour (1-based
// arrays, sign and packing conventions, supported sizes) is described in base/fft/radix2_fft_core.h,
// shared with the analysis side.

#include "base/fft/radix2_fft_core.h"

namespace TKZ5 {

using FFTTables = tkz::Radix2FftTables;

// ComplexFFT (tables, data[1 .. 2N], N, sign) and RealFFT (tables, data[1 .. 2N], N, sign).
using tkz::ComplexFFT;
using tkz::RealFFT;

// Wrappers on 0-based arrays: RealFFTArray (tables, data, n, sign), RealFFTConjugated (tables, data,
// n, sign), RealFFTShifted (tables, data, n, sign), NegateOddFloats (data, n), NegateOddDoubles
// (data, n). The conjugations negate every imaginary part of the n-value packed spectrum, as the
// analysis side's do: negating only those below position n / 2 would leave the upper bins with the
// other sign convention, which is no spectrum at all.
using tkz::NegateOddDoubles;
using tkz::NegateOddFloats;
using tkz::RealFFTArray;
using tkz::RealFFTConjugated;
using tkz::RealFFTShifted;

}  // namespace TKZ5
