#pragma once

// The analysis side's square matrix, determinants and LU solver: the region statistics fit parabolas
// by Cramer's rule, and the residual analysis solves its deconvolution systems through a matrix
// converted to row pointers. Behaviour: base/dsp/square_matrix_core.h, shared with the engine side; the
// analysis side differs only in how some calls are shaped (a determinant of another matrix, an
// ignored first argument of the decomposition, vectors indexed 1 .. n).

#include "base/dsp/square_matrix_core.h"

namespace NPW {

class SquareMatrix : public tkz::SquareMatrixCore {
 public:
  using SquareMatrixCore::SquareMatrixCore;

  // The determinant of `matrix`, or of this matrix when none is given.
  float Determinant(const SquareMatrix* matrix = nullptr) const {
    return (matrix != nullptr ? *matrix : *this).SquareMatrixCore::Determinant();
  }
};

using tkz::Determinant2x2;
using tkz::Matrix2x2;

// The decomposition's first argument is not read; callers pass null. The overload without it is the
// same decomposition.
inline void LUDecompose(const void* /*unused*/, float** rows, int n, int* index, float* parity) {
  tkz::LuDecompose(rows, n, index, parity);
}
inline void LUDecompose(float** rows, int n, int* index, float* parity) {
  tkz::LuDecompose(rows, n, index, parity);
}

// b is a 0-based array of n values that receives the solution.
inline void LUBackSubstitute(float* const* rows, int n, const int* index, float* b) {
  tkz::LuBackSubstitute(rows, n, index, b);
}

// n zeroed floats addressable as v[1] .. v[n] (the address one element before them); null for n <= 0.
inline float* AllocVector(int n) { return tkz::AllocOffsetVector(1, n); }
inline void FreeVector(float* v) { tkz::FreeOffsetVector(v, 1); }

}  // namespace NPW
