// Statistics, peak search and point edits of analysis curves.

#include <algorithm>
#include <cmath>

#include "npw/base/envelope.h"

namespace NPW {

// Returns the mean of the signed values over [a, b], computed by Average.
int CEnvelope::GetAverage(double a, double b, float* mean) const { return Average(a, b, mean, false); }

// The magnitude variant counts every piece by its absolute value, including the piece that trims the
// last interval back to the span end, which is taken off by its absolute value: for a curve without
// negative values both means agree.
int CEnvelope::GetAverageMagnitude(double a, double b, float* mean) const { return Average(a, b, mean, true); }

int CEnvelope::Average(double a, double b, float* mean, bool magnitude) const {
  // The negated test also rejects a NaN bound, since every comparison with NaN is false.
  if (!(a <= b)) return tkz::kEnvelopeNoResult;
  auto term = [magnitude](double value) { return magnitude ? std::fabs(value) : value; };
  // A span of zero width has no area to divide, so its mean is the value at a itself.
  if (a == b) {
    if (mean) *mean = static_cast<float>(term(GetValue(a)));
    return tkz::kEnvelopeOk;
  }
  const int32_t n = GetPointCount();
  if (!IsPointCurve() || n < 2) return tkz::kEnvelopeNoResult;
  // Starting at 1 guarantees that point i - 1 exists as the opener of the interval that holds a.
  int32_t i = 1;
  while (i < n && !(PointAt(i).position > a)) ++i;
  // No point lies beyond a, so there is no interval to integrate.
  if (i >= n) return tkz::kEnvelopeNoResult;
  int32_t j = i;
  while (j < n && !(PointAt(j).position > b)) ++j;
  // When b lies beyond the last point, j becomes the last point.
  if (j >= n) {
    j = n - 1;
    b = 1.0;
  }
  auto position = [this](int32_t k) { return PointAt(k).position; };
  auto value = [this](int32_t k) { return static_cast<double>(PointAt(k).value); };
  double area = 0.0;
  const uint8_t kind = GetInterpolation();
  if (kind == tkz::kEnvelopeLinear || kind == tkz::kEnvelopeCubic) {
    if (i < j) {
      area += term((GetValue(a) + value(i)) / 2.0 * (position(i) - a));
      // Whole intervals run up to point j, which lies past b. The overshoot from b to point j is
      // subtracted on the next line.
      for (int32_t k = i; k < j; ++k) area += term((value(k) + value(k + 1)) / 2.0 * (position(k + 1) - position(k)));
      area -= term((GetValue(b) + value(j)) / 2.0 * (position(j) - b));
    } else {
      // When i equals j, a and b lie in the same interval, which gives a single trapezoid between
      // the values at a and b.
      area = term((static_cast<double>(GetValue(a)) + GetValue(b)) / 2.0 * (b - a));
    }
  } else if (kind == tkz::kEnvelopeStep) {
    // Every piece takes the value of the point that opens its interval.
    if (i < j) {
      // Step example: points (0, 1), (1, 3), (2, 5) with a = 0.5 and b = 1.5 give i = 1 and j = 2.
      // The area is 1 x 0.5 + 3 x 1 - 3 x 0.5 = 2, so the mean is 2.
      area += term(value(i - 1) * (position(i) - a));
      for (int32_t k = i; k < j; ++k) area += term(value(k) * (position(k + 1) - position(k)));
      area -= term(value(j - 1) * (position(j) - b));
    } else {
      area = term(value(i - 1) * (b - a));
    }
  }
  // For an interpolation kind other than linear, cubic or step, the area stays 0 and so does the
  // mean.
  if (mean) *mean = static_cast<float>(area / (b - a));
  return tkz::kEnvelopeOk;
}

// The centre is the integral of x * y divided by the integral of y, taken interval by interval.
// The spread is the mean absolute difference between that centre and each stored value. Storage
// that is neither points nor samples yields no result.
int CEnvelope::GetCentroid(float* centre, float* spread) const {
  double result = 0.0;
  double distance = 0.0;
  if (IsPointCurve()) {
    const int32_t n = GetPointCount();
    double area = 0.0;
    double moment = 0.0;
    const uint8_t kind = GetInterpolation();
    for (int32_t k = 0; k + 1 < n; ++k) {
      const double x0 = PointAt(k).position;
      const double y0 = PointAt(k).value;
      const double x1 = PointAt(k + 1).position;
      const double y1 = PointAt(k + 1).value;
      if (kind == tkz::kEnvelopeLinear) {
        area += (y0 + y1) / 2.0 * (x1 - x0);
        // The integral of x * y(x) over the straight segment (a segment of no width adds nothing).
        if (x1 != x0) {
          // With y = y0 + m (x - x0), the integral is (y0 - m x0)(x1² - x0²) / 2 + m (x1³ - x0³) /
          // 3, brought over the common factor 6 (x1 - x0). For (0, 0) to (1, 2) this gives 4 / 6,
          // the area is 1, and the centre is 2/3.
          moment += ((x1 * x1 * x1 - x0 * x0 * x0) * 2.0 * (y1 - y0) +
                     (x1 * x1 - x0 * x0) * 3.0 * ((x1 - x0) * y0 - (y1 - y0) * x0)) /
                    (6.0 * (x1 - x0));
        }
      } else if (kind == tkz::kEnvelopeStep) {
        area += y0 * (x1 - x0);
        // The constant y0 times the integral of x over the interval.
        moment += y0 * (x1 * x1 - x0 * x0) / 2.0;
      }
    }
    // A curve without area (all values 0, or a cubic one, whose area is not formed) has its centre at 0
    // rather than at the quotient 0 / 0.
    result = area != 0.0 ? moment / area : 0.0;
    for (int32_t k = 0; k < n; ++k) distance += std::fabs(result - PointAt(k).value);
    if (n > 0) distance /= n;
  } else if (GetStorage() == tkz::kEnvelopeSamples) {
    const int32_t n = GetSampleCount();
    const float* s = Samples();
    double weighted = 0.0;
    double total = 0.0;
    for (int32_t k = 0; k < n; ++k) {
      weighted += static_cast<double>(k) * s[k];
      total += s[k];
    }
    // Sample example {1, 1, 2}: weighted = 0 + 1 + 4 = 5 and total = 4, so the centre is 1.25. A
    // sum that is not positive puts the centre at 0.
    result = total > 0.0 ? weighted / total : 0.0;
    for (int32_t k = 0; k < n; ++k) distance += std::fabs(result - s[k]);
    if (n > 0) distance /= n;
  } else {
    return tkz::kEnvelopeNoResult;
  }
  if (centre) *centre = static_cast<float>(result);
  if (spread) *spread = static_cast<float>(distance);
  return tkz::kEnvelopeOk;
}

// Only interior points inside [a, b] that are strictly above both neighbours and above the best so
// far count as peaks. The search starts from the curve's minimum. Positions are taken as
// ascending, since the scan stops at the first point beyond b. For values 1, 4, 2 the peak is
// index 1 with prominence max(3, 2) = 3. All outputs are written even when no peak is found.
int CEnvelope::FindPeak(float* value, float* prominence, double* position, double a, double b, int32_t* index) const {
  if (!IsPointCurve()) return tkz::kEnvelopeUnsupported;
  float best = GetMinimum();
  float bestProminence = 0.0f;
  double bestPosition = 0.0;
  int32_t bestIndex = 0;
  bool found = false;
  const int32_t n = GetPointCount();
  for (int32_t i = 1; i + 1 < n; ++i) {
    const EnvelopePoint& p = PointAt(i);
    if (p.position > b) break;
    if (p.position < a) continue;
    const float left = PointAt(i - 1).value;
    const float right = PointAt(i + 1).value;
    if (p.value > left && p.value > right && p.value > best) {
      best = p.value;
      bestProminence = std::max(p.value - left, p.value - right);
      bestPosition = p.position;
      bestIndex = i;
      found = true;
    }
  }
  if (value) *value = best;
  if (prominence) *prominence = bestProminence;
  if (position) *position = bestPosition;
  if (index) *index = bestIndex;
  return found ? tkz::kEnvelopeOk : tkz::kEnvelopeEmpty;
}

// A null array or a negative count rebuilds the curve with no values but keeps all other settings.
int CEnvelope::SetFromArray(const float* values, int32_t n) {
  if (values == nullptr || n < 0) n = 0;
  Setup(GetStorage(), GetValueKind(), GetInterpolation(), GetMinimum(), GetMaximum(), GetDefault(), n, GetUniform(),
        GetMinAsSilence());
  if (IsPointCurve()) {
    for (int32_t i = 0; i < n; ++i) {
      // Points are spread evenly over [0, 1]; for n = 5 the positions are 0, 0.25, 0.5, 0.75 and
      // 1. The special case for i = 0 avoids 0 / 0 when n is 1.
      PointAt(i) = EnvelopePoint{i == 0 ? 0.0 : static_cast<double>(i) / (n - 1), values[i]};
    }
  } else if (GetStorage() == tkz::kEnvelopeSamples) {
    std::copy(values, values + n, Samples());
  }
  SetUniform(1);
  return tkz::kEnvelopeOk;
}

int CEnvelope::RemovePoint(int32_t index) {
  if (IsPointCurve()) {
    // The first and the last point stay.
    if (index > 0 && index < GetPointCount() - 1) ErasePoint(index);
  } else if (GetStorage() == tkz::kEnvelopeSamples) {
    EraseSample(index);
  }
  return tkz::kEnvelopeOk;
}

int CEnvelope::RemovePointsInRange(double a, double b) {
  if (!IsPointCurve()) return tkz::kEnvelopeOk;
  int32_t first = 0;
  const int32_t count = FindPointsInRange(a, b, &first);
  const int32_t n = GetPointCount();
  if (count <= 0) return tkz::kEnvelopeOk;
  // When the run covers n - 2 points or more, the curve is reset instead of having points erased.
  if (count < n - 2) {
    // For example, with n = 6, count = 3 and first = 3, the sum 6 exceeds 5 and nothing is
    // removed. With first = 2, points 2 to 4 go.
    if (first + count > n - 1) return tkz::kEnvelopeOk;  // the last point is never removed
    // Each erase moves the following points down by one, so the same index is erased count times.
    for (int32_t k = 0; k < count; ++k) ErasePoint(first);
  } else {
    Reset();
  }
  return tkz::kEnvelopeOk;
}

int CEnvelope::ApplyPeakMasking(float scale) {
  if (!IsPointCurve()) return tkz::kEnvelopeOk;
  const int32_t n = GetPointCount();
  // Walking from right to left, each peak and its neighbours are read before any peak to their
  // left can have raised them. Peaks are therefore found on unmasked values, and the copy in peak
  // keeps the value used for this pass.
  for (int32_t i = n - 2; i >= 1; --i) {
    const EnvelopePoint peak = PointAt(i);
    if (!(i < n - 2 && peak.value > PointAt(i - 1).value && peak.value > PointAt(i + 1).value)) continue;
    // Masking is stronger below 2 kHz: every offset of the threshold grows by up to 40 dB at 0 Hz.
    const double frequency = peak.position * scale;
    double raise = 0.0;
    if (frequency < 1000.0) {
      // The scale turns positions into hertz. At 500 Hz the raise is 20 + 20 x 0.5 = 30, giving
      // offsets 35, 45, 55 and 80. At 1500 Hz it is 10, and from 2000 Hz on it is 0.
      raise = 20.0 + 20.0 * (1000.0 - frequency) / 1000.0;
    } else if (frequency < 2000.0) {
      raise = 20.0 * (2000.0 - frequency) / 1000.0;
    }
    const double offset1 = 5.0 + raise;
    const double offset2 = 15.0 + raise;
    const double offset3 = 25.0 + raise;
    const double offset4 = 50.0 + raise;
    for (int32_t j = i + 1; j <= n - 2; ++j) {
      EnvelopePoint& masked = PointAt(j);
      const double distance = (masked.position - peak.position) * scale;
      double threshold;
      if (distance < 500.0) {
        threshold = peak.value - offset1;
      } else if (distance < 1000.0) {
        // The threshold falls linearly between breakpoints. With a raise of 0 at a distance of
        // 750, it is peak - 5 - 250 x 10 / 500 = peak - 10. Points 5000 or more away, and all
        // points before the peak, are left untouched.
        threshold = peak.value - offset1 - (distance - 500.0) * (offset2 - offset1) / 500.0;
      } else if (distance < 3000.0) {
        threshold = peak.value - offset2 - (distance - 1000.0) * (offset3 - offset2) / 2000.0;
      } else if (distance < 5000.0) {
        threshold = peak.value - offset3 - (distance - 3000.0) * (offset4 - offset3) / 2000.0;
      } else {
        continue;
      }
      // Masking only ever raises a value up to the threshold and never lowers one.
      if (masked.value < threshold) masked.value = static_cast<float>(threshold);
    }
  }
  return tkz::kEnvelopeOk;
}

}  // namespace NPW
