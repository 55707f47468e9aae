#include "npw/base/numeric_routines.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "sms/resonance_table.h"
#include "synth/vqm/cubic_weight_table.h"

namespace NPW {
namespace {

constexpr double kTwoPi = 6.283185307179586;

TEST(PitchUnits, CentsAbout440Hz) {
  EXPECT_EQ(HzToCents(880.0f), 1200.0f);
  EXPECT_EQ(HzToCents(440.0f), 0.0f);
  EXPECT_NEAR(HzToCents(220.0f), -1200.0f, 1e-4);
  EXPECT_EQ(HzToCents(0.0f), -FLT_MAX);
  EXPECT_EQ(HzToCents(-5.0f), -FLT_MAX);
  EXPECT_EQ(CentsToHz(-1200.0f), 220.0f);
  EXPECT_EQ(CentsToHz(0.0f), 440.0f);
  EXPECT_EQ(CentsToHz(-FLT_MAX), 0.0f);
  EXPECT_NEAR(CentsToHz(HzToCents(123.0f)), 123.0f, 1e-3);
  EXPECT_EQ(FloatAbs(-2.5f), 2.5f);
  EXPECT_EQ(FloatAbs(2.5f), 2.5f);
}

TEST(WrapPhase, WholeTurnsAreRemoved) {
  struct Case {
    double angle, wrapped;
  };
  const Case cases[] = {{-1.0, kTwoPi - 1.0}, {7.0, 7.0 - kTwoPi}, {-kTwoPi, kTwoPi}, {kTwoPi, 0.0},
                        {1.0, 1.0},          {0.0, 0.0},          {-7.0, 2 * kTwoPi - 7.0}, {20.0, 20.0 - 3 * kTwoPi}};
  for (const Case& c : cases) EXPECT_NEAR(WrapPhase(c.angle), c.wrapped, 1e-12) << c.angle;
}

// The four Lagrange weights (offsets +2, +1, 0, -1) at the fraction a, in double.
void ExactWeights(double a, double w[4]) {
  w[0] = (a + 1) * a * (a - 1) / 6;
  w[1] = -(a + 1) * a * (a - 2) / 2;
  w[2] = (a + 1) * (a - 1) * (a - 2) / 2;
  w[3] = -a * (a - 1) * (a - 2) / 6;
}

TEST(CubicWeightTable, RowsHoldTheLagrangeWeightsOfTheirFraction) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([] { InitCubicWeightTable(); });
  for (std::thread& thread : threads) thread.join();
  const float (*table)[4] = CubicWeightTable();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[0][0], 0.0f);
  EXPECT_EQ(table[0][1], 0.0f);
  EXPECT_EQ(table[0][2], 1.0f);
  EXPECT_EQ(table[0][3], 0.0f);
  // Row 499 (a = 1) puts everything on the +1 neighbour.
  EXPECT_NEAR(table[499][1], 1.0f, 1e-6);
  for (int r : {1, 100, 249, 250, 498, 499}) {
    double w[4];
    ExactWeights(r / 499.0, w);
    float sum = 0;
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(table[r][k], w[k], 1e-6) << r << "," << k;
      sum += table[r][k];
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6) << r;
  }
  // Near the middle: (-1/16, 9/16, 9/16, -1/16).
  EXPECT_NEAR(table[249][0], -0.0625f, 2e-3);
  EXPECT_NEAR(table[249][1], 0.5625f, 2e-3);
}

TEST(CubicWeightTable, DiffersFromTheEngineTableOnlyInTheLastBits) {
  // The engine side divides by 6 and 3 through rounded reciprocals; the polynomials are the same.
  TKZ5::InitCubicWeightTable();
  const float (*engine)[4] = TKZ5::CubicWeightTable();
  const float (*table)[4] = CubicWeightTable();
  ASSERT_NE(engine, nullptr);
  int differing = 0;
  for (int r = 0; r < kCubicWeightRows; ++r) {
    // The weight of the +2 neighbour has no linear term to divide, so it is the same on both sides.
    EXPECT_EQ(table[r][0], engine[r][0]) << r;
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(table[r][k], engine[r][k], 2e-7) << r << "," << k;
      differing += table[r][k] != engine[r][k];
    }
  }
  EXPECT_GT(differing, 0) << "the two tables are computed alike; they could be one";
  EXPECT_EQ(differing, 401);
}

// FNV-1a over the bit patterns of a table's weights, row by row.
uint64_t TableDigest(const float (*table)[4], int rows) {
  uint64_t digest = 14695981039346656037ull;
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < 4; ++k) {
      uint32_t bits;
      std::memcpy(&bits, &table[r][k], sizeof bits);
      for (int byte = 0; byte < 4; ++byte) {
        digest ^= (bits >> (8 * byte)) & 0xFFu;
        digest *= 1099511628211ull;
      }
    }
  }
  return digest;
}

TEST(CubicWeightTable, BothFamiliesKeepTheirExactWeights) {
  // Interpolated curves are compared bit for bit with stored results, so neither table may change
  // in its last bits: the engine's (rounded reciprocals of 6 and 3) nor the analysis side's (division).
  TKZ5::InitCubicWeightTable();
  ASSERT_NE(TKZ5::CubicWeightTable(), nullptr);
  EXPECT_EQ(TableDigest(TKZ5::CubicWeightTable(), TKZ5::kCubicWeightEntries), 13202523941091251123ull);
  EXPECT_EQ(TableDigest(CubicWeightTable(), kCubicWeightRows), 13650864838810902277ull);
}

TEST(CubicInterpolate, TableRowsEndsAndShortCurves) {
  const float squares[5] = {0, 1, 4, 9, 16};
  // Fraction 0.5 is row 249, the fraction 249/499: a cubic through squares gives (2 + 249/499)^2.
  const double a = 249.0 / 499.0;
  EXPECT_NEAR(CubicInterpolate(squares, 5, 2.5f), (2 + a) * (2 + a), 1e-5);
  EXPECT_EQ(CubicInterpolate(squares, 5, 0.0f), 0.0f);
  EXPECT_EQ(CubicInterpolate(squares, 5, -3.0f), 0.0f);
  EXPECT_EQ(CubicInterpolate(squares, 5, 10.0f), 16.0f);
  EXPECT_EQ(CubicInterpolate(squares, 5, 4.0f), 16.0f);
  EXPECT_EQ(CubicInterpolate(squares, 5, 2.0f), 4.0f);
  EXPECT_EQ(CubicInterpolate(squares, 5, 1e30f), 16.0f);
  // Neighbours past the ends are clamped: between the first two values the -1 neighbour is values[0].
  const float w0 = CubicWeightTable()[249][0], w1 = CubicWeightTable()[249][1], w2 = CubicWeightTable()[249][2];
  const float w3 = CubicWeightTable()[249][3];
  EXPECT_FLOAT_EQ(CubicInterpolate(squares, 5, 0.5f), 0 * w3 + 0 * w2 + 1 * w1 + 4 * w0);
  const float two[2] = {3, 5};
  EXPECT_EQ(CubicInterpolate(two, 2, 0.5f), 4.0f);
  EXPECT_EQ(CubicInterpolate(two, 2, 1.5f), 5.0f);
  const float one[1] = {7};
  EXPECT_EQ(CubicInterpolate(one, 1, 0.5f), 7.0f);
}

TEST(SplineInterpolate, ExactFractionsAndNoEndRule) {
  const float squares[5] = {0, 1, 4, 9, 16};
  EXPECT_EQ(SplineInterpolate(squares, 5, 2.0), 4.0f);
  EXPECT_NEAR(SplineInterpolate(squares, 5, 2.5), 6.25f, 1e-5);
  EXPECT_NEAR(SplineInterpolate(squares, 5, 1.25), 1.5625f, 1e-5);
  // Past the last value the end polynomial goes on over the clamped neighbours (16, 16, 16, 16 at
  // i = 5 would give 16; at 3.5 the +2 neighbour is clamped to 16).
  double w[4];
  ExactWeights(0.5, w);
  EXPECT_NEAR(SplineInterpolate(squares, 5, 3.5), 4 * w[3] + 9 * w[2] + 16 * w[1] + 16 * w[0], 1e-5);
  // A negative position has a negative fraction: at -0.5 every neighbour but +1 is values[0].
  ExactWeights(-0.5, w);
  EXPECT_NEAR(SplineInterpolate(squares, 5, -0.5), 1 * w[1] + 4 * w[0], 1e-5);
  EXPECT_EQ(TimeToIndex(0.5, 2.0, 9), 2.0);
  EXPECT_EQ(TimeToIndex(-0.5, 2.0, 9), 0.0);
  EXPECT_EQ(SplineAtTime(squares, 5, 1.0, 2.0), 4.0f);
  EXPECT_EQ(SplineAtTime(squares, 5, -1.0, 2.0), 0.0f);
}

TEST(InterpolatePhase, TakesTheShorterArcAndWraps) {
  const float phases[4] = {6.0f, 0.2f, 1.0f, 7.0f};
  EXPECT_NEAR(InterpolatePhase(phases, 4, 0.5), (6.0 + (0.2 + kTwoPi)) / 2, 1e-6);  // about 6.2416
  EXPECT_NEAR(InterpolatePhase(phases, 4, 1.5), 0.6, 1e-6);
  // Past the ends: the stored values, unwrapped.
  EXPECT_EQ(InterpolatePhase(phases, 4, -0.1), 6.0);
  EXPECT_EQ(InterpolatePhase(phases, 4, 3.5), 7.0);
  // Between 1.0 and 7.0 (more than pi apart) the second is moved down a turn; the result is wrapped.
  EXPECT_NEAR(InterpolatePhase(phases, 4, 2.75), WrapPhase(1.0 + 0.75 * (7.0 - kTwoPi - 1.0)), 1e-6);
  EXPECT_NEAR(InterpolatePhase(phases, 4, 3.0), WrapPhase(7.0), 1e-6);
}

}  // namespace
}  // namespace NPW
