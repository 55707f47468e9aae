// The audio block export: builds the unit's renderer on the first call after configuration (or starts
// the one PrepareUnitRenderer built ahead), evaluates the unit's level shapes at the output time,
// renders the pre-roll up to the render start, then one block per call, and ends (releasing the
// renderer) when the renderer reports the end of the sample.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "kliv/renderer/kliv_renderer.h"
#include "kliv/samples/kvrna_handle.h"
#include "kliv/samples/sample_track.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "kliv/samples/unit_configuration.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/envelope.h"
#include "npw/base/sound_io.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"
#include "platform/cancellation_hold.h"
#include "platform/forced_unwind.h"
#include "tkz/kvrna.h"

namespace {

using namespace tkz::kliv;

bool Finite(float x) { return std::isfinite(x); }
bool Finite(double x) { return std::isfinite(x); }

// The caller's per-block data, checked before anything is changed.
struct BlockInputs {
  int partialCount;
  float hostF0;
  float* hostMagnitudes;
  float* fraction;
  float* audioOut;
  int curveCount;
  const float* curveFrequencies;
  const float* curveValues;
  float formantShift, eprAmount, brightness, gainOffset, initialSetting;
  double partnerOffset, windowStart, windowEnd, silentUntil;
  uint8_t framesOnly;
};

bool Usable(const BlockInputs& in) {
  if (in.partialCount < 0 || (in.partialCount > 0 && in.hostMagnitudes == nullptr)) return false;
  if (in.curveCount < 0 || (in.curveCount > 0 && (in.curveFrequencies == nullptr || in.curveValues == nullptr))) {
    return false;
  }
  if (in.framesOnly == 0 && in.audioOut == nullptr) return false;
  if (!Finite(in.hostF0) || !Finite(in.formantShift) || !Finite(in.eprAmount) || !Finite(in.brightness) ||
      !Finite(in.gainOffset) || !Finite(in.initialSetting) || !Finite(in.partnerOffset) || !Finite(in.windowStart) ||
      !Finite(in.windowEnd) || !Finite(in.silentUntil)) {
    return false;
  }
  if (in.fraction != nullptr && !Finite(*in.fraction)) return false;
  for (int i = 0; i < in.partialCount; ++i) {
    if (std::isnan(in.hostMagnitudes[i])) return false;
  }
  const int taken = std::min(in.curveCount, kMaxFrequencyCurvePoints);
  for (int i = 0; i < taken; ++i) {
    if (!Finite(in.curveFrequencies[i]) || !Finite(in.curveValues[i])) return false;
  }
  return true;
}

// The region the sample's renderer works on (the track's first), or null.
NPW::CSMSRegion* SampleRegion(KLIVSampleState& state) {
  NPW::CSMSGenericTrack* track = SampleTrack(state);
  return track != nullptr ? track->RegionAt(0) : nullptr;
}

// The renderer's large parts: parameter set, renderer (on the shared parts, if any) and output
// collection. Null (with the state as it was apart from a fresh parameter set) when a part cannot be
// built.
KLIVRenderer* BuildRenderer(kvrnaHandle& handle) {
  KLIVSampleState& state = *handle.state;
  if (SampleRegion(state) == nullptr || state.effectParameters == nullptr) return nullptr;
  KLIVRenderer* renderer = nullptr;
  const KlivRendererParts* lent = nullptr;
  try {
    delete state.synthesisParameters;
    state.synthesisParameters = nullptr;
    auto* parameters = new SynthesisParameterSet;
    state.synthesisParameters = parameters;
    parameters->SetDefaults();
    if (state.outputCollection == nullptr) {
      state.outputCollection = CollectionOwner(new NPW::CSMSCollection, [](NPW::CSMSCollection* c) { delete c; });
    }
    state.outputCollection->ClearElements();
    NPW::CSMSCollection* output = state.outputCollection.get();
    // On the process's shared parts when there are some for this unit's rate.
    lent = LendSharedRendererParts(handle.sampleRate);
    renderer = new KLIVRenderer(handle.sampleRate, parameters, &output, state.LFHFDecomposition, lent);
    renderer->ReleaseOwnVoiceCurves();
  } catch (...) {
    // A renderer that was made gives the parts back as it goes; one whose construction failed cannot.
    if (renderer == nullptr) ReturnSharedRendererParts(lent);
    delete renderer;
    tkz::platform::PassForcedUnwind();
    return nullptr;
  }
  return renderer;
}

// The renderer bound to the sample: its region and a new sound buffer. False when the sample has no
// region or the binding cannot allocate.
bool BindRenderer(kvrnaHandle& handle, KLIVRenderer& renderer) {
  KLIVSampleState& state = *handle.state;
  NPW::CSMSRegion* region = SampleRegion(state);
  if (region == nullptr) return false;
  try {
    renderer.BindSample(handle.hop, region, &state.sound, state.effectParameters);
  } catch (...) {
    tkz::platform::PassForcedUnwind();
    return false;
  }
  return true;
}

// The first call: the renderer built ahead, or built now, takes the sample's settings as they are now
// (the gain measurement and the pitch edits of later voices may have changed them since it was built).
bool CreateRenderer(kvrnaHandle& handle, float initialSetting) {
  KLIVSampleState& state = *handle.state;
  KLIVRenderer* renderer = state.preparedRenderer;
  const bool bound = renderer != nullptr && state.preparedBound != 0;
  state.preparedRenderer = nullptr;
  state.preparedBound = 0;
  if (renderer == nullptr) renderer = BuildRenderer(handle);
  if (renderer == nullptr) return false;
  if (!bound && !BindRenderer(handle, *renderer)) {
    delete renderer;
    return false;
  }
  const NPW::CSMSGenericTrack* track = SampleTrack(state);
  KLIVRenderer& r = *renderer;
  r.timeMap = state.timeMap;
  r.targetF0 = state.targetF0;
  r.relativeRate = state.relativeRate;
  r.hfc = state.hfc;
  r.preserveTKZEnergy = state.preserveTKZEnergy;
  r.levelCorrection =
      state.gain != 0.0f && (state.preserveTKZEnergy == 0 || state.preserveTKZEnergy == 3) ? state.gain : 0.0f;
  r.initialSetting = initialSetting;
  r.HFCorrMode = state.HFCorrMode;
  r.f0Mode = state.f0Mode;
  r.modulationScale = std::min(1.0f, 2.0f * handle.f0Level);
  r.switches[0] = 1;
  r.switches[1] = 0;
  r.switches[2] = state.preserveModulationEnergyWhenHarmonicIsRaised;
  r.switches[3] = 0;
  r.LFHFDecomposition_computeCorr = state.LFHFDecomposition_computeCorr;
  r.LFSourceScaling = state.LFSourceScaling;
  r.phaseScaleStart = state.prePostWindowStart;
  r.phaseScaleEnd = state.prePostWindowEnd;
  r.phaseScale = state.phaseNoiseAttenuationInPrePostSegment;
  r.seamTime = -1.0;
  // Output length: the track's duration at the renderer's rate; the last sample where the map reaches it.
  const int32_t K = static_cast<int32_t>(std::clamp(handle.sampleRate * track->duration, 0.0, 2e9));
  r.sourceLength = K;
  r.endPosition = KLIVRenderer::EndOutputSample(state.timeMap, K, handle.sampleRate);
  state.renderer = renderer;
  return true;
}

// The end of the unit: the sound's end limited, the output pair freed, the renderer's own region back,
// the renderer released.
int EndUnit(KLIVSampleState& state) {
  KLIVRenderer* r = state.renderer;
  if (r != nullptr) {
    r->LimitSoundEnd(r->endPosition);
    r->outputPair.reset();
    r->analysedRegion = r->savedRegion;
  }
  state.ReleaseRenderer();
  return 1;
}

int GetAudioChunk(const BlockInputs& in, float* excOut, int mode, kvrnaHandle* partner, uint8_t partnerCrossfade,
                  uint8_t partnerMixingOff, uint8_t releaseByTime, kvrnaHandle& handle) {
  KLIVSampleState& state = *handle.state;
  const int hop = handle.hop;
  const float rate = handle.sampleRate;
  if (state.renderer == nullptr && !CreateRenderer(handle, in.initialSetting)) return 1;
  KLIVRenderer& r = *state.renderer;
  if (r.outputPair == nullptr) return EndUnit(state);

  r.partnerMixingOff = partnerMixingOff;
  r.framesOnly = in.framesOnly;
  r.releaseByTime = releaseByTime;
  r.silentUntil = in.silentUntil;
  auto outputTime = [&] {
    return static_cast<double>(in.framesOnly != 0 ? r.framesOnlyPosition : r.outputWritten) / rate;
  };
  double H = outputTime();
  const double start = state.renderStart;
  const double end = state.renderEnd;
  const double span = end - start;
  const float x = span != 0.0 ? static_cast<float>((H - start) / span) : 0.0f;
  const float exc = EvaluateLevelShape(x, handle.excShape);
  const float timbre = EvaluateLevelShape(x, handle.timbreShape);
  const float reg = EvaluateLevelShape(x, handle.regShape);
  if (state.attack != 0 && state.secondaryGain != 0.0f && in.partialCount > 0 && in.hostMagnitudes != nullptr) {
    const double Fx = start + span * handle.timbreShape.lh;
    if (H <= Fx) {
      const double q = Fx != start ? std::clamp((Fx - H) / (Fx - start), 0.0, 1.0) : 1.0;
      const float offset = static_cast<float>(-(state.secondaryGain * q)) - in.gainOffset;
      for (int i = 0; i < in.partialCount; ++i) in.hostMagnitudes[i] += offset;
    }
  }
  if (excOut != nullptr) *excOut = exc;
  KLIVRenderer* other = partner != nullptr && partner->state != nullptr ? partner->state->renderer : nullptr;
  if (other != nullptr && other != &r) {
    r.partner = other;
    other->readByPartner = 1;  // its output frames are looked up from here on
    r.partnerOffset = state.btime + in.partnerOffset - partner->state->btime;
    r.partnerWindowStart = start + in.windowStart;
    r.partnerWindowEnd = start + in.windowEnd;
    r.magnitudeCrossfade = partnerCrossfade;
  } else {
    r.partner = nullptr;
    r.partnerOffset = r.partnerWindowStart = r.partnerWindowEnd = 0.0;
    r.magnitudeCrossfade = 0;
  }
  const int taken = std::min(in.curveCount, kMaxFrequencyCurvePoints);
  r.frequencyCurveCount = taken;
  if (taken > 0) {
    std::copy_n(in.curveFrequencies, taken, r.frequencyCurveHz);
    std::copy_n(in.curveValues, taken, r.frequencyCurveDb);
  }
  r.formantShift = in.formantShift;
  r.eprAmount = in.eprAmount;
  r.brightness = in.brightness;
  r.excFactor = std::max(1.0f, 2.0f * exc);

  const double hopSeconds = static_cast<double>(hop) / rate;
  if (H < start) {
    // Pre-roll: render up to the block before the render start, each pass on the caller's inputs as
    // they came (the shaping pass may rewrite every one of the caller's magnitudes).
    r.synthesizeInFramesOnly = 0;
    r.forceReshape = 0;
    float fraction = 0.0f;
    if (in.fraction != nullptr) {
      r.seamTime = (std::floor((rate * start - 1.0) / hop) + 1.0) * hop / rate + hopSeconds;
      fraction = *in.fraction;
    } else {
      r.seamTime = -1.0;
    }
    std::vector<float>& saved = r.preRollMagnitudes;
    if (in.partialCount > 0) saved.assign(in.hostMagnitudes, in.hostMagnitudes + in.partialCount);
    bool failed = false;
    while (start + hopSeconds > H + 0.5 / rate) {
      if (in.fraction != nullptr) *in.fraction = fraction;
      if (in.partialCount > 0) std::copy(saved.begin(), saved.end(), in.hostMagnitudes);
      if (r.RenderAudioChunk(timbre, reg, in.partialCount, in.hostF0, in.hostMagnitudes, in.fraction) != 0) {
        failed = true;
        break;
      }
      const double before = H;
      H = outputTime();
      if (!(H > before)) break;
    }
    r.seamTime = -1.0;
    if (in.framesOnly == 0) {
      state.pendingSamples = static_cast<float>(std::floor((start + hopSeconds - H) * rate + 0.5));
    } else {
      const double W = start + hopSeconds;
      double X = SnapToHopGrid(static_cast<float>(W), rate, hop);
      if (X < W) X += hopSeconds;
      state.pendingSamples = static_cast<float>(std::floor((W - X) * rate + 0.5));
    }
    if (failed) return EndUnit(state);
  } else {
    if (mode == 0 || mode == 1) {
      r.synthesizeInFramesOnly = static_cast<uint8_t>(mode);
      r.forceReshape = 0;
    } else if (mode == 2) {
      r.synthesizeInFramesOnly = 0;
      r.forceReshape = 1;
    }
    if (r.RenderAudioChunk(timbre, reg, in.partialCount, in.hostF0, in.hostMagnitudes, in.fraction) != 0) {
      return EndUnit(state);
    }
  }
  if (in.framesOnly == 0) {
    const double first = static_cast<double>(r.outputWritten) - hop + state.pendingSamples;
    const int at = static_cast<int>(std::clamp(first, -2e9, 2e9));
    if (r.sound != nullptr && state.levelUnmatched == 0) {
      r.sound->GetFloatSamples(in.audioOut, hop, at);
    } else {
      std::fill_n(in.audioOut, hop, 0.0f);
    }
  }
  return 0;
}

// The harmonics an output frame holds up to half the rate at the unit's lowest target pitch, with an
// eighth more for the pitch moving below it; 0 for a unit without a voiced target.
int OutputHarmonics(const kvrnaHandle& handle) {
  const KLIVSampleState& state = *handle.state;
  float lowest = FLT_MAX;
  for (int32_t i = 0; i < state.f0Count && state.f0Values != nullptr; ++i) {
    const float cents = state.f0Values[i];
    if (cents > -10000.0f && cents < lowest) lowest = cents;
  }
  if (lowest == FLT_MAX) return 0;
  const double hz = 440.0 * std::exp2(static_cast<double>(lowest) / 1200.0);
  const double count = 0.5 * handle.sampleRate / hz * 1.125 + 1.0;
  return count < static_cast<double>(kMaxHarmonics) ? static_cast<int>(count) : kMaxHarmonics;
}

}  // namespace

namespace tkz::kliv {

int PrepareUnitRenderer(kvrnaHandle* handle) {
  try {
    if (handle == nullptr || handle->state == nullptr || !(handle->targetDuration > 0.0f)) return 1;
    if (handle->hop < 64 || handle->hop > 256) return 1;
    KLIVSampleState& state = *handle->state;
    if (state.renderer != nullptr || state.preparedRenderer != nullptr) return 0;
    state.preparedRenderer = BuildRenderer(*handle);
    state.preparedBound = 0;
    return state.preparedRenderer != nullptr ? 0 : 1;
  } catch (...) {
    tkz::platform::PassForcedUnwind();
    return 1;
  }
}

int PrepareUnit(kvrnaHandle* handle) {
  // Sample frames split and output frames made ahead in one step: all of them.
  constexpr int kEverything = 1 << 24;
  try {
    if (PrepareUnitRenderer(handle) != 0) return 1;
    KLIVSampleState& state = *handle->state;
    KLIVRenderer* r = state.preparedRenderer;
    if (r == nullptr) return 0;  // the unit renders already
    if (state.preparedBound == 0) {
      if (!BindRenderer(*handle, *r)) {
        state.ReleaseRenderer();
        return 1;
      }
      state.preparedBound = 1;
    }
    // Room for the unit's whole output (up to where its time map ends, and a few blocks more).
    const NPW::CSMSGenericTrack* track = SampleTrack(state);
    if (r->sound != nullptr && track != nullptr) {
      const int32_t K = static_cast<int32_t>(std::clamp(handle->sampleRate * track->duration, 0.0, 2e9));
      const int64_t end = KLIVRenderer::EndOutputSample(state.timeMap, K, handle->sampleRate);
      r->sound->Reserve(static_cast<int32_t>(std::clamp<int64_t>(end + 4 * int64_t{handle->hop}, 1, INT32_MAX / 4)));
    }
    const int expected = r->ExpectedOutputHarmonics(OutputHarmonics(*handle));
    r->WorkAhead(kEverything, expected);
    r->StockForBlocks(expected);
    state.keepEndedRenderer = 1;
    return 0;
  } catch (...) {
    tkz::platform::PassForcedUnwind();
    return 1;
  }
}

int PrepareUnitRendererStep(kvrnaHandle* handle, int frames) {
  try {
    if (handle == nullptr || handle->state == nullptr || handle->state->preparedRenderer == nullptr) return 0;
    KLIVSampleState& state = *handle->state;
    if (state.preparedBound == 0) {
      // The first step binds the sample (most of the building's cost is there).
      if (!BindRenderer(*handle, *state.preparedRenderer)) {
        state.ReleaseRenderer();
        return 0;
      }
      state.preparedBound = 1;
      return 1;
    }
    return state.preparedRenderer->WorkAhead(frames, OutputHarmonics(*handle)) ? 1 : 0;
  } catch (...) {
    tkz::platform::PassForcedUnwind();
    return 0;
  }
}

}  // namespace tkz::kliv

extern "C" {

TKZ_EXPORT int kvrna_getAudioChunk(int partialCount, float hostF0, float* hostMagnitudes, float* fraction,
                                   float* excOut, float*, float*, float* audioOut, int curveCount,
                                   const float* curveFrequencies, const float* curveValues, float formantShift,
                                   float eprAmount, float brightness, int mode, float gainOffset, float initialSetting,
                                   float, kvrnaHandle* partner, double partnerOffset, double windowStart,
                                   double windowEnd, uint8_t partnerCrossfade, uint8_t partnerMixingOff,
                                   uint8_t framesOnly, uint8_t, uint8_t releaseByTime, double, double, float,
                                   double silentUntil, kvrnaHandle* handle) {
  const tkz::platform::CancellationHold hold;
  try {
    if (handle == nullptr || handle->state == nullptr || !(handle->targetDuration > 0.0f)) return 1;
    if (handle->hop < 64 || handle->hop > 256) return 1;
    const BlockInputs in{partialCount,  hostF0,      hostMagnitudes, fraction,      audioOut,      curveCount,
                         curveFrequencies, curveValues, formantShift, eprAmount,   brightness,    gainOffset,
                         initialSetting, partnerOffset, windowStart,  windowEnd,     silentUntil,   framesOnly};
    if (!Usable(in)) return 1;
    return GetAudioChunk(in, excOut, mode, partner, partnerCrossfade, partnerMixingOff, releaseByTime, *handle);
  } catch (...) {
    // Only allocation can throw here; the unit cannot go on.
    if (handle != nullptr && handle->state != nullptr) handle->state->ReleaseRenderer();
    tkz::platform::PassForcedUnwind();
    return 1;
  }
}

}  // extern "C"
