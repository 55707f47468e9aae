#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "npw/sms/band_features.h"
#include "npw/sms/frame.h"

namespace NPW {
namespace {

std::vector<float> Edges(int count, float step) {
  std::vector<float> edges(count);
  for (int i = 0; i < count; ++i) edges[i] = step * i;
  return edges;
}

TEST(NpwBandFeatures, EnergyBandsSumTheirBinsAndTheBlockIsAdded) {
  const int n = 512;
  std::vector<float> spectrum(n);
  for (int i = 0; i < n; ++i) spectrum[i] = static_cast<float>(i + 1);
  const std::vector<float> edges = Edges(40, 100.0f);
  CSMSFrame frame;
  ASSERT_EQ(frame.ComputeBandEnergies(spectrum.data(), n, 44100.0f, edges.data()), 0);
  ASSERT_TRUE(frame.Has(FrameBits::FeatureBlock));
  const float s = 512.0f / 44100.0f;
  const int hi0 = static_cast<int>(edges[5] * s + 0.5f);
  float want = 0.0f;
  for (int i = 0; i <= hi0; ++i) want += spectrum[i];
  EXPECT_FLOAT_EQ(frame.featureBlock->Word(11), want);
  // Band 7 ends at edges[39]; the next band starts on the shared edge bin.
  const int lo7 = static_cast<int>(edges[35] * s + 0.5f);
  const int hi7 = static_cast<int>(edges[39] * s + 0.5f);
  want = 0.0f;
  for (int i = lo7; i <= hi7; ++i) want += spectrum[i];
  EXPECT_FLOAT_EQ(frame.featureBlock->Word(18), want);
  EXPECT_EQ(frame.featureBlock->Word(19), 0.0f);
  EXPECT_EQ(frame.featureBlock->Word(1), 0.0f);
  EXPECT_EQ(frame.featureBlock->subMask, 0u);
}

TEST(NpwBandFeatures, TriangularLevelsZerosAndEdgeBins) {
  const int n = 256;
  std::vector<float> zeros(n, 0.0f);
  const std::vector<float> edges = Edges(42, 200.0f);
  CSMSFrame frame;
  frame.ComputeBandFeatures(zeros.data(), n, 22050.0f, edges.data());
  for (int w = 11; w <= 50; ++w) EXPECT_EQ(frame.featureBlock->Word(w), -100.0f) << w;

  // Bins land on the edges exactly (F / n = 100 Hz and edges every 200 Hz on even bins): only the odd
  // bins, in the middle of an interval, count, each half to each neighbouring band.
  std::vector<float> flat(n, 1024.0f);
  frame.ComputeBandFeatures(flat.data(), n, 25600.0f, edges.data());
  EXPECT_NEAR(frame.featureBlock->Word(11), BandLevel(1024.0f), 1e-4);
  EXPECT_NEAR(frame.featureBlock->Word(30), BandLevel(1024.0f), 1e-4);
  // A single bin on an edge adds nothing.
  std::vector<float> onEdge(n, 0.0f);
  onEdge[4] = 1e6f;  // 400 Hz = edges[2]
  frame.ComputeBandFeatures(onEdge.data(), n, 25600.0f, edges.data());
  for (int w = 11; w <= 50; ++w) EXPECT_EQ(frame.featureBlock->Word(w), -100.0f) << w;
}

TEST(NpwBandFeatures, FilterbankFillsGapsAndRefusesANullOutput) {
  // Bands 0..5 over edges every 1000 Hz with bins every 100 Hz, but only two bins carry weight through
  // a spectrum limited by the top edge: use edges spaced so that bands 1..3 get no bin.
  const float edges[8] = {0.0f, 150.0f, 160.0f, 170.0f, 180.0f, 190.0f, 450.0f, 900.0f};
  std::vector<float> spectrum(64, 0.0f);
  for (int i = 0; i < 64; ++i) spectrum[i] = 10.0f * i;
  float out[6];
  ASSERT_EQ(ApplyTriangularFilterbank(out, 6, spectrum.data(), 64, 6400.0f, edges, 0), 0);
  // Bins at 100 Hz steps: band 0 from the 100 Hz bin, bands 4 and 5 from 200..800 Hz; bands 1..3 empty.
  EXPECT_GT(out[0], 0.0f);
  EXPECT_GT(out[4], 0.0f);
  for (int m = 1; m <= 3; ++m) {
    const float t = m / 4.0f;
    EXPECT_NEAR(out[m], (1 - t) * out[0] + t * out[4], 1e-4) << m;
  }
  EXPECT_EQ(ApplyTriangularFilterbank(nullptr, 6, spectrum.data(), 64, 6400.0f, edges, 0), 1);
  // Empty bands before the first filled one copy it.
  const float late[5] = {0.0f, 10.0f, 20.0f, 30.0f, 500.0f};
  ApplyTriangularFilterbank(out, 3, spectrum.data(), 64, 6400.0f, late, 1);
  EXPECT_EQ(out[0], out[2]);
  EXPECT_EQ(out[1], out[2]);
  EXPECT_GT(out[2], -100.0f);
}

TEST(NpwBandFeatures, BandMaximumAndMeetingEdges) {
  std::vector<float> spectrum = {1, 5, 2, 8, 3, 9, 4, 0};
  const float edges[5] = {0.0f, 1000.0f, 3000.0f, 5000.0f, 7000.0f};
  // n - 1 = 7 bins over 7000 Hz: band 1 spans bins 0 .. 2 (end excluded).
  EXPECT_EQ(GetBandMaximum(spectrum.data(), 8, 7000.0f, 1, edges, 3), 5.0f);
  EXPECT_EQ(GetBandMaximum(spectrum.data(), 8, 7000.0f, 3, edges, 3), 9.0f);
  const float close[5] = {0.0f, 1000.0f, 1000.0f, 1000.0f, 7000.0f};
  EXPECT_EQ(GetBandMaximum(spectrum.data(), 8, 7000.0f, 2, close, 3), -FLT_MAX);
  // Damaged edges and bands select nothing and read nothing past the spectrum.
  const float bad[5] = {NAN, -1e30f, 1e30f, NAN, INFINITY};
  for (int band : {-1, 0, 1, 2, 3, 4}) {
    const float m = GetBandMaximum(spectrum.data(), 8, 7000.0f, band, bad, 3);
    EXPECT_TRUE(m == -FLT_MAX || (m >= 0.0f && m <= 9.0f)) << band;
  }
  CSMSFrame frame;
  std::vector<float> edges40(42, NAN);
  frame.ComputeBandEnergies(spectrum.data(), 8, 7000.0f, edges40.data());
  frame.ComputeBandFeatures(spectrum.data(), 8, 0.0f, edges40.data());
  float out[40];
  ApplyTriangularFilterbank(out, 40, spectrum.data(), 8, 7000.0f, edges40.data(), 1);
  EXPECT_EQ(out[0], -100.0f);
}

// Uneven rising edges, some exactly on a bin (which adds to no band), against the weights worked out
// band by band: each band is the weighted mean of the bins under its triangle.
TEST(NpwBandFeatures, UnevenRisingEdgesGiveEachBandItsTriangle) {
  const int n = 64;
  const float F = 6400.0f;  // bin i at 100 i Hz
  const std::vector<float> edges = {50.0f, 100.0f, 230.0f, 300.0f, 470.0f, 800.0f, 1250.0f, 2000.0f, 3100.0f, 4000.0f, 5200.0f};
  const int bands = static_cast<int>(edges.size()) - 2;
  std::vector<float> spectrum(n);
  for (int i = 0; i < n; ++i) spectrum[i] = static_cast<float>(1 + (i * 37) % 11);
  std::vector<float> out(bands);
  ASSERT_EQ(ApplyTriangularFilterbank(out.data(), bands, spectrum.data(), n, F, edges.data(), 0), 0);
  for (int k = 0; k < bands; ++k) {
    double sum = 0.0, weight = 0.0;
    for (int i = 1; i < n; ++i) {
      const double f = 100.0 * i;
      double w = 0.0;
      if (edges[k] < f && f < edges[k + 1]) w = (f - edges[k]) / (edges[k + 1] - edges[k]);
      if (edges[k + 1] < f && f < edges[k + 2]) w = (edges[k + 2] - f) / (edges[k + 2] - edges[k + 1]);
      sum += w * spectrum[i];
      weight += w;
    }
    ASSERT_GT(weight, 0.0) << k;
    EXPECT_NEAR(out[k], sum / weight, 1e-4 * sum / weight) << "band " << k;
  }
}

}  // namespace
}  // namespace NPW
