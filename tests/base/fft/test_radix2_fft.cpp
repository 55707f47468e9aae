/*
 * Tests the radix-2 FFT: the shared sine and cosine tables, the complex and packed real transforms
 * against a naive DFT, the conjugated and shifted variants, size rejection, and the largest size.
 * Signals come from a reseeded generator, so every run repeats, and tolerances grow as n log n.
 * RealFFT and ComplexFFT are given a pointer one before the first value; the Array and Conjugated
 * wrappers take the values directly. Real results pack the DC real part at element 0 and the
 * Nyquist real part at element 1, and inverses are unnormalised, scaling by n / 2.
 */
#include "base/fft/radix2_fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/random.h"
#include "support/naive_dft.h"

namespace TKZ5 {
namespace {

using tkz::test::NaiveDft;
using tkz::test::NaiveRealDft;

// Reseeds the shared generator, so the same n and seed always give the same signal.
std::vector<float> RandomSignal(int n, uint32_t seed) {
  tkz::platform::SeedRandom(seed);
  std::vector<float> x(n);
  for (float& value : x) value = tkz::platform::NextRandom() / 16383.5f - 1.0f;
  return x;
}

// Tolerance of a float transform of n values of magnitude <= 1.
double Tolerance(int n) { return 2e-6 * n * std::log2(2.0 * n); }

TEST(Radix2Tables, HoldTheSinesAndCosinesOfEverySize) {
  const FFTTables tables;
  for (int k = 0; k < FFTTables::kTableCount; ++k) {
    // Table k holds angles pi j / 2^k for j = 0 .. 2^k, so index size is pi and index size / 2 is
    // pi / 2.
    const int size = 1 << k;
    ASSERT_EQ(tables.Size(k), size);
    EXPECT_EQ(tables.Sine(k)[0], 0.0) << k;
    EXPECT_EQ(tables.Cosine(k)[0], 1.0) << k;
    EXPECT_EQ(tables.Cosine(k)[size], -1.0) << k;
    // cos of the double nearest pi rounds to exactly -1, but its sine is about 1.2e-16, hence NEAR
    // here.
    EXPECT_NEAR(tables.Sine(k)[size], 0.0, 1e-15) << k;
    if (k >= 1) {
      EXPECT_EQ(tables.Sine(k)[size / 2], 1.0) << k;
      EXPECT_NEAR(tables.Cosine(k)[size / 2], 0.0, 1e-15) << k;
    }
  }
  // Table 2 steps by pi / 4, so entry 1 is sin(pi / 4) = sqrt(0.5); table 17 steps by pi / 131072.
  EXPECT_DOUBLE_EQ(tables.Sine(2)[1], std::sqrt(0.5));
  EXPECT_DOUBLE_EQ(tables.Cosine(17)[1], std::cos(std::numbers::pi / 131072));
  EXPECT_DOUBLE_EQ(tables.Sine(17)[12345], std::sin(std::numbers::pi / 131072 * 12345));
}

// Every entry is the sine and cosine of its own angle pi j / 2^k, to the last bit: a transform's
// result must not depend on how the tables were filled.
TEST(Radix2Tables, EveryEntryIsExactlyItsAnglesSineAndCosine) {
  const FFTTables tables;
  for (int k = 0; k < FFTTables::kTableCount; ++k) {
    const int size = 1 << k;
    const double step = std::numbers::pi / size;
    int mismatches = 0;
    for (int j = 0; j <= size; ++j) {
      // Compared with != on purpose: an entry one ulp away from sin(step j) or cos(step j) counts
      // as a mismatch.
      if (tables.Sine(k)[j] != std::sin(step * j) || tables.Cosine(k)[j] != std::cos(step * j)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0) << "table " << k;
  }
}

TEST(Radix2Tables, AreBuiltOnceAndSharedAcrossThreads) {
  std::vector<const double*> seen(8);
  std::vector<std::thread> threads;
  // Each thread builds its own FFTTables object; equal pointers show that every instance shares
  // one set of tables.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&seen, t] { seen[t] = FFTTables().Sine(17); });
  for (std::thread& thread : threads) thread.join();
  for (const double* table : seen) EXPECT_EQ(table, FFTTables().Sine(17));
}

TEST(Radix2Fft, ComplexTransformMatchesTheDftInBothDirections) {
  const FFTTables tables;
  for (int nn : {1, 2, 4, 8, 32, 256, 1024}) {
    // The seed depends on nn, so each size gets its own signal; the 2 nn floats form nn
    // interleaved complex values.
    const std::vector<float> values = RandomSignal(2 * nn, 100 + nn);
    std::vector<std::complex<double>> input(nn);
    for (int k = 0; k < nn; ++k) input[k] = {values[2 * k], values[2 * k + 1]};
    // Sign 1 is checked against the +i kernel, while -1 and 0 are both checked against the -i
    // kernel. Neither direction is scaled.
    for (int sign : {1, -1, 0}) {
      std::vector<float> data = values;
      ASSERT_TRUE(ComplexFFT(&tables, data.data() - 1, nn, sign));
      const auto expected = NaiveDft(input, sign == 1 ? 1 : -1);
      for (int k = 0; k < nn; ++k) {
        EXPECT_NEAR(data[2 * k], expected[k].real(), Tolerance(nn)) << "nn=" << nn << " sign=" << sign;
        EXPECT_NEAR(data[2 * k + 1], expected[k].imag(), Tolerance(nn)) << "nn=" << nn << " sign=" << sign;
      }
    }
  }
}

TEST(Radix2Fft, RealTransformMatchesTheDftInItsPacking) {
  const FFTTables tables;
  for (int n : {2, 4, 8, 16, 64, 512, 4096}) {
    const std::vector<float> x = RandomSignal(n, 7 + n);
    std::vector<float> data = x;
    // RealFFT counts n / 2 complex pairs, while RealFFTArray counts the n floats.
    ASSERT_TRUE(RealFFT(&tables, data.data() - 1, n / 2, 1));
    const auto expected = NaiveRealDft(x, +1);
    // Bins 0 and n / 2 are both real, so their real parts share slots 0 and 1.
    EXPECT_NEAR(data[0], expected[0].real(), Tolerance(n)) << n;
    EXPECT_NEAR(data[1], expected[n / 2].real(), Tolerance(n)) << n;
    for (int k = 1; k < n / 2; ++k) {
      EXPECT_NEAR(data[2 * k], expected[k].real(), Tolerance(n)) << "n=" << n << " k=" << k;
      EXPECT_NEAR(data[2 * k + 1], expected[k].imag(), Tolerance(n)) << "n=" << n << " k=" << k;
    }

    // The inverse is not normalised: forward then inverse gives the samples times n / 2.
    ASSERT_TRUE(RealFFTArray(&tables, data.data(), n, -1));
    // The tolerance is multiplied by n because the values come back scaled by n / 2.
    for (int j = 0; j < n; ++j) EXPECT_NEAR(data[j], x[j] * (n / 2), Tolerance(n) * n) << n;
  }
}

TEST(Radix2Fft, TellingSignalsGiveTheirSpectra) {
  const FFTTables tables;
  std::vector<float> impulse(8, 0.0f);
  impulse[0] = 1.0f;
  ASSERT_TRUE(RealFFTArray(&tables, impulse.data(), 8, 1));
  // An impulse has a flat spectrum: DC and Nyquist are 1 in slots 0 and 1, then every pair is 1 +
  // 0i.
  EXPECT_EQ(impulse, (std::vector<float>{1, 1, 1, 0, 1, 0, 1, 0}));

  // x[j] = sin(2 pi j / n): with the kernel e^(+2 pi i jk / n), Im F(1) = +n/2.
  constexpr int n = 32;
  std::vector<float> sine(n);
  for (int j = 0; j < n; ++j) sine[j] = static_cast<float>(std::sin(2 * std::numbers::pi * j / n));
  std::vector<float> conjugated = sine;
  ASSERT_TRUE(RealFFTArray(&tables, sine.data(), n, 1));
  // Element 3 is the imaginary part of bin 1.
  EXPECT_NEAR(sine[3], n / 2, 1e-4);
  ASSERT_TRUE(RealFFTConjugated(&tables, conjugated.data(), n, 1));
  EXPECT_NEAR(conjugated[3], -n / 2, 1e-4);
}

TEST(Radix2Fft, ConjugatedTransformConjugatesEveryBin) {
  const FFTTables tables;
  constexpr int n = 64;
  const std::vector<float> x = RandomSignal(n, 3);
  std::vector<float> data = x;
  ASSERT_TRUE(RealFFTConjugated(&tables, data.data(), n, 1));
  // With sign 1, RealFFTConjugated matches the -i kernel, the conjugate of what RealFFTArray
  // gives.
  const auto expected = NaiveRealDft(x, -1);
  EXPECT_NEAR(data[0], expected[0].real(), Tolerance(n));
  EXPECT_NEAR(data[1], expected[n / 2].real(), Tolerance(n));
  for (int k = 1; k < n / 2; ++k) {
    EXPECT_NEAR(data[2 * k], expected[k].real(), Tolerance(n)) << k;
    EXPECT_NEAR(data[2 * k + 1], expected[k].imag(), Tolerance(n)) << "bin " << k << " in the upper half too";
  }
  // Its inverse takes that spectrum back to the samples times n / 2.
  ASSERT_TRUE(RealFFTConjugated(&tables, data.data(), n, 0));
  for (int j = 0; j < n; ++j) EXPECT_NEAR(data[j], x[j] * (n / 2), 1e-3) << j;
}

TEST(Radix2Fft, ShiftedTransformWorksTwoFloatsIn) {
  const FFTTables tables;
  constexpr int n = 8;  // 4 n = 32 values
  const std::vector<float> x = RandomSignal(4 * n, 5);
  // Two guard floats sit before and after the 4n values; only buffer[2 .. 4n + 1] may change.
  std::vector<float> buffer(4 * n + 4, -7.0f);
  std::copy(x.begin(), x.end(), buffer.begin() + 2);
  std::vector<float> reference = x;
  // With n = 8 it transforms 4n = 32 floats, and must match RealFFTArray on the same data bit for
  // bit.
  ASSERT_TRUE(RealFFTShifted(&tables, buffer.data(), n, 1));
  ASSERT_TRUE(RealFFTArray(&tables, reference.data(), 4 * n, 1));
  EXPECT_EQ(buffer[0], -7.0f);
  EXPECT_EQ(buffer[1], -7.0f);
  EXPECT_EQ(buffer[4 * n + 2], -7.0f);
  EXPECT_EQ(buffer[4 * n + 3], -7.0f);
  for (int k = 0; k < 4 * n; ++k) EXPECT_EQ(buffer[k + 2], reference[k]) << k;
}

TEST(Radix2Fft, NegationOfOddPositionsSkipsTheRealBins) {
  float floats[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Odd indices from 3 upward are negated; index 1, which holds the Nyquist real part, is kept.
  NegateOddFloats(floats, 8);
  EXPECT_EQ(std::vector<float>(floats, floats + 8), (std::vector<float>{1, 2, 3, -4, 5, -6, 7, -8}));
  double doubles[] = {1, 2, 3, 4, 5, 6};
  NegateOddDoubles(doubles, 6);
  EXPECT_EQ(std::vector<double>(doubles, doubles + 6), (std::vector<double>{1, 2, 3, -4, 5, -6}));
}

TEST(Radix2Fft, UnsupportedSizesLeaveTheDataAlone) {
  const FFTTables tables;
  std::vector<float> data(16, 1.0f);
  const std::vector<float> before = data;
  // Zero, negatives, non-powers of two and 262144 must all be rejected before any value is
  // touched, as the equality with before shows.
  for (int nn : {0, -4, 3, 6, 262144}) {
    EXPECT_FALSE(RealFFT(&tables, data.data() - 1, nn, 1)) << nn;
    EXPECT_FALSE(ComplexFFT(&tables, data.data() - 1, nn, 1)) << nn;
  }
  EXPECT_FALSE(RealFFTArray(&tables, data.data(), 12, 1));
  EXPECT_FALSE(RealFFTArray(&tables, data.data(), 1, 1));
  EXPECT_FALSE(RealFFTShifted(&tables, data.data(), 0, 1));
  // Missing tables are rejected the same way.
  EXPECT_FALSE(RealFFT(nullptr, data.data() - 1, 4, 1));
  EXPECT_EQ(data, before);

  // Two values (nn = 1) are a whole transform: sum and difference, and back times 1.
  float pair[] = {3.0f, 1.0f};
  // {3, 1} gives sum 4 and difference 2; the inverse scales by n / 2 = 1, so 3 and 1 come back
  // exactly.
  ASSERT_TRUE(RealFFTArray(&tables, pair, 2, 1));
  EXPECT_EQ(pair[0], 4.0f);
  EXPECT_EQ(pair[1], 2.0f);
  ASSERT_TRUE(RealFFTArray(&tables, pair, 2, -1));
  EXPECT_EQ(pair[0], 3.0f);
  EXPECT_EQ(pair[1], 1.0f);
}

TEST(Radix2Fft, LargestSizeRoundTrips) {
  const FFTTables tables;
  constexpr int n = 2 * tkz::kRadix2MaxHalfSize;
  std::vector<float> data(n, 0.0f);
  data[5] = 1.0f;
  ASSERT_TRUE(RealFFTArray(&tables, data.data(), n, 1));
  // For an impulse at 5, the real part of bin 1 is cos(2 pi 5 / n) under the +i kernel.
  EXPECT_NEAR(data[2 * 1], std::cos(2 * std::numbers::pi * 5 / n), 1e-6);
  ASSERT_TRUE(RealFFTArray(&tables, data.data(), n, -1));
  // The inverse puts n / 2 at the impulse; the tolerances are relative to n / 2 because float
  // error grows with the size.
  EXPECT_NEAR(data[5], n / 2, 1e-2 * n / 2);
  EXPECT_NEAR(data[6], 0.0, 1e-2 * n / 2 * 1e-2);
}

}  // namespace
}  // namespace TKZ5
