// The equiripple low-pass design: symmetric, equal largest errors in both bands, and no other filter
// of its length (a Kaiser design of the same band) does better on its worst error.

#include "api/equiripple_design.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "api/kaiser_design.h"

namespace {

struct BandErrors {
  double pass = 0.0;  // largest |H - 1| up to the pass edge
  double stop = 0.0;  // largest |H| from the stop edge
};

// The largest errors in both bands of a filter whose taps are divided by scale.
BandErrors Errors(const std::vector<float>& taps, double passEdge, double stopEdge, double rate, double scale) {
  BandErrors errors;
  const double centre = (taps.size() - 1) / 2.0;
  for (int32_t i = 0; i <= 4000; ++i) {
    const double hz = rate / 2.0 * i / 4000.0;
    if (hz > passEdge && hz < stopEdge) continue;
    double response = 0.0;
    for (size_t k = 0; k < taps.size(); ++k)
      response += taps[k] / scale * std::cos(2.0 * std::numbers::pi * hz / rate * (k - centre));
    if (hz <= passEdge) errors.pass = std::max(errors.pass, std::fabs(response - 1.0));
    else errors.stop = std::max(errors.stop, std::fabs(response));
  }
  return errors;
}

TEST(EquirippleDesign, RipplesEquallyAndBeatsAWindowedSincOnItsWorstError) {
  struct Case {
    int32_t n;
    double pass, stop, rate;
  };
  const Case cases[] = {{21, 19845.0, 22050.0, 96000.0}, {21, 19845.0, 22050.0, 48000.0}, {31, 8000.0, 12000.0, 48000.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " taps at " << c.rate);
    std::vector<float> taps(c.n);
    ASSERT_TRUE(TKZ5::DesignEquirippleLowPass(c.n, c.pass, c.stop, c.rate, 1.0, taps.data()));
    for (int32_t k = 0; k < c.n; ++k) ASSERT_EQ(taps[k], taps[c.n - 1 - k]);
    // Undo the scaling to sum 1: the design's own gain at DC is 1 plus or minus its ripple, so
    // measure against the gain that makes the pass-band error symmetric.
    double low = 1e9, high = -1e9;
    const double centre = (c.n - 1) / 2.0;
    for (int32_t i = 0; i <= 2000; ++i) {
      const double hz = c.pass * i / 2000.0;
      double response = 0.0;
      for (int32_t k = 0; k < c.n; ++k) response += taps[k] * std::cos(2.0 * std::numbers::pi * hz / c.rate * (k - centre));
      low = std::min(low, response);
      high = std::max(high, response);
    }
    const double scale = (low + high) / 2.0;
    const BandErrors equiripple = Errors(taps, c.pass, c.stop, c.rate, scale);
    EXPECT_NEAR(equiripple.pass, equiripple.stop, 0.01 * equiripple.stop);

    std::vector<float> kaiser(c.n);
    TKZ5::DesignKaiserLowPass(c.n, (c.pass + c.stop) / 2.0, c.rate, 40.0, 1.0, kaiser.data());
    const BandErrors windowed = Errors(kaiser, c.pass, c.stop, c.rate, 1.0);
    EXPECT_LT(std::max(equiripple.pass, equiripple.stop), std::max(windowed.pass, windowed.stop));
  }
}

TEST(EquirippleDesign, RefusesWhatIsNoLowPass) {
  std::vector<float> taps(22, 7.0f);
  EXPECT_FALSE(TKZ5::DesignEquirippleLowPass(22, 19845.0, 22050.0, 96000.0, 1.0, taps.data()));  // even
  EXPECT_FALSE(TKZ5::DesignEquirippleLowPass(21, 22050.0, 19845.0, 96000.0, 1.0, taps.data()));  // edges swapped
  EXPECT_FALSE(TKZ5::DesignEquirippleLowPass(21, 19845.0, 50000.0, 96000.0, 1.0, taps.data()));  // stop past Nyquist
  EXPECT_FALSE(TKZ5::DesignEquirippleLowPass(1, 100.0, 200.0, 1000.0, 1.0, taps.data()));
  EXPECT_TRUE(std::all_of(taps.begin(), taps.end(), [](float t) { return t == 7.0f; }));
}

}  // namespace
