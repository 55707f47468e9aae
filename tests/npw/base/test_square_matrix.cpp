/*
 * Checks the square matrix's determinant and bounds-checked Set, then an LU solve on row-pointer
 * copies, with pivots recorded in an index read from 1 and vectors from AllocVector indexed from
 * 1.
 */
#include "npw/base/square_matrix.h"

#include <gtest/gtest.h>

namespace NPW {
namespace {

TEST(NpwSquareMatrix, DeterminantOfItselfOrOfAnotherMatrix) {
  SquareMatrix a(2), b(3);
  a.Set(0, 0, 1);
  a.Set(0, 1, 2);
  a.Set(1, 0, 3);
  a.Set(1, 1, 4);
  for (int i = 0; i < 3; ++i) b.Set(i, i, static_cast<float>(i + 2));
  EXPECT_EQ(a.Determinant(), -2.0f);
  // Given another matrix, the determinant is that matrix's: its diagonal 2 x 3 x 4 gives 24.
  EXPECT_EQ(a.Determinant(&b), 24.0f);
  EXPECT_EQ(b.Determinant(nullptr), 24.0f);
  EXPECT_EQ(Determinant2x2(Matrix2x2{1, 2, 3, 4}), -2.0f);
  EXPECT_EQ(a.Set(2, 0, 7.0f), 1) << "row n lies outside";
  EXPECT_EQ(a.Set(0, 2, 7.0f), 1) << "column n lies outside";
}

TEST(NpwLuSolver, SolvesThroughRowPointersAndOneBasedVectors) {
  SquareMatrix matrix(2);
  matrix.Set(0, 0, 2);
  matrix.Set(0, 1, 1);
  matrix.Set(1, 0, 1);
  matrix.Set(1, 1, 3);
  float** rows = matrix.ToRowPointers();
  int index[3];
  float parity = 0;
  // Solving 2x + y = 3 and x + 3y = 5 in place gives 0.8 and 1.4; parity 1 means no rows were
  // exchanged.
  LUDecompose(nullptr, rows, 2, index, &parity);
  EXPECT_EQ(parity, 1.0f);
  float b[2] = {3, 5};
  LUBackSubstitute(rows, 2, index, b);
  EXPECT_NEAR(b[0], 0.8f, 1e-6);
  EXPECT_NEAR(b[1], 1.4f, 1e-6);
  EXPECT_EQ(matrix.FreeRowPointers(rows), 0);

  SquareMatrix exchange(2);
  exchange.Set(0, 1, 1);
  exchange.Set(1, 0, 1);
  rows = exchange.ToRowPointers();
  LUDecompose(rows, 2, index, &parity);
  // The swap matrix forces a pivot exchange, recorded as index[1] = 2 and parity -1.
  EXPECT_EQ(index[1], 2);
  EXPECT_EQ(parity, -1.0f);
  exchange.FreeRowPointers(rows);

  // AllocVector(4) lets indices 1 to 4 be written and starts them at 0; a length of 0 gives
  // nullptr.
  float* v = AllocVector(4);
  ASSERT_NE(v, nullptr);
  v[1] = 1.0f;
  v[4] = 4.0f;
  EXPECT_EQ(v[2], 0.0f);
  FreeVector(v);
  EXPECT_EQ(AllocVector(0), nullptr);
}

}  // namespace
}  // namespace NPW
