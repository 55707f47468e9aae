// Peaks re-read from a curve, with the sampled envelope moved along: every peak owns the stretch of
// envelope bins up to its boundary, the deepest dip before the next peak, so the envelope keeps its
// detail around each harmonic while following the curve's levels.

#include <cfloat>
#include <cmath>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/sms/frame.h"

namespace NPW {

using namespace FrameBits;

namespace {

constexpr float kNoValue = CSMSFrame::kNoMagnitude;
// Envelope bins span 0 .. 22050 Hz.
constexpr double kEnvelopeTopHz = 22050.0;
// Only dips below this count as boundaries (a missing value, 10000, never does).
constexpr float kHighestDip = 1000.0f;
// A peak without a later one owns this many bins past its own.
constexpr int32_t kLastPeakReach = 3;
// A moved stretch may rise this far above its peak before it is pulled down.
constexpr float kStretchHeadroomDb = 1.0f;

// A bin from a frequency in Hz, rounded and held inside [0, last] (NaN as 0).
int32_t RoundedBin(double hz, int32_t last) {
  const double x = std::floor(hz / kEnvelopeTopHz * last + 0.5);
  if (!(x > 0.0)) return 0;
  return x > last ? last : static_cast<int32_t>(x);
}

}  // namespace

void CSMSFrame::ReshapeEnvelopeByPeaks(const CEnvelope* curve, float X, const CEnvelope* warp) {
  const float pitchHz = GetPitchHz();
  if (curve == nullptr || !(X > 0.0f) || !(pitchHz > 0.0f) || envelopeCount <= 0 || peakCount <= 0 ||
      !Has(PeakFrequencies) || !Has(PeakMagnitudes) || !Has(EnvelopeMagnitudes) || !peakFrequencies ||
      !peakMagnitudes || !envelopeMagnitudes)
    return;
  const int32_t last = envelopeCount - 1;
  const double p = pitchHz;
  float* envelope = envelopeMagnitudes.data();
  auto hzOf = [&](int32_t i) { return static_cast<double>(peakFrequencies[i]) * p; };

  // 1. Boundaries (-1 for peaks without a positive frequency).
  thread_local std::vector<int32_t> boundary;
  boundary.assign(static_cast<size_t>(peakCount), -1);
  for (int32_t i = 0; i < peakCount; ++i) {
    if (!(peakFrequencies[i] > 0.0f)) continue;
    int32_t next = i + 1;
    while (next < peakCount && !(peakFrequencies[next] > 0.0f)) ++next;
    const int32_t from = RoundedBin(hzOf(i), last);
    if (next >= peakCount) {
      boundary[i] = from + kLastPeakReach;
      continue;
    }
    const int32_t to = RoundedBin(hzOf(next), last);
    int32_t deepest = -1;
    for (int32_t b = from + 1; b <= to - 2; ++b) {
      if (b < 1 || b >= last) continue;
      const float v = envelope[b];
      if (v < envelope[b - 1] && v < envelope[b + 1] && v < kHighestDip && (deepest < 0 || v < envelope[deepest]))
        deepest = b;
    }
    boundary[i] = deepest >= 0 ? deepest : RoundedBin((hzOf(i) + hzOf(next)) / 2.0, last);
  }

  // 2. New magnitudes, each peak's stretch moved with it.
  int32_t earlier = -1;  // the nearest earlier peak with a boundary
  for (int32_t j = 0; j < peakCount; ++j) {
    if (!(peakFrequencies[j] > 0.0f)) continue;
    const double hz = hzOf(j);
    if (hz > kEnvelopeTopHz) break;
    double at = hz;
    if (warp != nullptr) at = std::floor(warp->GetValue(hz / kEnvelopeTopHz) * kEnvelopeTopHz + 0.5);
    const float fresh = curve->GetValue(at / X);
    const float old = peakMagnitudes[j];
    const int32_t own = static_cast<int32_t>(last * hz / kEnvelopeTopHz);
    const int32_t bin = own < 0 ? 0 : (own > last ? last : own);
    const int32_t start = j == 0 ? 0 : (earlier >= 0 ? boundary[earlier] : bin);
    int32_t end = boundary[j] == last ? last + 1 : boundary[j];
    if (end > envelopeCount) end = envelopeCount;
    earlier = j;
    if (fresh == kNoValue || old == kNoValue) continue;
    peakMagnitudes[j] = fresh;
    const float shift = fresh - old;
    float highest = -FLT_MAX;
    for (int32_t k = start < 0 ? 0 : start; k < end; ++k) {
      if (envelope[k] == kNoValue) continue;
      envelope[k] += shift;
      if (envelope[k] > highest) highest = envelope[k];
    }
    if (highest > fresh + kStretchHeadroomDb) {
      const float down = highest - fresh;
      for (int32_t k = start < 0 ? 0 : start; k < end; ++k) {
        if (envelope[k] != kNoValue) envelope[k] -= down;
      }
    }
  }
}

}  // namespace NPW
