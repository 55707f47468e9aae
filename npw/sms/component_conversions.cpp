// Conversions of an analysis frame's compact or indirect components (scales, offsets, curves, the
// pitch, the EpR model) into the explicit arrays that synthesis reads.

#include <cfloat>
#include <climits>
#include <cmath>
#include <utility>

#include "npw/base/envelope.h"
#include "npw/sms/epr_model.h"
#include "npw/sms/frame.h"

namespace NPW {

using namespace FrameBits;

namespace {

constexpr uint64_t kResidualScaling = 0x20;
constexpr uint64_t kEnvelopeFromCurve = 0x8;
constexpr uint64_t kEnvelopeOffset = 0x10;
constexpr uint64_t kFrequenciesFromPitch = 0x4;
constexpr uint64_t kMagnitudesFromModel = 0x1;
constexpr uint64_t kPeakOffset = 0x2;

// Below the curve's first inner point the level falls by this much towards 0 Hz.
constexpr float kLowEdgeFallDb = 15.0f;

// trunc(x) held within int32 (NaN gives 0).
int32_t SaturatingTrunc(double x) {
  if (!(x == x)) return 0;
  if (x >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (x <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(x);
}

// The residual sample scaled: the product truncated toward zero, its low 16 bits kept.
int16_t ScaledSample(int16_t sample, float scale) {
  const float product = static_cast<float>(sample) * scale;
  return static_cast<int16_t>(static_cast<uint32_t>(SaturatingTrunc(product)) & 0xFFFFu);
}

struct Mapping {
  float pitchHz;              // E, the pitch the frame stores (0 when unvoiced)
  bool harmonics;             // peak frequencies count in harmonics of E
  const ShapeCompression* compression;
  bool curvePath;             // the curve path's edges and rules (else the EpR path's)
  float lowEdge;              // B
  float highEdge;             // T
  float shapeShift;
  float shiftWithPitch;
};

float MapFrequency(float f, const Mapping& m) {
  if (m.harmonics) f *= m.pitchHz;
  if (const ShapeCompression* c = m.compression) {
    const float newLow = c->AttSineShapeExpCompNewCenter - c->AttSineShapeExpCompNewRange / 2.0f;
    const float newHigh = c->AttSineShapeExpCompNewCenter + c->AttSineShapeExpCompNewRange / 2.0f;
    const float oldLow = c->AttSineShapeExpCompOldCenter - c->AttSineShapeExpCompOldRange / 2.0f;
    const float oldHigh = c->AttSineShapeExpCompOldCenter + c->AttSineShapeExpCompOldRange / 2.0f;
    if (f >= newLow && f <= newHigh) {
      // A zero-width new range holds one frequency, which reads the start of the old range.
      const float x = c->AttSineShapeExpCompNewRange != 0.0f ? (f - newLow) / c->AttSineShapeExpCompNewRange : 0.0f;
      const float mapped =
          c->AttSineShapeExpCompRangeMapping != nullptr ? c->AttSineShapeExpCompRangeMapping->GetValue(x) : x;
      f = oldLow + c->AttSineShapeExpCompOldRange * mapped;
    } else if (f < newLow) {
      if (c->AttSineShapeExpCompMoveDown) {
        f = f - newLow + oldLow;
      } else if (!m.curvePath || f > m.lowEdge) {
        const float a = oldLow - m.lowEdge;
        const float b = newLow - m.lowEdge;
        const float g = a > 0.0f && b > 0.0f ? a / b : 1.0f;
        f = (f - newLow) * g + oldLow;
      }
    } else {
      if (c->AttSineShapeExpCompMoveUp) {
        f = f - newHigh + oldHigh;
      } else if (f < m.highEdge) {
        const float a = m.highEdge - oldHigh;
        const float b = m.highEdge - newHigh;
        const float u = a > 0.0f && b > 0.0f ? a / b : 1.0f;
        f = (f - newHigh) * u + oldHigh;
      }
    }
  }
  f -= m.shapeShift;
  if (m.shiftWithPitch != 0.0f) {
    if (m.pitchHz > 0.0f) {
      f -= m.pitchHz * m.shiftWithPitch;
    } else if (m.curvePath ? f != 0.0f : f > 0.0f) {
      f -= f * m.shiftWithPitch;
    }
  }
  return f;
}

}  // namespace

int CSMSFrame::ConvertComponents(uint64_t request, int32_t envelopePointCount, float perfectHarmonic,
                                 const SineEnhancement* enhancement, float frequencyScale, float maxSineFrequency,
                                 float shapeShift, const ShapeCompression* compression, float shapeShiftWithPitch,
                                 int32_t nearestPoint, int32_t, int32_t) {
  // E, the pitch in Hz as the frame stores it. The frequencies from the pitch (0x4) need the Pitch bit
  // and take it off, but keep the value: the magnitudes (0x1) read the value whether the bit is there or
  // not, so frequencies made from the pitch by an earlier call shift with that pitch, and harmonic
  // numbers whose bit is clear are still multiples of it.
  const float storedPitchHz = GetPitchHz();
  // Set once 0x4 in this call has taken the peak frequencies in hand (made harmonic numbers Hz, made them
  // from the pitch, or found them in Hz already): they are in Hz from then on.
  bool frequenciesFromPitch = false;

  // Residual scaling.
  if ((request & kResidualScaling) && Has(Residual) && Has(ResidualScale)) {
    for (int32_t i = 0; i < residualCount && residual; ++i) residual[i] = ScaledSample(residual[i], residualScale);
    mask &= ~ResidualScale;
  }

  // Envelope magnitudes from EnvelopeCurve.
  if ((request & kEnvelopeFromCurve) && Has(EnvelopeCurve) && envelopeCurve != nullptr) {
    const int64_t wanted = Has(EnvelopePhases) ? envelopeCount : static_cast<int64_t>(envelopePointCount) + 1;
    const int32_t count = wanted > 0 && wanted <= tkz::kEnvelopeMaxSampleCount ? static_cast<int32_t>(wanted) : 0;
    if (count > 0) {
      AllocateEnvelope(count, EnvelopeMagnitudes, 0);
      const CEnvelope& curve = *envelopeCurve;
      if (Has(EnvelopeMagnitudes) && envelopeMagnitudes.capacity() >= count) {
        if (curve.IsPointCurve()) {
          if (count == curve.GetPointCount()) {
            for (int32_t k = 0; k < count; ++k) envelopeMagnitudes[k] = curve.PointAt(k).value;
          } else if (count == 1) {
            // One point has no spacing: it takes the curve's value at the start.
            envelopeMagnitudes[0] = curve.GetValue(0.0);
          } else {
            for (int32_t k = 0; k < count; ++k) envelopeMagnitudes[k] = curve.GetValue(static_cast<double>(k) / (count - 1));
          }
        } else if (curve.GetStorage() == tkz::kEnvelopeSamples) {
          const int32_t samples = curve.GetSampleCount();
          if (count == samples) {
            for (int32_t k = 0; k < count; ++k) envelopeMagnitudes[k] = curve.Samples()[k];
          } else if (count == 1) {
            envelopeMagnitudes[0] = samples > 0 ? curve.Samples()[0] : 0.0f;
          } else {
            for (int32_t k = 0; k < count; ++k) {
              envelopeMagnitudes[k] = curve.GetValue(static_cast<double>(k) / (count - 1) * (samples - 1));
            }
          }
        }
      }
    }
    Free(EnvelopeCurve, 1);
  }

  // Envelope offset: values that are missing stay missing.
  if ((request & kEnvelopeOffset) && Has(EnvelopeMagnitudes) && Has(EnvelopeMagnitudeOffset)) {
    for (int32_t i = 0; i < envelopeCount && envelopeMagnitudes; ++i) {
      if (envelopeMagnitudes[i] != kNoMagnitude) envelopeMagnitudes[i] += envelopeMagnitudeOffset;
    }
    mask &= ~EnvelopeMagnitudeOffset;
  }

  // Peak frequencies from the pitch.
  if ((request & kFrequenciesFromPitch) && Has(Pitch) && storedPitchHz > 0.0f) {
    const float E = storedPitchHz;
    const int32_t h = SaturatingTrunc(static_cast<double>(maxSineFrequency / E));
    const bool enhance = enhancement != nullptr && enhancement->Enhance > 0;
    const int32_t m = enhance ? (h < enhancement->Enhance ? h : enhancement->Enhance) : 0;
    if (Has(PeakFrequencies) && peakFrequencies) {
      const double factor = perfectHarmonic;
      if (factor > 0.0 && factor >= 0.99999999 && factor <= 1.00000001) {
        for (int32_t i = 0; i < peakCount; ++i) {
          if (peakFrequencies[i] != 0.0f) peakFrequencies[i] = static_cast<float>(i + 1);
        }
      }
      const bool firstIsHarmonic = peakCount > 0 && peakFrequencies[0] > 0.0f && peakFrequencies[0] < 10.0f;
      const bool secondIsHarmonic = peakCount >= 2 && peakFrequencies[1] > 0.0f && peakFrequencies[1] < 10.0f;
      if (firstIsHarmonic || secondIsHarmonic) {
        for (int32_t i = 0; i < peakCount; ++i) peakFrequencies[i] *= E;
      }
      mask &= ~Pitch;
      frequenciesFromPitch = true;
      if (enhance && m > 0) {
        const bool grow = peakCount < m;
        if (grow) AllocatePeaks(m, PeakFrequencies);
        for (int32_t i = 0; i < m && i < peakCount; ++i) {
          if (peakFrequencies[i] <= 0.0f) peakFrequencies[i] = static_cast<float>(i + 1) * E;
        }
        if (grow) Free(PeakPhases, 1);
      }
    } else if (enhance && m > 0) {
      const bool anyPeaks = Has(Peaks);
      const int32_t count = anyPeaks ? (peakCount < m ? peakCount : m) : m;
      if (count > 0) {
        FrameLayout layout;
        layout.mask = PeakFrequencies;
        layout.peaks = count;
        Allocate(layout, 0);
        mask &= ~Pitch;
        frequenciesFromPitch = true;
        for (int32_t i = 0; i < count && i < peakFrequencies.capacity(); ++i) {
          peakFrequencies[i] = static_cast<float>(i + 1) * E;
        }
      }
    }
  }

  // Peak magnitudes from the set-0 model or from PeakEnvelopeCurve.
  if ((request & kMagnitudesFromModel) && Has(PeakFrequencies) && peakFrequencies && peakCount > 0) {
    // The frequencies count in harmonics of E when the first lies below 5 Hz, except after 0x4 above
    // has taken them in hand: it leaves them in Hz, whether it multiplied harmonic numbers by E or found
    // them in Hz already (it looks at the first two). Tested on the first frequency alone, frequencies
    // that start with a zero entry (0, 1, 2 .., as sampling the EpR model into the envelope lays them
    // out, or 0, 300, 600 Hz) would still qualify after 0x4, be multiplied by E (again) and read their
    // magnitudes at E times their frequency (at 40 kHz instead of 200 Hz for the first harmonic of
    // 200 Hz).
    const float E = storedPitchHz > 0.0f ? storedPitchHz : 0.0f;
    const bool harmonics = !frequenciesFromPitch && E > 0.0f && peakFrequencies[0] < 5.0f;
    Mapping mapping{E, harmonics, compression, false, 0.0f, frequencyScale, shapeShift, shapeShiftWithPitch};
    if (Has(ResonanceList0) || Has(EpR0)) {
      const bool hadPhases = Has(PeakPhases);
      if (Has(PeakMagnitudes)) Free(PeakMagnitudes, 1);
      FrameLayout layout;
      layout.mask = PeakMagnitudes | PeakPhases;
      layout.peaks = peakCount;
      Allocate(layout, hadPhases ? 0 : 1);
      Free(PeakEnvelopeCurve, 1);
      float limit = 0.0f;
      GetResonanceLimit(&limit, 0);
      if (peakMagnitudes && peakPhases) {
        for (int32_t i = 0; i < peakCount; ++i) {
          const float stored = peakFrequencies[i];
          const float f = stored > 0.0f ? MapFrequency(stored, mapping) : stored;
          if (!(stored > 0.0f) || f <= 0.0f || f >= maxSineFrequency) {
            peakMagnitudes[i] = kNoMagnitude;
            continue;
          }
          const float before = peakPhases[i];
          float phase = 0.0f;
          EvaluateEpR(f, maxSineFrequency, &peakMagnitudes[i], &phase, 0, &limit);
          peakPhases[i] = before != 0.0f ? before : phase;
        }
      }
      return 0;
    }
    if (!Has(PeakMagnitudes) && Has(PeakEnvelopeCurve) && peakEnvelopeCurve != nullptr &&
        peakEnvelopeCurve->IsPointCurve() && peakEnvelopeCurve->GetPointCount() >= 1) {
      const CEnvelope& curve = *peakEnvelopeCurve;
      const int32_t points = curve.GetPointCount();
      FrameLayout layout;
      layout.mask = PeakMagnitudes;
      layout.peaks = peakCount;
      Allocate(layout, 0);
      const EnvelopePoint& P = curve.PointAt(points > 2 ? 1 : 0);
      const EnvelopePoint& Q = curve.PointAt(points >= 2 ? points - 2 : 0);
      const float X = frequencyScale;
      const float G = static_cast<float>(X * P.position);
      const float Hc = static_cast<float>(X * Q.position);
      mapping.curvePath = true;
      mapping.lowEdge = G;
      mapping.highEdge = Hc;
      for (int32_t i = 0; i < peakCount && peakMagnitudes; ++i) {
        const float stored = peakFrequencies[i];
        const float f = stored > 0.0f ? MapFrequency(stored, mapping) : stored;
        float value;
        if (!(stored > 0.0f) || f <= 0.0f) {
          value = kNoMagnitude;
        } else if (G > 0.0f && f < G) {
          value = P.value - (G - f) / G * kLowEdgeFallDb;
        } else if (f < Hc) {
          const double x = static_cast<double>(f) / X;
          value = nearestPoint ? curve.PointAt(curve.FindNearestPoint(x)).value : curve.GetValue(x);
        } else if (enhancement != nullptr) {
          value = static_cast<float>((f - static_cast<double>(X) * Q.position) * enhancement->EnhanceSlope + Q.value +
                                     enhancement->EnhanceUpGain);
        } else {
          value = curve.GetValue(static_cast<double>(f) / X);
        }
        peakMagnitudes[i] = value;
      }
      Free(PeakEnvelopeCurve, 1);
    }
  }

  // Peak offset.
  if ((request & kPeakOffset) && Has(PeakMagnitudes) && Has(PeakMagnitudeOffset)) {
    for (int32_t i = 0; i < peakCount && peakMagnitudes; ++i) {
      if (peakMagnitudes[i] != kNoMagnitude) peakMagnitudes[i] += peakMagnitudeOffset;
    }
    mask &= ~PeakMagnitudeOffset;
  }
  return 0;
}

int CSMSFrame::SampleEpRToEnvelope(int32_t n, float F, int32_t pointCount) {
  if (n < 2) return 0;
  FrameLayout layout;
  layout.mask = PeakFrequencies | EnvelopeMagnitudes | EnvelopePhases | Pitch;
  layout.peaks = n;
  layout.envelopePoints = n;
  Allocate(layout, 1);
  if (!peakFrequencies || peakCount < n) return 0;
  pitch = F / static_cast<float>(n);
  for (int32_t i = 0; i < n; ++i) peakFrequencies[i] = static_cast<float>(i);
  ConvertComponents(kFrequenciesFromPitch | kPeakOffset | kMagnitudesFromModel, pointCount, 1.0f, nullptr, F, F, 0.0f,
                    nullptr, 0.0f, 0, 1, 1);
  if (!peakMagnitudes || n > peakCount) return 0;
  peakMagnitudes[0] = peakMagnitudes[1];
  peakMagnitudes[n - 1] = peakMagnitudes[n - 2];
  const bool phases = Has(PeakPhases) && peakPhases;
  if (phases) {
    peakPhases[0] = peakPhases[1];
    peakPhases[n - 1] = peakPhases[n - 2];
  }
  const int32_t shared = envelopeCount < n ? envelopeCount : n;
  if (Has(EnvelopeMagnitudes) && envelopeMagnitudes) {
    for (int32_t i = 0; i < shared; ++i) std::swap(peakMagnitudes[i], envelopeMagnitudes[i]);
  }
  if (phases && Has(EnvelopePhases) && envelopePhases) {
    for (int32_t i = 0; i < shared; ++i) std::swap(peakPhases[i], envelopePhases[i]);
  }
  const float gain = sets[0].gain;
  if (Has(EnvelopeMagnitudes) && Has(EpR0) && gain != kUnsetExcitation && envelopeMagnitudes) {
    for (int32_t i = 0; i < envelopeCount; ++i) envelopeMagnitudes[i] -= gain - 100.0f;
  }
  Free(Peaks, 1);
  return 0;
}

}  // namespace NPW
