/*
 * Reads two optional curves at the position a / b, then returns one of them or a linear mix
 * weighted by factor.
 */
#include "npw/sms/curve_blend.h"

#include "npw/base/envelope.h"

namespace NPW {

float BlendCurves(float, float a, float b, const CEnvelope* curve1, const CEnvelope* curve2, float factor,
                  bool onlyFirst, bool onlySecond) {
  const double p = b != 0.0f ? static_cast<double>(a) / b : 0.0;
  auto at = [p](const CEnvelope* curve) { return curve != nullptr ? curve->GetValue(p) : 0.0f; };
  // onlyFirst is tested before onlySecond, so it wins when both flags are set.
  if (onlyFirst) return at(curve1);
  if (onlySecond) return at(curve2);
  const float first = at(curve1);
  const float second = at(curve2);
  return first + (second - first) * factor;
}

}  // namespace NPW
