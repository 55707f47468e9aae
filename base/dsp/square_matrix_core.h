#pragma once

// Small dense linear algebra that both families carry: an n x n single-precision matrix whose
// accessors refuse positions outside it, its determinant by cofactor expansion (Cramer's-rule fits,
// such as a parabola through three spectral points), and an LU decomposition with implicit scaled
// partial pivoting and its substitution on matrices held as row pointers (Crout's method with
// 1-based indexes). The family headers (base/dsp/square_matrix.h, npw/base/square_matrix.h) give these
// their own names; what differs between the families is only the shape of a few calls.

#include <cstddef>
#include <memory>

namespace tkz {

class SquareMatrixCore {
 public:
  // n x n values, all 0. A size of 0 or below holds nothing and refuses every position.
  explicit SquareMatrixCore(int n);
  SquareMatrixCore(const SquareMatrixCore&) = delete;
  SquareMatrixCore& operator=(const SquareMatrixCore&) = delete;

  // 0, or 1 when row or col lies outside 0 .. n - 1 (nothing stored).
  int Set(int row, int col, float value);
  // 0, or 1 when row or col lies outside 0 .. n - 1 (*value untouched).
  int Get(int row, int col, float* value) const;
  int GetSize() const { return n_; }

  // n = 1: a00; n = 2: a11 a00 - a10 a01; n >= 3: expansion along column 0, skipping rows whose
  // first element is 0 (their minor is never built), the terms (-1)^r a(r, 0) det(minor r) summed in
  // single precision in row order. n <= 0 gives 0.
  float Determinant() const;

  // A new row-pointer copy: n arrays of n values behind an array of n pointers; null for n <= 0.
  float** ToRowPointers() const;
  // Frees a copy made by ToRowPointers of a matrix of this size (nothing for n <= 0 or null); 0.
  int FreeRowPointers(float** rows) const;

 protected:
  float At(int row, int col) const { return data_[Offset(row, col)]; }
  // row x n + col, formed in size_t: above 46,340 rows the int product would overflow.
  std::size_t Offset(int row, int col) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(n_) + static_cast<std::size_t>(col);
  }

 private:
  std::unique_ptr<float[]> data_;  // row-major: element (row, col) at row x n + col
  int n_;
};

// The four values of a 2 x 2 matrix in row order.
struct Matrix2x2 {
  float a00, a01, a10, a11;
};

// a d - c b for the matrix [[a, b], [c, d]].
float Determinant2x2(float a, float b, float c, float d);
float Determinant2x2(const Matrix2x2& matrix);

// LU decomposition in place (Crout, implicit scaled partial pivoting). Rows and columns are 1-based:
// element (i, j) is rows[i - 1][j - 1]; index[1 .. n] receives the pivot row of every column (the
// caller provides n + 1 slots; slot 0 is not used) and *parity +1 or -1 by the number of row
// exchanges. Rows are exchanged by value, so the caller's row pointers keep their rows' places. A
// pivot of exactly 0 becomes 1e-20 and a row of zeros gets an infinite scale; nothing is reported.
// When no row qualifies as pivot (every candidate a NaN, as an all-zero row's infinite scale times 0
// gives) the column keeps its own row.
void LuDecompose(float** rows, int n, int* index, float* parity);
// Solves A x = b with A decomposed by LuDecompose: b is a 0-based array of n values (used as
// b[1 .. n]) that receives x.
void LuBackSubstitute(float* const* rows, int n, const int* index, float* b);

// A zeroed float vector addressable as v[lo] .. v[hi]; null when hi - lo + 1 is not positive.
float* AllocOffsetVector(int lo, int hi);
// Frees a vector of AllocOffsetVector made with the same lo; null is ignored.
void FreeOffsetVector(float* v, int lo);

}  // namespace tkz
