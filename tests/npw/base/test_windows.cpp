/*
 * Tests the analysis windows: every type is scaled so its samples sum to 2, the stand-alone
 * generators must repeat PrepareWindow exactly, and the stored shape table must agree with the
 * formulas. A few shapes keep their own rules: even triangles, warped cosine-sum ends and the
 * cosine derivative. Prepared surrounds each window with guard cells, so any write outside its n
 * samples fails the test. The transform helpers and the main-lobe table are checked at known
 * points.
 */
#include "npw/base/windows.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

#include "base/fft/windows.h"
#include "npw/base/spectral_frame_processor.h"

namespace NPW {
namespace {

constexpr float kGuard = -777.0f;

// One guard sits before and one after the n samples; PrepareWindow writes from the second cell,
// both guards are checked, and the samples between are returned.
std::vector<float> Prepared(int n, uint8_t type, bool useTable, bool derivative = false) {
  std::vector<float> window(n + 2, kGuard);
  SpectralFrameProcessor::PrepareWindow(n, type, window.data() + 1, useTable ? 1 : 0, derivative ? 1 : 0);
  EXPECT_EQ(window.front(), kGuard);
  EXPECT_EQ(window.back(), kGuard);
  return std::vector<float>(window.begin() + 1, window.end() - 1);
}

double Sum(const std::vector<float>& values) { return std::accumulate(values.begin(), values.end(), 0.0); }

void ExpectWindowsNear(const std::vector<float>& actual, const std::vector<float>& expected, double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "sample " << i;
}

TEST(AnalysisWindows, EveryTypeSumsToTwo) {
  for (int type = 0; type <= 16; ++type) {
    for (int n : {3, 256, 1025}) {
      for (bool useTable : {false, true}) {
        const std::vector<float> w = Prepared(n, static_cast<uint8_t>(type), useTable);
        // The window is still prepared, so its guards are checked; only the sum is skipped. An
        // even triangle's scale counts the centre value it later overwrites, so it sums below 2;
        // the warped cosine sum is left out as well.
        if (type == kWindowWarpedCosineSum || (type == kWindowTriangular && n % 2 == 0)) continue;
        EXPECT_NEAR(Sum(w), 2.0, 1e-5) << "type " << type << " n " << n << " table " << useTable;
      }
    }
  }
}

TEST(AnalysisWindows, GeneratorsRepeatPrepareWindow) {
  const int n = 257;
  const struct {
    void (*make)(int, float*);
    uint8_t type;
  } cases[] = {
      {MakeHammingWindow, 0},          {MakeBlackmanHarris61Window, 8}, {MakeBlackmanHarris3Window, 9},
      {MakeBlackmanHarris74Window, 11}, {MakeBlackmanHarris4Window, 12}, {MakeTriangularWindow, 13},
      {MakeRectangularWindow, 14},     {MakeWarpedCosineSumWindow, 15},
  };
  for (const auto& c : cases) {
    std::vector<float> w(n + 1, kGuard);
    // Each generator must write exactly n samples, leaving the guard at n, and match PrepareWindow
    // of its type with a tolerance of 0.
    c.make(n, w.data());
    EXPECT_EQ(w[n], kGuard);
    w.pop_back();
    ExpectWindowsNear(w, Prepared(n, c.type, false), 0.0);
  }
  std::vector<float> kaiser(n), cosine(n);
  MakeKaiserWindow(n, kaiser.data(), 2.5f);
  ExpectWindowsNear(kaiser, Prepared(n, 5, false), 0.0);
  // The cosine-sum generator's last argument acts as the derivative flag: 0 matches plain type 10,
  // and 1 matches type 10 with the flag.
  MakeCosineSumWindow(n, cosine.data(), 0);
  ExpectWindowsNear(cosine, Prepared(n, 10, false), 0.0);
  MakeCosineSumWindow(n, cosine.data(), 1);
  ExpectWindowsNear(cosine, Prepared(n, 10, false, true), 0.0);

  // Zero and negative lengths must write nothing.
  std::vector<float> untouched(2, kGuard);
  MakeBlackmanHarris4Window(0, untouched.data());
  MakeTriangularWindow(-3, untouched.data());
  EXPECT_EQ(untouched[0], kGuard);
}

TEST(AnalysisWindows, BlackmanHarrisFormsAndTheirNumbering) {
  const int n = 9;
  std::vector<double> b74, b92;
  for (int i = 0; i < n; ++i) {
    const double t = 2.0 * std::numbers::pi * i / (n - 1);
    b74.push_back(0.40217 - 0.49703 * std::cos(t) + 0.09892 * std::cos(2 * t) - 0.00188 * std::cos(3 * t));
    b92.push_back(0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t));
  }
  // Dividing by half the sum makes each reference sum to 2, the scale PrepareWindow applies.
  auto scaled = [](const std::vector<double>& v) {
    const double sum = std::accumulate(v.begin(), v.end(), 0.0);
    std::vector<float> out;
    for (double x : v) out.push_back(static_cast<float>(x / (sum / 2)));
    return out;
  };
  ExpectWindowsNear(Prepared(n, 11, false), scaled(b74), 1e-6);
  ExpectWindowsNear(Prepared(n, 12, false), scaled(b92), 1e-6);
  // Types 16 .. 255 are made as type 8.
  ExpectWindowsNear(Prepared(n, 16, false), Prepared(n, 8, false), 0.0);
  // Asking for the table does not change this: type 255 still matches computed type 8.
  ExpectWindowsNear(Prepared(n, 255, true), Prepared(n, 8, false), 0.0);
}

TEST(AnalysisWindows, TriangleOverwritesItsCentreForEvenLengths) {
  // Even n: 0, 0.5, 1 rising, then the falling half writes 0.5 over the 1; the scale counts the 1.
  ExpectWindowsNear(Prepared(4, 13, false), {0.0f, 0.5f, 0.5f, 0.0f}, 1e-7);
  ExpectWindowsNear(Prepared(5, 13, true), {0.0f, 0.5f, 1.0f, 0.5f, 0.0f}, 1e-7);
  // The engine's triangle stays symmetric with its peak kept: the one explicit difference of shape.
  std::vector<float> engine(4);
  tkz::windows::PrepareWindow(tkz::windows::WindowFamily::kEngine, 4, TKZ5::kWindowTriangular, engine.data(), false);
  ExpectWindowsNear(engine, {0.0f, 1.0f, 1.0f, 0.0f}, 1e-7);
}

TEST(AnalysisWindows, TableRowsAndComputedTypes) {
  // Type 12 at the table's own length reproduces row 11; at 1025 its ends are equal.
  const std::vector<float> full = Prepared(10001, 12, true);
  // Row 11 holds 10001 samples; the check is relative, 1e-4 of the row value, with a tiny absolute
  // floor for samples near 0.
  const float* row = WindowShapeTable(11);
  for (int i = 0; i < 10001; ++i) ASSERT_NEAR(full[i], row[i], 1e-4 * row[i] + 1e-12) << i;
  const std::vector<float> resampled = Prepared(1025, 12, true);
  // Resampling the row to 1025 samples keeps the two ends equal.
  EXPECT_EQ(resampled.front(), resampled.back());
  // Types 10, 13, 14 and 15 and lengths above 10001 are computed even when the table is asked for.
  for (uint8_t type : {10, 13, 14, 15}) ExpectWindowsNear(Prepared(33, type, true), Prepared(33, type, false), 0.0);
  ExpectWindowsNear(Prepared(10002, 3, true), Prepared(10002, 3, false), 0.0);
  // Rows 10 and 11 hold types 11 and 12: the table and the formula agree within the table's rounding.
  ExpectWindowsNear(Prepared(101, 11, true), Prepared(101, 11, false), 2e-3);
  // Exact equality would mean the table was never read, so its rounding must leave some
  // difference.
  EXPECT_NE(Prepared(101, 11, true), Prepared(101, 11, false));
}

TEST(AnalysisWindows, WarpedCosineSumHasZeroEnds) {
  const int n = 256;
  std::vector<double> unscaled(n);
  for (int i = 0; i < n; ++i) {
    // The position i / 255 is raised to the given power before the four-term cosine sum, which
    // warps the shape.
    const double t = 2.0 * std::numbers::pi * std::pow(i / 255.0, 1.946402604329978);
    unscaled[i] = 0.47 - 0.45 * std::cos(t) - 0.01 * std::cos(2 * t) - 0.01 * std::cos(3 * t);
  }
  // The scale counts the ends before they are cleared.
  const double sum = std::accumulate(unscaled.begin(), unscaled.end(), 0.0);
  const std::vector<float> w = Prepared(n, 15, false);
  EXPECT_EQ(w.front(), 0.0f);
  EXPECT_EQ(w.back(), 0.0f);
  // Interior samples must match the unscaled formula divided by half of that full sum.
  for (int i = 1; i < n - 1; ++i) EXPECT_NEAR(w[i], unscaled[i] / (sum / 2), 1e-7) << i;
}

TEST(AnalysisWindows, CosineSumDerivative) {
  const int n = 101;
  const std::vector<float> d = Prepared(n, 10, false, true);
  EXPECT_EQ(d[0], 0.0f);
  // The derivative starts at 0, is negative through the first half and positive through the
  // second; the middle sample is not checked.
  for (int i = 1; i < n / 2; ++i) EXPECT_LT(d[i], 0.0f) << i;
  for (int i = n / 2 + 1; i < n - 1; ++i) EXPECT_GT(d[i], 0.0f) << i;
  // The derivative flag changes no other type.
  ExpectWindowsNear(Prepared(n, 12, false, true), Prepared(n, 12, false), 0.0);
}

TEST(AnalysisWindows, TransformValuesAndMainLobeTable) {
  // The transform falls from 1 at offset 0 to about 0.48 at 1, swings slightly either side of 0 at
  // 2 and 3, and is near 0 from 4 on in either direction.
  EXPECT_NEAR(WindowTransformAt(0.0f, 1.0f), 1.0f, 1e-6);
  EXPECT_NEAR(WindowTransformAt(0.5f, 1.0f), 0.841f, 1e-3);
  EXPECT_NEAR(WindowTransformAt(1.0f, 1.0f), 0.479f, 1e-3);
  EXPECT_NEAR(WindowTransformAt(2.0f, 1.0f), -0.0106f, 1e-4);
  EXPECT_NEAR(WindowTransformAt(3.0f, 1.0f), 0.0106f, 1e-4);
  for (float offset : {4.0f, 5.0f, 6.0f, -4.0f}) EXPECT_NEAR(WindowTransformAt(offset, 1.0f), 0.0f, 1e-4) << offset;
  // Only the ratio of the offset to the second argument matters: 2 over 2 gives the same value as
  // 1 over 1.
  EXPECT_EQ(WindowTransformAt(2.0f, 2.0f), WindowTransformAt(1.0f, 1.0f));
  EXPECT_NEAR(BlackmanHarrisTransformAt(0.0f), 1.0f, 1e-6);
  EXPECT_EQ(DirichletKernel(0.0f, 512.0f), 512.0);
  EXPECT_EQ(BesselI0(0.0), 1.0);

  // The table holds the main lobe at 512 entries per bin around its centre entry 2048, so entries
  // 1536 and 2560 lie one bin to either side and give the same value. Entry 0, four bins out, is
  // practically 0, and every entry matches the magnitude of BlackmanHarrisTransformAt.
  const double* table = MainLobeTable();
  EXPECT_DOUBLE_EQ(table[2048], 1.0);
  EXPECT_NEAR(table[1536], 0.6805436, 1e-7);
  EXPECT_NEAR(table[2560], 0.6805436, 1e-7);
  EXPECT_NEAR(table[1024], 0.1969059, 1e-7);
  EXPECT_NEAR(table[3072], 0.1969059, 1e-7);
  EXPECT_NEAR(table[512], 0.01627875, 1e-8);
  EXPECT_NEAR(table[3584], 0.01627875, 1e-8);
  EXPECT_LT(table[0], 1e-12);
  for (int m = 0; m < kMainLobeTableLength; ++m) {
    EXPECT_NEAR(table[m], std::fabs(BlackmanHarrisTransformAt((m - 2048) / 512.0f)), 1e-5) << m;
  }
}

}  // namespace
}  // namespace NPW
