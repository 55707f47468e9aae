/*
 * Morphs frame A towards frame B in place. MorphFrames builds one Morph object, whose Run performs
 * six steps in a fixed order: sine level (pitch, peak offset, peak curve), peak arrays, envelope
 * level and curve, envelope arrays, residual scale, then residual samples. Each step works on one
 * group. When that group is held by only one frame, the step converts both frames and stops. When
 * both frames hold it, the step blends B's values into A and ORs a rebuild bit into request_.
 * After the six steps, A is converted once with all the collected bits. CorrectTilt then reads
 * levelDifference_, which the peak-level step sets.
 */
#include "npw/sms/frame_morph.h"

#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/sms/curve_blend.h"
#include "npw/sms/frame.h"

namespace NPW {

using namespace FrameBits;

namespace {

// Marks a magnitude slot with no value; comparisons against it decide which frame has a peak.
constexpr float kNoValue = CSMSFrame::kNoMagnitude;
// Absolute peak levels that only one frame has fade out by this much.
constexpr float kFadeDb = 40.0f;
// ln(10)/20: exp(dB * k) turns decibels into an amplitude ratio, e.g. -6 dB gives about 0.501.
constexpr double kDbToNeper = 0.1151292546497;
// Pitches further apart than this ratio are taken for an octave error.
constexpr float kOctaveRatio = 1.5f;
// Bounds between which the tilt knee K is clamped.
constexpr float kTiltLowestHz = 250.0f;
constexpr float kTiltHighestHz = 800.0f;

// Conversion requests when a group is held by one frame only.
constexpr uint64_t kConvertPeakGroup = 7;
// These requests are unions of the rebuild bits below: 7 is pitch, level and peak curve; 3 is
// level and peak curve; 24 is envelope curve and envelope level.
constexpr uint64_t kConvertPeakLevel = 3;
constexpr uint64_t kConvertPeakCurve = 1;
constexpr uint64_t kConvertEnvelopeGroup = 24;
constexpr uint64_t kConvertEnvelopeCurve = 8;
// The request bit each morphed source adds to A's final conversion.
constexpr uint64_t kRebuildPeakCurve = 0x1;
constexpr uint64_t kRebuildPeakLevel = 0x2;
constexpr uint64_t kRebuildPitch = 0x4;
constexpr uint64_t kRebuildEnvelopeCurve = 0x8;
constexpr uint64_t kRebuildEnvelopeLevel = 0x10;
constexpr uint64_t kRebuildResidualScale = 0x20;

// Pitch, peak level, the peak curve, ExtraValue and the two EpR sets: the sine-level group.
constexpr uint64_t kSineLevelGroup = PeakEnvelopeCurve | Pitch | PeakMagnitudeOffset | 0x7F00000ULL;

// w = 0 gives a and w = 1 gives b; values outside [0, 1] extrapolate.
float Linear(float a, float b, float w) { return a + (b - a) * w; }

// NaN gives 0, anything at or below -32768 gives -32768, and anything above 32767 gives 32767.
// Values in between truncate toward zero, e.g. -1.9 gives -1.
int16_t SaturatedSample(double value) {
  if (!(value > -32768.0)) return value != value ? 0 : -32768;
  if (value > 32767.0) return 32767;
  return static_cast<int16_t>(value);
}

// j = (int)(i (from - 1) / (to - 1)), the ratio in single precision, held inside [0, from - 1].
int32_t ResampledIndex(int32_t i, int32_t from, int32_t to) {
  // One-point arrays map every index to 0, which also avoids dividing by zero. For i = 5, from =
  // 4, to = 10: the ratio is 0.333, and 5 * 0.333 = 1.67 truncates to 1.
  if (from <= 1 || to <= 1) return 0;
  const float ratio = static_cast<float>(from - 1) / static_cast<float>(to - 1);
  const int32_t j = static_cast<int32_t>(static_cast<float>(i) * ratio);
  return j < 0 ? 0 : (j > from - 1 ? from - 1 : j);
}

// Holds references to both frames. A is edited directly; B changes only through Convert.
class Morph {
 public:
  // The frames and the parameters are referenced, not copied, so they must outlive Run.
  Morph(CSMSFrame& a, CSMSFrame& b, const MorphParameters& p) : a_(a), b_(b), p_(p) {}

  // Conversion runs after all six steps so A's explicit components are rebuilt from the morphed
  // sources. Tilt runs last so it adjusts the final magnitudes.
  void Run() {
    MorphSineLevel();
    MorphPeaks();
    MorphEnvelopeLevel();
    MorphEnvelope();
    MorphResidualScale();
    MorphResidual();
    if (request_ != 0) {
      // A negative levelOffset pins the envelope offset to that many dB relative to A's peak
      // offset, overriding step 3. For example, -20 and -10 give -30.
      if (p_.levelOffset < 0.0f && a_.Has(PeakMagnitudeOffset) && a_.Has(EnvelopeMagnitudeOffset))
        a_.envelopeMagnitudeOffset = p_.levelOffset + a_.peakMagnitudeOffset;
      Convert(a_, request_);
    }
    CorrectTilt();
  }

 private:
  // Passes the conversion settings in ConvertComponents' order, with the last two arguments fixed
  // at 0.
  void Convert(CSMSFrame& frame, uint64_t request) {
    frame.ConvertComponents(request, p_.envelopePointCount, p_.perfectHarmonic, p_.enhancement, p_.frequencyScale,
                            p_.maxSineFrequency, p_.shapeShift, p_.compression, p_.shapeShiftWithPitch,
                            p_.nearestPoint, 0, 0);
  }
  void ConvertBoth(uint64_t request) {
    Convert(a_, request);
    Convert(b_, request);
  }
  // 2 both frames hold the bits, 1 one of them, 0 neither.
  int Holders(uint64_t bits) const { return (a_.Has(bits) ? 1 : 0) + (b_.Has(bits) ? 1 : 0); }

  // A curve interpolated from A's and B's, under a factor or, with both weight curves, a factor curve
  // interpolated from the pair; it replaces A's curve.
  void InterpolateCurve(CEnvelope*& target, const CEnvelope& other, int kind, float factor,
                        const CEnvelope* weight1, const CEnvelope* weight2) {
    // The weight curve is built from the pair at the same factor. It is deleted right after use.
    CEnvelope* weights = nullptr;
    if (weight1 != nullptr && weight2 != nullptr) weight1->CreateInterpolated(*weight2, &weights, factor, nullptr);
    auto* fresh = new CEnvelope(kind);
    const int status = target->Interpolate(other, *fresh, factor, weights);
    delete weights;
    // Curves that cannot be combined (a point curve and a sampled one) leave A's curve as it was.
    if (status != tkz::kEnvelopeOk) {
      delete fresh;
      return;
    }
    // On success A's old curve is freed and A takes ownership of the new one.
    delete target;
    target = fresh;
  }

  // Step 1: pitch, peak level and the peak curve. Returns early, as the group's own morph stops, when
  // a part of it is held by one frame only (both are then converted).
  void MorphSineLevel() {
    // If the frames share no bit of the group, no part can be morphed, so both fall back to
    // conversion.
    if ((a_.mask & b_.mask & kSineLevelGroup) == 0) {
      ConvertBoth(kConvertPeakGroup);
      return;
    }
    const int pitches = Holders(Pitch);
    if (pitches == 1) {
      ConvertBoth(kConvertPeakGroup);
      return;
    }
    if (pitches == 2) {
      // Pitches are compared and blended in Hz, whichever unit each frame stores.
      float pa = a_.GetPitchHz();
      float pb = b_.GetPitchHz();
      // A zero, negative or NaN pitch cannot be blended.
      if (!(pa > 0.0f && pb > 0.0f)) {
        ConvertBoth(kConvertPeakGroup);
        return;
      }
      // Example: pa = 200 and pb = 440 exceed the 1.5 ratio. Mode 1 halves pb to 220, since pa is
      // not above 1.5 * pb; any other mode doubles pa to 400.
      if (p_.HybOctaveCorrection != 0 && (pa > kOctaveRatio * pb || pb > kOctaveRatio * pa)) {
        if (p_.HybOctaveCorrection == 1) {
          pb = pa > kOctaveRatio * pb ? pb * 2.0f : pb * 0.5f;
        } else {
          pa = pb > kOctaveRatio * pa ? pa * 2.0f : pa * 0.5f;
        }
      }
      const float hz = Linear(pa, pb, p_.HybSinePitch);
      if (a_.Has(PitchInCents)) {
        // Cents relative to 440 Hz (1200 * log2), so 880 Hz gives 1200. A non-positive Hz value
        // gives -FLT_MAX.
        a_.pitch = hz > 0.0f ? static_cast<float>(1200.0 * std::log(hz / 440.0) / 0.6931471805599) : -FLT_MAX;
      } else {
        a_.pitch = hz;
      }
      request_ |= kRebuildPitch;
    }
    const int offsets = Holders(PeakMagnitudeOffset);
    if (offsets == 1) {
      ConvertBoth(kConvertPeakLevel);
      return;
    }
    if (offsets == 2) {
      // B minus A, kept for CorrectTilt. For A = -20, B = -10 and HybSineAmp 0.5, the difference
      // is 10 and A becomes -15.
      levelDifference_ = b_.peakMagnitudeOffset - a_.peakMagnitudeOffset;
      a_.peakMagnitudeOffset = a_.peakMagnitudeOffset + levelDifference_ * p_.HybSineAmp;
      request_ |= kRebuildPeakLevel;
    }
    const bool curveA = a_.Has(PeakEnvelopeCurve) && a_.peakEnvelopeCurve != nullptr;
    const bool curveB = b_.Has(PeakEnvelopeCurve) && b_.peakEnvelopeCurve != nullptr;
    if (curveA && curveB) {
      // With landmark curves on both frames, the frame-level Interpolate is used. Its curve is
      // then moved out of blended, and blended's pointer and mask bit are cleared.
      if (a_.Has(LandmarkCurve) && b_.Has(LandmarkCurve)) {
        CSMSFrame blended;
        a_.Interpolate(b_, &blended, PeakEnvelopeCurve, p_.HybSineSpectralShape, 3, 44100, 1.0f);
        if (blended.peakEnvelopeCurve != nullptr) {
          delete a_.peakEnvelopeCurve;
          a_.peakEnvelopeCurve = blended.peakEnvelopeCurve;
          blended.peakEnvelopeCurve = nullptr;
          blended.mask &= ~PeakEnvelopeCurve;
        }
      } else {
        InterpolateCurve(a_.peakEnvelopeCurve, *b_.peakEnvelopeCurve, 0, p_.HybSineSpectralShape,
                         p_.HybSineShapeWeight1, p_.HybSineShapeWeight2);
      }
      request_ |= kRebuildPeakCurve;
    } else if (curveA || curveB) {
      // Only one frame has a usable peak curve, so both are converted to rebuild it.
      ConvertBoth(kConvertPeakCurve);
    }
  }

  // The weight of a peak at a morphed frequency in Hz.
  float SineWeight(float hz) const {
    // Without both weight curves every peak uses the uniform HybSineAmp. Otherwise BlendCurves
    // evaluates the pair at hz, scaled by frequencyScale.
    if (p_.HybSineShapeWeight1 == nullptr || p_.HybSineShapeWeight2 == nullptr) return p_.HybSineAmp;
    const float blend = p_.HybSineSpectralShape;
    return BlendCurves(0.0f, hz, p_.frequencyScale, p_.HybSineShapeWeight1, p_.HybSineShapeWeight2, blend,
                       blend <= 0.0f, blend >= 1.0f);
  }

  // Step 2: the peak arrays.
  void MorphPeaks() {
    // Runs only when Has reports Peaks for both frames.
    if (!a_.Has(Peaks) || !b_.Has(Peaks)) return;
    const int32_t countA = a_.peakCount > 0 ? a_.peakCount : 0;
    const int32_t countB = b_.peakCount > 0 ? b_.peakCount : 0;
    const int32_t shorter = countA < countB ? countA : countB;
    const int32_t longer = countA < countB ? countB : countA;
    const uint64_t common = a_.mask & b_.mask & Peaks;
    // Every peak array A holds grows with its count; peaks B alone brings are empty where only A has
    // the component (no magnitude, frequency and phase 0).
    if (countA < countB) {
      FrameArray<float>* arrays[3] = {&a_.peakMagnitudes, &a_.peakFrequencies, &a_.peakPhases};
      const uint64_t bits[3] = {PeakMagnitudes, PeakFrequencies, PeakPhases};
      for (int k = 0; k < 3; ++k) {
        if (!a_.Has(bits[k])) continue;
        arrays[k]->Grow(longer, countA);
        if (bits[k] == PeakMagnitudes && !(common & PeakMagnitudes)) {
          for (int32_t i = countA; i < longer; ++i) a_.peakMagnitudes[i] = kNoValue;
        }
      }
      a_.peakCount = longer;
    }
    // When A has a pitch, peak frequencies are treated as harmonic numbers, and harmonic k is i +
    // 1.
    const bool harmonicNumbers = a_.Has(Pitch);
    const float f = p_.HybSineFreq;
    if ((common & PeakFrequencies) && a_.peakFrequencies && b_.peakFrequencies) {
      for (int32_t i = 0; i < longer; ++i) {
        const float k = static_cast<float>(i + 1);
        const bool haveA = i < countA;
        const bool haveB = i < countB;
        const float va = haveA ? a_.peakFrequencies[i] : 0.0f;
        const float vb = haveB ? b_.peakFrequencies[i] : 0.0f;
        float result = va;
        if (harmonicNumbers) {
          if (haveA && haveB && va > 0.0f && vb > 0.0f) {
            result = Linear(va, vb, f);
          } else if (haveA && va > 0.0f) {
            // A peak only A holds: for k = 3, va = 3.1 and f = 0.5, the result is 3.1 - (-0.1) *
            // 0.5 = 3.15.
            result = va - (k - va) * f;
          } else if (haveB && vb > 0.0f) {
            // A peak only B holds: f = 1 gives vb and f = 0 gives k. For k = 5, vb = 5.2 and f =
            // 0.25, the result is 5.05.
            result = vb + (k - vb) * (1.0f - f);
          } else {
            result = 0.0f;
          }
        } else if (haveA && haveB) {
          // When one side is non-positive, the other side's value is taken unchanged.
          result = va > 0.0f && vb > 0.0f ? Linear(va, vb, f) : (!(va > 0.0f) ? vb : va);
        } else {
          result = haveA ? va : vb;  // the tail of the longer frame
        }
        a_.peakFrequencies[i] = result;
      }
    }
    if ((common & PeakMagnitudes) && a_.peakMagnitudes && b_.peakMagnitudes) {
      const bool relative = a_.Has(PeakMagnitudeOffset);
      // Weight positions need the morphed frequencies in Hz: harmonic numbers are scaled by A's pitch.
      const bool frequencies = a_.Has(PeakFrequencies) && a_.peakFrequencies;
      // Read after the frequency loop, so the weights use morphed frequencies.
      const float pitchHz = a_.GetPitchHz();
      for (int32_t i = 0; i < longer; ++i) {
        float hz = 0.0f;
        if (frequencies) hz = harmonicNumbers ? a_.peakFrequencies[i] * pitchHz : a_.peakFrequencies[i];
        const float w = frequencies ? SineWeight(hz) : p_.HybSineAmp;
        const float va = i < countA ? a_.peakMagnitudes[i] : kNoValue;
        const float vb = i < countB ? b_.peakMagnitudes[i] : kNoValue;
        const bool haveA = va != kNoValue;
        const bool haveB = vb != kNoValue;
        float result = kNoValue;
        if (haveA && haveB) {
          result = Linear(va, vb, w);
        } else if (haveA) {
          // A peak only A holds fades out. Relative magnitudes are scaled by 1 - w; absolute ones
          // drop 40 dB * w, so -30 at w = 0.5 becomes -50.
          result = relative ? va * (1.0f - w) : va - kFadeDb * w;
        } else if (haveB) {
          // A peak only B holds fades in. Absolute: -30 at w = 0.25 becomes -30 - 40 * 0.75 = -60.
          result = relative ? vb * w : vb - kFadeDb * (1.0f - w);
        }
        a_.peakMagnitudes[i] = result;
      }
    }
    if ((common & PeakPhases) && a_.peakPhases && b_.peakPhases) {
      for (int32_t i = 0; i < longer; ++i) {
        // Beyond the shorter count, B's phases are copied when B is longer; otherwise A's tail
        // stays.
        if (i < shorter) {
          a_.peakPhases[i] = Linear(a_.peakPhases[i], b_.peakPhases[i], f);
        } else if (countB > countA) {
          a_.peakPhases[i] = b_.peakPhases[i];
        }
      }
    }
  }

  // Step 3: the envelope level and EnvelopeCurve.
  void MorphEnvelopeLevel() {
    // As in step 1, a group the frames do not share sends both frames to conversion.
    if ((a_.mask & b_.mask & (EnvelopeCurve | EnvelopeMagnitudeOffset)) == 0) {
      ConvertBoth(kConvertEnvelopeGroup);
      return;
    }
    const int offsets = Holders(EnvelopeMagnitudeOffset);
    if (offsets == 1) {
      ConvertBoth(kConvertEnvelopeGroup);
      return;
    }
    if (offsets == 2) {
      a_.envelopeMagnitudeOffset = Linear(a_.envelopeMagnitudeOffset, b_.envelopeMagnitudeOffset, p_.HybSpecAmp);
      request_ |= kRebuildEnvelopeLevel;
    }
    const bool curveA = a_.Has(EnvelopeCurve) && a_.envelopeCurve != nullptr;
    const bool curveB = b_.Has(EnvelopeCurve) && b_.envelopeCurve != nullptr;
    if (curveA && curveB) {
      request_ |= kRebuildEnvelopeCurve;
      // Curve kind 3 here, against kind 0 for the peak curve.
      InterpolateCurve(a_.envelopeCurve, *b_.envelopeCurve, 3, p_.HybSpecSpectralShape, p_.HybSpecShapeWeight1,
                       p_.HybSpecShapeWeight2);
    } else if (curveA || curveB) {
      ConvertBoth(kConvertEnvelopeCurve);
    }
  }

  // Step 4: the envelope arrays.
  void MorphEnvelope() {
    if (!a_.Has(EnvelopeArrays) || !b_.Has(EnvelopeArrays)) return;
    const int32_t countA = a_.envelopeCount > 0 ? a_.envelopeCount : 0;
    const int32_t countB = b_.envelopeCount > 0 ? b_.envelopeCount : 0;
    const int32_t n = countA < countB ? countB : countA;
    const uint64_t common = a_.mask & b_.mask & EnvelopeArrays;
    // Per-thread scratch that holds A's old values, because Grow replaces the array before
    // resampling reads them.
    thread_local std::vector<float> oldA;
    // Every envelope array A holds grows with its count: its old values are spread over the new points.
    auto grow = [&](FrameArray<float>& values) {
      oldA.assign(values.data(), values.data() + countA);
      values.Grow(n, 0);
      for (int32_t i = 0; i < n; ++i) values[i] = countA > 0 ? oldA[ResampledIndex(i, countA, n)] : 0.0f;
    };
    const bool growing = countA < countB;
    if ((common & EnvelopeMagnitudes) && a_.envelopeMagnitudes && b_.envelopeMagnitudes) {
      // Old magnitudes are saved before Grow, because the growing branch below reads them through
      // oldA.
      if (growing) {
        oldA.assign(a_.envelopeMagnitudes.data(), a_.envelopeMagnitudes.data() + countA);
        a_.envelopeMagnitudes.Grow(n, 0);
      }
      const bool curves = p_.HybSpecShapeWeight1 != nullptr && p_.HybSpecShapeWeight2 != nullptr;
      const float blend = p_.HybSpecSpectralShape;
      for (int32_t i = 0; i < n; ++i) {
        // The weight position is the point index over n, not a frequency.
        const float w = curves ? BlendCurves(0.0f, static_cast<float>(i), static_cast<float>(n), p_.HybSpecShapeWeight1,
                                             p_.HybSpecShapeWeight2, blend, blend <= 0.0f, blend >= 1.0f)
                               : p_.HybSpecAmp;
        // Equal counts blend point by point. Otherwise the shorter side is resampled onto n
        // points; an empty side takes the other's value, so the result equals that value.
        if (countA == countB) {
          a_.envelopeMagnitudes[i] = Linear(a_.envelopeMagnitudes[i], b_.envelopeMagnitudes[i], w);
        } else if (growing) {
          const float b = b_.envelopeMagnitudes[i];
          const float a = countA > 0 ? oldA[ResampledIndex(i, countA, n)] : b;
          a_.envelopeMagnitudes[i] = b + (a - b) * (1.0f - w);
        } else {
          const float a = a_.envelopeMagnitudes[i];
          const float b = countB > 0 ? b_.envelopeMagnitudes[ResampledIndex(i, countB, n)] : a;
          a_.envelopeMagnitudes[i] = a + (b - a) * w;
        }
      }
    } else if (growing && a_.Has(EnvelopeMagnitudes) && a_.envelopeMagnitudes) {
      grow(a_.envelopeMagnitudes);
    }
    if ((common & EnvelopePhases) && a_.envelopePhases && b_.envelopePhases) {
      // Below 0.5 A keeps its phases, only resampled when growing. Otherwise B's phases replace
      // them, resampled when B is shorter.
      if (p_.HybSpecPhase < 0.5f) {
        if (growing) grow(a_.envelopePhases);
      } else {
        if (growing) a_.envelopePhases.Grow(n, 0);
        for (int32_t i = 0; i < n; ++i) {
          a_.envelopePhases[i] = countB > countA ? b_.envelopePhases[i]
                                                 : (countB > 0 ? b_.envelopePhases[ResampledIndex(i, countB, n)] : 0.0f);
        }
      }
    } else if (growing && a_.Has(EnvelopePhases) && a_.envelopePhases) {
      grow(a_.envelopePhases);
    }
    // The count is raised only after every array A holds has grown.
    if (growing) a_.envelopeCount = n;
  }

  // Step 5: the residual scale.
  void MorphResidualScale() {
    // Needs ResidualScale on both frames.
    if (Holders(ResidualScale) != 2) return;
    const float g = a_.residualScale;
    const float target = b_.residualScale;
    if (p_.levelOffset < 0.0f) {
      const float x = p_.levelOffset + a_.peakMagnitudeOffset;
      // The target amplitude is (levelOffset + A's peak offset) dB times 32768. For example, -20
      // and -6 give exp(-26 * 0.1151) * 32768, about 1642. A value at or below -FLT_MAX gives 0.
      const float level = x > -FLT_MAX ? static_cast<float>(std::exp(x * kDbToNeper) * 32768.0) : 0.0f;
      // A silent residual (scale 0) cannot be brought to a level: it keeps its samples.
      a_.residualScale = g != 0.0f ? level / g : 1.0f;
      request_ |= kRebuildResidualScale;
      return;
    }
    // The scale is stored as a ratio to A's own scale. With HybWaveform nonzero, it is taken
    // against t, the level the blended samples reach. For g = 1, target = 3, HybWaveAmp 1 and
    // HybWaveform 0.5: v = 3 and t = 2, giving (1.5 - 1) * 0.5 + 1 = 1.25.
    const float v = Linear(g, target, p_.HybWaveAmp);
    a_.residualScale = v;
    if (p_.HybWaveform != 0.0f) {
      const float t = Linear(g, target, p_.HybWaveform);
      if (v != t && t != 0.0f) {
        a_.residualScale = (v / t - 1.0f) * 0.5f + 1.0f;
        request_ |= kRebuildResidualScale;
      }
    } else if (v != g && g != 0.0f) {
      // For g = 2, target = 4 and HybWaveAmp 0.5: v = 3, giving a scale of 1.5.
      a_.residualScale = v / g;
      request_ |= kRebuildResidualScale;
    }
  }

  // Step 6: the residual samples.
  void MorphResidual() {
    // A null sample array counts as empty whatever residualCount says.
    const int32_t countA = a_.residual ? (a_.residualCount > 0 ? a_.residualCount : 0) : 0;
    const int32_t countB = b_.residual ? (b_.residualCount > 0 ? b_.residualCount : 0) : 0;
    const float w = p_.HybWaveform;
    // Nothing happens when neither frame has samples or the waveform factor is not positive,
    // including NaN.
    if ((countA < countB ? countB : countA) <= 0 || !(w > 0.0f)) return;
    // A has no samples: it takes B's scaled by w, so 1000 at w = 0.3 becomes 300, and A gains the
    // Residual bit.
    if (countA == 0) {
      if (countB > 0 && b_.Has(Residual)) {
        a_.residual.Replace(countB);
        for (int32_t i = 0; i < countB; ++i) a_.residual[i] = SaturatedSample(static_cast<float>(b_.residual[i]) * w);
        a_.residualCount = countB;
        a_.mask |= Residual;
      } else {
        a_.residualCount = 0;
      }
      return;
    }
    // B has no samples: A's samples fade by 1 - w.
    if (countB == 0) {
      if (a_.Has(Residual)) {
        for (int32_t i = 0; i < countA; ++i) a_.residual[i] = SaturatedSample(static_cast<float>(a_.residual[i]) * (1.0f - w));
      } else {
        a_.residualCount = 0;
      }
      return;
    }
    const int32_t shorter = countA < countB ? countA : countB;
    if (countB > countA) {
      a_.residual.Grow(countB, countA);
      a_.residualCount = countB;
    }
    // The overlap blends sample by sample: a = 1000, b = -1000 and w = 0.25 give 500. A's tail
    // fades, and B's tail is scaled in.
    for (int32_t i = 0; i < shorter; ++i) {
      const float a = a_.residual[i];
      a_.residual[i] = SaturatedSample(a + (static_cast<float>(b_.residual[i]) - a) * w);
    }
    for (int32_t i = shorter; i < countA; ++i) a_.residual[i] = SaturatedSample(a_.residual[i] * (1.0 - w));
    for (int32_t i = shorter; i < countB && countB > countA; ++i)
      a_.residual[i] = SaturatedSample(static_cast<float>(b_.residual[i]) * w);
  }

  // Step 8: after a peak-level morph, the spectral tilt is pulled back over 0 .. 11 K from the first
  // local maximum K of the peaks.
  void CorrectTilt() {
    // Skipped unless correction is on and step 1 found a nonzero peak-level difference.
    if (p_.HybTiltCorrection == 0 || levelDifference_ == 0.0f || !a_.Has(PeakMagnitudes) ||
        !a_.Has(PeakFrequencies) || !a_.peakMagnitudes || !a_.peakFrequencies || a_.peakCount < 1)
      return;
    const int32_t n = a_.peakCount;
    float k = 0.0f;
    // K is the frequency of the first peak followed by a lower one. If magnitudes never fall, K
    // stays 0 and the clamp lifts it to 250.
    if (n < 2) {
      k = a_.peakFrequencies[0];
    } else {
      for (int32_t i = 1; i < n; ++i) {
        if (a_.peakMagnitudes[i] < a_.peakMagnitudes[i - 1]) {
          k = a_.peakFrequencies[i - 1];
          break;
        }
      }
    }
    if (!(k >= kTiltLowestHz)) k = kTiltLowestHz;
    if (k > kTiltHighestHz) k = kTiltHighestHz;
    const float o = levelDifference_;
    // Example: o = 10, HybSineAmp 0.5 and spectral shape below 0.5 give j = 2.5 and c = 2.5 /
    // log10(6), about 3.21.
    const float j = p_.HybSineSpectralShape >= 0.5f ? 0.5f * (p_.HybSineAmp - 1.0f) * o : 0.5f * p_.HybSineAmp * o;
    const float c = static_cast<float>(j / std::log10(6.0));
    for (int32_t i = 0; i < n; ++i) {
      float& m = a_.peakMagnitudes[i];
      if (m == kNoValue) continue;
      const float f = a_.peakFrequencies[i];
      // Below K the full j is removed. The amount falls to 0 at 6K, where c * log10(6) = j, then
      // rises back to j at 11K, and stays j beyond that. For K = 300 and f = 600, 2.5 - 3.21 *
      // 0.301 gives about 1.53.
      if (f < k) {
        m -= j;
      } else if (f < 6.0f * k) {
        m -= static_cast<float>(j - c * std::log10(f / k));
      } else if (c > 0.0f) {
        m -= f < 11.0f * k ? static_cast<float>(j - c * std::log10((12.0f * k - f) / k)) : j;
      }
    }
  }

  CSMSFrame& a_;
  CSMSFrame& b_;
  const MorphParameters& p_;
  // Rebuild bits ORed in by the steps. A is converted only if any are set.
  uint64_t request_ = 0;
  // Zero unless both frames had a peak offset, which also disables CorrectTilt.
  float levelDifference_ = 0.0f;
};

}  // namespace

// Null frames or the same frame passed twice do nothing. The result is always 0.
int MorphFrames(CSMSFrame* a, CSMSFrame* b, const MorphParameters& parameters) {
  if (a == nullptr || b == nullptr || a == b) return 0;
  Morph(*a, *b, parameters).Run();
  return 0;
}

}  // namespace NPW
