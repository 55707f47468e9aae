#pragma once

// One vector table of a codebook, the same in both families: the engine's "CODB" chunk (CCodebook)
// stores five of them, and the analysis family labels frames against five (NPW::CodebookSet). Its
// layout: dimension D, D divisors (one variance per vector element), class count K, then K vectors of
// D values, one after the other.
//
//   tkz::sms::CodebookTable table;
//   table.dimension = 2; table.divisors = {1.0, 4.0};
//   table.classCount = 2; table.classValues = {0.0, 0.0, 1.0, 3.0};   // classes (0, 0) and (1, 3)

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tkz::sms {

struct CodebookTable {
  int32_t dimension = 0;
  std::vector<double> divisors;     // one per dimension; empty when dimension < 1
  int32_t classCount = 0;
  std::vector<double> classValues;  // classCount vectors of `dimension` values, one after the other

  // The `dimension` values of class i (0 <= i < classCount).
  const double* Class(int32_t i) const { return classValues.data() + static_cast<size_t>(i) * Width(); }
  double* Class(int32_t i) { return classValues.data() + static_cast<size_t>(i) * Width(); }
  size_t Width() const { return dimension > 0 ? static_cast<size_t>(dimension) : 0; }
  // Whether the table has classes and its arrays hold what the dimension and count promise.
  bool IsWhole() const {
    return dimension > 0 && classCount > 0 && divisors.size() >= Width() &&
           classValues.size() >= Width() * static_cast<size_t>(classCount);
  }
};

}  // namespace tkz::sms
