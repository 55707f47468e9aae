// The spectral maximum of a frame between two frequencies: a candidate on a reference curve, moved to
// a nearby local maximum of the frame's peak curve, and placed between points by a parabola.

#include <cmath>

#include "npw/base/envelope.h"
#include "npw/sms/frame.h"

namespace NPW {

using namespace FrameBits;

namespace {

// The parabola may not raise the level more than this above its centre point.
constexpr float kMostAboveCentreDb = 4.0f;

// The point nearest to a position (ties to the earlier one).
int32_t NearestPoint(const CEnvelope& curve, double position) {
  const int32_t n = curve.GetPointCount();
  int32_t best = 0;
  double distance = HUGE_VAL;
  for (int32_t i = 0; i < n; ++i) {
    const double d = std::fabs(curve.PointAt(i).position - position);
    if (d < distance) {
      distance = d;
      best = i;
    }
  }
  return best;
}

bool PointCurve(const CEnvelope* curve) { return curve != nullptr && curve->IsPointCurve() && curve->GetPointCount() >= 3; }

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The parabola through the chosen point c and its neighbours inside [first, last] of curve: the
// position of its vertex (never below the curve's second point) and its level. Returns false when the
// three points are not a strict maximum (then nothing is written but the three values).
struct Vertex {
  double position = 0.0;
  float level = 0.0f;
};
bool Parabola(const CEnvelope& curve, int32_t chosen, int32_t first, int32_t last, EnvelopePeakSearch& search,
              Vertex& out, bool requireMaximum) {
  const int32_t n = curve.GetPointCount();
  const int32_t c = Clamp(chosen < 1 ? 1 : chosen, 0, n - 1);
  int32_t left = chosen - 1;
  if (left < first) left = first;
  if (left < 1) left = 1;
  int32_t right = c + 1;
  if (right > last) right = last;
  if (right > n - 2) right = n - 2;
  left = Clamp(left, 0, n - 1);
  right = Clamp(right, 0, n - 1);
  const float l = curve.PointAt(left).value;
  const float m = curve.PointAt(c).value;
  const float r = curve.PointAt(right).value;
  search.left = l;
  search.centre = m;
  search.right = r;
  if (requireMaximum && !(l < m && r < m)) return false;
  const double denominator = static_cast<double>(l) - 2.0 * m + r;
  // Three points on a line (or damaged values) have no vertex: the centre point stands.
  const double q = denominator != 0.0 && std::isfinite(denominator) ? (static_cast<double>(l) - r) * 0.5 / denominator : 0.0;
  const double xc = curve.PointAt(c).position;
  double position = q > 0.0 ? xc + (curve.PointAt(right).position - xc) * q : xc - (curve.PointAt(left).position - xc) * q;
  const double lowest = curve.PointAt(1).position;
  if (!(position >= lowest)) position = lowest;
  float level = static_cast<float>(m - (static_cast<double>(l) - r) * 0.25 * q);
  if (level > m + kMostAboveCentreDb) level = m + kMostAboveCentreDb;
  out.position = position;
  out.level = level;
  return true;
}

}  // namespace

bool CSMSFrame::FindEnvelopePeak(EnvelopePeakSearch& search) const {
  search.found = false;
  const CEnvelope* reference = search.reference;
  if (!PointCurve(reference) || !(search.scale > 0.0f) || !std::isfinite(search.scale)) return false;
  const CEnvelope& ref = *reference;
  const int32_t n = ref.GetPointCount();

  // 1. The span of points nearest to the two frequencies.
  const int32_t first = Clamp(NearestPoint(ref, static_cast<double>(search.lowerHz) / search.scale), 1, n - 2);
  int32_t last = NearestPoint(ref, static_cast<double>(search.upperHz) / search.scale);
  if (last < first) last = first;
  search.first = first;
  search.last = last;
  const double middle = (first + last) / 2.0;

  // 2. The candidate: a rising point nearest the middle (ties to the later), else the highest point
  // walking towards the middle.
  int32_t candidate = -1;
  for (int32_t k = first; k <= last; ++k) {
    if (ref.PointAt(k).value > ref.PointAt(k - 1).value &&
        (candidate < 0 || std::fabs(k - middle) <= std::fabs(candidate - middle)))
      candidate = k;
  }
  if (candidate < 0) {
    candidate = first;
    for (int32_t k = first + 1; k <= last; ++k) {
      if (ref.PointAt(k).value > ref.PointAt(candidate).value && std::fabs(k - middle) <= std::fabs(candidate - middle))
        candidate = k;
    }
  }

  // 3. A local maximum of the peak curve near the candidate.
  const CEnvelope* peaks = Has(PeakEnvelopeCurve) && PointCurve(peakEnvelopeCurve) ? peakEnvelopeCurve : nullptr;
  int32_t chosen = candidate;
  bool maximum = false;
  if (peaks != nullptr) {
    const int32_t m = peaks->GetPointCount();
    for (const int32_t offset : {2, -2, 1, -1, 0}) {
      const int32_t k = Clamp(Clamp(candidate + offset, first, last), 1, m - 2);
      const float v = peaks->PointAt(k).value;
      if (v > peaks->PointAt(k - 1).value && v > peaks->PointAt(k + 1).value) {
        chosen = k;
        maximum = true;
      }
    }
  }

  // 4. The parabola on the peak curve, or 5. on the reference curve without a local maximum there.
  Vertex vertex;
  const CEnvelope& curve = maximum ? *peaks : ref;
  if (maximum) {
    Parabola(curve, chosen, first, last, search, vertex, false);
    search.frequency = static_cast<float>(vertex.position * search.scale);
    search.level = vertex.level;
  } else {
    const bool shaped = Parabola(curve, chosen, first, last, search, vertex, true);
    search.level = search.centre;
    search.frequency = static_cast<float>((shaped ? vertex.position : ref.PointAt(chosen).position) * search.scale);
  }
  search.chosen = chosen;
  // 6. Whether the maximum lies below the chosen point.
  search.found = search.frequency < curve.PointAt(chosen < curve.GetPointCount() ? chosen : curve.GetPointCount() - 1).position * search.scale;
  return search.found;
}

}  // namespace NPW
