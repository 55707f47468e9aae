/*
 * Tests check the precomputed resonance gain and phase tables at a few fixed entries, then check
 * the look-up that reads them by bandwidth (rows) and distance (columns). The look-up blends the
 * four nearest entries and clamps inputs that fall outside the grid. A last test has four threads
 * build the cubic weight table at once, then compares each of its rows with Lagrange weights
 * computed here.
 */
#include "sms/resonance_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "synth/vqm/cubic_weight_table.h"

namespace TKZ5 {
namespace {

// Tables are row-major; the row is widened to size_t before multiplying, so the offset is computed
// in size_t.
double At(const double* table, int row, int column) {
  return table[static_cast<size_t>(row) * kResonanceTableColumns + column];
}

TEST(ResonanceTable, GainMatchesTellingEntries) {
  const double* gain = ResonanceGainTable();
  struct Case { int row; int column; double expected; };
  const Case cases[] = {
      {0, 0, 1.0}, {0, 1, 0.799995}, {0, 2, 0.499988}, {0, 4, 0.199981}, {148, 100, 0.651462},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(At(gain, c.row, c.column), c.expected, 1e-6) << "row " << c.row << " column " << c.column;
  }
  // The last column of every gain row is zero, so any distance clamped to the edge gives no gain.
  for (int row = 0; row < kResonanceTableRows; ++row) {
    EXPECT_EQ(At(gain, row, kResonanceTableColumns - 1), 0.0) << "row " << row;
  }
}

TEST(ResonanceTable, PhaseMatchesTellingEntries) {
  const double* phase = ResonancePhaseTable();
  EXPECT_EQ(At(phase, 0, 0), 0.0);
  EXPECT_NEAR(At(phase, 0, 1), -0.926, 5e-4);
  EXPECT_NEAR(At(phase, 0, 100), -2.959, 5e-4);
  EXPECT_NEAR(At(phase, 0, 1600), -0.861, 5e-4);
  for (int column = 1; column < kResonanceTableColumns; ++column) {
    ASSERT_LT(At(phase, 0, column), 0.0) << column;
  }
}

TEST(ResonanceTable, LookupBlendsBilinearlyAndClampsAtTheEdges) {
  const double* gain = ResonanceGainTable();
  // On grid points the look-up returns the entry; between them the straight-line blend.
  EXPECT_DOUBLE_EQ(LookupResonanceTable(gain, 20.0, 5.0), At(gain, 0, 1));
  // A negative distance reads the same entry as the positive one.
  EXPECT_DOUBLE_EQ(LookupResonanceTable(gain, 20.0, -5.0), At(gain, 0, 1));
  EXPECT_NEAR(LookupResonanceTable(gain, 20.0, 7.5), (At(gain, 0, 1) + At(gain, 0, 2)) / 2, 1e-12);
  const double corner = (At(gain, 3, 7) + At(gain, 3, 8) + At(gain, 4, 7) + At(gain, 4, 8)) / 4;
  // Rows lie 10 Hz apart from 20 Hz and columns 5 Hz apart: (55, 37.5) sits midway between rows
  // 3–4 and columns 7–8, so it gets the plain mean of the four corners.
  EXPECT_NEAR(LookupResonanceTable(gain, 55.0, 37.5), corner, 1e-12);
  // Bandwidths of 1490 Hz and above read row 147; distances of 7995 Hz and more column 1599.
  EXPECT_DOUBLE_EQ(LookupResonanceTable(gain, 1500.0, 500.0), At(gain, 147, 100));
  EXPECT_DOUBLE_EQ(LookupResonanceTable(gain, 5000.0, 500.0), At(gain, 147, 100));
  EXPECT_DOUBLE_EQ(LookupResonanceTable(ResonancePhaseTable(), 20.0, 9000.0),
                   At(ResonancePhaseTable(), 0, 1599));
  // A never-set resonance (bandwidth 0) or a NaN input stays inside the table.
  EXPECT_DOUBLE_EQ(LookupResonanceTable(gain, 0.0, 0.0), 1.0);
  EXPECT_TRUE(std::isfinite(LookupResonanceTable(gain, NAN, NAN)));
  // A distance far past the grid clamps to column 1599, whose gain is zero.
  EXPECT_EQ(LookupResonanceTable(gain, 20.0, 1e9), 0.0);
}

TEST(CubicWeightTable, BuiltOnceWithLagrangeWeights) {
  std::vector<std::thread> threads;
  // Four threads call the initialiser at once; every later check needs one whole table.
  for (int t = 0; t < 4; ++t) threads.emplace_back(InitCubicWeightTable);
  for (std::thread& t : threads) t.join();
  const float (*weights)[4] = CubicWeightTable();
  ASSERT_NE(weights, nullptr);
  const float first[4] = {0, 0, 1, 0};
  const float last[4] = {0, 1, 0, 0};
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(weights[0][k], first[k], 1e-6);
    EXPECT_NEAR(weights[kCubicWeightEntries - 1][k], last[k], 1e-6);
  }
  for (int i = 0; i < kCubicWeightEntries; ++i) {
    // Lagrange weights for the position 1 - a between the middle samples, a = i / 499.
    const double p = 1.0 - i / 499.0;  // position measured from sample 1
    const double lagrange[4] = {-p * (p - 1) * (p - 2) / 6, (p + 1) * (p - 1) * (p - 2) / 2,
                                -(p + 1) * p * (p - 2) / 2, (p + 1) * p * (p - 1) / 6};
    float sum = 0;
    for (int k = 0; k < 4; ++k) {
      sum += weights[i][k];
      ASSERT_NEAR(weights[i][k], lagrange[k], 2e-6) << i << " " << k;
    }
    // Whatever the position, the weights must add up to 1.
    EXPECT_NEAR(sum, 1.0f, 1e-5);
  }
}

}  // namespace
}  // namespace TKZ5
