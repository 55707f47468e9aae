#include <cmath>

#include "npw/base/envelope.h"

namespace NPW {

int CEnvelope::MovePoint(int32_t index, double x) {
  if (GetStorage() == tkz::kEnvelopeSamples) return tkz::kEnvelopeOk;
  if (!IsPointCurve()) {
    // A curve without storage ignores the value; the write only marks it as edited.
    SetValue(0.0, 0.0f);
    return tkz::kEnvelopeOk;
  }
  const int32_t count = GetPointCount();
  // A NaN passes both neighbour clamps and would leave the positions unordered, which every search of
  // the curve relies on; it is refused like a move of an outer point.
  if (index < 1 || index > count - 2 || std::isnan(x)) return tkz::kEnvelopeOk;
  const double before = PointAt(index - 1).position;
  const double after = PointAt(index + 1).position;
  if (x <= before + 1e-8) x = before + 2e-8;
  if (x >= after - 1e-8) x = after - 2e-8;
  EnvelopePoint& point = PointAt(index);
  // Writing the point's own value marks the curve as edited; the stored value is put back unchanged.
  const float value = point.value;
  SetValueAt(index, value);
  point.value = value;
  point.position = x;
  return tkz::kEnvelopeOk;
}

}  // namespace NPW
