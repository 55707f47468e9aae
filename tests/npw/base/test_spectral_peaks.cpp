// Peak picking over power spectra built bin by bin.

#include "npw/base/spectral_peaks.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace NPW {
namespace {

constexpr float kRate = 44100.0f;
constexpr int kBins = 1024;

std::vector<float> Power(std::initializer_list<std::pair<int, float>> values) {
  std::vector<float> power(kBins, 0.0f);
  for (const auto& [bin, value] : values) power[bin] = value;
  return power;
}

TEST(SpectralPeaks, SymmetricPeakClosedByTheMinimumAfterIt) {
  const std::vector<float> power = Power({{9, 100.0f}, {10, 400.0f}, {11, 100.0f}});
  SpectralPeakList list;
  PickSpectralPeaks(nullptr, power.data(), kBins, list.table, list, kRate, 1, 19.0f, 0.0, 0.0f);
  ASSERT_EQ(list.count, 1);
  const SpectralPeak& peak = list.table[0];
  const float binsPerHz = 2.0f * kBins / kRate;
  EXPECT_FLOAT_EQ(peak.frequency, 10.0f / binsPerHz);
  EXPECT_FLOAT_EQ(peak.magnitude, static_cast<float>(20.0 * std::log10(20.0 / 32768.0)));
  EXPECT_EQ(peak.phase, 0.0f);
  EXPECT_EQ(peak.width, 4);
  EXPECT_EQ(peak.bin, 10);
}

TEST(SpectralPeaks, LinearRefinementAndInterpolatedPhase) {
  const std::vector<float> power = Power({{9, 100.0f}, {10, 400.0f}, {11, 200.0f}});
  std::vector<float> spectrum(2 * kBins + 2, 0.0f);
  // Bin 10 at phase 0.2 and bin 11 at phase 0.6.
  spectrum[20] = 20.0f * std::cos(0.2f);
  spectrum[21] = 20.0f * std::sin(0.2f);
  spectrum[22] = 14.142f * std::cos(0.6f);
  spectrum[23] = 14.142f * std::sin(0.6f);
  SpectralPeakList list;
  PickSpectralPeaks(spectrum.data(), power.data(), kBins, list.table, list, kRate, 0, 1.0f, 0.0, 0.0f);
  ASSERT_EQ(list.count, 1);
  const float a = 10.0f, b = 20.0f, c = std::sqrt(200.0f);
  const float d = 0.5f * (a - c) / (a - 2 * b + c);
  EXPECT_NEAR(d, 0.131f, 0.001f);
  EXPECT_NEAR(list.table[0].frequency * 2.0f * kBins / kRate, 10.0f + d, 1e-4f);
  EXPECT_NEAR(list.table[0].magnitude, 20.0 * std::log10((b - 0.25f * (a - c) * d) / 32768.0), 1e-4);
  EXPECT_NEAR(list.table[0].phase, 0.2f + d * 0.4f, 1e-4f);

  // Moved to another reference time: the phase turns back by 2 pi f t, kept within (-pi, pi].
  PickSpectralPeaks(spectrum.data(), power.data(), kBins, list.table, list, kRate, 0, 1.0f, 0.001, 0.0f);
  double moved = 0.2 + d * 0.4 - list.table[0].frequency * 2.0 * std::numbers::pi * 0.001;
  moved = std::remainder(moved, 2.0 * std::numbers::pi);
  EXPECT_NEAR(std::remainder(list.table[0].phase - moved, 2.0 * std::numbers::pi), 0.0, 1e-3);
  EXPECT_LE(list.table[0].phase, std::numbers::pi + 1e-6);
}

TEST(SpectralPeaks, ThresholdsWidthsAndSearchLimits) {
  SpectralPeakList list;
  // A maximum equal to the threshold's square is not a peak; nothing found frees the fresh table.
  const std::vector<float> flat = Power({{20, 400.0f}});
  PickSpectralPeaks(nullptr, flat.data(), kBins, list.table, list, kRate, 1, 20.0f, 0.0, 0.0f);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.table, nullptr);

  // Two peaks with no minimum between: the first closes halfway; a flat run after the second closes it.
  std::vector<float> power(kBins, 0.0f);
  for (int i = 30; i <= 60; ++i) power[i] = 10.0f;
  power[35] = 900.0f;
  power[36] = 500.0f;
  power[37] = 600.0f;
  power[38] = 700.0f;
  power[41] = 1000.0f;
  power[42] = 100.0f;
  PickSpectralPeaks(nullptr, power.data(), kBins, list.table, list, kRate, 1, 5.0f, 0.0, 0.0f);
  ASSERT_EQ(list.count, 3);
  EXPECT_EQ(list.table[0].bin, 35);
  EXPECT_EQ(list.table[1].bin, 38);
  // Bin 36 is passed over after the maximum, so no minimum separates the two: the first closes at the
  // bin halfway (its left boundary being the minimum at 34), the second at the minimum at 40.
  EXPECT_EQ(list.table[0].width, 3);
  EXPECT_EQ(list.table[1].width, 3);
  EXPECT_EQ(list.table[2].bin, 41);

  // The frequency limit ends the search after bin 45 at 1000 Hz.
  std::vector<float> spaced(kBins, 0.0f);
  for (int i = 2; i < kBins - 2; i += 4) spaced[i] = 1000.0f;
  PickSpectralPeaks(nullptr, spaced.data(), kBins, list.table, list, kRate, 1, 1.0f, 0.0, 1000.0f);
  ASSERT_EQ(list.count, 11);
  EXPECT_EQ(list.table[list.count - 1].bin, 42);

  // A peak at the last bin searched stays open.
  const std::vector<float> late = Power({{kBins - 3, 1000.0f}});
  PickSpectralPeaks(nullptr, late.data(), kBins, list.table, list, kRate, 1, 1.0f, 0.0, 0.0f);
  ASSERT_EQ(list.count, 1);
  EXPECT_EQ(list.table[0].width, -1);

  // The table stops at 1500 peaks.
  std::vector<float> dense(8192, 0.0f);
  for (int i = 1; i < 8190; i += 2) dense[i] = 1000.0f;
  PickSpectralPeaks(nullptr, dense.data(), 8192, list.table, list, kRate, 1, 1.0f, 0.0, 0.0f);
  EXPECT_EQ(list.count, kMaxSpectralPeaks);
}

// An infinite power leaves the parabola undefined: the peak stays at its bin, so its frequency is
// finite and the next peak, with no minimum between, takes its width from halfway between the two.
TEST(SpectralPeaks, InfinitePowerKeepsThePeakAtItsBin) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> power = Power({{0, inf}, {1, inf}, {2, 1.0f}, {3, 2.0f}, {4, 3.0f}, {5, 1.0f}});
  SpectralPeakList list;
  PickSpectralPeaks(nullptr, power.data(), kBins, list.table, list, kRate, 1, 0.5f, 0.0, 0.0f);
  ASSERT_EQ(list.count, 2);
  const float binHz = kRate / (2.0f * kBins);
  EXPECT_FLOAT_EQ(list.table[0].frequency, binHz);
  EXPECT_EQ(list.table[0].bin, 1);
  for (int k = 0; k < 2; ++k) {
    EXPECT_GE(list.table[k].width, 0) << k;
    EXPECT_LE(list.table[k].width, 6) << k;
  }
}

TEST(SpectralPeaks, DecibelModeReplacesSilentNeighbours) {
  const std::vector<float> power = Power({{50, 10000.0f}});
  SpectralPeakList list;
  PickSpectralPeaks(nullptr, power.data(), kBins, list.table, list, kRate, 1, 1.0f, 0.0, 0.0f);
  ASSERT_EQ(list.count, 1);
  EXPECT_FLOAT_EQ(list.table[0].magnitude, static_cast<float>(20.0 * std::log10(100.0 / 32768.0)));
  EXPECT_FLOAT_EQ(list.table[0].frequency, 50.0f * kRate / (2.0f * kBins));
}

}  // namespace
}  // namespace NPW
