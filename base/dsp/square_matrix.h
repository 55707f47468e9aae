#pragma once

// The engine side's square matrix and LU routines. The region analysis fits a parabola through three
// spectral points by Cramer's rule with 3 x 3 determinants; the other routines are there for callers
// that solve linear systems. Behaviour: base/dsp/square_matrix_core.h, shared with the analysis side.

#include "base/dsp/square_matrix_core.h"

namespace TKZ5 {

class SquareMatrix : public tkz::SquareMatrixCore {
 public:
  using SquareMatrixCore::SquareMatrixCore;
};

using tkz::Determinant2x2;
using tkz::Matrix2x2;

// LuDecompose (rows, n, index, parity) and LuBackSubstitute (rows, n, index, b).
using tkz::LuBackSubstitute;
using tkz::LuDecompose;

// AllocOffsetVector (lo, hi): v[lo] .. v[hi]; FreeOffsetVector (v, lo).
using tkz::AllocOffsetVector;
using tkz::FreeOffsetVector;

}  // namespace TKZ5
