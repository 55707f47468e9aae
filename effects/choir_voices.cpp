// The stereo choir voices: with stereo synthesis each output harmonic is rendered once per choir voice
// from a looping choir template (a recorded region of analysed frames), moved to the voice's delayed and
// detuned pitch and given the level of the lead voice's recent harmonic envelopes, which a ring of 25
// envelopes keeps (newest last). Each voice adds into the main and the choir spectra by its two weights.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/fft/spectral_frame_core.h"
#include "effects/core_frame_state.h"
#include "effects/voice_effect_processor.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/region.h"

using NPW::CEnvelope;
using NPW::CSMSFrame;
using NPW::WrapPhase;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;
constexpr float kTemplateScale = 22050.0f;  // Hz at position 1 of the choir curves

int32_t Truncate(double value) { return tkz::SpectralFrameCore::TruncateToInt32(value); }

// A template frame usable for its spectrum: both spectrum arrays and at least one bin.
bool HasSpectrum(const CSMSFrame* frame) {
  return frame != nullptr && frame->Has(NPW::FrameBits::EnvelopeMagnitudes) &&
         frame->Has(NPW::FrameBits::EnvelopePhases) && frame->envelopeCount >= 1;
}

}  // namespace

void CVoiceEffectProcessor::RotateEnvelopeRing(const CoreVoiceCall& call) {
  if (envelopeRing.empty()) return;
  std::rotate(envelopeRing.begin(), envelopeRing.begin() + 1, envelopeRing.end());
  CEnvelope& newest = *envelopeRing.back();
  newest.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  const CEnvelope& amplitude = *call.amplitudeEnvelope;
  const int32_t points = amplitude.GetPointCount();
  if (points < 1) return;
  float first = 0.0f, lastValue = 0.0f;
  amplitude.GetPoint(0, nullptr, &first);
  amplitude.GetPoint(points - 1, nullptr, &lastValue);
  newest.SetValue(0.0, first);
  newest.SetValue(1.0, lastValue);
  // Inner point i stands for harmonic i; higher harmonics are averaged over more neighbours.
  for (int32_t i = 1; i + 1 < points; ++i) {
    const float f = i * call.sourceF0;
    const int32_t w = f <= 1300.0f ? 0 : std::min(Truncate((f / 1300.0f - 1.0f) * 0.25f), 10);
    float sum = 0.0f;
    for (int32_t k = i - w; k <= i + w; ++k) {
      float value = 0.0f;
      amplitude.GetPoint(std::clamp(k, 1, points - 2), nullptr, &value);
      sum += value;
    }
    newest.SetValue(f / call.nyquist, sum / static_cast<float>(2 * w + 1));
  }
  newest.SetUniform(1);
}

void CVoiceEffectProcessor::AddStereoSubVoices(int harmonic, CSMSFrame& frame, float pitchFactor) {
  const int32_t j = harmonic;
  if (j < 0 || j >= kMaxHarmonics) return;
  const std::vector<float>& pitches = histories[0];  // pitch history, newest last
  const int32_t history = static_cast<int32_t>(pitches.size());
  if (history < 1) return;
  const int32_t bins = currentFrame != nullptr ? currentFrame->envelopeCount : frame.envelopeCount;
  const int32_t writable = std::min(frame.envelopeCount, kSpectrumBins);
  const int32_t ringCount = static_cast<int32_t>(envelopeRing.size());

  for (int v = 0; v < static_cast<int>(choirVoices.size()) && v < kChoirVoices; ++v) {
    ChoirVoice& voice = choirVoices[static_cast<size_t>(v)];
    if (!(voice.gain > 0.0f)) continue;

    // Template: A, or B for the odd voices when B was loaded. A voice without a template is silent.
    const NPW::CSMSRegion* region = choirRegionA;
    const int32_t* range = choirRangeA;
    float templatePitch = kChoirPitchA;
    const CEnvelope* templateEnvelope = &choirEnvelopeA;
    if (v % 2 == 1 && choirRegionB != nullptr) {
      region = choirRegionB;
      range = choirRangeB;
      templatePitch = kChoirPitchB;
      templateEnvelope = &choirEnvelopeB;
    }
    if (region == nullptr) continue;
    const int32_t lo = range[0], hi = range[1];
    if (hi <= lo || hi > region->FrameCount()) continue;

    // Output pairs: the current spectra or a delayed slot.
    float *mainRe, *mainIm, *choirRe = nullptr, *choirIm = nullptr;
    if (voice.delay == 0) {
      mainRe = spectrumRe.data();
      mainIm = spectrumIm.data();
      if (!choirSpectrumRe.empty()) {
        choirRe = choirSpectrumRe.data();
        choirIm = choirSpectrumIm.data();
      }
    } else {
      const int32_t slot = voice.delay - 1;
      if (slot < 0 || slot >= choirDelayCount || 2 * slot + 1 >= static_cast<int32_t>(delayedSpectra.size())) continue;
      mainRe = delayedSpectra[static_cast<size_t>(2 * slot)].data();
      mainIm = delayedSpectra[static_cast<size_t>(2 * slot + 1)].data();
      const size_t choirSlot = static_cast<size_t>(2 * (choirDelayCount + slot));
      if (choirEnabled != 0 && choirSlot + 1 < delayedSpectra.size()) {
        choirRe = delayedSpectra[choirSlot].data();
        choirIm = delayedSpectra[choirSlot + 1].data();
      }
    }

    // The pitch the voice follows: the mean over its range of past frames, or the newest.
    const int32_t end = std::min({voice.pitchTo, voicedCount, history});
    float followed = pitches[static_cast<size_t>(history - 1)];
    if (voice.pitchFrom >= 0 && voice.pitchFrom < end) {
      double sum = 0.0;
      for (int32_t back = voice.pitchFrom; back < end; ++back) sum += pitches[static_cast<size_t>(history - 1 - back)];
      followed = static_cast<float>(sum / (end - voice.pitchFrom));
    }

    const int32_t offset = static_cast<int32_t>((static_cast<int64_t>(frameCounter) + (v + 5) * (v + 17)) % (hi - lo));
    const CSMSFrame* templateFrame = region->FrameAt(lo + (offset < 0 ? offset + (hi - lo) : offset));
    if (!HasSpectrum(templateFrame)) continue;

    const float V = templatePitch * (j + 1);
    const float W = templateEnvelope->GetValue(V / kTemplateScale);
    const float F = followed * pitchFactor * static_cast<float>(j + 1) * voice.pitchFactor;
    if (!std::isfinite(F)) continue;  // no pitch to follow: the voice's phase is kept for later frames
    double& phaseEntry = choirPhaseTables[static_cast<size_t>(v)][static_cast<size_t>(j)];
    double acc = WrapPhase((F / V - 1.0) * kTwoPi * V * framePeriod + phaseEntry);
    // Loop seam: the jump from the range's last frame to its first keeps the harmonic's phase.
    const CSMSFrame* lastFrame = region->FrameAt(hi - 1);
    const CSMSFrame* firstFrame = region->FrameAt(lo);
    if (offset == 0 && lastFrame != nullptr && firstFrame != nullptr && j < lastFrame->peakCount &&
        j < firstFrame->peakCount && lastFrame->Has(NPW::FrameBits::PeakPhases) &&
        firstFrame->Has(NPW::FrameBits::PeakPhases)) {
      const double firstPhase = firstFrame->peakPhases[j];
      double predicted = static_cast<float>(WrapPhase(lastFrame->peakPhases[j] + kTwoPi * V * framePeriod));
      if (predicted > firstPhase + kPi) {
        predicted -= kTwoPi;
      } else if (predicted < firstPhase - kPi) {
        predicted += kTwoPi;
      }
      acc = WrapPhase((predicted - firstPhase) + acc);
    }
    phaseEntry = acc;

    const int32_t centre = Truncate(F / kTemplateScale * (bins - 1) + 0.5);
    const int32_t half = Truncate(templatePitch / kTemplateScale * (bins - 1) * 0.5 + 0.5);
    const int32_t first = static_cast<int32_t>(std::max<int64_t>(int64_t{centre} - half, 0));
    const int32_t last = static_cast<int32_t>(std::min<int64_t>({int64_t{centre} + half, bins - 1, writable}));
    const double readOffset = (bins - 1) * static_cast<double>(V - F) / kTemplateScale;

    const float u = voice.formantWarp.GetValue(F / kTemplateScale);
    const int32_t envelopeEnd = std::min({voice.envelopeTo, voicedCount, ringCount});
    float E = 0.0f;
    if (voice.envelopeFrom >= 0 && voice.envelopeFrom < envelopeEnd) {
      float sum = 0.0f;
      for (int32_t k = voice.envelopeFrom; k < envelopeEnd; ++k) {
        sum += envelopeRing[static_cast<size_t>(ringCount - 1 - k)]->GetValue(u);
      }
      E = sum / static_cast<float>(envelopeEnd - voice.envelopeFrom);
    } else if (ringCount > 0) {
      E = envelopeRing.back()->GetValue(u);
    }
    const float correction = E - W + 3.0f;

    const int32_t templateBins = templateFrame->envelopeCount;
    const float* magnitudes = templateFrame->envelopeMagnitudes.data();
    const float* phases = templateFrame->envelopePhases.data();
    const bool toMain = voice.weightA > 0.0;
    const bool toChoir = voice.weightB > 0.0 && choirRe != nullptr;
    for (int32_t l = first; l < last; ++l) {
      const double B = l + readOffset;
      if (!(B >= 0.0 && B <= bins - 1)) continue;
      const float magnitude = NPW::SplineInterpolate(magnitudes, templateBins, B) + correction;
      const float angle = static_cast<float>(WrapPhase(NPW::InterpolatePhase(phases, templateBins, B) + acc));
      const float amplitude = NPW::DbToAmplitude(magnitude);
      const float re = amplitude * std::cos(angle) * voice.gain;
      const float im = amplitude * std::sin(angle) * voice.gain;
      if (toMain) {
        frame.envelopeMagnitudes[l] = magnitude;
        frame.envelopePhases[l] = angle;
        mainRe[l] += static_cast<float>(re * voice.weightA);
        mainIm[l] += static_cast<float>(im * voice.weightA);
      }
      if (toChoir) {
        choirRe[l] += static_cast<float>(re * voice.weightB);
        choirIm[l] += static_cast<float>(im * voice.weightB);
      }
    }
  }
}
