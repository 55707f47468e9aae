// Compact components of an analysis frame made from its explicit arrays (the encodings that the
// component conversions undo), and a band envelope of the peaks.

#include <cfloat>
#include <cmath>

#include "npw/base/envelope.h"
#include "npw/sms/epr_model.h"
#include "npw/sms/frame.h"

namespace NPW {

using namespace FrameBits;

namespace {

// Request bits for ComputeEnvelope; any mix may be asked for, and the steps run in the order
// below, so the peak level is taken off the magnitudes before the peak curve is built from them.
constexpr uint64_t kPeakCurve = 0x1;
constexpr uint64_t kPeakLevel = 0x2;
constexpr uint64_t kRelativeFrequencies = 0x4;
constexpr uint64_t kEnvelopeCurveEncoding = 0x8;
constexpr uint64_t kEnvelopeLevel = 0x10;
constexpr uint64_t kResidualLevel = 0x20;
// A magnitude equal to this marks a missing peak or envelope value: every loop below skips it and
// leaves it unchanged.
constexpr float kNoValue = CSMSFrame::kNoMagnitude;

// The end points of a fresh peak curve, and how far its ends lie below their neighbours.
constexpr float kPeakCurveEndDb = -50.0f;
// The first curve point is set 3 dB below the second and the last 3 dB below the one before it.
constexpr float kEndDropDb = 3.0f;

// The band envelope: 31 bands, scored peaks fade by 30 dB over one band width outside their band.
constexpr int kBands = 31;
constexpr float kBandFadeDb = 30.0f;
constexpr float kEmptyBandDb = -100.0f;
// The floor is the loudest peak from 2000 to 3500 Hz; band points up to 3500 Hz are raised to no
// less than 13 dB below it, e.g. a -20 dB peak at 2500 Hz lifts them to at least -33 dB.
constexpr float kFloorFromHz = 2000.0f;
constexpr float kFloorToHz = 3500.0f;
constexpr float kFloorBelowDb = 13.0f;

// Frequencies are harmonic numbers when the pitch is positive and the first peak lies below 5.
bool HarmonicNumbers(const CSMSFrame& frame) {
  return frame.GetPitchHz() > 0.0f && frame.peakCount > 0 && frame.peakFrequencies && frame.peakFrequencies[0] < 5.0f;
}

// True when the frame's mask has the bits, it has at least one peak, and each array the bits name
// is allocated.
bool PeakArrays(const CSMSFrame& frame, uint64_t bits) {
  return frame.Has(bits) && frame.peakCount > 0 && (!(bits & PeakMagnitudes) || frame.peakMagnitudes) &&
         (!(bits & PeakFrequencies) || frame.peakFrequencies);
}

}  // namespace

// X is the frequency scale: a frequency f is placed at f / X on the curves.
int CSMSFrame::ComputeEnvelope(uint64_t request, float X) {
  // A frequency scale that is not positive has no position for any frequency: the encodings that
  // need one are skipped.
  const bool scaled = X > 0.0f && std::isfinite(X);

  // The peak level is the mean linear amplitude in dB; it is subtracted from every present
  // magnitude and kept as the offset.
  if ((request & kPeakLevel) && scaled && PeakArrays(*this, PeakMagnitudes)) {
    double mean = 0.0;
    if (GetPitchHz() > 0.0f && peakFrequencies && Has(PeakFrequencies)) {
      // Trapezoids of linear amplitude over frequency from (0 Hz, 0), frequencies as stored, closed
      // towards X at half the last amplitude.
      double previousF = 0.0;
      double previousA = 0.0;
      double sum = 0.0;
      for (int32_t i = 0; i < peakCount; ++i) {
        const float f = peakFrequencies[i];
        const float m = peakMagnitudes[i];
        // Peaks at 0 Hz or below and missing magnitudes add no trapezoid and do not move
        // previousF.
        if (!(f > 0.0f) || m == kNoValue) continue;
        const double a = EpRLinear(m);
        // E.g. one peak at 100 Hz with amplitude 1 and X = 1000: 100 * 1 / 2 = 50, plus 1 * 0.5 *
        // 900 = 450 below, giving a mean of 0.5.
        sum += (f - previousF) * (a + previousA) / 2.0;
        previousF = f;
        previousA = a;
      }
      sum += previousA * 0.5 * (X - previousF);
      mean = sum / X;
    } else {
      // One envelope per thread, set up again on every call; peaks are placed at f / X and
      // averaged over [0, 1].
      thread_local CEnvelope levels;
      levels.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 100000.0f, 0.0f, 2, 0, 0);
      if (Has(PeakFrequencies) && peakFrequencies) {
        for (int32_t i = 0; i < peakCount; ++i) {
          const float f = peakFrequencies[i];
          const float m = peakMagnitudes[i];
          if (f != 0.0f && m != kNoValue) levels.SetValue(f / X, EpRLinear(m));
        }
      }
      float average = 0.0f;
      levels.GetAverage(0.0, 1.0, &average);
      mean = average;
    }
    const float level = EpRDecibels(mean);
    // A silent frame keeps its magnitudes: a level of -FLT_MAX cannot be taken off them.
    if (level > -FLT_MAX) {
      for (int32_t i = 0; i < peakCount; ++i) {
        if (peakMagnitudes[i] != kNoValue) peakMagnitudes[i] -= level;
      }
      peakMagnitudeOffset = level;
      mask |= PeakMagnitudeOffset;
    }
  }

  if ((request & kPeakCurve) && scaled && PeakArrays(*this, PeakMagnitudes | PeakFrequencies)) {
    FrameLayout layout;
    layout.mask = PeakEnvelopeCurve;
    // Allocation can leave the curve null, in which case the magnitudes are kept and no curve is
    // made.
    Allocate(layout, 1);
    if (peakEnvelopeCurve != nullptr) {
      CEnvelope& curve = *peakEnvelopeCurve;
      curve.SetValue(0.0, kPeakCurveEndDb);
      curve.SetValue(1.0, kPeakCurveEndDb);
      // With harmonic numbers, multiplying by the pitch turns each value into Hz before it is
      // scaled by X.
      const float factor = HarmonicNumbers(*this) ? GetPitchHz() : 1.0f;
      for (int32_t i = 0; i < peakCount; ++i) {
        const float f = peakFrequencies[i];
        const float m = peakMagnitudes[i];
        if (f > 0.0f && m != kNoValue) curve.SetValue(static_cast<double>(f) * factor / X, m);
      }
      const int32_t count = curve.GetPointCount();
      if (count >= 2) {
        // E.g. a second point at -20 dB gives a first point of -23 dB, clamped to the curve's
        // range, truncated for an integer curve and 0 for any other kind than real.
        float first = curve.PointAt(1).value - kEndDropDb;
        if (first < curve.GetMinimum()) first = curve.GetMinimum();
        if (first > curve.GetMaximum()) first = curve.GetMaximum();
        if (curve.GetValueKind() == tkz::kEnvelopeInteger) {
          first = std::trunc(first);
        } else if (curve.GetValueKind() != tkz::kEnvelopeReal) {
          first = 0.0f;
        }
        curve.PointAt(0).value = first;
        curve.PointAt(count - 1).value = curve.PointAt(count - 2).value - kEndDropDb;
      }
      // Only the magnitudes are freed: the frequencies stay for the steps below.
      Free(PeakMagnitudes, 1);
    }
  }

  if ((request & kRelativeFrequencies) && Has(PeakFrequencies) && peakFrequencies) {
    const float pitchHz = GetPitchHz();
    if (pitchHz > 0.0f && peakCount > 0) {
      // A first or second peak between 0 and 10 is taken to be a harmonic number already, so the
      // frequencies are not divided twice; otherwise a pitch of 200 Hz turns 200 and 400 Hz into 1
      // and 2.
      const bool firstIsHarmonic = peakFrequencies[0] > 0.0f && peakFrequencies[0] < 10.0f;
      const bool secondIsHarmonic = peakCount >= 2 && peakFrequencies[1] > 0.0f && peakFrequencies[1] < 10.0f;
      if (!firstIsHarmonic && !secondIsHarmonic) {
        for (int32_t i = 0; i < peakCount; ++i) peakFrequencies[i] /= pitchHz;
      }
      // Pitch is flagged whenever the pitch is positive, whether or not the frequencies were
      // divided.
      mask |= Pitch;
    }
    mask |= ExtraValue;
  }

  // Both envelope steps need the magnitudes, and the level runs first, so the curve receives
  // values with the level taken off.
  const bool envelope = Has(EnvelopeMagnitudes) && envelopeMagnitudes && envelopeCount > 0;
  if ((request & kEnvelopeLevel) && envelope) {
    double sum = 0.0;
    int32_t valid = 0;
    for (int32_t i = 0; i < envelopeCount; ++i) {
      if (envelopeMagnitudes[i] == kNoValue) continue;
      sum += EpRLinear(envelopeMagnitudes[i]);
      ++valid;
    }
    // With every value missing the level is -FLT_MAX and nothing is changed or flagged.
    const float level = valid > 0 ? EpRDecibels(sum / valid) : -FLT_MAX;
    if (level > -FLT_MAX) {
      for (int32_t i = 0; i < envelopeCount; ++i) {
        if (envelopeMagnitudes[i] != kNoValue) envelopeMagnitudes[i] -= level;
      }
      envelopeMagnitudeOffset = level;
      mask |= EnvelopeMagnitudeOffset;
    }
  }

  if ((request & kEnvelopeCurveEncoding) && envelope) {
    FrameLayout layout;
    layout.mask = EnvelopeCurve;
    Allocate(layout, 1);
    if (envelopeCurve != nullptr) {
      CEnvelope& curve = *envelopeCurve;
      const int32_t n = envelopeCount;
      // The curve keeps its own set-up and takes one point or sample per envelope value.
      curve.Setup(curve.GetStorage(), curve.GetValueKind(), curve.GetInterpolation(), curve.GetMinimum(),
                  curve.GetMaximum(), curve.GetDefault(), n, 1, curve.GetMinAsSilence());
      if (curve.IsPointCurve() && curve.GetPointCount() == n) {
        for (int32_t k = 0; k < n; ++k) {
          // Points are spread evenly over [0, 1]: five values sit at 0, 0.25, 0.5, 0.75 and 1, and
          // a single value sits at 0.
          curve.PointAt(k) = {n > 1 ? static_cast<double>(k) / (n - 1) : 0.0, envelopeMagnitudes[k]};
        }
      } else if (curve.GetStorage() == tkz::kEnvelopeSamples && curve.GetSampleCount() == n) {
        for (int32_t k = 0; k < n; ++k) curve.Samples()[k] = envelopeMagnitudes[k];
      }
      curve.SetUniform(1);
      Free(EnvelopeMagnitudes, 1);
    }
  }

  if ((request & kResidualLevel) && Has(Residual) && residual && residualCount > 0) {
    double sum = 0.0;
    for (int32_t i = 0; i < residualCount; ++i) sum += std::fabs(static_cast<double>(residual[i]));
    // The scale is the mean absolute residual: {1, -3} gives 2. The residual itself is kept.
    residualScale = static_cast<float>(sum / residualCount);
    mask |= ResidualScale;
  }
  // Steps that are skipped or that cannot allocate still return 0.
  return 0;
}

// Builds 31 bands in Hz; the first band is 1.5 times the pitch wide, clamped to 250-700 Hz, and
// widths grow linearly from that at a 500 Hz edge to 700 Hz at 1700 Hz.
void CSMSFrame::PeaksToEnvelope(CEnvelope* curve, float X) const {
  if (curve == nullptr || !PeakArrays(*this, PeakMagnitudes | PeakFrequencies) || !(X > 0.0f)) return;
  curve->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
  const float pitchHz = GetPitchHz();
  const float factor = Has(Pitch) && HarmonicNumbers(*this) ? pitchHz : 1.0f;
  auto frequency = [&](int32_t i) { return peakFrequencies[i] * factor; };

  float first = 1.5f * (pitchHz > 0.0f ? pitchHz : 0.0f);
  if (first < 250.0f) first = 250.0f;
  if (first > 700.0f) first = 700.0f;
  float edge = 0.0f;
  float width = first;
  for (int band = 0; band < kBands; ++band) {
    if (edge > 1700.0f) {
      width = 700.0f;
    } else if (edge > 500.0f) {
      // E.g. an edge of 1100 Hz with a first width of 250 Hz gives 600 * 450 / 1200 + 250 = 475
      // Hz.
      width = (edge - 500.0f) * (700.0f - first) / 1200.0f + first;
    }
    // The three best scores; ties keep the earlier peak.
    float best[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    int scored = 0;
    for (int32_t i = 0; i < peakCount; ++i) {
      const float o = frequency(i);
      const float m = peakMagnitudes[i];
      // A band covers [edge - width, edge]; peaks more than one width below it are skipped, peaks
      // above it are all scored.
      if (!(o > 0.0f) || o < edge - 2.0f * width || m == kNoValue) continue;
      float t = 0.0f;
      if (o < edge - width) {
        t = (edge - width - o) / width;
      } else if (o > edge) {
        t = (o - edge) / width;
      }
      if (t > 1.0f) t = 1.0f;
      // E.g. a -10 dB peak half a width above the band scores -25 dB; the fade stops at 30 dB.
      const float score = m - kBandFadeDb * t;
      ++scored;
      for (int k = 0; k < 3; ++k) {
        if (score > best[k]) {
          for (int j = 2; j > k; --j) best[j] = best[j - 1];
          best[k] = score;
          break;
        }
      }
    }
    float level = kEmptyBandDb;
    if (scored > 0) {
      const int used = scored < 3 ? scored : 3;
      float sum = 0.0f;
      for (int k = 0; k < used; ++k) sum += best[k];
      // The band level is the mean of its best three scores, or of fewer when fewer peaks were
      // scored.
      level = sum / static_cast<float>(used);
    }
    // The first band lies below 0 Hz; its place at 0 Hz is taken by the next band's level below.
    const float centre = edge - width / 2.0f;
    if (centre >= 0.0f) curve->SetValue(centre / X, level);
    edge += width;
  }
  const int32_t count = curve->GetPointCount();
  if (count >= 3) {
    curve->PointAt(0).value = curve->PointAt(1).value;
    curve->PointAt(count - 1).value = curve->PointAt(count - 2).value;
  }
  float floor = -200.0f;
  for (int32_t i = 0; i < peakCount; ++i) {
    const float o = frequency(i);
    // The scan stops at the first peak above 3500 Hz, so peaks later in stored order are not seen.
    if (o > kFloorToHz) break;
    if (o >= kFloorFromHz && peakMagnitudes[i] != kNoValue && peakMagnitudes[i] > floor) floor = peakMagnitudes[i];
  }
  if (count > 3) {
    // Points 0 and 1 are left as set above; raising stops at the first point beyond 3500 Hz.
    for (int32_t j = 2; j < count; ++j) {
      EnvelopePoint& p = curve->PointAt(j);
      if (p.position > kFloorToHz / X) break;
      if (p.value < floor - kFloorBelowDb) p.value = floor - kFloorBelowDb;
    }
  }
}

}  // namespace NPW
