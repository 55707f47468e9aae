#include "synth/instance/unit_transposition.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "sms/frame.h"
#include "synth/instance/synth_instance.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

namespace {

constexpr int kCurvePitchOffset = 9;
constexpr uint64_t kEpRSet0 = FrameBits::kResonanceList | FrameBits::kEpR | FrameBits::kEpRResidualEnvelope;

float HzOfCents(float cents) { return cents == -FLT_MAX ? 0.0f : 440.0f * std::exp2(cents / 1200.0f); }
float CentsOfHz(float hz) { return hz > 0.0f ? 1200.0f * std::log2(hz / 440.0f) : -FLT_MAX; }

// The pitch of pair frame a moved toward b's by the fraction, in the frames' own unit.
float BlendedPairPitch(const CSMSFrame& a, const CSMSFrame& b, float fraction) {
  float p = a.pitch;
  if (fraction > 1e-8f && p != -FLT_MAX && b.pitch != -FLT_MAX) p += (b.pitch - p) * fraction;
  return p;
}

}  // namespace

float FinalFundamental(float target, float raised) {
  if (!(target > 0.0f)) return target;
  if (!(raised > 0.0f)) return target;
  if (target > kTopFundamental) return target;
  return std::min(kTopFundamental, raised);
}

float TranspositionLevel(float ratio, bool twoPhonemes, float target, float unit) {
  float c = ratio;
  if (twoPhonemes && ratio > 1.0f && unit > 0.0f) c = std::min(ratio, 1.5f * target / unit);
  return 6.0f * std::log2(c);
}

// New peaks start as the frame's empty slots: frequency and phase 0, level the missing mark (not
// 0 dB). A peak the walk leaves without a harmonic keeps frequency 0 and must not read as a present
// peak at 0 dB to the passes after the renderers' levels (the voice-quality effects' fundamental counts
// every peak that has a frequency or a level).
void SizeFramePeaks(CSMSFrame& frame, int32_t n) {
  n = std::max(n, 0);
  frame.peakFrequencies.Reserve(n);
  frame.peakMagnitudes.Reserve(n);
  frame.peakPhases.Reserve(n);
  frame.peakFrequencies.Fill(n, 0.0f);
  frame.peakMagnitudes.Fill(n, CSMSFrame::kMissingMagnitude);
  frame.peakPhases.Fill(n, 0.0f);
  frame.peakCount = n;
  if (n > 0) {
    frame.mask |= FrameBits::kPeaks;
  } else {
    frame.mask &= ~FrameBits::kPeaks;
  }
}

void TransposePeaks(const CSMSFrame& a, const CSMSFrame& b, float fraction, float ratio, float halfRate,
                    CSMSFrame& frame) {
  const bool blend = fraction > 1e-8f;
  int32_t sourceCount = a.peakFrequencies ? a.peakCount : 0;
  if (blend) sourceCount = std::min(sourceCount, b.peakFrequencies ? b.peakCount : 0);
  const int32_t count = TransposableRatio(ratio) ? static_cast<int32_t>(sourceCount / ratio) : 0;
  SizeFramePeaks(frame, count);

  const float limit = 0.95f * halfRate;
  const float* source = a.peakFrequencies.data();
  const float* other = b.peakFrequencies.data();
  float* out = frame.peakFrequencies.data();
  float lastStep = 0.0f;
  float lastFrequency = 0.0f;
  int32_t i = 0;
  for (; i < count; ++i) {
    const float harmonic = static_cast<float>(i + 1) * ratio;
    int32_t j = std::max(static_cast<int32_t>(harmonic - 1.0f + 0.5f), 0);
    if (j >= sourceCount) break;
    // A missing source harmonic: walk on to the next present one, assuming the last spacing.
    if (!(source[j] > 0.0f)) {
      while (j < sourceCount - 1) {
        ++j;
        lastFrequency += lastStep;
        if (lastFrequency > limit || source[j] > 0.0f) break;
      }
    }
    const float k = source[j];
    if (k > 0.0f) {
      float f = k;
      if (blend && other[j] > 0.0f) f += (other[j] - f) * fraction;
      f *= harmonic / static_cast<float>(j + 1);
      if (f > limit) break;
      out[i] = f;
      lastStep = k - lastFrequency;
      lastFrequency = k;
    } else if (lastFrequency > limit) {
      break;
    }
  }
  // Where the series ends early, a peak above the half rate tells the renderers to stop there.
  if (i + 1 < count) out[i + 1] = halfRate + 1.0f;
}

void SynthInstance::TransposeUnitFrame(int32_t frame, CSMSFrame& output, const FrameSlot& slot,
                                       FrameParams& params, float vibrato, int withPitch, bool nested) {
  const CSMSFrame& a = reader_.FirstPairFrame();
  const CSMSFrame& b = reader_.SecondPairFrame();
  const float fraction = reader_.pairFraction;
  const NoteEvent* event = slot.event;
  const CDBDataPhUPart* part = event != nullptr ? event->candidate.part : nullptr;
  const bool twoPhonemes = part != nullptr && event->rightPhoneme != -1;
  const float time = static_cast<float>(frame) * framePeriod_;
  // A multiphone voice singing its own vibrato silences the note's.
  if (MultiphoneVibratoSuppressed(time)) vibrato = 0.0f;

  // The fundamental of the harmonics in the pair frames (s) and of the unit's recording (u).
  float s = -FLT_MAX;
  float u = -FLT_MAX;
  if (part != nullptr) {
    u = HzOfCents(part->preference);
    s = u;
    if (twoPhonemes) {
      float pa = FramePitchInCents(a);
      const float pb = FramePitchInCents(b);
      if (fraction > 1e-8f && pa != -FLT_MAX && pb != -FLT_MAX) pa += (pb - pa) * fraction;
      s = HzOfCents(pa);
    }
  }

  // The target fundamental: the frame pitch with the vibrato and the pitch-offset curve.
  const float tuning = setup_.tuning;
  const float offset = ControlCurveAt(kCurvePitchOffset, frame);
  float g = params.pitch == -FLT_MAX ? 0.0f : tuning * std::exp2((params.pitch + vibrato + offset) / 1200.0f);

  if (!nested) RenderMultiphoneUnit(frame, slot, vibrato);

  // The host's per-frame override of the pitch and its value.
  params.curveSegmentValue = -FLT_MAX;
  const CurveSegmentLookup segments{setup_.segments, setup_.baseFrame};
  const int64_t segment = segments.Select(frame, static_cast<int64_t>(curveSegmentCursor_), slot, frameCounter_);
  if (segment >= 0) {
    if (withPitch != 0 && !nested) curveSegmentCursor_ = static_cast<uint64_t>(segment);
    const float pitch = segments.PitchAt(segment, frame);
    if (pitch != -FLT_MAX) g = tuning * std::exp2(pitch / 1200.0f);
    params.curveSegmentValue = segments.ValueAt(segment, frame);
  }

  // Sounding multiphone voices may move the fundamental, or make the frame unvoiced.
  const float raised = ApplyMultiphonePitch(time, g);
  if (g > 0.0f && !(raised > 0.0f) && !nested && MultiphoneVoiceActiveAt(time)) {
    SizeFramePeaks(output, 0);
    output.Free(kEpRSet0, 1, 0);
    CSMSFrame& first = reader_.FirstPairFrame();
    if ((first.mask & FrameBits::kEnvelopeArrays) != 0) {
      first.envelopeMagnitudes.Fill(first.envelopeCount, 0.0f);
      first.envelopePhases.Fill(first.envelopeCount, 0.0f);
    }
  }
  const float fundamental = FinalFundamental(g, raised);
  if (!nested && int64_t{frame} == frameCounter_) ExpireMultiphoneVoices(frame);

  const float w = std::min(fundamental, halfRate_);
  bool voiced = w > 0.0f && s > 0.0f && s != -FLT_MAX && FramePitchInCents(a) != -FLT_MAX;
  if (slot.holdFlag != 0) voiced = false;
  if (voiced) {
    const float ratio = w / s;
    if (!TransposableRatio(ratio)) {
      voiced = false;
    } else {
      TransposePeaks(a, b, fraction, ratio, halfRate_, output);
      if ((output.mask & FrameBits::kEpR) != 0) output.epRGain += TranspositionLevel(ratio, twoPhonemes, w, u);
      const float p = BlendedPairPitch(a, b, fraction);
      const float recorded = (a.mask & FrameBits::kPitchInCents) != 0 ? HzOfCents(p) : p;
      output.pitch = CentsOfHz(recorded * ratio);
      output.mask |= FrameBits::kPitch | FrameBits::kPitchInCents;
      transpositionRatio_ = ratio;
    }
  }

  if (params.unclampedPitch != -FLT_MAX) {
    const float sung = w > 0.0f ? 1200.0f * std::log2(w / tuning) : -FLT_MAX;
    params.tunedTargetPitch = params.curveSegmentValue == -FLT_MAX
                                  ? ControlCurveAt(kCurvePitchOffset, frameCounter_) + params.unclampedPitch + vibrato
                                  : sung;
    params.transposedPitch = sung;
  }
  if (!voiced) {
    output.Free(kEpRSet0 | FrameBits::kPitch, 1, 0);
    output.mask &= ~FrameBits::kPitchInCents;
    output.pitch = -FLT_MAX;
  }
  params.pitchAfterTransposition = std::max(output.pitch, -FLT_MAX);
}

}  // namespace TKZ5
