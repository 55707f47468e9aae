/*
 * Applies a voice-effect parameter set to one analysed frame. Apply is the entry point: it either
 * morphs the frame with a hybrid frame, or overrides pitch and offsets, reshapes the peak and
 * residual curves, and converts components. Both paths then run ScaleSinesAndEnvelope and
 * ApplyModulation on the frame that Apply stored in currentFrame. Magnitudes are kept in dB, so
 * each scaling step converts to linear and back. The members sineAmplitudePhase,
 * sineFrequencyPhase and envelopePhase carry the modulation phases from one call to the next.
 */
#include "effects/frame_transformer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <vector>

#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/base/spectral_frame_processor.h"
#include "npw/sms/line_fit.h"

using NPW::CEnvelope;
using NPW::CSMSFrame;
namespace Bits = NPW::FrameBits;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr float kNoMagnitude = CSMSFrame::kNoMagnitude;

// Parameter ids the transformer reads.
enum : uint32_t {
  // Each id indexes both params->GetValue and params->curves; the gaps in the numbering are ids
  // this file never reads.
  kType = 0, kAmp = 1, kAmpSine = 2, kAmpSineWeightBypass = 3, kAmpSineWeight = 4, kAmpSineWeightShape1 = 5,
  kAmpSineWeightShape2 = 6, kAmpSineOdd = 7, kAmpSineEven = 8, kAmpSpec = 9, kAmpSpecWeightBypass = 10,
  kAmpSpecWeight = 11, kAmpSpecWeightShape1 = 12, kAmpSpecWeightShape2 = 13, kAmpSineList = 14, kFreqSine = 15,
  kFreqSineWeight = 16, kFreqSineOdd = 17, kFreqSineEven = 18, kFreqSineStretch = 19, kFreqSineShift = 20,
  kFreqSineList = 21, kAmpSineModAmp = 22, kAmpSineModFreq = 23, kFreqSineModAmp = 24, kFreqSineModFreq = 25,
  kSpecModAmp = 26, kSpecModFreq = 27, kHybridizeEnv = 28, kHybSineAmp = 31, kHybSineSpectralShape = 32,
  kHybSineShapeWeight1 = 33, kHybSineShapeWeight2 = 34, kHybSinePitch = 35, kHybSineFreq = 36, kHybSpecAmp = 37,
  kHybSpecSpectralShape = 38, kHybSpecShapeWeight1 = 39, kHybSpecShapeWeight2 = 40, kHybSpecPhase = 41,
  kHybWaveAmp = 42, kHybWaveform = 43, kAttSineUsePitch = 44, kAttSinePitch = 45, kAttSinePitchShift = 46,
  kAttSinePitchTransposition = 47, kAttSinePerfectHarmonic = 48, kAttUseSineAmp = 49, kAttSineAmp = 50,
  kAttSineAmpChange = 51, kAttUseSpecAmp = 52, kAttSpecAmp = 53, kAttSpecAmpChange = 54, kAttWaveAmp = 55,
  kAttSineShapeShift = 56, kAttSineShapeShiftWithPitch = 57, kExpCompOldCenter = 58, kExpCompOldRange = 59,
  kExpCompNewCenter = 60, kExpCompNewRange = 61, kExpCompRangeMapping = 62, kExpCompMoveDown = 63,
  kExpCompMoveUp = 64, kNearestPoint = 65, kEnhance = 66, kEnhanceSlope = 67, kEnhanceUpGain = 68,
  kHybTiltCorrection = 72, kHybOctaveCorrection = 73, kHoarseness = 74, kPhaseAlignUseAnalysis = 76,
  kResMode = 102, kDbSineShapeFilter = 103, kDbSpecShapeFilter = 104, kSpecShapeRangeMapping = 143,
  kSamplingRate = 235, kSameSpectralEnv = 241, kHybridize = 244,
};

// dB (re 32768) to the 16-bit linear scale and back; -FLT_MAX is silence.
float ToLinear(float dB) { return NPW::DbToAmplitude(dB); }
float ToDb(float v) { return NPW::SpectralFrameProcessor::AmplitudeToDB(v); }

// Peak magnitudes change scale; a missing value (exactly 1e4) passes unchanged.
void PeaksToLinear(CSMSFrame* f) {
  if (!f->Has(Bits::PeakMagnitudes)) return;
  for (int32_t i = 0; i < f->peakCount; ++i) {
    if (f->peakMagnitudes[i] != kNoMagnitude) f->peakMagnitudes[i] = ToLinear(f->peakMagnitudes[i]);
  }
}
void PeaksToDb(CSMSFrame* f) {
  if (!f->Has(Bits::PeakMagnitudes)) return;
  for (int32_t i = 0; i < f->peakCount; ++i) {
    if (f->peakMagnitudes[i] != kNoMagnitude) f->peakMagnitudes[i] = ToDb(f->peakMagnitudes[i]);
  }
}
void EnvelopeToLinear(CSMSFrame* f) {
  for (int32_t i = 0; i < f->envelopeCount; ++i) f->envelopeMagnitudes[i] = ToLinear(f->envelopeMagnitudes[i]);
}
void EnvelopeToDb(CSMSFrame* f) {
  for (int32_t i = 0; i < f->envelopeCount; ++i) f->envelopeMagnitudes[i] = ToDb(f->envelopeMagnitudes[i]);
}

// Reduces a phase to [0, 2π): 7.0 gives 7.0 − 1·2π ≈ 0.717, and −1.0 gives −1 + 2π ≈ 5.283,
// because floor rounds towards minus infinity.
float WrapTurn(double phase) { return static_cast<float>(phase - std::floor(phase / kTwoPi) * kTwoPi); }

// The mask bit alone is not enough: an allocated but empty peak set counts as no peaks.
bool HasPeaks(const CSMSFrame* f) { return f->Has(Bits::Peaks) && f->peakCount > 0; }
bool HasEnvelopeMagnitudes(const CSMSFrame* f) { return f->Has(Bits::EnvelopeMagnitudes) && f->envelopeCount > 0; }

// The frame's pitch in Hz and back in the unit the frame keeps it in.
void SetPitchHz(CSMSFrame* f, float hz) {
  // Pitch in cents is relative to 440 Hz, so 880 Hz is stored as 1200; a pitch that is not
  // positive becomes −FLT_MAX.
  if (!(f->mask & Bits::PitchInCents)) {
    f->pitch = hz;
  } else {
    f->pitch = hz > 0.0f ? static_cast<float>(1200.0 * std::log2(hz / 440.0)) : -FLT_MAX;
  }
}

// A weight curve chosen by w between two shapes: the shape itself at 0 or 1, otherwise a curve made for
// this call (held by `made`) that counts as changed.
const CEnvelope* ChooseWeightCurve(const CEnvelope& shape1, const CEnvelope& shape2, float w,
                                   std::unique_ptr<CEnvelope>& made) {
  // Exactly 0 or 1 returns the shape itself with nothing allocated. Otherwise `made` owns the
  // blend and must outlive every use of the returned pointer. A failed interpolation returns
  // nullptr, which callers treat as having no weight.
  if (w == 0.0f) return &shape1;
  if (w == 1.0f) return &shape2;
  CEnvelope* out = nullptr;
  shape1.CreateInterpolated(shape2, &out, w, nullptr);
  made.reset(out);
  if (out == nullptr) return nullptr;
  // Rewriting point 0 with its own value clears the unchanged mark: the blend was made on purpose.
  if (out->IsPointCurve() && out->GetPointCount() > 0) out->SetValueAt(0, out->PointAt(0).value);
  else if (out->GetSampleCount() > 0) out->SetValueAt(0, out->Samples()[0]);
  return out;
}

// A copy of `source` in a curve of the given kind, then raised by the dB filter over the whole axis.
std::unique_ptr<CEnvelope> FilteredShape(const CEnvelope& source, const CEnvelope& filter, int kind) {
  // Returns nullptr when MultiplyRange reports an error, and the caller then keeps its old curve.
  // The kind (0 for the peak shape, 3 for the residual) is set before the copy.
  auto shaped = std::make_unique<CEnvelope>();
  shaped->SetupByKind(kind);
  source.CopyTo(*shaped);
  if (source.MultiplyRange(nullptr, &filter, nullptr, 0.0, 1.0, *shaped) != 0) return nullptr;
  return shaped;
}

// Adds the filter at i / (n - 1) to every sample (sampled curves of more than two samples).
void AddFilterToSamples(float* samples, int32_t n, const CEnvelope& filter) {
  // The filter is read at even steps over [0, 1]: with n = 5 at 0, 0.25, 0.5, 0.75 and 1. The
  // callers pass only n > 2, so the division never sees zero.
  for (int32_t i = 0; i < n; ++i) samples[i] += filter.GetValue(static_cast<double>(i) / (n - 1));
}

}  // namespace

FrameTransformer::FrameTransformer(VoiceEffectParameters* parameters, int32_t hop)
    : params(parameters), hopSize(hop) {
  // The Nyquist frequency is half of the sampling-rate parameter read at time 0, or 0 without
  // parameters; the morph record gets the same limit.
  nyquist = parameters ? parameters->GetValue(kSamplingRate, 0.0) * 0.5f : 0.0f;
  morph.envelopePointCount = hop;
  morph.maxSineFrequency = nyquist;
}

float FrameTransformer::ValueAtFrame(uint32_t id) const {
  // Without a current frame, curves are read at time 0.
  return params->GetValue(id, currentFrame ? currentFrame->time : 0.0);
}

// A parameter counts as changed when IsUnchanged reports 0.
bool FrameTransformer::Changed(uint32_t id) const { return params->IsUnchanged(id) == 0; }

const NPW::SineEnhancement* FrameTransformer::MakeEnhancement(NPW::SineEnhancement* record) const {
  // The value is truncated, so 0.9 means off. The returned pointer is the caller's record or
  // nullptr, and it is only valid while that record lives.
  const int32_t enhance = static_cast<int32_t>(ValueAtFrame(kEnhance));
  if (enhance < 1) return nullptr;
  record->Enhance = enhance;
  record->EnhanceSlope = ValueAtFrame(kEnhanceSlope);
  record->EnhanceUpGain = ValueAtFrame(kEnhanceUpGain);
  return record;
}

const NPW::ShapeCompression* FrameTransformer::MakeCompression(NPW::ShapeCompression* record) const {
  bool anyChanged = false;
  // A change to any id from 58 to 64 brings compression into play, but equal old and new centres
  // and ranges still mean none unless the range mapping itself changed.
  for (uint32_t id = kExpCompOldCenter; id <= kExpCompMoveUp; ++id) anyChanged = anyChanged || Changed(id);
  if (!anyChanged) return nullptr;
  const float oldCenter = ValueAtFrame(kExpCompOldCenter);
  const float oldRange = ValueAtFrame(kExpCompOldRange);
  const float newCenter = ValueAtFrame(kExpCompNewCenter);
  const float newRange = ValueAtFrame(kExpCompNewRange);
  if (oldRange == newRange && oldCenter == newCenter && !Changed(kExpCompRangeMapping)) return nullptr;
  record->AttSineShapeExpCompOldCenter = oldCenter;
  record->AttSineShapeExpCompOldRange = oldRange;
  record->AttSineShapeExpCompNewCenter = newCenter;
  record->AttSineShapeExpCompNewRange = newRange;
  record->AttSineShapeExpCompRangeMapping = &params->curves[kExpCompRangeMapping];
  record->AttSineShapeExpCompMoveDown = static_cast<int32_t>(ValueAtFrame(kExpCompMoveDown));
  record->AttSineShapeExpCompMoveUp = static_cast<int32_t>(ValueAtFrame(kExpCompMoveUp));
  return record;
}

void FrameTransformer::FillMorphRecord(NPW::SineEnhancement* enhancement, NPW::ShapeCompression* compression) {
  NPW::MorphParameters& m = morph;
  m.HybSineAmp = ValueAtFrame(kHybSineAmp);
  m.HybSineSpectralShape = ValueAtFrame(kHybSineSpectralShape);
  // Both weight curves are handed over when either one changed, and neither when both are
  // unchanged.
  const bool sineWeights = Changed(kHybSineShapeWeight1) || Changed(kHybSineShapeWeight2);
  m.HybSineShapeWeight1 = sineWeights ? &params->curves[kHybSineShapeWeight1] : nullptr;
  m.HybSineShapeWeight2 = sineWeights ? &params->curves[kHybSineShapeWeight2] : nullptr;
  m.HybSinePitch = ValueAtFrame(kHybSinePitch);
  m.HybSineFreq = ValueAtFrame(kHybSineFreq);
  m.HybSpecAmp = ValueAtFrame(kHybSpecAmp);
  m.HybSpecSpectralShape = ValueAtFrame(kHybSpecSpectralShape);
  const bool specWeights = Changed(kHybSpecShapeWeight1) || Changed(kHybSpecShapeWeight2);
  m.HybSpecShapeWeight1 = specWeights ? &params->curves[kHybSpecShapeWeight1] : nullptr;
  m.HybSpecShapeWeight2 = specWeights ? &params->curves[kHybSpecShapeWeight2] : nullptr;
  m.HybSpecPhase = ValueAtFrame(kHybSpecPhase);
  m.HybWaveAmp = ValueAtFrame(kHybWaveAmp);
  m.HybWaveform = ValueAtFrame(kHybWaveform);
  // The hop size serves the conversions as the envelope point count.
  m.envelopePointCount = hopSize;
  m.perfectHarmonic = ValueAtFrame(kAttSinePerfectHarmonic);
  m.enhancement = MakeEnhancement(enhancement);
  m.maxSineFrequency = nyquist;
  m.shapeShift = ValueAtFrame(kAttSineShapeShift);
  m.shapeShiftWithPitch = ValueAtFrame(kAttSineShapeShiftWithPitch);
  m.compression = MakeCompression(compression);
  m.HybTiltCorrection = static_cast<int32_t>(ValueAtFrame(kHybTiltCorrection));
  // Truncated to int first and then narrowed, so 300 becomes 44 in the byte.
  m.HybOctaveCorrection = static_cast<uint8_t>(static_cast<int32_t>(ValueAtFrame(kHybOctaveCorrection)));
  m.levelOffset = ValueAtFrame(kHoarseness);
  m.nearestPoint = static_cast<int32_t>(ValueAtFrame(kNearestPoint));
}

void FrameTransformer::ApplyOverrides(CSMSFrame* f) {
  const double t = f->time;
  auto value = [&](uint32_t id) { return params->GetValue(id, t); };
  // An absolute pitch wins over shift and transposition. Otherwise the Hz pitch is multiplied
  // first and shifted second: 200 Hz with transposition 1.5 and shift 10 gives 310 Hz. An unvoiced
  // frame (pitch ≤ 0) keeps its pitch.
  if (f->Has(Bits::Pitch)) {
    if (value(kAttSineUsePitch) > 0.0f) {
      SetPitchHz(f, value(kAttSinePitch));
    } else if (Changed(kAttSinePitchShift) || Changed(kAttSinePitchTransposition)) {
      const float hz = f->GetPitchHz();
      if (hz > 0.0f) SetPitchHz(f, hz * value(kAttSinePitchTransposition) + value(kAttSinePitchShift));
    }
  }
  if (f->Has(Bits::PeakMagnitudeOffset)) {
    // The relative change is applied first, so an enabled absolute level replaces it rather than
    // adding to it; the envelope offset below follows the same order.
    if (Changed(kAttSineAmpChange)) f->peakMagnitudeOffset += value(kAttSineAmpChange);
    if (Changed(kAttUseSineAmp) && value(kAttUseSineAmp) != 0.0f) f->peakMagnitudeOffset = value(kAttSineAmp);
  }
  if (f->Has(Bits::EnvelopeMagnitudeOffset)) {
    if (Changed(kAttSpecAmpChange)) f->envelopeMagnitudeOffset += value(kAttSpecAmpChange);
    if (Changed(kAttUseSpecAmp) && value(kAttUseSpecAmp) != 0.0f) f->envelopeMagnitudeOffset = value(kAttSpecAmp);
  }
}

void FrameTransformer::FitResidualEnvelope(CSMSFrame* f) const {
  // Fits a line through the peak curve's inner points, leaving out the first and last. The peak
  // curve is copied into the residual with that line subtracted. With two points or fewer, slope
  // and intercept stay 0 and the copy is unchanged.
  CEnvelope* peaks = f->peakEnvelopeCurve;
  CEnvelope* residual = f->envelopeCurve;
  if (peaks == nullptr || residual == nullptr || !peaks->IsPointCurve()) return;
  const int32_t count = peaks->GetPointCount();
  float intercept = 0.0f;
  float slope = 0.0f;
  if (count > 2) {
    // Contiguous point storage is passed directly; any other point storage is gathered into a list
    // of pointers for the list-based fit.
    if (peaks->GetStorage() == tkz::kEnvelopePoints) {
      NPW::FitLineToEnvelopePoints(count - 2, &peaks->PointAt(1), &intercept, &slope);
    } else {
      std::vector<const tkz::EnvelopePoint*> list;
      for (int32_t i = 1; i < count - 1; ++i) list.push_back(&peaks->PointAt(i));
      NPW::FitLineToEnvelopePointList(count - 2, list.data(), &intercept, &slope);
    }
  }
  peaks->CopyTo(*residual);
  if (!residual->IsPointCurve()) return;
  for (int32_t i = 0; i < residual->GetPointCount(); ++i) {
    tkz::EnvelopePoint& p = residual->PointAt(i);
    p.value = static_cast<float>(p.value - (slope * p.position + intercept));
  }
  const int32_t n = residual->GetPointCount();
  // Two −100 points, one 0.001 past the second-to-last point and one at the end, pull the
  // residual's tail down to −100.
  const double beforeLast = n >= 2 ? residual->PointAt(n - 2).position : 0.0;
  residual->SetValue(beforeLast + 0.001, -100.0f);
  residual->SetValue(1.0, -100.0f);
}

void FrameTransformer::FilterShapes(CSMSFrame* f) const {
  // Point curves are replaced by a new filtered curve and the old one is deleted, so any pointer
  // to the old curve held elsewhere dangles. Sampled curves with more than two samples are
  // filtered in place, and any other storage is left as it is.
  if (Changed(kDbSineShapeFilter) && f->Has(Bits::PeakEnvelopeCurve) && f->peakEnvelopeCurve != nullptr) {
    CEnvelope* peaks = f->peakEnvelopeCurve;
    const CEnvelope& filter = params->curves[kDbSineShapeFilter];
    if (peaks->IsPointCurve()) {
      if (auto shaped = FilteredShape(*peaks, filter, 0)) {
        delete f->peakEnvelopeCurve;
        f->peakEnvelopeCurve = shaped.release();
      }
    } else if (peaks->GetStorage() == tkz::kEnvelopeSamples && peaks->GetSampleCount() > 2) {
      AddFilterToSamples(peaks->Samples(), peaks->GetSampleCount(), filter);
    }
  }
  if (Changed(kDbSpecShapeFilter)) {
    const CEnvelope& filter = params->curves[kDbSpecShapeFilter];
    if (f->Has(Bits::EnvelopeCurve) && f->envelopeCurve != nullptr) {
      CEnvelope* residual = f->envelopeCurve;
      if (residual->IsPointCurve()) {
        if (auto shaped = FilteredShape(*residual, filter, 3)) {
          delete f->envelopeCurve;
          f->envelopeCurve = shaped.release();
        }
      } else if (residual->GetStorage() == tkz::kEnvelopeSamples && residual->GetSampleCount() > 2) {
        AddFilterToSamples(residual->Samples(), residual->GetSampleCount(), filter);
      }
    } else if (HasEnvelopeMagnitudes(f) && f->envelopeCount > 1) {
      for (int32_t i = 0; i < f->envelopeCount; ++i) {
        f->envelopeMagnitudes[i] += filter.GetValue(static_cast<double>(i) / (f->envelopeCount - 1));
      }
    }
  }
}

void FrameTransformer::MapResidualShapeRange(CSMSFrame* f, float x) const {
  CEnvelope* residual = f->envelopeCurve;
  if (!f->Has(Bits::EnvelopeCurve) || residual == nullptr || !Changed(kSpecShapeRangeMapping)) return;
  const CEnvelope& mapping = params->curves[kSpecShapeRangeMapping];
  // The mapping needs a shape to move and a curve that moves it; otherwise the residual stays as it is.
  if (residual->GetStorage() != tkz::kEnvelopeSamples || mapping.GetPointCount() < 2 || !(x > 0.0f)) return;
  const int32_t e = residual->GetSampleCount();
  if (e < 2) return;
  const float* samples = residual->Samples();
  // The smoothed shape: means over windows of 250 Hz either side of points every 250 Hz.
  int32_t w = static_cast<int32_t>((e - 1) * 250.0 / x);
  if (w < 1) w = 1;
  CEnvelope shape;
  // The value range ±10000 holds any dB mean the windows produce.
  shape.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -10000.0f, 10000.0f, 0.0f, 2, 0, 0);
  for (int32_t d = 0; d < e; d += w) {
    // Windows are cut at the ends. Near the start any lower bound at or below 0 becomes 0, and
    // near the end the bound stops at the last sample.
    const int32_t from = d - w < 1 ? 0 : d - w;
    const int32_t to = std::min(d + w, e - 1);
    double sum = 0.0;
    for (int32_t i = from; i <= to; ++i) sum += samples[i];
    shape.SetValue(static_cast<double>(d) / (e - 1), static_cast<float>(sum / (to - from + 1)));
  }
  shape.SetValue(1.0, samples[e - 1]);
  CEnvelope mapped;
  shape.CopyTo(mapped);
  for (int32_t i = 0; i < mapped.GetPointCount(); ++i) {
    tkz::EnvelopePoint& p = mapped.PointAt(i);
    // Each point takes the smoothed shape's value at the position the mapping sends it to, which
    // moves the broad shape along the axis.
    p.value = shape.GetValue(mapping.GetValue(p.position));
  }
  float* out = residual->Samples();
  for (int32_t i = 0; i < e; ++i) {
    const double position = static_cast<double>(i) / (e - 1);
    // Only the change of the smoothed shape is added, so detail finer than 250 Hz keeps its place.
    out[i] += mapped.GetValue(position) - shape.GetValue(position);
  }
}

// A non-null `parameters` replaces params for this call only, and every return restores the stored
// set. currentFrame is set even when the frame is null, in which case nothing else happens. The
// result is always 0.
int FrameTransformer::Apply(CSMSFrame* frame, float x, CSMSFrame* hybrid, VoiceEffectParameters* parameters) {
  VoiceEffectParameters* stored = params;
  if (parameters != nullptr) params = parameters;
  currentFrame = frame;
  hybridFrame = hybrid;
  if (frame == nullptr || params == nullptr) {
    params = stored;
    return 0;
  }
  NPW::SineEnhancement enhancement;
  NPW::ShapeCompression compression;
  // Hybridize is read at time 0 and its envelope at the frame's time. The morph path skips the
  // residual fit, the shape filters and ConvertComponents.
  if (params->GetValue(kHybridize, 0.0) != 0.0f && ValueAtFrame(kHybridizeEnv) != 0.0f && hybrid != nullptr) {
    ApplyOverrides(frame);
    ApplyOverrides(hybrid);
    FillMorphRecord(&enhancement, &compression);
    morph.frequencyScale = x;
    NPW::MorphFrames(frame, hybrid, morph);
    ScaleSinesAndEnvelope();
    ApplyModulation();
    params = stored;
    return 0;
  }
  const int32_t type = static_cast<int32_t>(params->GetValue(kType, 0.0));
  ApplyOverrides(frame);
  // The residual is refitted only in resonance mode 1 with spectral work requested. The frame must
  // be voiced, have more than four peaks, and carry both shape curves.
  if (static_cast<int32_t>(ValueAtFrame(kResMode)) == 1 && (type & 2) != 0 && frame->Has(Bits::Peaks) &&
      frame->peakCount > 4 && frame->Has(Bits::Pitch) && frame->GetPitchHz() > 0.0f &&
      frame->Has(Bits::PeakEnvelopeCurve) && frame->Has(Bits::EnvelopeCurve)) {
    FitResidualEnvelope(frame);
  }
  FilterShapes(frame);
  // Type bit 1 requests 7, bit 2 requests 24, and both request 31 (7 | 24); type 0 requests
  // nothing. Bit 0x20 is added only when a wave amplitude is set below.
  uint64_t request = (type & 1) != 0 ? 7 : 0;
  if ((type & 2) != 0) request = (type & 1) != 0 ? 31 : 24;
  const NPW::SineEnhancement* enhance = MakeEnhancement(&enhancement);
  const NPW::ShapeCompression* compress = MakeCompression(&compression);
  const float h = ValueAtFrame(kHoarseness);
  // A negative hoarseness ties the residual level to the sines: h = −12 with a peak offset of −6
  // gives an envelope offset of −18.
  if (h < 0.0f && frame->Has(Bits::PeakMagnitudeOffset) && frame->Has(Bits::EnvelopeMagnitudeOffset) &&
      HasPeaks(frame)) {
    frame->envelopeMagnitudeOffset = h + frame->peakMagnitudeOffset;
  }
  if ((type & 4) != 0 && frame->Has(Bits::ResidualScale)) {
    if (h < 0.0f && frame->Has(Bits::PeakMagnitudeOffset)) {
      // A wave gain of 0 has no ratio to take; it stays.
      if (frame->residualScale != 0.0f) {
        // The new scale is the linear level of h plus the peak offset, divided by the old scale.
        frame->residualScale = NPW::DbToAmplitude(h + frame->peakMagnitudeOffset) / frame->residualScale;
      }
    } else if (Changed(kAttWaveAmp)) {
      frame->residualScale = ValueAtFrame(kAttWaveAmp);
      request |= 0x20;
    }
  }
  // The range mapping runs after the filters and the hoarseness changes, and before the
  // conversion.
  MapResidualShapeRange(frame, x);
  // The frame is converted only after every edit above; the scaling and modulation that follow
  // work on the converted frame.
  frame->ConvertComponents(request, hopSize, ValueAtFrame(kAttSinePerfectHarmonic), enhance, x, nyquist,
                           ValueAtFrame(kAttSineShapeShift), compress, ValueAtFrame(kAttSineShapeShiftWithPitch),
                           static_cast<int32_t>(ValueAtFrame(kNearestPoint)), 1,
                           static_cast<int32_t>(params->GetValue(kPhaseAlignUseAnalysis, 0.0)));
  ScaleSinesAndEnvelope();
  ApplyModulation();
  params = stored;
  return 0;
}

void FrameTransformer::ScaleSinesAndEnvelope() {
  CSMSFrame* f = currentFrame;
  if (f == nullptr) return;
  const int32_t type = static_cast<int32_t>(params->GetValue(kType, 0.0));
  // A change to any of these ids (gains, odd/even factors, lists, and the frequency shift and
  // stretch curves) turns on the sine pass.
  static constexpr uint32_t kSineCurves[] = {1, 2, 3, 7, 8, 14, 15, 16, 17, 18, 19, 20, 21};
  bool sinesChanged = false;
  for (uint32_t id : kSineCurves) sinesChanged = sinesChanged || Changed(id);
  // Frequencies are shifted and magnitudes scaled in linear units, then magnitudes go back to dB.
  // Missing magnitudes pass through both conversions unchanged.
  if ((type & 1) != 0 && HasPeaks(f) && sinesChanged) {
    PeaksToLinear(f);
    f->ShiftPeakFrequencies(ValueAtFrame(kFreqSine), ValueAtFrame(kFreqSineOdd), ValueAtFrame(kFreqSineEven),
                            ValueAtFrame(kFreqSineStretch), ValueAtFrame(kFreqSineShift),
                            &params->curves[kFreqSineWeight], &params->curves[kFreqSineList],
                            params->GetValue(kSamplingRate, 0.0),
                            static_cast<int>(params->GetValue(kSameSpectralEnv, 0.0)));
    if (f->Has(Bits::PeakMagnitudes)) {
      std::unique_ptr<CEnvelope> blended;
      const CEnvelope* weight = nullptr;
      // A bypass of exactly 1 means no weight curve. `blended` keeps a made curve alive through
      // ScaleOddEvenHarmonics.
      if (ValueAtFrame(kAmpSineWeightBypass) != 1.0f) {
        weight = ChooseWeightCurve(params->curves[kAmpSineWeightShape1], params->curves[kAmpSineWeightShape2],
                                   ValueAtFrame(kAmpSineWeight), blended);
      }
      f->ScaleOddEvenHarmonics(ValueAtFrame(kAmpSine) * ValueAtFrame(kAmp), ValueAtFrame(kAmpSineOdd),
                               ValueAtFrame(kAmpSineEven), weight, &params->curves[kAmpSineList], nyquist);
    }
    PeaksToDb(f);
  }
  if ((type & 2) != 0 && (Changed(kAmp) || Changed(kAmpSpec) || Changed(kAmpSpecWeightBypass)) &&
      HasEnvelopeMagnitudes(f)) {
    const float a = ValueAtFrame(kAmp);
    const float b = ValueAtFrame(kAmpSpec);
    const int32_t bypass = static_cast<int32_t>(ValueAtFrame(kAmpSpecWeightBypass));
    // With both gains at 1 and the weight bypassed, nothing would change, so the function returns
    // before the dB round trip.
    if (std::fabs(a - 1.0f) <= 1e-8f && std::fabs(b - 1.0f) <= 1e-8f && bypass != 0) return;
    EnvelopeToLinear(f);
    std::unique_ptr<CEnvelope> blended;
    const CEnvelope* weight = nullptr;
    if (bypass == 0) {
      weight = ChooseWeightCurve(params->curves[kAmpSpecWeightShape1], params->curves[kAmpSpecWeightShape2],
                                 ValueAtFrame(kAmpSpecWeight), blended);
    }
    const float d = a * b;
    // A blend from ChooseWeightCurve is marked as changed, so it always takes the weighted loop.
    // An untouched shape falls back to the plain gain, which is skipped when a·b is exactly 1, for
    // example 0.5 and 2.
    if (weight != nullptr && weight->IsUntouched() == 0) {
      for (int32_t i = 0; i < f->envelopeCount; ++i) {
        f->envelopeMagnitudes[i] = weight->GetValueAtIndex(i) * d * f->envelopeMagnitudes[i];
      }
    } else if (d != 1.0f) {
      for (int32_t i = 0; i < f->envelopeCount; ++i) f->envelopeMagnitudes[i] *= d;
    }
    EnvelopeToDb(f);
  }
}

// Modulation advances one frame per call. The frame rate is the sampling rate over the hop:
// 44100/256 ≈ 172.3 frames per second.
void FrameTransformer::ApplyModulation() {
  CSMSFrame* f = currentFrame;
  if (f == nullptr || hopSize <= 0) return;
  const int32_t type = static_cast<int32_t>(params->GetValue(kType, 0.0));
  const float frameRate = params->GetValue(kSamplingRate, 0.0) / static_cast<float>(hopSize);
  if (!(frameRate > 0.0f)) return;
  if ((Changed(kAmpSineModAmp) || Changed(kAmpSineModFreq) || Changed(kFreqSineModAmp) ||
       Changed(kFreqSineModFreq)) &&
      (type & 1) != 0 && HasPeaks(f) && f->Has(Bits::PeakMagnitudes)) {
    PeaksToLinear(f);
    if (f->Has(Bits::PeakFrequencies)) {
      // The factors move around 1 by the amount in percent: an amount of 10 swings the magnitudes
      // between 0.9 and 1.1.
      const float ampFactor = static_cast<float>(std::sin(sineAmplitudePhase) * ValueAtFrame(kAmpSineModAmp) / 100.0 + 1.0);
      const float freqFactor =
          static_cast<float>(std::sin(sineFrequencyPhase) * ValueAtFrame(kFreqSineModAmp) / 100.0 + 1.0);
      for (int32_t i = 0; i < f->peakCount; ++i) {
        // A missing magnitude stays missing: scaled, it would come back from dB as a real level.
        if (f->peakMagnitudes[i] == 0.0f || f->peakMagnitudes[i] == kNoMagnitude) continue;
        f->peakMagnitudes[i] *= ampFactor;
        f->peakFrequencies[i] *= freqFactor;
      }
    }
    // A 5 Hz rate advances the phase by 2π·5/172.3 ≈ 0.182 per frame. The phases advance only on
    // frames where this block runs.
    sineAmplitudePhase = WrapTurn(sineAmplitudePhase + ValueAtFrame(kAmpSineModFreq) * kTwoPi / frameRate);
    sineFrequencyPhase = WrapTurn(sineFrequencyPhase + ValueAtFrame(kFreqSineModFreq) * kTwoPi / frameRate);
    PeaksToDb(f);
  }
  if ((Changed(kSpecModAmp) || Changed(kSpecModFreq)) && (type & 2) != 0 && HasEnvelopeMagnitudes(f)) {
    EnvelopeToLinear(f);
    // The envelope works in linear units here, and the member phase is handed over by address
    // together with the frame rate.
    f->ModulateEnvelope(ValueAtFrame(kSpecModAmp), ValueAtFrame(kSpecModFreq), frameRate, &envelopePhase);
    EnvelopeToDb(f);
  }
}
