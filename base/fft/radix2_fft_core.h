#pragma once

// The own in-place radix-2 FFT that both families carry beside the platform FFT: the classic
// decimation-in-time transform on arrays indexed from 1, its twiddle factors read from precomputed
// sine and cosine tables. The engine side (TKZ5, base/fft/radix2_fft.h) and the analysis side (NPW,
// npw/base/radix2_fft.h) behave alike and use these functions under their own names.
//
// Conventions:
// - "data" arrays are 1-based: data[1] is the first value, so a caller holding x[0..] passes x - 1.
//   The array wrappers below take 0-based arrays.
// - ComplexFFT with sign 1 computes X(k) = sum x(j) e^(+2 pi i jk / nn); any other sign gives the
//   exponent's negative. No scaling.
// - RealFFT forward (sign 1) of n = 2 nn reals leaves the packed spectrum F(k) = sum x[j] e^(+2 pi i
//   jk / n): 0-based x[0] = Re F(0), x[1] = Re F(n/2), x[2k] = Re F(k), x[2k+1] = Im F(k) for
//   k = 1 .. n/2 - 1. The inverse (any other sign) takes that packing and returns the samples times
//   nn; it is not normalised.
// - Twiddles are double precision; butterflies are formed in double precision and stored as floats.
// - Sizes: nn a power of two from 1 to 131072. Any other nn (or null tables or data) leaves the data
//   untouched and returns false; the transform then has no meaning rather than reading past the
//   array or past the tables.

#include <cstdint>

namespace tkz {

// Sine and cosine tables for the 18 sizes 2^0 .. 2^17: table k holds 2^k + 1 values,
// sin(pi j / 2^k) and cos(pi j / 2^k) for j = 0 .. 2^k. The values themselves (about 4.2 MB for all
// sizes) are built once per process, a size at a time on its first use (Sine or Cosine of it, as a
// transform of that size does) and thread-safely, and shared by every table set; a table set is a
// small read-only value that may be copied and read from any thread, and making one costs nothing.
class Radix2FftTables {
 public:
  static constexpr int kTableCount = 18;

  Radix2FftTables();

  // 2^k for k = 0 .. 17.
  int32_t Size(int k) const { return sizes_[k]; }
  // Table k (k = 0 .. 17); the first call for a k builds it.
  const double* Sine(int k) const;
  const double* Cosine(int k) const;

 private:
  int32_t sizes_[kTableCount];
};

// Largest nn of ComplexFFT and RealFFT.
inline constexpr int kRadix2MaxHalfSize = 131072;

// In-place transform of nn complex values held as (real, imaginary) pairs in data[1 .. 2 nn].
bool ComplexFFT(const Radix2FftTables* tables, float* data, int nn, int sign);
// In-place transform of 2 nn real values data[1 .. 2 nn].
bool RealFFT(const Radix2FftTables* tables, float* data, int nn, int sign);

// RealFFT on the 0-based data[0 .. n - 1] with nn = n / 2, in the given direction.
bool RealFFTArray(const Radix2FftTables* tables, float* data, int n, int sign);
// The same, giving (forward) or taking (inverse) the conjugated packed spectrum, whose kernel is
// e^(-2 pi i jk / n): after a forward transform, before an inverse one, every imaginary part
// data[3], data[5], .. data[n - 1] changes sign.
bool RealFFTConjugated(const Radix2FftTables* tables, float* data, int n, int sign);
// RealFFT with nn = 2 n over the 4 n values data[2 .. 4 n + 1]: the 1-based view starts one float
// after data. data[0] and data[1] are not touched.
bool RealFFTShifted(const Radix2FftTables* tables, float* data, int n, int sign);
// Conjugation of a packed spectrum of n values: the values at the odd positions 3, 5, .. below n
// change sign (positions 0 and 1 hold the real bins 0 and n / 2).
void NegateOddFloats(float* data, int n);
void NegateOddDoubles(double* data, int n);

}  // namespace tkz
