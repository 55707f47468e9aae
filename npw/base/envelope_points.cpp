// Reading single points and samples of an analysis-side curve by index.

#include "npw/base/envelope.h"

namespace NPW {

int CEnvelope::GetPoint(int32_t i, double* position, float* value) const {
  double x = 0.0;
  float y = 0.0f;
  if (IsPointCurve()) {
    if (i >= 0 && i < GetPointCount()) {
      x = PointAt(i).position;
      y = PointAt(i).value;
    }
  } else if (GetStorage() == tkz::kEnvelopeSamples && i >= 0 && i < GetSampleCount()) {
    x = i;
    y = Samples()[i];
  }
  if (position != nullptr) *position = x;
  if (value != nullptr) *value = y;
  return 0;
}

float CEnvelope::GetSampleValue(double x, int32_t i) const {
  const int32_t n = GetSampleCount();
  if (GetStorage() != tkz::kEnvelopeSamples || n <= 0) return 0.0f;
  const float* s = Samples();
  if (!(x > 0.0)) return s[0];
  if (x >= static_cast<double>(n - 1)) {
    // Half a sample past the end the curve reads as its default, as it does everywhere else.
    return x + 0.5 >= static_cast<double>(n) ? GetDefault() : s[n - 1];
  }
  // The caller's index is trusted only inside the curve.
  const int32_t at = i < 0 ? 0 : (i > n - 1 ? n - 1 : i);
  if (GetInterpolation() != tkz::kEnvelopeLinear) return s[at];
  const int32_t next = at + 1 < n - 1 ? at + 1 : n - 1;
  return static_cast<float>(s[at] + (s[next] - s[at]) * (x - at));
}

}  // namespace NPW
