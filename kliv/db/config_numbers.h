#pragma once

// How configuration values (floats from a file) become integers and flags: the value plus 0.5 or the
// value itself truncated toward zero, saturated to the int32 range (NaN gives 0), so no stored value
// can make a conversion undefined.

#include <cmath>
#include <cstdint>

namespace tkz::kliv {

inline int32_t TruncateToInt(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// int(x + 0.5): the "nearest" of the configuration tables (toward zero for negative halves).
inline int32_t RoundHalfUp(float value) {
  return TruncateToInt(value + 0.5f);
}

inline float Clamp01(float value) {
  if (!(value > 0.0f)) return 0.0f;
  return value < 1.0f ? value : 1.0f;
}

}  // namespace tkz::kliv
