/*
 * Sizes, ahead of use, the per-sample storage that a unit's configuration, f0 replacement and gain
 * measurement reuse, so that later calls find room already in place. ReserveUnitStorage reads the
 * loaded sample's first region for its frame count and its largest peak count. It then creates the
 * state's UnitStore through StoreOf and reserves its vectors and envelopes. It builds the effect
 * parameters, time map and target f0 curve only where the state has none of its own, and grows the
 * state's f0 arrays and timbre reference. Allocation failure surfaces as std::bad_alloc.
 */
#include "kliv/samples/unit_store.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "kliv/samples/sample_track.h"
#include "npw/base/cepstral_smoothing.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"

namespace tkz::kliv {

// Created on the first call; later calls return the same store. If std::make_unique throws,
// unitStore stays null.
UnitStore& StoreOf(KLIVSampleState& state) {
  if (state.unitStore == nullptr) state.unitStore = std::make_unique<UnitStore>();
  return *state.unitStore;
}

void GrowF0Arrays(KLIVSampleState& state, int32_t points) {
  // Returns early only when both arrays exist and already have enough room; a missing array forces
  // a fresh pair even when f0Room is large.
  if (state.f0Room >= points && state.f0Times != nullptr && state.f0Values != nullptr) return;
  // Both new buffers are obtained before either old one is freed, so a failed allocation leaves
  // the state's arrays untouched (freeing a null pointer does nothing).
  float* fresh[2] = {static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(points))),
                     static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(points)))};
  if (fresh[0] == nullptr || fresh[1] == nullptr) {
    std::free(fresh[0]);
    std::free(fresh[1]);
    throw std::bad_alloc();
  }
  // The values of a configured unit are kept.
  if (state.f0Count > 0 && state.f0Times != nullptr && state.f0Values != nullptr) {
    // The min keeps the copy inside the new buffers; f0Count itself is not changed here.
    const int32_t kept = std::min(state.f0Count, points);
    std::copy(state.f0Times, state.f0Times + kept, fresh[0]);
    std::copy(state.f0Values, state.f0Values + kept, fresh[1]);
  }
  std::free(state.f0Times);
  std::free(state.f0Values);
  state.f0Times = fresh[0];
  state.f0Values = fresh[1];
  state.f0Room = points;
}

bool ReserveUnitStorage(kvrnaHandle& handle, int32_t points) {
  KLIVSampleState* state = handle.state;
  const NPW::CSMSGenericTrack* track = state != nullptr ? SampleTrack(*state) : nullptr;
  const NPW::CSMSRegion* region = track != nullptr ? track->RegionAt(0) : nullptr;
  // With no state, track or first region, nothing is reserved and the call reports false.
  if (region == nullptr) return false;
  // A zero or negative request is treated as one point, so every reservation below is for at least
  // one point.
  points = std::max(points, 1);
  // The configuration's curves hold a point per request point and their two ends; the sample's f0
  // curve a point per frame and its ends.
  const int32_t curvePoints = points + 2;
  const int32_t frames = region->FrameCount();
  // Peak room is the largest peakCount over all frames, with null frames skipped: frames with 40,
  // 62 and 55 peaks reserve 62.
  int32_t peaks = 0;
  for (int32_t i = 0; i < frames; ++i) {
    if (const NPW::CSMSFrame* frame = region->FrameAt(i)) peaks = std::max(peaks, frame->peakCount);
  }
  UnitStore& store = StoreOf(*state);
  store.frames.pitch.reserve(static_cast<size_t>(frames));
  store.frames.boundary.magnitudes.reserve(static_cast<size_t>(peaks));
  // gainFrames only grows; the new default elements get their vectors reserved just below, and
  // existing elements keep their storage.
  if (store.gainFrames.size() < static_cast<size_t>(frames)) store.gainFrames.resize(static_cast<size_t>(frames));
  if (store.edgeFrames.empty()) store.edgeFrames.resize(1);
  for (std::vector<GainFrame>* list : {&store.gainFrames, &store.edgeFrames}) {
    for (GainFrame& frame : *list) {
      frame.frequencies.reserve(static_cast<size_t>(peaks));
      frame.magnitudes.reserve(static_cast<size_t>(peaks));
    }
  }
  // Set up as the configuration sets them up, then given their room.
  store.caller.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -10000.0f, 10000.0f, 0.0f, 2, 0, 1);
  store.caller.ReservePoints(curvePoints);
  store.sampleF0.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeCubic, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  // The sample's f0 curve gets one point per frame plus its two ends.
  store.sampleF0.ReservePoints(frames + 2);
  store.source.reserve(static_cast<size_t>(points));
  store.scratch.Reserve(frames + 2, points);
  // Each object is pre-built only where the state lacks its own and no earlier call made one, so
  // repeated calls never replace them.
  if (state->effectParameters == nullptr && store.freshEffects == nullptr) {
    store.freshEffects = std::make_unique<VoiceEffectParameters>();
    store.freshEffects->curves[VoiceEffectParameters::kJXWLeadVoicePitchTransposition].ReservePoints(curvePoints);
  }
  // The time map holds about ten points: the room of its set-up is enough.
  if (state->timeMap == nullptr && store.freshTimeMap == nullptr) {
    store.freshTimeMap = std::make_unique<NPW::CEnvelope>();
    store.freshTimeMap->Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 0.0f, 100.0f, 0.0f, 2, 0, 0);
  }
  if (state->targetF0 == nullptr && store.freshTargetF0 == nullptr) {
    store.freshTargetF0 = std::make_unique<NPW::CEnvelope>();
    store.freshTargetF0->Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeCubic, -10000.0f, 10000.0f, 0.0f, 2, 0, 1);
    store.freshTargetF0->ReservePoints(curvePoints);
  }
  GrowF0Arrays(*state, points);
  // Only the timbre curve of the current side is sized: attack when attack is nonzero, else
  // release. The buffer is replaced only when it is too small and holds no values. The old buffer
  // is freed only after the new one has been obtained.
  KlivTimbreCurve& timbre = state->attack != 0 ? state->attackTimbre : state->releaseTimbre;
  const int smoothing = NPW::CepstralSmoothLength(peaks, 1);
  if (smoothing > timbre.capacity && timbre.count <= 0) {
    float* values = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(smoothing)));
    if (values == nullptr) throw std::bad_alloc();
    std::free(timbre.values);
    timbre.values = values;
    timbre.capacity = smoothing;
  }
  const int regression = NPW::CepstralSmoothLength(kRegressionPartials, 0);
  // The regression's work only grows, to the length the smoothing needs for kRegressionPartials
  // partials.
  if (static_cast<int>(state->timbreWork.size()) < regression) state->timbreWork.resize(static_cast<size_t>(regression));
  return true;
}

}  // namespace tkz::kliv
