#pragma once

// The four-point cubic interpolation weights, at uniformly spaced fractions as both families tabulate
// them for their interpolators, and at any fraction for the directly evaluated ones. Row r holds the fraction a = r / (rows - 1); its four weights belong to
// the neighbours +2, +1, 0 and -1 of the sample left of the position, in that order.
//
// The two families' tables agree to within 2e-7 but not bit for bit, and interpolated results are
// compared bit for bit, so the way the constants 1/6 and 1/3 are applied stays a parameter.

namespace tkz {

enum class CubicWeightRounding {
  // Every term divided by 6 or 3 (analysis side).
  kDivide,
  // The linear terms of the +1, 0 and -1 weights multiplied by the single-precision reciprocals
  // 0.16666667 and 0.33333334 instead (engine side); the cubic terms and the +2 weight still divide.
  kRoundedReciprocals,
};

// The weights at the fraction a, computed in the precision of a (float for the tables, double where
// an interpolator evaluates them at the exact fraction) and rounded to single precision. The rounded
// reciprocals are single-precision constants in either precision.
template <typename Real>
inline void UniformCubicWeights(Real a, CubicWeightRounding rounding, float w[4]) {
  const bool reciprocals = rounding == CubicWeightRounding::kRoundedReciprocals;
  const Real one = 1, two = 2, three = 3, six = 6;
  const auto sixth = [&](Real x) { return reciprocals ? x * static_cast<Real>(0.16666667f) : x / six; };
  const auto third = [&](Real x) { return reciprocals ? x * static_cast<Real>(0.33333334f) : x / three; };
  const Real b = one - a;
  const Real a1 = a + one;
  const Real a2 = two - a;
  w[0] = static_cast<float>(a * a * a / six - a / six);
  w[1] = static_cast<float>(a1 * a1 * a1 / six - two * a * (a * a) / three - sixth(b) + third(a));
  w[2] = static_cast<float>(a2 * a2 * a2 / six - two * b * (b * b) / three - sixth(a) + third(b));
  w[3] = static_cast<float>(b * b * b / six - sixth(b));
}

// Fills every row of a table; the first row is the fraction 0 and the last the fraction 1.
template <int kRows>
void FillUniformCubicWeightTable(float (&table)[kRows][4], CubicWeightRounding rounding) {
  for (int r = 0; r < kRows; ++r)
    UniformCubicWeights(static_cast<float>(r) / static_cast<float>(kRows - 1), rounding, table[r]);
}

}  // namespace tkz
