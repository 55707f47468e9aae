/*
 * Checks the window generators. SpectralFrameProcessor::PrepareWindow must give n samples that sum
 * to two for each type code, either computed or resampled from the shape table. The shape table
 * rows must hold fixed values and give every thread the same row pointer. The transform and kernel
 * helpers must give the expected main-lobe values, and the dyadic set builder must match single
 * builds bit for bit. Reference windows come from written-out formulas passed through
 * ScaledToSumTwo, so they share PrepareWindow's normalisation.
 */
#include "base/fft/windows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <thread>
#include <vector>

#include "base/fft/spectral_frame_processor.h"
#include "base/fft/window_shapes.h"

namespace TKZ5 {
namespace {

using tkz::windows::kShapeTableLength;
using tkz::windows::Shape;

// Sentinel placed around output buffers: a guard that still holds it after a call shows the call
// wrote nothing outside the requested samples.
constexpr float kGuard = -777.0f;

// Builds the window into a buffer with one guard sample on each side, checks that both guards
// survived, and returns only the n inner samples.
std::vector<float> Prepared(int n, uint8_t type, bool fromTable) {
  std::vector<float> window(n + 2, kGuard);
  SpectralFrameProcessor::PrepareWindow(n, type, window.data() + 1, fromTable ? 1 : 0);
  EXPECT_EQ(window.front(), kGuard);
  EXPECT_EQ(window.back(), kGuard);
  return std::vector<float>(window.begin() + 1, window.end() - 1);
}

double Sum(const std::vector<float>& values) { return std::accumulate(values.begin(), values.end(), 0.0); }

// Divides each value by half the total so the result sums to 2; for example {1, 2, 1} has sum 4
// and becomes {0.5, 1, 0.5}.
std::vector<float> ScaledToSumTwo(std::vector<double> values) {
  const double sum = std::accumulate(values.begin(), values.end(), 0.0);
  std::vector<float> scaled;
  for (double v : values) scaled.push_back(static_cast<float>(v / (sum / 2.0)));
  return scaled;
}

void ExpectWindowsNear(const std::vector<float>& actual, const std::vector<float>& expected, double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "sample " << i;
}

TEST(EngineWindows, EveryComputedTypeSumsToTwoAndIsSymmetric) {
  // Codes 200 and 255 lie above the listed shapes; lengths 3 and 1025 are odd and 256 is even, so
  // the mirror check covers both centre cases.
  for (int type : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 200, 255}) {
    for (int n : {3, 256, 1025}) {
      const std::vector<float> w = Prepared(n, static_cast<uint8_t>(type), false);
      EXPECT_NEAR(Sum(w), 2.0, 1e-5) << "type " << type << " n " << n;
      for (int i = 0; i < n; ++i) EXPECT_NEAR(w[i], w[n - 1 - i], 1e-6) << "type " << type << " n " << n;
    }
  }
}

TEST(EngineWindows, ComputedFormsMatchTheirFormulas) {
  const int n = 9;
  std::vector<double> hamming, blackman61, cosineSum, blackman92;
  for (int i = 0; i < n; ++i) {
    // The angle runs from 0 to 2 pi over n - 1 steps, so the first and last samples are equal (the
    // symmetric form).
    const double a = 2.0 * std::numbers::pi * i / (n - 1);
    hamming.push_back(0.54 - 0.46 * std::cos(a));
    blackman61.push_back(0.44959 - 0.49364 * std::cos(a) + 0.05677 * std::cos(2 * a));
    cosineSum.push_back(0.47 - 0.45 * std::cos(a) - 0.01 * std::cos(2 * a) - 0.01 * std::cos(3 * a));
    blackman92.push_back(0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a));
  }
  ExpectWindowsNear(Prepared(n, 0, false), ScaledToSumTwo(hamming), 1e-6);
  ExpectWindowsNear(Prepared(n, 8, false), ScaledToSumTwo(blackman61), 1e-6);
  ExpectWindowsNear(Prepared(n, 10, false), ScaledToSumTwo(cosineSum), 1e-6);
  ExpectWindowsNear(Prepared(n, 11, false), ScaledToSumTwo(blackman92), 1e-6);
  // Codes above 12 are made as code 8, the unit-window code 255 included.
  ExpectWindowsNear(Prepared(n, 13, false), ScaledToSumTwo(blackman61), 1e-6);
  ExpectWindowsNear(Prepared(n, 255, false), ScaledToSumTwo(blackman61), 1e-6);
}

TEST(EngineWindows, KaiserIsBuiltFromItsRightHalf) {
  // Odd and even lengths: the value at distance d from the centre n / 2 is
  // I0(pi alpha sqrt(1 - (d / (n / 2))^2)) / I0(pi alpha); the left half mirrors the right.
  for (int n : {9, 8}) {
    const double alpha = 2.5;  // type 5
    const double beta = std::numbers::pi * alpha;
    // Independent series for I0, the sum over k of ((x/2)^k / k!)^2 cut at 50 terms, used as a
    // check on BesselI0.
    auto i0 = [](double x) {
      double sum = 0.0;
      for (int k = 0; k < 50; ++k) sum += std::pow(std::pow(x / 2.0, k) / std::tgamma(k + 1.0), 2.0);
      return sum;
    };
    std::vector<double> expected(n);
    for (int i = n / 2; i < n; ++i) {
      // For n = 8 the centre is 4 and i = 4..7 gives d = 0, 0.25, 0.5, 0.75. For n = 9, i = 4..8
      // reaches d = 1, so the end sample is I0(0) / I0(beta).
      const double d = (i - n / 2) / (n / 2.0);
      expected[i] = i0(beta * std::sqrt(1.0 - d * d)) / i0(beta);
    }
    // Mirrors the left half onto the right; for n = 8, index 3 takes index 4's value, so the two
    // middle samples are equal.
    for (int i = 0; i < n / 2; ++i) expected[i] = expected[n - 1 - i];
    ExpectWindowsNear(Prepared(n, 5, false), ScaledToSumTwo(expected), 1e-6);
  }
  EXPECT_EQ(BesselI0(0.0), 1.0);
  EXPECT_NEAR(BesselI0(1.0), 1.2660658777520082, 1e-15);
  EXPECT_NEAR(BesselI0(10.0), 2815.7166284662544, 1e-9);
}

TEST(EngineWindows, TriangularIsSymmetricForEveryLength) {
  // Both expected windows already sum to 2 (0 + 1 + 1 + 0 and 0 + 0.5 + 1 + 0.5 + 0), so the
  // scaling leaves these hand values unchanged.
  ExpectWindowsNear(Prepared(4, 12, false), {0.0f, 1.0f, 1.0f, 0.0f}, 1e-7);
  ExpectWindowsNear(Prepared(5, 12, false), {0.0f, 0.5f, 1.0f, 0.5f, 0.0f}, 1e-7);
  // The triangle is never read from the table.
  ExpectWindowsNear(Prepared(5, 12, true), {0.0f, 0.5f, 1.0f, 0.5f, 0.0f}, 1e-7);
}

TEST(EngineWindows, ShortWindowsAreResampledFromTheTable) {
  const float* row0 = WindowShapeTable(0);
  std::vector<double> picked;
  // The five expected samples are the row-0 table entries at evenly spaced positions 0 to 10000,
  // rescaled to sum to two.
  for (int element : {0, 2500, 5000, 7500, 10000}) picked.push_back(row0[element]);
  ExpectWindowsNear(Prepared(5, 0, true), ScaledToSumTwo(picked), 1e-7);

  // Code 10 reads the -74 dB Blackman-Harris row from the table but is the cosine sum when computed.
  const std::vector<float> fromTable = Prepared(kShapeTableLength, 10, true);
  const std::vector<float> computedBlackman74 = [] {
    std::vector<float> w(kShapeTableLength);
    tkz::windows::MakeWindow(Shape::kBlackmanHarris74, kShapeTableLength, w.data());
    return w;
  }();
  ExpectWindowsNear(fromTable, computedBlackman74, 1e-6);
  // Sample 1 of a 9-sample code-10 window differs by more than 1e-3 between the computed and table
  // paths, which shows the two paths use different shapes.
  EXPECT_GT(std::fabs(Prepared(9, 10, false)[1] - Prepared(9, 10, true)[1]), 1e-3);

  // A single sample takes element 0 and is scaled to 2; longer frames than the table are computed.
  ExpectWindowsNear(Prepared(1, 0, true), {2.0f}, 0.0);
  // Lengths beyond the table ignore the table flag, so the two paths must agree exactly.
  ExpectWindowsNear(Prepared(kShapeTableLength + 1, 11, true), Prepared(kShapeTableLength + 1, 11, false), 0.0);
}

TEST(ShapeTable, HoldsTheTellingValues) {
  EXPECT_FLOAT_EQ(WindowShapeTable(0)[0], 0.00003f);
  EXPECT_FLOAT_EQ(WindowShapeTable(0)[5000], 0.00037f);
  EXPECT_FLOAT_EQ(WindowShapeTable(11)[0], 0.0f);
  EXPECT_FLOAT_EQ(WindowShapeTable(11)[5000], 0.000557f);
  // Row 12 is past the last row and yields a null pointer.
  EXPECT_EQ(WindowShapeTable(12), nullptr);
  for (int row = 0; row < tkz::windows::kShapeTableRows; ++row) {
    const float* values = WindowShapeTable(row);
    double sum = 0.0;
    for (int i = 0; i < kShapeTableLength; ++i) {
      sum += values[i];
      EXPECT_EQ(values[i], values[kShapeTableLength - 1 - i]) << "row " << row;
      // Six decimal places.
      EXPECT_NEAR(values[i] * 1e6, std::round(values[i] * 1e6), 1e-3) << "row " << row;
    }
    // Every row must be symmetric, rounded to six decimals and summing to 2 within 1e-4.
    EXPECT_NEAR(sum, 2.0, 1e-4) << "row " << row;
  }
}

TEST(ShapeTable, IsBuiltOnceWhenFirstUsedFromManyThreads) {
  std::vector<const float*> seen(8);
  std::vector<std::thread> threads;
  // Eight threads race on the first request for row 3, and each must receive the same pointer.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = WindowShapeTable(3); });
  for (auto& thread : threads) thread.join();
  for (const float* row : seen) EXPECT_EQ(row, seen[0]);
}

TEST(WindowTransforms, GiveTheMainLobeValues) {
  // Code 11's form (-92 dB Blackman-Harris): whole bins give the coefficient ratios.
  EXPECT_NEAR(WindowTransformAt(0.0f), 1.0f, 1e-6);
  // At whole bins the transform equals the coefficient ratio c_k / (2 c_0); bin 1 gives 0.48829 /
  // 0.7175, about 0.681.
  EXPECT_NEAR(WindowTransformAt(1.0f), 0.48829 / (2 * 0.35875), 1e-5);
  EXPECT_NEAR(WindowTransformAt(-2.0f), 0.14128 / (2 * 0.35875), 1e-5);
  // The cosine sum's form, with the resolution factor.
  EXPECT_NEAR(WindowTransformAt(0.0f, 1.0f), 1.0f, 1e-6);
  EXPECT_NEAR(WindowTransformAt(0.5f, 1.0f), 0.841f, 1e-3);
  EXPECT_NEAR(WindowTransformAt(1.0f, 1.0f), 0.479f, 1e-3);
  EXPECT_NEAR(WindowTransformAt(2.0f, 1.0f), -0.0106f, 1e-4);
  EXPECT_NEAR(WindowTransformAt(3.0f, 1.0f), 0.0106f, 1e-4);
  EXPECT_NEAR(WindowTransformAt(4.0f, 1.0f), 0.0f, 1e-4);
  // The two-argument form depends only on offset divided by factor, so (2, 2) equals (1, 1).
  EXPECT_EQ(WindowTransformAt(2.0f, 2.0f), WindowTransformAt(1.0f, 1.0f));
  EXPECT_EQ(WindowTransformAt(1.0f, 0.5f), WindowTransformAt(1.0f, 1.0f));  // factors up to 1 change nothing
  EXPECT_EQ(DirichletKernel(0.0f, 512.0f), 512.0);
  // With x = 0.5 and N = 4, the kernel is sin(N x / 2) / sin(x / 2) = sin(1) / sin(0.25); at x = 0
  // it is N.
  EXPECT_NEAR(DirichletKernel(0.5f, 4.0f), std::sin(1.0) / std::sin(0.25), 1e-6);
}

TEST(EngineWindows, HammingGeneratorAndShortLengths) {
  std::vector<float> w(7, kGuard);
  // Writes from offset 1, so the trailing guard detects a sixth sample; a length of 0 must leave
  // the buffer untouched.
  MakeHammingWindow(5, w.data() + 1);
  ExpectWindowsNear(std::vector<float>(w.begin() + 1, w.end() - 1), Prepared(5, 0, false), 0.0);
  EXPECT_EQ(w.back(), kGuard);
  std::vector<float> untouched(3, kGuard);
  MakeHammingWindow(0, untouched.data());
  EXPECT_EQ(untouched[0], kGuard);
}

// The set of lengths 2^p + 1 made together is the windows made one by one, bit for bit, for the cosine
// sums (taken from the longest one's samples) and the others alike.
TEST(EngineWindows, DyadicSetEqualsTheWindowsMadeOneByOne) {
  const Shape shapes[] = {Shape::kHamming,          Shape::kBlackmanHarris61, Shape::kBlackmanHarris67,
                          Shape::kCosineSum,        Shape::kBlackmanHarris74, Shape::kBlackmanHarris92,
                          Shape::kKaiser25,         Shape::kTriangular,       Shape::kWarpedCosineSum};
  struct Range {
    int first;
    int last;
  };
  // Ranges cover small powers 1 to 6, a long run 2 to 17 (up to 131073 samples) and a single power
  // 9.
  for (const Range range : {Range{1, 6}, Range{2, 17}, Range{9, 9}}) {
    for (const Shape shape : shapes) {
      std::vector<std::vector<float>> made;
      std::vector<float*> outs;
      // Each buffer holds 2^p + 1 samples plus one trailing guard slot.
      for (int p = range.first; p <= range.last; ++p) made.emplace_back((size_t{1} << p) + 2, kGuard);
      for (auto& window : made) outs.push_back(window.data());
      tkz::windows::MakeDyadicWindows(shape, range.first, range.last, outs.data());
      for (int p = range.first; p <= range.last; ++p) {
        const int n = (1 << p) + 1;
        std::vector<float> alone(static_cast<size_t>(n));
        tkz::windows::MakeWindow(shape, n, alone.data());
        const std::vector<float>& window = made[static_cast<size_t>(p - range.first)];
        SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(shape) << ", length " << n);
        // memcmp demands identical bits, not closeness within a tolerance.
        ASSERT_EQ(0, std::memcmp(window.data(), alone.data(), alone.size() * sizeof(float)));
        EXPECT_EQ(window.back(), kGuard);
      }
    }
  }
  // Out-of-range powers write nothing.
  std::vector<float> untouched(4, kGuard);
  float* out[] = {untouched.data()};
  // A first power of 0 and a first power greater than the last must both write nothing.
  tkz::windows::MakeDyadicWindows(Shape::kHamming, 0, 0, out);
  tkz::windows::MakeDyadicWindows(Shape::kHamming, 2, 1, out);
  EXPECT_EQ(untouched, std::vector<float>(4, kGuard));
}

}  // namespace
}  // namespace TKZ5
