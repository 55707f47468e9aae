#pragma once

// The four-point cubic interpolation weights at uniformly spaced fractions, as both families tabulate
// them for their interpolators. Row r holds the fraction a = r / (rows - 1); its four weights belong to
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

// The weights at the fraction a, in single precision.
inline void UniformCubicWeights(float a, CubicWeightRounding rounding, float w[4]) {
  const bool reciprocals = rounding == CubicWeightRounding::kRoundedReciprocals;
  const auto sixth = [reciprocals](float x) { return reciprocals ? x * 0.16666667f : x / 6.0f; };
  const auto third = [reciprocals](float x) { return reciprocals ? x * 0.33333334f : x / 3.0f; };
  const float b = 1.0f - a;
  const float a1 = a + 1.0f;
  const float a2 = 2.0f - a;
  w[0] = a * a * a / 6.0f - a / 6.0f;
  w[1] = a1 * a1 * a1 / 6.0f - 2.0f * a * (a * a) / 3.0f - sixth(b) + third(a);
  w[2] = a2 * a2 * a2 / 6.0f - 2.0f * b * (b * b) / 3.0f - sixth(a) + third(b);
  w[3] = b * b * b / 6.0f - sixth(b);
}

// Fills every row of a table; the first row is the fraction 0 and the last the fraction 1.
template <int kRows>
void FillUniformCubicWeightTable(float (&table)[kRows][4], CubicWeightRounding rounding) {
  for (int r = 0; r < kRows; ++r)
    UniformCubicWeights(static_cast<float>(r) / static_cast<float>(kRows - 1), rounding, table[r]);
}

}  // namespace tkz
