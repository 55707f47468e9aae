// Range operations of analysis curves: products over a span, composition with a warp and remapping of
// time segments. (Interpolation, weighted sums and warped interpolation are shared with the engine's
// curves.)

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "npw/base/envelope.h"

namespace NPW {
namespace {

bool IsUsablePointCurve(const CEnvelope* curve) {
  return curve == nullptr || (curve->IsPointCurve() && curve->GetPointCount() >= 2);
}

double LineBetween(const EnvelopePoint& p0, const EnvelopePoint& p1, double x) {
  return p0.value + (static_cast<double>(p1.value) - p0.value) * (x - p0.position) / (p1.position - p0.position);
}

// Walks the points of `base` from the first one after `start` and the points of `operand` from its second
// one, in position order, writing into `out` at each position of either curve: `atBase(value, operand
// left point, operand right point, operand's line value)` at base points, `atOperand(base's line value,
// value)` at operand points. The walk ends after the first position at or beyond `end`.
template <class AtBase, class AtOperand>
void RangeWalk(const CEnvelope& base, const CEnvelope& operand, CEnvelope& out, double start, double end,
               AtBase atBase, AtOperand atOperand) {
  const int32_t nb = base.GetPointCount();
  const int32_t no = operand.GetPointCount();
  int32_t j = base.FirstPointAbove(start);
  int32_t i = 1;
  while (j < nb && i < no) {
    const EnvelopePoint& pb = base.PointAt(j);
    const EnvelopePoint& po = operand.PointAt(i);
    if (po.position >= pb.position) {
      const EnvelopePoint& left = operand.PointAt(i - 1);
      const double line = LineBetween(left, po, pb.position);
      out.SetValue(pb.position, static_cast<float>(atBase(static_cast<double>(pb.value), left.value, po.value, line)));
      if (po.position == pb.position) ++i;
      if (pb.position >= end) break;
      ++j;
    } else {
      const double line = LineBetween(base.PointAt(j - 1), pb, po.position);
      out.SetValue(po.position, static_cast<float>(atOperand(line, static_cast<double>(po.value))));
      if (po.position >= end) break;
      ++i;
    }
  }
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
        before, *factor, out, from, to, [](double v, float, float, double f) { return v * f; },
        [](double v, double f) { return v * f; });
  }
  if (addend) {
    out.CopyTo(before);
    out.SetValue(0.0, out.GetValue(from) + addend->GetValue(from));
    RangeWalk(
        before, *addend, out, from, to, [](double v, float, float, double a) { return v + a; },
        [](double v, double a) { return v + a; });
  }
  if (overrideCurve) {
    out.CopyTo(before);
    out.SetValue(0.0, out.GetValue(from) + overrideCurve->GetValue(from));
    // Where the override is positive it replaces the value; elsewhere the value stays.
    RangeWalk(
        before, *overrideCurve, out, from, to,
        [](double v, float left, float right, double line) { return left > 0.0f && right > 0.0f ? line : v; },
        [](double line, double o) { return o > 0.0 ? o : line; });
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
