// Range operations of analysis curves: products over a span, composition with a warp and remapping of
// time segments. (Interpolation, weighted sums and warped interpolation are shared with the engine's
// curves.)

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "npw/base/envelope.h"

#include "base/curves/envelope_core_impl.h"

namespace NPW {
namespace {

bool IsUsablePointCurve(const CEnvelope* curve) {
  return curve == nullptr || (curve->IsPointCurve() && curve->GetPointCount() >= 2);
}

// Walks `base` from its first point after `start` and `operand` from its second point, up to the first
// position at or beyond `end` (operand points before `start` are visited too), writing into `out`.
template <class OnBase, class OnOperand>
void RangeWalk(const CEnvelope& base, const CEnvelope& operand, CEnvelope& out, double start, double end,
               OnBase onBase, OnOperand onOperand) {
  tkz::envelope_detail::MergeWalk<EnvelopeCore>(base, base.FirstPointAbove(start), operand, out, end, onBase,
                                                onOperand);
}

}  // namespace

int CEnvelope::MultiplyRange(const CEnvelope* factor, const CEnvelope* addend, const CEnvelope* overrideCurve,
                             double start, double end, CEnvelope& out) const {
  if (!IsPointCurve() || !IsUsablePointCurve(factor) || !IsUsablePointCurve(addend) ||
      !IsUsablePointCurve(overrideCurve)) {
    return tkz::kEnvelopeUnsupported;
  }
  const double from = start > 0.0 ? start : 0.0;
  const double to = end < 1.0 ? end : 1.0;
  if (!(from < to)) return tkz::kEnvelopeNoSpan;
  const float startValue = GetValue(from);
  CopyTo(out);
  // Each walk reads the result of the previous step from a copy while it writes into out.
  CEnvelope before;
  if (factor) {
    out.CopyTo(before);
    out.SetValue(0.0, startValue * factor->GetValue(from));
    RangeWalk(
        before, *factor, out, from, to,
        [](double, double v, const EnvelopePoint&, const EnvelopePoint&, double f) { return v * f; },
        [](double, double v, double f) { return v * f; });
  }
  if (addend) {
    out.CopyTo(before);
    out.SetValue(0.0, out.GetValue(from) + addend->GetValue(from));
    RangeWalk(
        before, *addend, out, from, to,
        [](double, double v, const EnvelopePoint&, const EnvelopePoint&, double a) { return v + a; },
        [](double, double v, double a) { return v + a; });
  }
  if (overrideCurve) {
    out.CopyTo(before);
    out.SetValue(0.0, out.GetValue(from) + overrideCurve->GetValue(from));
    // Where the override is positive it replaces the value; elsewhere the value stays.
    RangeWalk(
        before, *overrideCurve, out, from, to,
        [](double, double v, const EnvelopePoint& left, const EnvelopePoint& right, double line) {
          return left.value > 0.0f && right.value > 0.0f ? line : v;
        },
        [](double, double line, double o) { return o > 0.0 ? o : line; });
  }
  return tkz::kEnvelopeOk;
}

int CEnvelope::Compose(const CEnvelope* warp, CEnvelope& out) const {
  if (warp == nullptr || !warp->IsPointCurve() || warp->GetPointCount() < 2) return tkz::kEnvelopeNoWarp;
  if (!IsPointCurve()) return tkz::kEnvelopeUnsupported;
  const int32_t n = GetPointCount();
  std::vector<EnvelopePoint> composed(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const double position = PointAt(i).position;
    composed[i] = EnvelopePoint{position, GetValue(warp->GetValue(position))};
  }
  out.Setup(GetStorage(), GetValueKind(), GetInterpolation(), GetMinimum(), GetMaximum(), GetDefault(), n, 1, 0);
  for (int32_t i = 0; i < n; ++i) out.PointAt(i) = composed[i];
  return tkz::kEnvelopeOk;
}

int CEnvelope::RemapSegments(int32_t activeCount, int32_t segmentCount, const float* sourceBoundaries,
                             const float* targetBoundaries, CEnvelope& out, float timeScale) const {
  if (GetStorage() != tkz::kEnvelopePoints || GetPointCount() < 2) return tkz::kEnvelopeUnsupported;
  if (segmentCount > 0 && (sourceBoundaries == nullptr || targetBoundaries == nullptr)) {
    return tkz::kEnvelopeUnsupported;
  }
  const int32_t n = GetPointCount();
  const double spacing = PointAt(1).position;
  // Read from a copy when the output is this curve.
  CEnvelope copy;
  const CEnvelope* source = this;
  if (&out == this) {
    CopyTo(copy);
    source = &copy;
  }
  auto pointIndex = [&](const float* boundaries, int32_t k) -> int64_t {
    if (k < 0) return 0;
    const double index = static_cast<double>(boundaries[k]) / timeScale / spacing;
    if (!(index == index)) return 0;
    if (index >= 1e15) return static_cast<int64_t>(1e15);
    if (index <= -1e15) return static_cast<int64_t>(-1e15);
    return static_cast<int64_t>(index);
  };
  auto positionOf = [&](int64_t index) {
    return index >= 0 && index < n ? source->PointAt(static_cast<int32_t>(index)).position : index * spacing;
  };
  out.Setup(tkz::kEnvelopePoints, GetValueKind(), GetInterpolation(), GetMinimum(), GetMaximum(), GetDefault(), n, 1, 0);
  for (int32_t k = 0; k < segmentCount; ++k) {
    const int64_t targetStart = pointIndex(targetBoundaries, k - 1);
    if (k > activeCount) {
      // Segments past the active ones fall silent up to the curve's end.
      for (int64_t j = std::max<int64_t>(targetStart, 0); j < n; ++j) out.PointAt(static_cast<int32_t>(j)).value = 0.0f;
      continue;
    }
    const int64_t targetEnd = pointIndex(targetBoundaries, k);
    if (targetEnd <= targetStart) continue;
    const int64_t sourceStart = pointIndex(sourceBoundaries, k - 1);
    const int64_t sourceEnd = pointIndex(sourceBoundaries, k);
    const double ratio = static_cast<double>(sourceEnd - sourceStart) / static_cast<double>(targetEnd - targetStart);
    const double sourceOrigin = positionOf(sourceStart);
    const double targetOrigin = positionOf(targetStart);
    for (int64_t j = std::max<int64_t>(targetStart, 0); j < std::min<int64_t>(targetEnd, n); ++j) {
      const double position = source->PointAt(static_cast<int32_t>(j)).position;
      out.PointAt(static_cast<int32_t>(j)) =
          EnvelopePoint{position, source->GetValue(sourceOrigin + (position - targetOrigin) * ratio)};
    }
  }
  return tkz::kEnvelopeOk;
}

}  // namespace NPW
