/*
 * Implements the dense matrix, its cofactor determinant, row-pointer copies, Crout LU with its
 * substitution, and offset vectors. Determinant recurses through freshly built minors. The LU pair
 * works on row-pointer arrays such as ToRowPointers makes, and LuBackSubstitute needs the index
 * array that LuDecompose filled for the same matrix. Offset vectors hand out a pointer shifted by
 * -lo, so FreeOffsetVector must get the same lo.
 */
#include "base/dsp/square_matrix_core.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace tkz {

SquareMatrixCore::SquareMatrixCore(int n) : n_(n) {
  // make_unique<float[]> value-initialises, so every element starts at 0; for n <= 0 data_ stays
  // null and no accessor reaches it.
  if (n > 0) data_ = std::make_unique<float[]>(static_cast<size_t>(n) * static_cast<size_t>(n));
}

int SquareMatrixCore::Set(int row, int col, float value) {
  if (row < 0 || row >= n_ || col < 0 || col >= n_) return 1;
  data_[Offset(row, col)] = value;
  return 0;
}

int SquareMatrixCore::Get(int row, int col, float* value) const {
  if (row < 0 || row >= n_ || col < 0 || col >= n_) return 1;
  *value = data_[Offset(row, col)];
  return 0;
}

float SquareMatrixCore::Determinant() const {
  if (n_ <= 0) return 0.0f;
  if (n_ == 1) return data_[0];
  if (n_ == 2) return data_[3] * data_[0] - data_[2] * data_[1];
  float sum = 0.0f;
  for (int r = 0; r < n_; ++r) {
    const float lead = At(r, 0);
    if (lead == 0.0f) continue;
    // Each non-zero leading element builds its own minor, so the work grows factorially: n = 4
    // builds up to four 3 x 3 minors, each expanding into up to three 2 x 2 ones.
    SquareMatrixCore minor(n_ - 1);
    for (int row = 0, minorRow = 0; row < n_; ++row) {
      if (row == r) continue;
      // Column 0 is dropped, hence col - 1; every index lies inside the minor, so Set cannot
      // refuse.
      for (int col = 1; col < n_; ++col) minor.Set(minorRow, col - 1, At(row, col));
      ++minorRow;
    }
    const float sign = (r % 2 == 0) ? 1.0f : -1.0f;
    sum += sign * lead * minor.Determinant();
  }
  return sum;
}

float** SquareMatrixCore::ToRowPointers() const {
  if (n_ <= 0) return nullptr;
  float** rows = new float*[n_];
  for (int row = 0; row < n_; ++row) {
    rows[row] = new float[n_];
    for (int col = 0; col < n_; ++col) rows[row][col] = At(row, col);
  }
  return rows;
}

int SquareMatrixCore::FreeRowPointers(float** rows) const {
  if (n_ <= 0 || rows == nullptr) return 0;
  for (int row = 0; row < n_; ++row) delete[] rows[row];
  delete[] rows;
  return 0;
}

float Determinant2x2(float a, float b, float c, float d) { return a * d - c * b; }

float Determinant2x2(const Matrix2x2& matrix) {
  return Determinant2x2(matrix.a00, matrix.a01, matrix.a10, matrix.a11);
}

void LuDecompose(float** rows, int n, int* index, float* parity) {
  *parity = 1.0f;
  if (n <= 0) return;
  // Maps the 1-based (i, j) used throughout onto the 0-based row arrays.
  auto a = [rows](int i, int j) -> float& { return rows[i - 1][j - 1]; };

  // Implicit scaling: every row is judged relative to its own largest magnitude.
  std::vector<float> scale(static_cast<size_t>(n) + 1);
  for (int i = 1; i <= n; ++i) {
    float largest = 0.0f;
    for (int j = 1; j <= n; ++j) largest = std::max(largest, std::fabs(a(i, j)));
    scale[i] = largest > 0.0f ? 1.0f / largest : std::numeric_limits<float>::infinity();
  }

  for (int j = 1; j <= n; ++j) {
    // Crout order: for column j, the entries above the diagonal are finished first from the L and
    // U values already computed in earlier columns.
    for (int i = 1; i < j; ++i) {
      float sum = a(i, j);
      for (int k = 1; k < i; ++k) sum -= a(i, k) * a(k, j);
      a(i, j) = sum;
    }
    float largest = 0.0f;
    int pivot = j;
    for (int i = j; i <= n; ++i) {
      float sum = a(i, j);
      for (int k = 1; k < j; ++k) sum -= a(i, k) * a(k, j);
      a(i, j) = sum;
      // The merit scales by each row's own size: a sum of 5 in a row whose largest value is 100
      // scores 0.05 and loses to a sum of 0.5 in a row whose largest is 1.
      const float merit = scale[i] * std::fabs(sum);
      if (merit >= largest) {  // a later row wins a tie
        largest = merit;
        pivot = i;
      }
    }
    if (pivot != j) {
      for (int k = 1; k <= n; ++k) std::swap(a(pivot, k), a(j, k));
      *parity = -*parity;
      // Only scale[pivot] needs the moved row's scale, because later columns read only rows below
      // j.
      scale[pivot] = scale[j];
    }
    index[j] = pivot;
    if (a(j, j) == 0.0f) a(j, j) = 1e-20f;
    if (j < n) {
      const float reciprocal = 1.0f / a(j, j);
      // Dividing by the pivot turns the column below the diagonal into L, whose diagonal is
      // implicitly 1; the last column has no rows below.
      for (int i = j + 1; i <= n; ++i) a(i, j) *= reciprocal;
    }
  }
}

void LuBackSubstitute(float* const* rows, int n, const int* index, float* b0) {
  auto a = [rows](int i, int j) -> float { return rows[i - 1][j - 1]; };
  auto b = [b0](int i) -> float& { return b0[i - 1]; };

  // Forward pass, undoing the row exchanges as it goes; leading zeros of b are skipped.
  int first = 0;
  for (int i = 1; i <= n; ++i) {
    // Replays each exchange made in the decomposition in column order before the entry is used.
    const int p = index[i];
    float sum = b(p);
    b(p) = b(i);
    if (first != 0) {
      for (int j = first; j < i; ++j) sum -= a(i, j) * b(j);
    } else if (sum != 0.0f) {
      first = i;
    }
    b(i) = sum;
  }
  // Back substitution through U; a(i, i) is never 0 here because LuDecompose replaced exact zeros.
  for (int i = n; i >= 1; --i) {
    float sum = b(i);
    for (int j = i + 1; j <= n; ++j) sum -= a(i, j) * b(j);
    b(i) = sum / a(i, i);
  }
}

float* AllocOffsetVector(int lo, int hi) {
  // Counted in 64 bits so hi - lo + 1 cannot overflow int; lo = 1 and hi = 3 give 3 elements, and
  // block - 1 makes v[1] the first.
  const int64_t count = static_cast<int64_t>(hi) - lo + 1;
  if (count <= 0) return nullptr;
  float* block = new float[static_cast<size_t>(count)]();
  return block - lo;
}

void FreeOffsetVector(float* v, int lo) {
  // v + lo restores the block's real start.
  if (v != nullptr) delete[] (v + lo);
}

}  // namespace tkz
