#include "sms/frame_conversion.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include "base/curves/envelope.h"
#include "sms/frame.h"
#include "sms/pitch_units.h"

namespace TKZ5 {

using namespace FrameBits;
using namespace ConversionRequest;

namespace {

// Stored peak frequencies below this are harmonic numbers rather than Hz.
constexpr float kHarmonicNumberLimit = 10.0f;
// Below this the first frequency marks harmonic numbers when magnitudes are looked up.
constexpr float kHarmonicModeLimit = 5.0f;
constexpr float kSnapTolerance = 1e-8f;
// Below the first inner point of the sine envelope the level falls by up to this much towards 0 Hz.
constexpr float kLowRollOffDb = 15.0f;

int16_t SaturateToSample(double v) {
  v = std::trunc(v);
  if (!(v >= INT16_MIN)) return v != v ? 0 : INT16_MIN;
  if (v > INT16_MAX) return INT16_MAX;
  return static_cast<int16_t>(v);
}

// Ratio num / den, or 1 when either is not positive.
double PositiveRatio(double num, double den) { return num > 0.0 && den > 0.0 ? num / den : 1.0; }

// Where the frequencies of a magnitude lookup are anchored outside the warped band: the EpR model
// keeps 0 Hz and the top frequency in place, the sine envelope the ends of its inner points (it
// carries no values beyond them).
struct WarpAnchors {
  double low;
  double high;
  bool model;
};

double WarpFrequency(const FrequencyWarp& warp, double f, const WarpAnchors& anchors) {
  const double sourceLow = warp.sourceCentre - warp.sourceWidth * 0.5;
  const double sourceHigh = warp.sourceCentre + warp.sourceWidth * 0.5;
  const double targetLow = warp.targetCentre - warp.targetWidth * 0.5;
  const double targetHigh = warp.targetCentre + warp.targetWidth * 0.5;
  const double lowAnchor = anchors.low;
  const double highAnchor = anchors.high;
  if (f < sourceLow) {
    if (warp.shiftBelow) return f - sourceLow + targetLow;
    // The model scales about 0 Hz by At / Bs; a band edge that is not above 0 Hz leaves f as it is.
    if (anchors.model) return f * PositiveRatio(targetLow, sourceLow);
    if (f <= lowAnchor) return f;
    return targetLow + (f - sourceLow) * PositiveRatio(targetLow - lowAnchor, sourceLow - lowAnchor);
  }
  if (f > sourceHigh) {
    if (warp.shiftAbove) return f - sourceHigh + targetHigh;
    if (f >= highAnchor) return f;
    return targetHigh + (f - sourceHigh) * PositiveRatio(highAnchor - targetHigh, highAnchor - sourceHigh);
  }
  // Inside the band. A band of no width maps its single frequency to the start of the target band.
  const double u = warp.sourceWidth > 0.0f ? (f - sourceLow) / warp.sourceWidth : 0.0;
  const double mapped = warp.mapping != nullptr ? warp.mapping->GetValue(u) : u;
  return targetLow + mapped * warp.targetWidth;
}

}  // namespace

int CSMSFrame::ConvertComponents(uint64_t request, int32_t envelopePoints, float harmonicSnap,
                                 const HarmonicLimits* limits, float topFrequency, float nyquist,
                                 float frequencyOffset, const FrequencyWarp* warp, float pitchFactor,
                                 int32_t nearestPoint, int32_t keepStorage) {
  // 1. Residual back to its level.
  if ((request & kScaleResidual) && Has(kResidual) && Has(kLevel12)) {
    const int32_t n = residualCount < residual.capacity() ? residualCount : residual.capacity();
    for (int32_t i = 0; i < n; ++i) residual[i] = SaturateToSample(residual[i] * level12);
    mask &= ~kLevel12;
  }

  // 2. Envelope magnitudes sampled from the spectral envelope curve.
  if ((request & kSampleEnvelope) && Has(kSpectralEnvelope) && spectralEnvelope != nullptr) {
    const CEnvelope& curve = *spectralEnvelope;
    const int32_t requested = envelopePoints < INT32_MAX ? envelopePoints + 1 : INT32_MAX;
    const int32_t n = Has(kEnvelopePhases) ? envelopeCount : requested;
    // Magnitudes kept at another count cannot take the n values: they are made afresh.
    if (Has(kEnvelopeMagnitudes) && (envelopeCount != n || envelopeMagnitudes.capacity() < n)) {
      Free(kEnvelopeMagnitudes, 1, 0);
    }
    if (AllocateEnvelope(n, kEnvelopeMagnitudes, 0) == 1) return 1;
    if (Has(kEnvelopeMagnitudes) && envelopeCount == n && envelopeMagnitudes.capacity() >= n) {
      const bool samples = curve.GetStorage() == tkz::kEnvelopeSamples;
      const int32_t curveCount = samples ? curve.GetSampleCount() : curve.GetPointCount();
      for (int32_t k = 0; k < n; ++k) {
        if (n == curveCount) {
          envelopeMagnitudes[k] = curve.GetValueAt(k);
          continue;
        }
        double position = n > 1 ? static_cast<double>(k) / (n - 1) : 0.0;
        if (samples) position *= curveCount - 1;
        envelopeMagnitudes[k] = curve.GetValue(position);
      }
    }
    Free(kSpectralEnvelope, keepStorage, 0);
  }

  // 3. Envelope magnitudes back to their level.
  if ((request & kAddLevel11) && Has(kEnvelopeMagnitudes) && Has(kLevel11)) {
    const int32_t n = envelopeCount < envelopeMagnitudes.capacity() ? envelopeCount : envelopeMagnitudes.capacity();
    for (int32_t i = 0; i < n; ++i) envelopeMagnitudes[i] += level11;
    mask &= ~kLevel11;
  }

  // The pitch in Hz; the magnitude step uses it after the frequency step has consumed the pitch.
  float f0 = 0.0f;
  if (Has(kPitch)) f0 = Has(kPitchInCents) ? static_cast<float>(CentsToHz(pitch)) : pitch;

  // 4. Absolute peak frequencies.
  bool madeAbsolute = false;
  if ((request & kAbsoluteFrequencies) && Has(kPitch) && f0 > 0.0f) {
    int32_t harmonics = -1;  // no limit
    if (limits != nullptr && limits->maxHarmonics > 0) {
      const double fit = std::trunc(static_cast<double>(nyquist) / f0);
      harmonics = fit < limits->maxHarmonics ? (fit > 0.0 ? static_cast<int32_t>(fit) : 0) : limits->maxHarmonics;
    }
    if (Has(kPeakFrequencies)) {
      const int32_t n = peakCount < peakFrequencies.capacity() ? peakCount : peakFrequencies.capacity();
      if (std::fabs(harmonicSnap - 1.0f) <= kSnapTolerance) {
        for (int32_t i = 0; i < n; ++i) {
          if (peakFrequencies[i] != 0.0f) peakFrequencies[i] = static_cast<float>(i + 1);
        }
      }
      const auto harmonicNumber = [](float f) { return f > 0.0f && f < kHarmonicNumberLimit; };
      if ((n >= 1 && harmonicNumber(peakFrequencies[0])) || (n >= 2 && harmonicNumber(peakFrequencies[1]))) {
        for (int32_t i = 0; i < n; ++i) peakFrequencies[i] *= f0;
      }
      mask &= ~kPitch;
      madeAbsolute = true;
      if (harmonics >= 0) {
        if (harmonics > peakCount) {
          if (AllocatePeaks(harmonics, kPeakFrequencies, 1) == 1) return 1;
          Free(kPeakPhases, keepStorage, 0);
        }
        const int32_t filled = harmonics < peakCount ? harmonics : peakCount;
        if (Has(kPeakFrequencies) && peakFrequencies.capacity() >= filled) {
          for (int32_t i = 0; i < filled; ++i) {
            if (!(peakFrequencies[i] > 0.0f)) peakFrequencies[i] = static_cast<float>(i + 1) * f0;
          }
        }
      }
    } else if (harmonics >= 0) {
      const int32_t count = (mask & kPeaks) ? (peakCount < harmonics ? peakCount : harmonics) : harmonics;
      if (AllocatePeaks(count, kPeakFrequencies, 0) == 1) return 1;
      mask &= ~kPitch;
      madeAbsolute = true;
      if (Has(kPeakFrequencies) && peakFrequencies.capacity() >= peakCount) {
        for (int32_t i = 0; i < peakCount; ++i) peakFrequencies[i] = static_cast<float>(i + 1) * f0;
      }
    }
  }

  // 5. Peak magnitudes from the model.
  if ((request & kModelMagnitudes) && Has(kPeakFrequencies)) {
    const int32_t n = peakCount < peakFrequencies.capacity() ? peakCount : peakFrequencies.capacity();
    // Frequencies made absolute just above are Hz even when the first one is missing (0): reading them
    // as harmonic numbers again would put every peak far above Nyquist.
    const bool harmonicMode = !madeAbsolute && n >= 1 && peakFrequencies[0] < kHarmonicModeLimit && f0 > 0.0f;
    // Frequency at which a peak's magnitude is looked up, or a value not above 0 for none.
    const auto lookupFrequency = [&](int32_t i, const WarpAnchors& anchors) {
      double f = peakFrequencies[i];
      if (harmonicMode) f *= f0;
      if (!(f > 0.0)) return f;
      if (warp != nullptr) f = WarpFrequency(*warp, f, anchors);
      f -= frequencyOffset;
      // Without a pitch there is nothing to lower by: the frequency stays.
      if (pitchFactor != 0.0f && f0 > 0.0f) f -= static_cast<double>(pitchFactor) * f0;
      return f;
    };

    if (Has(EpRMask(0)) || Has(ResonanceListMask(0))) {
      const bool hadPhases = Has(kPeakPhases);
      Free(kPeakMagnitudes, 1, 0);
      if (AllocatePeaks(peakCount, kPeakMagnitudes | kPeakPhases, hadPhases ? 0 : 1) == 1) return 1;
      Free(kSineEnvelope, keepStorage, 0);
      float limit = 0.0f;
      GetResonanceLimit(&limit, 0);
      const int32_t m = std::min({n, peakMagnitudes.capacity(), peakPhases.capacity()});
      const WarpAnchors anchors{0.0, topFrequency, true};
      for (int32_t i = 0; i < m; ++i) {
        const double f = lookupFrequency(i, anchors);
        if (!(f > 0.0) || f >= nyquist) {
          peakMagnitudes[i] = kMissingMagnitude;
          continue;
        }
        const float storedPhase = peakPhases[i];
        float magnitude = 0.0f;
        float phase = 0.0f;
        GetSpectralValue(static_cast<float>(f), nyquist, &magnitude, &phase, 0, &limit, 0, 2);
        peakMagnitudes[i] = magnitude;
        // An analysed phase is worth more than the model's.
        peakPhases[i] = storedPhase != 0.0f ? storedPhase : phase;
      }
      return 0;
    }

    const CEnvelope* sine = (Has(kSineEnvelope) && sineEnvelope && sineEnvelope->IsPointCurve() &&
                             sineEnvelope->GetPointCount() >= 1)
                                ? sineEnvelope
                                : nullptr;
    if (!Has(kPeakMagnitudes) && sine != nullptr) {
      if (AllocatePeaks(peakCount, kPeakMagnitudes, 0) == 1) return 1;
      const int32_t points = sine->GetPointCount();
      // The inner points carry the envelope; the two ends are only its frame.
      const EnvelopePoint& first = sine->PointAt(points <= 2 ? 0 : 1);
      const EnvelopePoint& last = sine->PointAt(points >= 2 ? points - 2 : 0);
      const double low = static_cast<double>(topFrequency) * first.position;
      const double high = static_cast<double>(topFrequency) * last.position;
      const int32_t m = n < peakMagnitudes.capacity() ? n : peakMagnitudes.capacity();
      const WarpAnchors anchors{low, high, false};
      for (int32_t i = 0; i < m; ++i) {
        const double f = lookupFrequency(i, anchors);
        float magnitude;
        if (!(f > 0.0)) {
          magnitude = kMissingMagnitude;
        } else if (f < low && low > 0.0) {
          magnitude = static_cast<float>(first.value - (low - f) / low * kLowRollOffDb);
        } else if (f < high) {
          const double position = f / topFrequency;
          magnitude = nearestPoint ? sine->PointAt(sine->FindNearestPoint(position)).value : sine->GetValue(position);
        } else if (limits != nullptr) {
          magnitude = static_cast<float>(last.value + (f - high) * limits->slopeDbPerHz + limits->offsetDb);
        } else {
          magnitude = sine->GetValue(f / topFrequency);
        }
        peakMagnitudes[i] = magnitude;
      }
      Free(kSineEnvelope, keepStorage, 0);
    }
  }

  // 6. Peak magnitudes back to their level.
  if ((request & kAddLevel10) && Has(kPeakMagnitudes) && Has(kLevel10)) {
    const int32_t n = peakCount < peakMagnitudes.capacity() ? peakCount : peakMagnitudes.capacity();
    for (int32_t i = 0; i < n; ++i) {
      if (peakMagnitudes[i] != kMissingMagnitude) peakMagnitudes[i] += level10;
    }
    mask &= ~kLevel10;
  }
  return 0;
}

}  // namespace TKZ5
