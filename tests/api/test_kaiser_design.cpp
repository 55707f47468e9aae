// Kaiser design helpers and the windowed-sinc low-pass the converter's tables come from.

#include "api/kaiser_design.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

#include "base/fft/window_shapes.h"
#include "npw/base/windows.h"

namespace {

TEST(KaiserDesign, BesselSeriesIsTheWindowsSeriesCutEarlier) {
  for (double x : {0.0, 0.5, 1.0, 3.3953, 6.0, 12.0}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(TKZ5::BesselI0(x, 20), tkz::windows::BesselI0(x, 20));
    EXPECT_EQ(TKZ5::BesselI0(x, 49), NPW::BesselI0(x));
    // Independent sum with the factorial helper: 1 + sum of ((x/2)^m / m!)^2 for m = 1 .. 20.
    double sum = 1.0;
    for (int m = 1; m <= 20; ++m) sum += std::pow(std::pow(x / 2.0, m) / TKZ5::Factorial(m), 2);
    EXPECT_NEAR(TKZ5::BesselI0(x, 20), sum, 1e-12 * sum);
  }
  EXPECT_NEAR(TKZ5::BesselI0(1.0, 20), 1.2660658777520082, 1e-15);
  // Twenty terms are exact to double precision for the design's betas but not for large arguments.
  EXPECT_NEAR(TKZ5::BesselI0(6.0, 20), NPW::BesselI0(6.0), 1e-12 * NPW::BesselI0(6.0));
  EXPECT_LT(TKZ5::BesselI0(30.0, 20), NPW::BesselI0(30.0) * 0.99);
}

TEST(KaiserDesign, FactorialOrderAndBeta) {
  EXPECT_EQ(TKZ5::Factorial(0), 1.0);
  EXPECT_EQ(TKZ5::Factorial(1), 1.0);
  EXPECT_EQ(TKZ5::Factorial(5), 120.0);
  EXPECT_EQ(TKZ5::Factorial(20), 2432902008176640000.0);

  struct Case {
    double attenuation, width;
    int32_t order;
  };
  const Case cases[] = {
      {60.0, 0.1, 228},    // 52 / 0.2285 + 1 = 228.57: truncated to 228, already even
      {40.0, 0.5, 30},     // 32 / 1.1425 + 1 = 29.01: truncated to 29, raised to 30
      {40.0, 2.0 * std::numbers::pi * 2205.0 / 264600.0, 268},
      {8.0, 0.5, 2},       // no attenuation beyond the formula's offset: order 1, raised to 2
      {50.0, 0.0, 0},
      {50.0, -1.0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TKZ5::DesignKaiserOrder(c.attenuation, c.width), c.order) << c.attenuation << " " << c.width;

  EXPECT_EQ(TKZ5::KaiserBeta(20.0), 0.0);
  EXPECT_NEAR(TKZ5::KaiserBeta(40.0), 0.5842 * std::pow(19.0, 0.4) + 0.07886 * 19.0, 1e-15);
  EXPECT_NEAR(TKZ5::KaiserBeta(60.0), 0.1102 * 51.3, 1e-15);
}

TEST(KaiserDesign, WindowValue) {
  const double beta = 3.4;
  EXPECT_EQ(TKZ5::KaiserWindowValue(0.0, 24.0, beta), 1.0);
  EXPECT_NEAR(TKZ5::KaiserWindowValue(24.0, 24.0, beta), 1.0 / TKZ5::BesselI0(beta, 20), 1e-15);
  EXPECT_EQ(TKZ5::KaiserWindowValue(-12.0, 24.0, beta), TKZ5::KaiserWindowValue(12.0, 24.0, beta));
  EXPECT_EQ(TKZ5::KaiserWindowValue(24.5, 24.0, beta), 0.0);
  EXPECT_EQ(TKZ5::KaiserWindowValue(1.0, 0.0, beta), 0.0);
  EXPECT_EQ(TKZ5::KaiserWindowValue(10.0, 24.0, 0.0), 1.0);  // beta 0: rectangular
  // Decreasing from the centre outwards.
  for (int k = 0; k < 24; ++k)
    EXPECT_GT(TKZ5::KaiserWindowValue(k, 24.0, beta), TKZ5::KaiserWindowValue(k + 1, 24.0, beta));
}

// |H(f)| of a tap set at rate.
double Gain(const std::vector<float>& taps, double frequency, double rate) {
  double re = 0.0, im = 0.0;
  for (size_t k = 0; k < taps.size(); ++k) {
    re += taps[k] * std::cos(2.0 * std::numbers::pi * frequency / rate * k);
    im -= taps[k] * std::sin(2.0 * std::numbers::pi * frequency / rate * k);
  }
  return std::hypot(re, im);
}

TEST(KaiserDesign, LowPassIsSymmetricScaledAndCutsAtItsCutoff) {
  for (int32_t n : {11, 25, 49, 50, 448}) {
    SCOPED_TRACE(n);
    std::vector<float> taps(n);
    TKZ5::DesignKaiserLowPass(n, 20947.5, 264600.0, 40.0, 0.75, taps.data());
    for (int32_t k = 0; k < n; ++k) ASSERT_EQ(taps[k], taps[n - 1 - k]);
    EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), 0.75, 1e-6);
    if (n >= 49) {
      EXPECT_NEAR(Gain(taps, 20947.5, 264600.0) / 0.75, 0.5, 0.05);  // half amplitude at the cut-off
      EXPECT_LT(Gain(taps, 60000.0, 264600.0) / 0.75, 0.02);
    }
  }
}

}  // namespace
