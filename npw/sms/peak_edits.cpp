// Peak and envelope edits of an analysis frame (magnitudes as linear amplitudes) and the line fits.

#include <cmath>

#include "npw/base/envelope.h"
#include "npw/sms/frame.h"
#include "npw/sms/line_fit.h"

namespace NPW {

using namespace FrameBits;

namespace {

// A magnitude equal to this marks a missing value; every edit below skips it.
constexpr float kMissing = CSMSFrame::kNoMagnitude;
constexpr double kTwoPi = 6.283185307179586;

// A curve that is absent or has not been written since its set-up acts as the factor 1.
bool IsNeutral(const CEnvelope* curve) { return curve == nullptr || curve->IsUntouched(); }

// Wraps a phase into [0, 2π). For example, 7 becomes about 0.717 and -1 becomes about 5.283.
float WrapTurn(float p) { return static_cast<float>(p - std::floor(p / kTwoPi) * kTwoPi); }

// Sums over the valid points, then the least-squares line. `valid` says whether point i takes part.
template <class X, class Y, class Valid>
int Fit(int32_t count, X x, Y y, Valid valid, float* offset, float* slope) {
  // The first pass counts the valid points and sums them, to get the mean position needed by the
  // second pass.
  int32_t n = 0;
  float sx = 0.0f;
  float sy = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    if (!valid(i)) continue;
    ++n;
    sx += x(i);
    sy += y(i);
  }
  float a = 0.0f;
  float b = 0.0f;
  if (n > 0) {
    const float meanX = sx / static_cast<float>(n);
    float sxy = 0.0f;
    float sxx = 0.0f;
    for (int32_t i = 0; i < count; ++i) {
      if (!valid(i)) continue;
      // Deviations from the mean keep the single-precision sums small instead of subtracting large
      // raw products.
      const float dx = x(i) - meanX;
      sxy += dx * y(i);
      sxx += dx * dx;
    }
    // A single valid point, or points at one position, has no slope: the line is their mean.
    b = n >= 2 && sxx > 0.0f ? sxy / sxx : 0.0f;
    // This is meanY - meanX * b. For the points (0,1), (1,3), (2,5): sxy is 4 and sxx is 2, so b
    // is 2 and a is (9 - 6) / 3 = 1.
    a = (sy - sx * b) / static_cast<float>(n);
  }
  if (offset != nullptr) *offset = a;
  if (slope != nullptr) *slope = b;
  return 0;
}

}  // namespace

int FitLine(int32_t count, const float* x, const float* y, float* offset, float* slope) {
  // Only the y value decides whether a point is valid; x is taken as given.
  return Fit(count, [x](int32_t i) { return x[i]; }, [y](int32_t i) { return y[i]; },
             [y](int32_t i) { return y[i] != kMissing; }, offset, slope);
}

int FitLineToIndexes(const void*, int32_t count, const float* y, float* offset, float* slope) {
  // The position is the array index itself, so y[0] sits at 0.
  return Fit(count, [](int32_t i) { return static_cast<float>(i); }, [y](int32_t i) { return y[i]; },
             [y](int32_t i) { return y[i] != kMissing; }, offset, slope);
}

int FitLineToEnvelopePoints(int32_t count, const tkz::EnvelopePoint* points, float* offset, float* slope) {
  return Fit(count, [points](int32_t i) { return static_cast<float>(points[i].position); },
             [points](int32_t i) { return points[i].value; },
             [points](int32_t i) { return points[i].value != kMissing && points[i].position != 0.0; }, offset,
             slope);
}

int FitLineToEnvelopePointList(int32_t count, const tkz::EnvelopePoint* const* points, float* offset, float* slope) {
  return Fit(count, [points](int32_t i) { return static_cast<float>(points[i]->position); },
             [points](int32_t i) { return points[i]->value; },
             [points](int32_t i) {
               // Null entries in the list are skipped, not read.
               return points[i] != nullptr && points[i]->value != kMissing && points[i]->position != 0.0;
             },
             offset, slope);
}

int CSMSFrame::ShiftPeakFrequencies(float a, float oddFactor, float evenFactor, float stretch, float shift,
                                    const CEnvelope* indexShapeCurve, const CEnvelope* indexCurve, float sampleRate,
                                    int keepShape) {
  // A frame whose frequency array holds fewer slots than peakCount is left untouched, and the call
  // still returns 0.
  if (!Has(PeakFrequencies) || peakFrequencies.capacity() < peakCount) return 0;
  const int32_t n = peakCount;
  const bool withMagnitudes = Has(PeakMagnitudes) && peakMagnitudes.capacity() >= n;
  CEnvelope* shape = nullptr;
  // The magnitudes are recorded against normalised frequency (2f / sampleRate, which is 1 at half
  // the rate) before any peak moves.
  if (keepShape && withMagnitudes && sampleRate > 0.0f) {
    shape = new CEnvelope();
    shape->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 1000000.0f, 0.0f, 1, 0, 0);
    for (int32_t i = 0; i < n; ++i) {
      const float f = peakFrequencies[i];
      if (f > 0.0f && peakMagnitudes[i] != kMissing) shape->SetValue(f * 2.0f / sampleRate, peakMagnitudes[i]);
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    const float m = peakFrequencies[i];
    if (!(m > 0.0f)) continue;
    // The shape curve is read at i / n, in [0, 1); the index curve is read at i itself. The two
    // weights multiply.
    float w = indexShapeCurve != nullptr ? indexShapeCurve->GetValue(static_cast<double>(i) / n) : 1.0f;
    if (indexCurve != nullptr) w *= indexCurve->GetValue(i);
    if (!(w > 0.0f)) continue;
    // Index parity picks the factor, so peak 0 uses evenFactor. For example, m 200, a 1,
    // evenFactor 1, stretch 0 and shift 10 give a target of 210, and a weight of 0.5 gives 205.
    const float target = m * a * ((i & 1) ? oddFactor : evenFactor) + m * stretch * static_cast<float>(i) + shift;
    peakFrequencies[i] = m + (target - m) * w;
  }
  if (shape != nullptr) {
    for (int32_t i = 0; i < n; ++i) {
      const float f = peakFrequencies[i];
      // Each moved peak reads its magnitude back from the old shape at its new frequency, so the
      // spectral outline stays in place while the peaks slide.
      if (f > 0.0f) peakMagnitudes[i] = shape->GetValue(f * 2.0f / sampleRate);
    }
    delete shape;
  }
  return 0;
}

int CSMSFrame::ScaleOddEvenHarmonics(float a, float oddFactor, float evenFactor, const CEnvelope* frequencyCurve,
                                     const CEnvelope* indexCurve, float frequencyScale) {
  if (!Has(PeakMagnitudes) || peakMagnitudes.capacity() < peakCount) return 0;
  const bool neutralFrequency = IsNeutral(frequencyCurve);
  const bool neutralIndex = IsNeutral(indexCurve);
  // With every factor 1 and both curves neutral, the magnitudes are left exactly as they are.
  if (a == 1.0f && oddFactor == 1.0f && evenFactor == 1.0f && neutralFrequency && neutralIndex) return 0;
  const bool withFrequencies = Has(PeakFrequencies) && peakFrequencies.capacity() >= peakCount;
  for (int32_t i = 0; i < peakCount; ++i) {
    if (peakMagnitudes[i] == kMissing) continue;
    float g = a * ((i & 1) ? oddFactor : evenFactor);
    if (!(neutralFrequency && neutralIndex)) {
      const float index = neutralIndex ? 1.0f : indexCurve->GetValue(i);
      if (neutralFrequency) {
        g *= index;
      } else {
        // The frequency curve is read at frequency / frequencyScale, or at 0 when there are no
        // frequencies or the scale is 0.
        const float f = withFrequencies && frequencyScale != 0.0f ? peakFrequencies[i] / frequencyScale : 0.0f;
        g = index * g * frequencyCurve->GetValue(f);
      }
    }
    peakMagnitudes[i] *= g;
  }
  return 0;
}

int CSMSFrame::ScaleEnvelopeMagnitudes(float factor, const CEnvelope* indexCurve) {
  if (!Has(EnvelopeMagnitudes) || envelopeMagnitudes.capacity() < envelopeCount) return 0;
  const bool neutral = IsNeutral(indexCurve);
  if (factor == 1.0f && neutral) return 0;
  for (int32_t k = 0; k < envelopeCount; ++k) {
    // Envelope point k takes factor times the index curve at k.
    envelopeMagnitudes[k] *= neutral ? factor : factor * indexCurve->GetValue(k);
  }
  return 0;
}

int CSMSFrame::ModulatePeaks(float ampDepth, float ampRate, float freqDepth, float freqRate, float frameRate,
                             float* ampPhase, float* freqPhase) {
  if (!Has(PeakFrequencies) || !Has(PeakMagnitudes) || ampPhase == nullptr || freqPhase == nullptr) return 0;
  if (peakFrequencies.capacity() < peakCount || peakMagnitudes.capacity() < peakCount) return 0;
  // Depths are in percent: a depth of 10 swings the factor between 0.9 and 1.1. Each factor is
  // computed once from the phase on entry and applied to all peaks of this frame.
  const float ampFactor = static_cast<float>(std::sin(*ampPhase) * ampDepth / 100.0 + 1.0);
  const float freqFactor = static_cast<float>(std::sin(*freqPhase) * freqDepth / 100.0 + 1.0);
  for (int32_t i = 0; i < peakCount; ++i) {
    // Silent peaks keep both their magnitude and their frequency.
    if (peakMagnitudes[i] == 0.0f) continue;
    peakMagnitudes[i] *= ampFactor;
    peakFrequencies[i] *= freqFactor;
  }
  *ampPhase = WrapTurn(static_cast<float>(*ampPhase + ampRate * kTwoPi / frameRate));
  *freqPhase = WrapTurn(static_cast<float>(*freqPhase + freqRate * kTwoPi / frameRate));
  return 0;
}

int CSMSFrame::ModulateEnvelope(float depth, float rate, float frameRate, float* phase) {
  if (!Has(EnvelopeMagnitudes) || phase == nullptr || envelopeMagnitudes.capacity() < envelopeCount) return 0;
  // Same percent depth and per-call phase step as ModulatePeaks, applied to every envelope point.
  const float factor = static_cast<float>(std::sin(*phase) * depth / 100.0 + 1.0);
  for (int32_t k = 0; k < envelopeCount; ++k) envelopeMagnitudes[k] *= factor;
  *phase = WrapTurn(static_cast<float>(*phase + rate * kTwoPi / frameRate));
  return 0;
}

}  // namespace NPW
