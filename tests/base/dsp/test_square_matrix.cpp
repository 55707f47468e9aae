/*
 * Checks SquareMatrix (its determinant, its bounds-checked Set and Get, and the row-pointer copies
 * it hands out), the LU decomposition and back substitution that work on those copies, and
 * offset-indexed vectors. The solver tests follow one order: fill the matrix, take ToRowPointers,
 * call LuDecompose, then LuBackSubstitute, then FreeRowPointers. LuDecompose records pivots in
 * slots 1..n of its index array, so that array is given n + 1 entries, while the rows and the
 * right-hand side stay 0-based. Set and Get return 0 on success and 1 when refused.
 */
#include "base/dsp/square_matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace TKZ5 {
namespace {

using Rows = std::vector<std::vector<float>>;

// ASSERT inside a void helper only returns from Fill. The calling test goes on to run its own
// checks.
void Fill(SquareMatrix& matrix, const Rows& rows) {
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows.size(); ++c) ASSERT_EQ(matrix.Set(r, c, rows[r][c]), 0);
}

struct DeterminantCase {
  const char* name;
  Rows rows;
  float expected;
};

// Worked: for the dense case, 1(40 - 0) - 2(16 - 3) + 3(0 - 5) = -1. The 4 x 4 case is 2 times a 3
// x 3 minor of -15, giving -30. An exchange of one row pair gives -1.
TEST(SquareMatrix, DeterminantsOfHandComputedMatrices) {
  const DeterminantCase cases[] = {
      {"1 x 1", {{-3}}, -3},
      {"2 x 2", {{1, 2}, {3, 4}}, -2},
      {"identity", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 1},
      {"diagonal", {{2, 0, 0}, {0, 3, 0}, {0, 0, 4}}, 24},
      {"exchange", {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}}, -1},
      {"dense 3 x 3", {{1, 2, 3}, {2, 5, 3}, {1, 0, 8}}, -1},
      {"4 x 4 with a sign from row 1 of the minor", {{2, 0, 0, 0}, {0, 0, 3, 0}, {0, 1, 0, 0}, {0, 0, 0, 5}}, -30},
      {"first column zero", {{0, 1, 2}, {0, 3, 4}, {0, 5, 6}}, 0},
  };
  for (const DeterminantCase& c : cases) {
    SquareMatrix matrix(static_cast<int>(c.rows.size()));
    Fill(matrix, c.rows);
    EXPECT_EQ(matrix.Determinant(), c.expected) << c.name;
  }
  // Sizes of 0 and below read a determinant of 0.
  EXPECT_EQ(SquareMatrix(0).Determinant(), 0.0f);
  EXPECT_EQ(SquareMatrix(-2).Determinant(), 0.0f);
  // ad - bc: 1 x 4 - 2 x 3 = -2.
  EXPECT_EQ(Determinant2x2(1, 2, 3, 4), -2.0f);
  EXPECT_EQ(Determinant2x2(Matrix2x2{1, 2, 3, 4}), -2.0f);
}

TEST(SquareMatrix, ZeroFirstElementsSkipTheirMinors) {
  // Expanding every minor of a 13 x 13 matrix would take billions of products; with a zero first
  // column no minor may be built, so the answer is immediate.
  SquareMatrix matrix(13);
  for (int r = 0; r < 13; ++r)
    for (int c = 1; c < 13; ++c) matrix.Set(r, c, static_cast<float>(r + c));
  EXPECT_EQ(matrix.Determinant(), 0.0f);
}

TEST(SquareMatrix, PositionsOutsideTheMatrixAreRefused) {
  SquareMatrix matrix(3);
  ASSERT_EQ(matrix.GetSize(), 3);
  // Row or column equal to the size, negative, or far out of range.
  const int refused[][2] = {{3, 0}, {0, 3}, {-1, 0}, {0, -1}, {1000000, 1000000}};
  for (const auto& position : refused) {
    EXPECT_EQ(matrix.Set(position[0], position[1], 9.0f), 1) << position[0] << "," << position[1];
    float value = 42.0f;
    EXPECT_EQ(matrix.Get(position[0], position[1], &value), 1);
    EXPECT_EQ(value, 42.0f) << "a refused Get leaves its output alone";
  }
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      float value = -1.0f;
      ASSERT_EQ(matrix.Get(r, c, &value), 0);
      EXPECT_EQ(value, 0.0f) << "nothing stored at " << r << "," << c;
    }
  EXPECT_EQ(matrix.Set(2, 1, 5.0f), 0);
  float value = 0;
  EXPECT_EQ(matrix.Get(2, 1, &value), 0);
  EXPECT_EQ(value, 5.0f);

  // A size-0 matrix refuses every Set and has no row pointers; FreeRowPointers accepts nullptr and
  // returns 0.
  SquareMatrix empty(0);
  EXPECT_EQ(empty.Set(0, 0, 1.0f), 1);
  EXPECT_EQ(empty.ToRowPointers(), nullptr);
  EXPECT_EQ(empty.FreeRowPointers(nullptr), 0);
}

TEST(SquareMatrix, RowPointersAreCopies) {
  SquareMatrix matrix(2);
  Fill(matrix, {{1, 2}, {3, 4}});
  float** rows = matrix.ToRowPointers();
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows[1][0], 3.0f);
  // Writing through the copy leaves the matrix's own value at 3.
  rows[1][0] = 99.0f;
  float value = 0;
  matrix.Get(1, 0, &value);
  EXPECT_EQ(value, 3.0f);
  EXPECT_EQ(matrix.FreeRowPointers(rows), 0);
}

TEST(LuSolver, ExchangesRowsForTheLargerScaledPivot) {
  SquareMatrix matrix(2);
  // Column 1 pivots on row 2 (1-based), so index[1] is 2. The single swap makes the parity -1 and
  // leaves a 1 on each diagonal entry.
  Fill(matrix, {{0, 1}, {1, 0}});
  float** rows = matrix.ToRowPointers();
  int index[3] = {-5, 0, 0};
  float parity = 0;
  LuDecompose(rows, 2, index, &parity);
  EXPECT_EQ(parity, -1.0f);
  EXPECT_EQ(index[1], 2);
  EXPECT_EQ(index[2], 2);
  EXPECT_EQ(index[0], -5) << "slot 0 is not used";
  EXPECT_EQ(rows[0][0], 1.0f);
  EXPECT_EQ(rows[1][1], 1.0f);
  matrix.FreeRowPointers(rows);

  // Equal scaled magnitudes: the later row wins.
  SquareMatrix tie(2);
  // Both rows scale to a largest magnitude of 1 and have 1 in column 1, so the scaled candidates
  // are equal and row 2 is chosen.
  Fill(tie, {{1, 0}, {1, 1}});
  rows = tie.ToRowPointers();
  LuDecompose(rows, 2, index, &parity);
  EXPECT_EQ(index[1], 2);
  EXPECT_EQ(parity, -1.0f);
  tie.FreeRowPointers(rows);
}

struct SolveCase {
  const char* name;
  Rows a;
  std::vector<float> b;
  std::vector<float> x;
};

TEST(LuSolver, SolvesHandComputedSystems) {
  const SolveCase cases[] = {
      {"2 x 2", {{2, 1}, {1, 3}}, {3, 5}, {0.8f, 1.4f}},
      {"3 x 3 needing a pivot", {{0, 2, 1}, {1, 1, 1}, {2, 1, 0}}, {7, 6, 4}, {1, 2, 3}},
      {"3 x 3 dense", {{1, 2, 3}, {2, 5, 3}, {1, 0, 8}}, {14, 21, 25}, {1, 2, 3}},
      {"leading zeros of b", {{4, 0, 0}, {0, 2, 0}, {1, 1, 1}}, {0, 0, 5}, {0, 0, 5}},
  };
  for (const SolveCase& c : cases) {
    const int n = static_cast<int>(c.a.size());
    SquareMatrix matrix(n);
    Fill(matrix, c.a);
    float** rows = matrix.ToRowPointers();
    std::vector<int> index(n + 1);
    float parity = 0;
    LuDecompose(rows, n, index.data(), &parity);
    std::vector<float> b = c.b;
    // The right-hand side is overwritten with the solution in place.
    LuBackSubstitute(rows, n, index.data(), b.data());
    for (int i = 0; i < n; ++i) EXPECT_NEAR(b[i], c.x[i], 1e-5) << c.name << " x" << i;
    // The parity times the product of U's diagonal is the determinant.
    float product = parity;
    for (int i = 0; i < n; ++i) product *= rows[i][i];
    EXPECT_NEAR(product, matrix.Determinant(), 1e-4) << c.name;
    matrix.FreeRowPointers(rows);
  }
}

TEST(LuSolver, SingularMatricesGiveNumbersNotCrashes) {
  // An all-zero matrix: every row's scale is infinite, every candidate pivot a NaN; each column keeps
  // its own row, the zero pivots become 1e-20.
  SquareMatrix zero(3);
  float** rows = zero.ToRowPointers();
  int index[4] = {0, -1, -1, -1};
  float parity = 0;
  LuDecompose(rows, 3, index, &parity);
  for (int j = 1; j <= 3; ++j) EXPECT_EQ(index[j], j);
  EXPECT_EQ(parity, 1.0f);
  EXPECT_EQ(rows[1][1], 1e-20f);
  float b[3] = {0, 0, 0};
  LuBackSubstitute(rows, 3, index, b);
  for (float value : b) EXPECT_EQ(value, 0.0f);
  zero.FreeRowPointers(rows);

  // A zero pivot in a singular but non-zero matrix is replaced and the solve stays finite.
  SquareMatrix singular(2);
  // Row 2 pivots, then 2 - 0.5 x 4 = 0 on the diagonal, which is stored as 1e-20.
  Fill(singular, {{1, 2}, {2, 4}});
  rows = singular.ToRowPointers();
  LuDecompose(rows, 2, index, &parity);
  EXPECT_EQ(rows[1][1], 1e-20f);
  float rhs[2] = {1, 2};
  LuBackSubstitute(rows, 2, index, rhs);
  EXPECT_TRUE(std::isfinite(rhs[0]) && std::isfinite(rhs[1]));
  singular.FreeRowPointers(rows);
}

TEST(OffsetVector, AddressesItsOwnRange) {
  // Indexes run from -2 to 3 inclusive and start at 0. The block is freed with the same low index.
  float* v = AllocOffsetVector(-2, 3);
  ASSERT_NE(v, nullptr);
  for (int i = -2; i <= 3; ++i) {
    EXPECT_EQ(v[i], 0.0f);
    v[i] = static_cast<float>(i);
  }
  EXPECT_EQ(v[-2] + v[3], 1.0f);
  FreeOffsetVector(v, -2);
  // A low index above the high one, or a range that cannot be sized, returns nullptr.
  EXPECT_EQ(AllocOffsetVector(5, 4), nullptr);
  EXPECT_EQ(AllocOffsetVector(1, -2147483647), nullptr);
  // Freeing nullptr is accepted.
  FreeOffsetVector(nullptr, 1);
}

}  // namespace
}  // namespace TKZ5
