/*
 * Tests a radix-2 real FFT whose forward output is packed as DC at position 0, Nyquist at 1, then
 * bin k's real part at 2k and imaginary part at 2k+1. Signals with known spectra check that
 * layout. A random round trip checks the imaginary parts against a naive DFT and checks the
 * inverse scaling. Further tests cover the conjugation helpers, the smallest transform size and a
 * size that is not a power of two.
 */
#include "npw/base/radix2_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/random.h"
#include "support/naive_dft.h"

namespace NPW {
namespace {

// Every spectrum value but the listed positions must be 0.
void ExpectOnly(const std::vector<float>& spectrum, std::vector<std::pair<int, float>> nonZero, double tolerance) {
  // Listed positions overwrite zeros in a same-size vector, so each position must be below
  // spectrum.size(); one tolerance covers every position.
  std::vector<float> expected(spectrum.size(), 0.0f);
  for (const auto& [position, value] : nonZero) expected[position] = value;
  for (size_t k = 0; k < spectrum.size(); ++k) EXPECT_NEAR(spectrum[k], expected[k], tolerance) << "position " << k;
}

TEST(NpwRadix2Fft, TellingSignalsGiveTheirPackedSpectra) {
  const FFTTables tables;
  std::vector<float> impulse(16, 0.0f);
  impulse[0] = 1.0f;
  ASSERT_TRUE(RealFFTForward(&tables, impulse.data(), 16));
  // A unit impulse gives 1 for DC and Nyquist and 1 + 0i for every other bin, hence the
  // alternating 1, 0.
  EXPECT_EQ(impulse, std::vector<float>({1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));

  constexpr int n = 64;
  std::vector<float> constant(n, 1.0f);
  ASSERT_TRUE(RealFFTForward(&tables, constant.data(), n));
  ExpectOnly(constant, {{0, static_cast<float>(n)}}, 1e-5);

  std::vector<float> cosine(n);
  for (int j = 0; j < n; ++j) cosine[j] = static_cast<float>(std::cos(2 * std::numbers::pi * 3 * j / n));
  ASSERT_TRUE(RealFFTForward(&tables, cosine.data(), n));
  // A cosine of 3 cycles puts n/2 = 32 on bin 3's real part, position 2 * 3 = 6.
  ExpectOnly(cosine, {{6, n / 2.0f}}, 1e-4);

  std::vector<float> sine(n);
  for (int j = 0; j < n; ++j) sine[j] = static_cast<float>(std::sin(2 * std::numbers::pi * j / n));
  std::vector<float> conjugated = sine;
  ASSERT_TRUE(RealFFTForward(&tables, sine.data(), n));
  // A one-cycle sine gives +n/2 on bin 1's imaginary part, the sign of the +1 exponent used below;
  // the conjugated transform gives -n/2.
  ExpectOnly(sine, {{3, n / 2.0f}}, 1e-4);
  ASSERT_TRUE(RealFFTForwardConjugated(&tables, conjugated.data(), n));
  ExpectOnly(conjugated, {{3, -n / 2.0f}}, 1e-4);
}

TEST(NpwRadix2Fft, ForwardThenInverseGivesHalfTheLengthTimesTheInput) {
  const FFTTables tables;
  for (int n : {4, 128, 2048}) {
    tkz::platform::SeedRandom(n);
    std::vector<float> x(n);
    for (float& value : x) value = tkz::platform::NextRandom() / 32767.0f - 0.5f;
    std::vector<float> data = x;
    // The pointer is moved back one element because the transform indexes from 1; n / 2 is the
    // complex half size and 1 selects forward.
    ASSERT_TRUE(RealFFT(&tables, data.data() - 1, n / 2, 1));
    const auto expected = tkz::test::NaiveRealDft(x, +1);
    for (int k = 1; k < n / 2; ++k) EXPECT_NEAR(data[2 * k + 1], expected[k].imag(), 1e-3) << k;
    ASSERT_TRUE(RealFFT(&tables, data.data() - 1, n / 2, 2));
    // Direction 2 inverts; the round trip scales by n/2, so the tolerance grows with n.
    for (int j = 0; j < n; ++j) EXPECT_NEAR(data[j], x[j] * n / 2, 1e-3 * n) << "n=" << n << " j=" << j;
  }
}

TEST(NpwRadix2Fft, ConjugationOfPackedSpectra) {
  std::vector<float> floats = {1, 2, 3, 4, 5, 6};
  NegateOddFloats(floats.data(), 6);
  EXPECT_EQ(floats, std::vector<float>({1, 2, 3, -4, 5, -6}));
  std::vector<double> doubles = {1, 2, 3, 4};
  NegateOddDoubles(doubles.data(), 4);
  EXPECT_EQ(doubles, std::vector<double>({1, 2, 3, -4}));
}

TEST(NpwRadix2Fft, HalfSizeOneIsATransformNotAReadPastTheArray) {
  const FFTTables tables;
  // The transform indexes its data from 1: element 0 is an unused guard.
  float pair[] = {-99.0f, 2.0f, 5.0f};
  ASSERT_TRUE(RealFFT(&tables, pair, 1, 1));
  EXPECT_EQ(pair[0], -99.0f);
  // With half size 1 the pair {2, 5} becomes their sum 7 and difference -3, and the guard at index
  // 0 stays untouched.
  EXPECT_EQ(pair[1], 7.0f);
  EXPECT_EQ(pair[2], -3.0f);
  float three[] = {-99.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  EXPECT_FALSE(RealFFT(&tables, three, 3, 1)) << "not a power of two";
  // The rejected size leaves the data unchanged.
  EXPECT_EQ(three[1], 1.0f);
}

}  // namespace
}  // namespace NPW
