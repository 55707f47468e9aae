// The frame transformation core: one analysed source frame becomes the spectrum of one output voice at
// a new pitch. The stages run in a fixed order (harmonic maps, target levels, resonance warping, phase
// model, breath curve, envelope ring, synthesis path, low-bin copy, accumulation), each in its own
// file where it is large: the phase model in transformation_phases.cpp, the region path in
// region_path.cpp, the stereo choir voices in choir_voices.cpp.

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/fft/spectral_frame_core.h"
#include "effects/core_frame_state.h"
#include "effects/voice_effect_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/resonance.h"

using NPW::CEnvelope;
using NPW::CSMSFrame;

namespace {

// Curves of the parameter set that only the core reads.
constexpr uint32_t kAmpSineOdd = 7;
constexpr uint32_t kAmpSineEven = 8;
constexpr uint32_t kFreqSineShift = 20;
constexpr uint32_t kAttSineShapeShiftWithPitch = 57;

int32_t Truncate(double value) { return tkz::SpectralFrameCore::TruncateToInt32(value); }

// The inner points of a point curve with position and value exchanged: a map read backwards.
void InvertInnerPoints(CEnvelope& e) {
  if (e.GetStorage() != tkz::kEnvelopePoints) return;
  const int32_t n = e.GetPointCount();
  for (int32_t i = 1; i + 1 < n; ++i) {
    tkz::EnvelopePoint& p = e.PointAt(i);
    const double x = p.position;
    p.position = p.value;
    p.value = static_cast<float>(x);
  }
}

}  // namespace

namespace voice_core {

float PeakFrequency(const CSMSFrame& frame, int32_t i) {
  if (i < 0 || i >= frame.peakCount || !frame.Has(NPW::FrameBits::PeakFrequencies)) return 0.0f;
  return frame.peakFrequencies[i];
}

float PeakMagnitude(const CSMSFrame& frame, int32_t i) {
  if (i < 0 || i >= frame.peakCount || !frame.Has(NPW::FrameBits::PeakMagnitudes)) return -200.0f;
  return frame.peakMagnitudes[i];
}

float PeakPhase(const CSMSFrame& frame, int32_t i) {
  if (i < 0 || i >= frame.peakCount || !frame.Has(NPW::FrameBits::PeakPhases)) return 0.0f;
  return frame.peakPhases[i];
}

namespace {
float WarpedPosition(const CoreVoiceCall& call, const CoreFrameState& state, float frequency) {
  const double x = frequency / call.nyquist;
  return static_cast<float>(call.frequencyWarp->GetValue(x) - state.shapeShiftWithPitch * call.sourceF0 / call.nyquist -
                            state.frequencyShift / call.nyquist);
}
float CapLevel(float level) { return level >= -2.0f ? -2.0f : level; }
}  // namespace

float EnvelopeLevel(const CoreVoiceCall& call, const CoreFrameState& state, float frequency) {
  const float r = WarpedPosition(call, state, frequency);
  return CapLevel(call.amplitudeEnvelope->GetValue(r) + call.levelOffsetEnvelope->GetValue(r) + call.gainDb);
}

float TargetLevel(const CoreVoiceCall& call, CoreFrameState& state, int32_t i, float frequency,
                  float referenceFrequency, float resonanceBelowHz, int32_t* cursor) {
  const float r = WarpedPosition(call, state, frequency);
  float level = call.amplitudeEnvelope->GetValue(r) + call.levelOffsetEnvelope->GetValue(r);
  if (state.hasResonances && referenceFrequency < resonanceBelowHz) {
    NPW::EvaluateEpRAtFrequency(*call.source, state.resonances.data(), state.resonanceCount, state.firstListed,
                                state.segments, cursor, frequency, call.nyquist, &level, nullptr,
                                &state.resonanceLimit, &state.resonanceMap);
  }
  level += (i % 2 != 0) ? state.gOdd : state.gEven;
  return CapLevel(level + call.gainDb);
}

}  // namespace voice_core

namespace {

// The source frame's set-0 resonances moved to where the two maps take them, their levels raised by the
// level-offset curve there; `state` receives the collected table, its segments and limit, and the map
// from moved back to original positions.
void WarpResonances(const CoreVoiceCall& call, CoreFrameState& state) {
  CSMSFrame& source = *call.source;
  state.hasResonances = true;
  CEnvelope& map = state.resonanceMap;
  map.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 2, 0, 0);
  map.SetValue(1.0, 1.0f);
  CEnvelope& inverseMap = state.inverseMap;
  CEnvelope& inverseWarp = state.inverseWarp;
  call.mapEnvelope->CopyTo(inverseMap);
  call.frequencyWarp->CopyTo(inverseWarp);
  InvertInnerPoints(inverseMap);
  InvertInnerPoints(inverseWarp);
  NPW::EpRSet& set = source.Set(0);
  auto move = [&](NPW::CResonance* r) {
    if (r == nullptr) return;
    const double u = r->centre / call.nyquist;
    const double v = inverseWarp.GetValue(inverseMap.GetValue(u));
    r->Set(v * call.nyquist, r->amplitude + call.levelOffsetEnvelope->GetValue(v), r->bandwidth);
    map.SetValue(v, static_cast<float>(u));
  };
  for (int32_t i = 0; i < set.epRCount && i < NPW::EpRSet::kEpRSlots; ++i) move(set.epR[i]);
  for (int32_t i = 0; i < set.listCount && i < NPW::EpRSet::kListSlots; ++i) move(set.list[i]);
  source.GetResonanceLimit(&state.resonanceLimit, 0);
  int locate = set.listCount > 0 ? 0 : -1;
  source.CollectResonances(state.resonances, &state.resonanceCount, 0, -1, -1, &locate);
  state.firstListed = locate;
  NPW::BuildResonanceSegments(state.resonances.data(), state.resonanceCount, call.nyquist, &state.segments);
}

}  // namespace

void CoreFrameStateDeleter::operator()(CoreFrameState* state) const { delete state; }

void CVoiceEffectProcessor::ReserveCoreWork() {
  coreState.reset(new CoreFrameState);
  // Room for the most harmonics and bins a call can ask for, kept by every later call's release; the
  // pulse path's scratch frame keeps the previous harmonics of its synthesis.
  outputFrame.AllocatePeaks(maxHarmonics, NPW::FrameBits::Peaks);
  outputFrame.AllocateEnvelope(kSpectrumBins, NPW::FrameBits::EnvelopeArrays, 1);
  outputFrame.Free(NPW::FullComponentMask, 1);
  pulseFrame.AllocatePeaks(maxHarmonics, NPW::FrameBits::Peaks);
  pulseFrame.Free(NPW::FullComponentMask, 1);
  // The pulse path's peak and noise-target curves get a point per harmonic and their two ends: a reset
  // keeps the room.
  for (CEnvelope* curve : {&cubicWork[0], &cubicWork[1]}) {
    for (int32_t i = 0; i <= maxHarmonics + 1; ++i) curve->SetValue(static_cast<double>(i) / (maxHarmonics + 1), 0.0f);
    curve->Reset();
  }
}

void CVoiceEffectProcessor::TransformFrameCore(const CoreVoiceCall& request) {
  // A pitch or factor that is not a finite number is no pitch: the frame is treated as unvoiced.
  CoreVoiceCall call = request;
  if (!std::isfinite(call.sourceF0) || !std::isfinite(call.pitchFactor)) call.sourceF0 = 0.0f;
  CSMSFrame* source = call.source;
  const CSMSFrame* reference = call.reference;
  if ((builtGroups & kSppGroup) == 0 || source == nullptr || reference == nullptr) return;
  if (!reference->Has(NPW::FrameBits::EnvelopeMagnitudes) || !reference->Has(NPW::FrameBits::EnvelopePhases)) return;
  const int32_t n = reference->envelopeCount;
  if (n < 1 || n > kSpectrumBins || !(call.nyquist > 0.0f)) return;
  const VoiceEffectParameters* p = transformer.params;

  if (!coreState) ReserveCoreWork();
  CoreFrameState& state = *coreState;
  state.Begin(n);
  state.choirMode = static_cast<int32_t>(p->GetValue(VoiceEffectParameters::kChoirTemplateSynthesis, 0.0));
  call.mapEnvelope->Reset();
  call.mapEnvelope->SetValue(0.0, 0.0f);
  call.mapEnvelope->SetValue(1.0, 1.0f);
  std::fill_n(spectrumRe.begin(), n, 0.0f);
  std::fill_n(spectrumIm.begin(), n, 0.0f);
  outputFrame.Free(NPW::FullComponentMask, 1);

  // Output harmonics: an unvoiced source or a target pitch that is not positive has none.
  const float sourceF0 = call.sourceF0;
  state.targetF0 = sourceF0 * call.pitchFactor;
  state.ratio = static_cast<double>(state.targetF0) / call.nyquist;
  state.regionWidth = std::max((n - 1) * state.ratio, 5.0);
  const bool voiced = sourceF0 > 0.0f && state.targetF0 > 0.0f;
  const float harmonicSpan = voiced ? call.nyquist / state.targetF0 : 0.0f;
  if (voiced && harmonicSpan + 0.5 < static_cast<double>(maxHarmonics)) {
    state.count = static_cast<int32_t>(harmonicSpan + 0.5);
  } else {
    state.count = voiced ? maxHarmonics : 0;
  }
  const int32_t count = state.count;
  outputFrame.AllocatePeaks(count, NPW::FrameBits::Peaks);
  if (count > 0) {
    std::fill_n(outputFrame.peakMagnitudes.data(), count, 0.0f);
  } else {
    outputFrame.peakCount = 0;  // the release kept the storage and with it the last count
  }
  outputFrame.AllocateEnvelope(n, NPW::FrameBits::EnvelopeArrays, 1);
  std::fill_n(mapS.begin(), count, 0);
  std::fill_n(mapR.begin(), count, 0);
  std::fill_n(largeWork[3].get(), count, 0.0f);
  std::fill_n(largeWork[4].get(), count, 0.0f);
  state.binMode = static_cast<int32_t>(p->GetValue(VoiceEffectParameters::kSwitch271, 0.0));
  pitchSum += sourceF0;

  // Harmonic maps: which source and reference peak feeds each output harmonic. A frame without peaks
  // keeps the lower clamp only, so no map entry is ever negative.
  for (int32_t i = 0; i < count; ++i) {
    const double warped = call.frequencyWarp->GetValue((i + 1) * state.targetF0 / call.nyquist);
    const int32_t j = Truncate(static_cast<float>(warped * call.nyquist) / sourceF0 + 1e-6 + 0.5) - 1;
    auto clampTo = [j](const CSMSFrame& frame) {
      const int32_t k = std::max(j, 0);
      return frame.peakCount > 0 ? std::min(k, frame.peakCount - 1) : k;
    };
    if (state.choirMode == 0) mapS[static_cast<size_t>(i)] = clampTo(*source);
    mapR[static_cast<size_t>(i)] = clampTo(*reference);
  }
  if (state.choirMode == 0) {
    for (int32_t i = 0; i < count; ++i) {
      const int32_t j = mapS[static_cast<size_t>(i)];
      const float f = voice_core::PeakFrequency(*source, j);
      outputFrame.peakFrequencies[i] =
          j == i ? call.pitchFactor * f
                 : static_cast<float>(static_cast<double>(call.pitchFactor * f) * (i + 1) / (j + 1.0));
    }
  }
  const float m = call.harmonyFactor == -1.0f ? call.pitchFactor : call.harmonyFactor;
  const int32_t k0 = count > 0 ? mapS[0] : 0;
  const float q = static_cast<float>(call.pitchFactor / (k0 + 1.0));
  if (call.pitchFactor != 0.0f) state.advanceFactor = static_cast<float>(0.5 * (q * m / call.pitchFactor) + 0.5 * q);

  if (source->HasResonanceGroup(0)) WarpResonances(call, state);

  // Parameters of the levels, then the levels the minimum phases are derived from.
  state.shapeShiftWithPitch = p->GetValue(kAttSineShapeShiftWithPitch, 0.0);
  state.frequencyShift = p->GetValue(kFreqSineShift, 0.0);
  float* levels = largeWork[kTargetLevels].get();
  for (int32_t i = 0; i < count; ++i) {
    levels[i] = voice_core::EnvelopeLevel(call, state, outputFrame.peakFrequencies[i]);
  }
  RunPhaseModel(call, state);
  if (call.breathAmount > 1e-8f) BuildBreathCurve();
  if (stereoEnabled != 0 && (builtGroups & kStereoGroup) != 0) RotateEnvelopeRing(call);
  if (state.binMode != 0) {
    std::fill_n(outputFrame.envelopeMagnitudes.data(), n, -200.0f);
    std::fill_n(outputFrame.envelopePhases.data(), n, 0.0f);
  }
  state.gOdd = 20.0f * std::log10(std::max(p->GetValue(kAmpSineOdd, source->time), 1e-8f));
  state.gEven = 20.0f * std::log10(std::max(p->GetValue(kAmpSineEven, source->time), 1e-8f));

  // Synthesis path: regular harmonics with pulse phases (effects/pulse_path.cpp), or each harmonic's
  // spectral region moved (not with the choir template).
  if (p->GetValue(VoiceEffectParameters::kPulseSynthesis, 0.0) != 0.0f) {
    RunPulsePath(call, state, voiced ? state.targetF0 : 0.0f);
  } else if (state.choirMode == 0) {
    RunRegionPath(call, state);
  }

  // Low-bin copy: the reference below the first harmonic comes through unchanged, faded out.
  if (state.choirMode == 0) {
    const double bT = Truncate((n - 1) * state.ratio) * 0.5;
    const double bS = Truncate((n - 1) * static_cast<double>(sourceF0) / call.nyquist) * 0.5;
    int32_t s = Truncate(std::min(bT, bS));
    if (s >= 9) s -= 7;
    int32_t full = 0, end = 0;
    if (s == 7 || s == 8) {
      end = 2;
    } else {
      end = s - 4;
      full = std::max(s - 7, 0);
    }
    const float* magnitudes = reference->envelopeMagnitudes.data();
    const float* phases = reference->envelopePhases.data();
    for (int32_t j = 0; j < end && j < n; ++j) {
      const float w = j < full ? 1.0f : static_cast<float>(end - j) / static_cast<float>(end - full);
      const float a = NPW::DbToAmplitude(magnitudes[j]);
      spectrumRe[static_cast<size_t>(j)] += a * w * std::cos(phases[j]);
      spectrumIm[static_cast<size_t>(j)] += a * w * std::sin(phases[j]);
    }
  }

  // The choir template's pulse train (effects/choir_pulse_train.cpp) needs a pitch to space its pulses.
  if (state.choirMode != 0 && voiced) RunChoirPulseTrain(call, state.targetF0);

  for (int32_t k = 0; k < n; ++k) {
    call.outRe[k] += spectrumRe[static_cast<size_t>(k)];
    call.outIm[k] += spectrumIm[static_cast<size_t>(k)];
  }
  std::copy_n(mapS.begin(), count, previousMapS.begin());
  std::fill(previousMapS.begin() + count, previousMapS.end(), -1);
}
