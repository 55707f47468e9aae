#include "npw/analysis/polyphase_multirate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "npw/analysis/decimation_filters.h"
#include "npw/base/fir_response.h"

namespace NPW {
namespace {

constexpr float kGuard = -999.0f;

struct ListedFilter {
  int rate, factor, taps, delay;
  double tapSum, minus3, minus60;
};

// The stored filters as listed: lengths, delays, DC gains and band edges at the input rate.
constexpr ListedFilter kListed[] = {
    {11025, 2, 46, 23, 0.9847298, 1717, 2463},  {11025, 4, 58, 29, 0.9830976, 482, 1118},
    {22050, 4, 92, 46, 1.004971, 1709, 2464},   {22050, 8, 106, 53, 1.015976, 471, 1152},
    {44100, 4, 110, 55, 0.9991477, 3677, 5083}, {44100, 8, 222, 104, 0.9986629, 1814, 2497},
    {44100, 16, 579, 274, 1.040244, 435, 590},
    // Made for the default F0 estimator's low rate from the other common input rates: the 110-tap
    // filter's edges at the same fractions of the output rate, a DC gain of 1.
    {24000, 2, 56, 28, 1.0, 4002, 5532},        {32000, 2, 56, 28, 1.0, 5336, 7377},
    {88200, 8, 220, 110, 1.0, 3677, 5083},      {96000, 8, 220, 110, 1.0, 4002, 5532},
};

TEST(DecimationFilters, DesignedFiltersMeetTheirLengthsGainsAndBandEdges) {
  for (const ListedFilter& listed : kListed) {
    SCOPED_TRACE(testing::Message() << listed.rate << " Hz by " << listed.factor);
    const DecimationFilter* filter = FindDecimationFilter(listed.rate, listed.factor);
    ASSERT_NE(filter, nullptr);
    ASSERT_EQ(filter->tapCount, listed.taps);
    EXPECT_EQ(filter->delay, listed.delay);
    double sum = 0.0;
    for (int k = 0; k < filter->tapCount; ++k) {
      sum += filter->taps[k];
      EXPECT_EQ(filter->taps[k], filter->taps[filter->tapCount - 1 - k]) << "tap " << k;
    }
    EXPECT_NEAR(sum, listed.tapSum, 2e-6);
    const double f3 = FirFirstCrossingHz(filter->taps, filter->tapCount, listed.rate, -3.0);
    const double f60 = FirFirstCrossingHz(filter->taps, filter->tapCount, listed.rate, -60.0);
    EXPECT_NEAR(f3, listed.minus3, 0.03 * listed.minus3);
    EXPECT_NEAR(f60, listed.minus60, 0.03 * listed.minus60);
  }
  // The two longest carry their half length and pass edge; 48 kHz shares the 44.1 kHz filters, 32 kHz
  // the 24 kHz one and 96 kHz the 88.2 kHz one (their edges scale with the rate).
  EXPECT_EQ(FindDecimationFilter(44100, 8)->halfLength, 110);
  EXPECT_EQ(FindDecimationFilter(48000, 16)->halfLength, 289);
  EXPECT_EQ(FindDecimationFilter(48000, 16)->passEdge, 400.0f);
  EXPECT_EQ(FindDecimationFilter(48000, 4), FindDecimationFilter(44100, 4));
  EXPECT_EQ(FindDecimationFilter(32000, 2), FindDecimationFilter(24000, 2));
  EXPECT_EQ(FindDecimationFilter(96000, 8), FindDecimationFilter(88200, 8));
}

TEST(DecimationFilters, GivenHalfBandFilterChecksTheResponseCode) {
  const DecimationFilter* filter = FindDecimationFilter(22050, 2);
  ASSERT_NE(filter, nullptr);
  ASSERT_EQ(filter->tapCount, 12);
  EXPECT_FLOAT_EQ(filter->taps[0], 0.00681791827f);
  EXPECT_FLOAT_EQ(filter->taps[6], 0.582240403f);
  EXPECT_EQ(filter, FindDecimationFilter(44100, 2));
  EXPECT_EQ(filter, FindDecimationFilter(48000, 2));
  EXPECT_NEAR(FirFirstCrossingHz(filter->taps, 12, 22050.0, -3.0), 7690.0, 5.0);
  // A plain reference point: at DC the level is the tap sum in dB.
  EXPECT_NEAR(FirLevelDb(filter->taps, 12, 22050.0, 0.0), 20.0 * std::log10(1.000813), 1e-5);
}

TEST(DecimationFilters, AliasedBandRejectionReached) {
  // What these lengths and edges reach above half the output rate (a 130 dB floor cannot hold).
  struct Case {
    int rate, factor;
    double atMostDb;
  } cases[] = {{44100, 4, -105.0}, {44100, 8, -105.0}, {44100, 16, -67.0}, {11025, 2, -90.0}, {22050, 8, -95.0},
               {24000, 2, -105.0},  {32000, 2, -105.0},  {88200, 8, -105.0},  {96000, 8, -105.0}};
  for (const Case& c : cases) {
    const DecimationFilter* filter = FindDecimationFilter(c.rate, c.factor);
    EXPECT_LT(FirPeakLevelDb(filter->taps, filter->tapCount, c.rate, 0.5 * c.rate / c.factor, 0.5 * c.rate),
              c.atMostDb)
        << c.rate << " by " << c.factor;
  }
}

TEST(PolyphaseMultiRate, PairsWithoutAFilterDecimateNothingAndSaySo) {
  struct Case {
    int factor;
    double rate;
  } cases[] = {{3, 44100.0}, {2, 8000.0}, {16, 22050.0}, {1, 44100.0}, {0, 44100.0}, {-4, 44100.0}, {4, NAN}, {4, 1e30}};
  std::vector<float> in(64, 1.0f);
  for (const Case& c : cases) {
    CPolyphaseMultiRateProcessing processor(0, c.factor, c.rate);
    std::vector<float> out(256, kGuard);
    std::vector<int16_t> out16(64, 7);
    std::vector<int16_t> in16(64, 100);
    int produced = -1;
    EXPECT_FALSE(processor.HasFilter());
    EXPECT_FALSE(processor.Decimate(64, in.data(), out.data(), &produced));
    EXPECT_EQ(produced, 0);
    produced = -1;
    EXPECT_FALSE(processor.Decimate16(64, in16.data(), out16.data(), &produced));
    EXPECT_EQ(produced, 0);
    produced = -1;
    EXPECT_FALSE(processor.Interpolate(64, in.data(), out.data(), &produced));
    EXPECT_EQ(produced, 0);
    for (float v : out) EXPECT_EQ(v, kGuard);
    for (int16_t v : out16) EXPECT_EQ(v, 7);
  }
}

std::vector<float> Signal(int n) {
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) x[i] = static_cast<float>(std::sin(0.05 * i) + 0.3 * std::sin(0.71 * i + 1.0));
  return x;
}

TEST(PolyphaseMultiRate, DecimationMatchesANaiveConvolutionWhateverTheBlocking) {
  CPolyphaseMultiRateProcessing whole(0, 4, 44100.0);
  ASSERT_TRUE(whole.HasFilter());
  const int n = 1000;
  const std::vector<float> x = Signal(n);
  std::vector<float> expected(n / 4);
  const float* taps = whole.Taps();
  for (int m = 0; m < n / 4; ++m) {
    double sum = 0.0;
    for (int k = 0; k < whole.TapCount(); ++k) {
      const int i = 4 * m + 3 - k;
      if (i >= 0) sum += static_cast<double>(taps[k]) * x[i];
    }
    expected[m] = static_cast<float>(sum);
  }
  std::vector<float> out(n / 4 + 1, kGuard);
  int produced = 0;
  ASSERT_TRUE(whole.Decimate(n, x.data(), out.data(), &produced));
  ASSERT_EQ(produced, n / 4);
  EXPECT_EQ(out[n / 4], kGuard);
  for (int m = 0; m < produced; ++m) EXPECT_NEAR(out[m], expected[m], 1e-5) << m;

  // Blocks of 1, 3 and 7 samples (fewer than the factor give nothing until the block completes).
  CPolyphaseMultiRateProcessing pieces(0, 4, 44100.0);
  std::vector<float> joined;
  const int sizes[] = {1, 3, 7, 2};
  float buffer[8];
  for (int at = 0, s = 0; at < n; ++s) {
    const int size = std::min(sizes[s % 4], n - at);
    ASSERT_TRUE(pieces.Decimate(size, x.data() + at, buffer, &produced));
    EXPECT_LE(produced, size / 4 + 1);
    if (at == 0) {
      EXPECT_EQ(produced, 0);
    }
    joined.insert(joined.end(), buffer, buffer + produced);
    at += size;
  }
  ASSERT_EQ(joined.size(), out.size() - 1);
  for (size_t m = 0; m < joined.size(); ++m) EXPECT_EQ(joined[m], out[m]) << m;
}

TEST(PolyphaseMultiRate, StepIsDelayedByTheTableDelayAndSettlesAtTheTapSum) {
  CPolyphaseMultiRateProcessing processor(0, 4, 44100.0);
  EXPECT_EQ(processor.GetDelay(), 55);
  EXPECT_EQ(processor.GetFactor(), 4);
  std::vector<float> ones(400, 1.0f), out(100);
  int produced = 0;
  processor.Decimate(400, ones.data(), out.data(), &produced);
  ASSERT_EQ(produced, 100);
  // The step passes half its height at output 13 = 55 / 4, the delay counted in output samples.
  const int delayedOutput = processor.GetDelay() / processor.GetFactor();
  EXPECT_LT(out[delayedOutput - 1], 0.5f * 0.9991477f);
  EXPECT_GT(out[delayedOutput], 0.5f * 0.9991477f);
  EXPECT_NEAR(out[99], 0.9991477f, 2e-6);
}

TEST(PolyphaseMultiRate, StopbandToneIsRemoved) {
  CPolyphaseMultiRateProcessing processor(0, 4, 44100.0);
  const int n = 8192;
  std::vector<float> x(n), out(n / 4);
  for (int i = 0; i < n; ++i) x[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * 8000.0 * i / 44100.0));
  int produced = 0;
  processor.Decimate(n, x.data(), out.data(), &produced);
  double peak = 0.0;
  for (int m = 200; m < produced; ++m) peak = std::max(peak, std::fabs(static_cast<double>(out[m])));
  EXPECT_LT(peak, 1e-4);  // below -80 dB (float rounding of the sum sets the floor)
}

TEST(PolyphaseMultiRate, Decimate16RoundsAndSaturates) {
  CPolyphaseMultiRateProcessing processor(0, 2, 22050.0);
  // A full-scale square wave: the filter's overshoot at each edge exceeds the 16-bit range.
  const int n = 512;
  std::vector<int16_t> in(n), out(n / 2);
  std::vector<float> inFloat(n), outFloat(n / 2);
  for (int i = 0; i < n; ++i) {
    in[i] = (i / 32) % 2 == 0 ? 32767 : -32768;
    inFloat[i] = in[i];
  }
  CPolyphaseMultiRateProcessing reference(0, 2, 22050.0);
  int produced = 0, producedFloat = 0;
  processor.Decimate16(n, in.data(), out.data(), &produced);
  reference.Decimate(n, inFloat.data(), outFloat.data(), &producedFloat);
  ASSERT_EQ(produced, producedFloat);
  bool overshoot = false;
  for (int m = 0; m < produced; ++m) {
    const double expected = std::clamp(std::floor(static_cast<double>(outFloat[m]) + 0.5), -32768.0, 32767.0);
    overshoot |= outFloat[m] > 32767.5f || outFloat[m] < -32768.5f;
    EXPECT_EQ(out[m], static_cast<int16_t>(expected)) << m;
  }
  EXPECT_TRUE(overshoot);
}

TEST(PolyphaseMultiRate, InterpolationKeepsTheLevelOfAConstant) {
  for (int factor : {2, 4, 8}) {
    CPolyphaseMultiRateProcessing processor(0, factor, 44100.0);
    const int n = 200;
    std::vector<float> in(n, 1.0f), out(n * factor + 1, kGuard);
    int produced = 0;
    ASSERT_TRUE(processor.Interpolate(n, in.data(), out.data(), &produced));
    ASSERT_EQ(produced, n * factor);
    EXPECT_EQ(out[n * factor], kGuard);
    EXPECT_EQ(processor.PhaseLength(), processor.TapCount() / factor);
    for (int i = (n - 10) * factor; i < n * factor; ++i) EXPECT_NEAR(out[i], 1.0f, 0.01f) << factor << " " << i;
  }
}

// A rate without a filter of its own borrows the design made for the F0 estimator's low rate of its
// factor; a stored pair keeps its own; a factor with no such design has none.
TEST(DecimationFilters, RatesWithoutAFilterBorrowTheDesignOfTheirFactor) {
  struct Case {
    int rate, factor, designRate;
  } cases[] = {{44100, 4, 44100}, {48000, 4, 48000}, {22050, 2, 22050}, {24000, 2, 24000}, {37800, 2, 24000},
               {26000, 2, 24000}, {64000, 4, 44100}, {92000, 8, 88200}, {95000, 8, 88200}, {40000, 3, 0}};
  for (const Case& c : cases) EXPECT_EQ(DecimationDesignRate(c.rate, c.factor), c.designRate) << c.rate << " by " << c.factor;
  EXPECT_EQ(DecimationFilterCount(), 10);
}

}  // namespace
}  // namespace NPW
