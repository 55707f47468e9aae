// The kvrna_ exports that read a sample's frame track: loading a sample into a handle, configuring
// the unit, replacing its f0 curve and measuring it against the host at the join.

#include <cfloat>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "kliv/db/config_numbers.h"
#include "kliv/db/kliv_database.h"
#include "kliv/db/kliv_key_names.h"
#include "kliv/samples/kvrna_handle.h"
#include "kliv/samples/sample_lookup.h"
#include "kliv/samples/sample_track.h"
#include "kliv/samples/unit_configuration.h"
#include "kliv/samples/unit_f0_edits.h"
#include "kliv/samples/unit_store.h"
#include "npw/base/cepstral_smoothing.h"
#include "platform/cancellation_hold.h"
#include "platform/forced_unwind.h"
#include "tkz/kvrna.h"

namespace {

using namespace tkz::kliv;

// True only when no value is NaN or infinite. With n of zero or less the loop does not run and the
// answer is true. setconfig uses it for times, which must be fully finite.
bool AllFinite(const float* values, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// Only NaN is caught: an infinite value passes, so targetF0, overrides and newF0 may carry
// infinities. With n of zero or less the result is false.
bool AnyNaN(const float* values, int n) {
  for (int i = 0; i < n; ++i) {
    if (std::isnan(values[i])) return true;
  }
  return false;
}

// Reads five consecutive percent values from index first through first + 4 and divides each by
// 100, so 150 becomes 1.5. The configuration table must reach index first + 4.
KlivLevelShape ShapeFrom(const float* values, int first) {
  return KlivLevelShape{values[first] / 100.0f, values[first + 1] / 100.0f, values[first + 2] / 100.0f,
                        values[first + 3] / 100.0f, values[first + 4] / 100.0f};
}

// The levels and shapes a load takes from the configuration (values in percent).
void TakeLevels(kvrnaHandle& handle, const float* values) {
  // Each load resets targetDuration to 0 and hop to kHop, whatever an earlier call left in them.
  handle.targetDuration = 0.0f;
  handle.hop = kHop;
  // The speed is stored as a factor: 100 in the table becomes 1.0.
  handle.speed = values[kSpeed] / 100.0f;
  handle.f0Shape = ShapeFrom(values, kF0Shape);
  handle.regShape = ShapeFrom(values, kRegShape);
  handle.excShape = ShapeFrom(values, kExcShape);
  handle.timbreShape = ShapeFrom(values, kTimbreShape);
  // Every level starts at its shape's top value, so a load overwrites any levels the handle held
  // before.
  handle.f0Level = handle.f0Shape.top;
  handle.regLevel = handle.regShape.top;
  handle.excLevel = handle.excShape.top;
  handle.timbreLevel = handle.timbreShape.top;
}

// The sample's switches and boundaries from its configuration.
void TakeSettings(KLIVSampleState& state, const float* values) {
  // The boundaries and f0 are copied as stored. The switches below are derived with one of several
  // rules, which differ at their edges.
  state.btime = values[kBTime];
  state.onset = values[kOnset];
  state.sustain = values[kSustain];
  state.etime = values[kETime];
  state.f0 = values[kF0];
  // A plain threshold: 0.5 gives 0 and 0.51 gives 1.
  state.relativeRate = values[kRelativeRate] > 0.5f ? 1 : 0;
  state.hfc = TruncateToInt(values[kHfc]);
  // These modes are rounded, not thresholded, so 1.6 gives 2.
  state.preserveTKZEnergy = RoundHalfUp(values[kPreserveTKZEnergy]);
  state.HFCorrMode = RoundHalfUp(values[kHFCorrMode]);
  state.f0Mode = RoundHalfUp(values[kF0Mode]);
  state.preserveModulationEnergyWhenHarmonicIsRaised = values[kPreserveModulationEnergy] > 0.5f ? 1 : 0;
  state.LFHFDecomposition = values[kLFHFDecomposition] > 0.5f ? 1 : 0;
  state.LFHFDecomposition_computeCorr = values[kLFHFDecompositionComputeCorr] > 0.5f ? 1 : 0;
  state.LFSourceScaling = values[kLFSourceScaling];
  state.maxTS = values[kMaxTS];
  state.ignoreDurationCtrl = RoundHalfUp(values[kIgnoreDurationCtrl]) != 0 ? 1 : 0;
  state.forceFadeBoundariesAtVowelsegment = RoundHalfUp(values[kForceFadeBoundaries]) != 0 ? 1 : 0;
  // Truncated first and then limited, so 37.9 is treated as 37 before LimitPercent applies.
  state.delayFadeOut = LimitPercent(TruncateToInt(values[kDelayFadeOut]));
  state.advanceFadeIn = LimitPercent(TruncateToInt(values[kAdvanceFadeIn]));
  state.fadeMode = RoundHalfUp(values[kFadeMode]) > 0 ? 1 : 0;
  state.fadeHPF = RoundHalfUp(values[kFadeHPF]) != 0 ? 1 : 0;
  // Fractions are held in [0, 1] by Clamp01.
  state.fadeReg = Clamp01(values[kFadeReg]);
  state.configGain = values[kGainDb];
  state.shrunkF0Correction = Clamp01(values[kShrunkF0Correction]);
  state.muteVowelToSilenceArticulation = RoundHalfUp(values[kMuteVowelToSilence]) > 0 ? 1 : 0;
  state.phaseNoiseAttenuationInPrePostSegment = Clamp01(values[kPhaseNoiseAttenuation]);
  state.useOrigF0InAttackPre = RoundHalfUp(values[kUseOrigF0InAttackPre]) > 0 ? 1 : 0;
}

// A vibrato sample's baseline pitch in cents over its frame axis, up to the first region's last frame.
void LoadBaseline(KLIVSampleState& state, const NPW::CSMSGenericTrack& track) {
  // The old baseline is freed first, so any early return leaves null rather than a stale curve.
  delete state.baseline;
  state.baseline = nullptr;
  // If the child is missing or has another type, the cast gives null. The loaded chunk is then
  // deleted and no baseline is set.
  NPW::CChunk* loaded = NPW::LoadChildByName(state.sample, "baseline");
  auto* points = dynamic_cast<NPW::CDBKLIVBaseline*>(loaded);
  if (points == nullptr) {
    delete loaded;
    return;
  }
  auto* curve = new NPW::CEnvelope;
  // The curve holds cents within ±20000.
  curve->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -20000.0f, 20000.0f, 0.0f, 2, 0, 1);
  const double end = FirstRegionEnd(track);
  for (const NPW::KlivBaselinePoint& point : points->points) {
    // Each point's time is shifted back by baselineOffset and held at 0 or above. Points later
    // than the first region's end are skipped.
    const double t = std::max(0.0, static_cast<double>(point.time) - state.baselineOffset);
    if (t > end || std::isnan(t)) continue;
    // Cents are measured from 440 Hz: 880 Hz gives 1200 and 220 Hz gives -1200. A point with no
    // positive f0 is written as -FLT_MAX.
    const float cents = point.f0 > 0.0f ? static_cast<float>(1200.0 * std::log(point.f0 / 440.0) / std::log(2.0))
                                        : -FLT_MAX;
    // The shifted time is divided by 1000 to give the envelope position, so 250 becomes 0.25.
    curve->SetValue(t / 1000.0, cents);
  }
  // With two or more points, the last point takes the value of the one before it, which flattens
  // the final segment. With fewer points the curve is left as written.
  const int32_t count = curve->GetPointCount();
  if (count >= 2) curve->PointAt(count - 1).value = curve->PointAt(count - 2).value;
  state.baseline = curve;
  // The chunk is deleted only after every point has been read from it.
  delete loaded;
}

// Returns 0 on success and 1 on failure. The handle's levels are refreshed on every successful
// path, even when the same sample is loaded again.
int LoadSample(KlivDatabase* database, int side, const KlivLabelPath& path, const char* name, kvrnaHandle& handle) {
  SampleLookup found;
  // A sample that cannot be found fails before the handle is touched, so the current state stays.
  if (!FindSample(ToDatabase(database), side, path, name, found)) return 1;
  // The loader reads every value of the table: a shorter configuration is not a sample's.
  const float* values = CompleteConfig(found.sample);
  if (values == nullptr) return 1;
  NPW::CChunk* loaded = NPW::LoadChildByName(found.sample, "kvrna");
  NPW::CSMSGenericTrack* track = AsTrack(loaded);
  // A sample without a track, or with no regions, also discards the state the handle held, so a
  // failed load of this kind leaves the handle empty.
  if (track == nullptr || TrackRegionCount(track) == 0) {
    DeleteTrack(loaded);
    DestroyState(handle);
    return 1;
  }
  // The levels are taken before the same-sample check, so a repeated load still resets them.
  TakeLevels(handle, values);
  // The same sample again: the existing state and its settings are kept, and the newly loaded
  // track is dropped.
  if (handle.state != nullptr && handle.state->sample == found.sample) {
    DeleteTrack(loaded);
    return 0;
  }
  // A different sample replaces the state completely. The new state is built from its fresh track
  // and the configuration.
  DestroyState(handle);
  auto* state = new KLIVSampleState;
  handle.state = state;
  state->sample = found.sample;
  state->name = found.sample->GetName();
  const float rate = TrackSampleRate(*track);
  AdoptTrack(*state, track);
  handle.sampleRate = rate;
  TakeSettings(*state, values);
  // Side 0 marks an attack. kvrna_compute_gain_and_f0 then measures the edge at the first rendered
  // frame instead of the last.
  state->attack = side == 0 ? 1 : 0;
  // Reset before LoadBaseline, which subtracts this offset from every point time.
  state->baselineOffset = 0.0f;
  const NPW::CDBKLIVKeywords* keywords = found.label->GetKeywords();
  // Only samples whose label keywords mark vibrato get a baseline curve.
  state->vibrato = keywords != nullptr && keywords->MarksVibrato() ? 1 : 0;
  if (state->vibrato != 0) LoadBaseline(*state, *track);
  state->nameSubstituted = found.nameSubstituted;
  state->f0Fallback = found.f0Fallback;
  return 0;
}

}  // namespace

extern "C" {

// Returns 1 for a null database or handle, for side 2 or above, or for a path of depth zero or
// less. Otherwise it returns LoadSample's result.
TKZ_EXPORT int kvrna_CKLIVloadSample(KlivDatabase* database, int side, KlivLabelPath path, const char* name,
                                     kvrnaHandle* handle) {
  const tkz::platform::CancellationHold hold;
  if (database == nullptr || handle == nullptr || side >= 2 || path.depth <= 0) return 1;
  try {
    return LoadSample(database, side, path, name, *handle);
  } catch (...) {
    // Memory ran short part way: the handle keeps no half-built state.
    DestroyState(*handle);
    tkz::platform::PassForcedUnwind();
    return 1;
  }
}

// Needs a loaded sample, so kvrna_CKLIVloadSample must succeed first. The duration must be
// positive and finite; a NaN duration fails the first test.
TKZ_EXPORT int kvrna_setconfig(float speed, float f0Level, float timbreLevel, float regLevel, float excLevel,
                               float duration, int n, const float* times, const float* targetF0,
                               const float* overrides, const float* vibratoDepth, const float* vibratoRate,
                               kvrnaHandle* handle) {
  const tkz::platform::CancellationHold hold;
  if (handle == nullptr || handle->state == nullptr || !(duration > 0.0f) || !std::isfinite(duration)) return 1;
  // Among the arrays, times must be wholly finite, while targetF0 and overrides need only be free
  // of NaN. All three must hold at least n entries. vibratoDepth and vibratoRate are not checked
  // here.
  const UnitRequest request{speed,    f0Level, timbreLevel, regLevel,  excLevel,     duration,
                            n,        times,   targetF0,    overrides, vibratoDepth, vibratoRate};
  // Values and arrays the unit cannot be configured from fail before the unit (and its renderer) is
  // touched.
  if (!UnitRequestLevelsFinite(request) || n < 1 || times == nullptr || targetF0 == nullptr ||
      overrides == nullptr || !AllFinite(times, n) || AnyNaN(targetF0, n) || AnyNaN(overrides, n)) {
    return 1;
  }
  try {
    // The renderer is released before the frames are gathered, so it is gone even when the calls
    // below then fail.
    handle->state->ReleaseRenderer();
    // The frame buffer belongs to the unit's store and is reused by setconfig and modifysynf0.
    SampleFrames& frames = StoreOf(*handle->state).frames;
    if (!GatherSampleFrames(*handle, frames)) return 1;
    const int result = ConfigureUnit(*handle, request, frames);
    // Room for the smoothing of the per-frame timbre regression, so that it runs without allocating
    // for any host spectrum of up to kRegressionPartials partials.
    std::vector<float>& work = handle->state->timbreWork;
    // The work buffer only grows, and only after a successful configuration. A buffer that is
    // already long enough is left as it is.
    const int length = NPW::CepstralSmoothLength(kRegressionPartials, 0);
    if (result == 0 && static_cast<int>(work.size()) < length) work.resize(static_cast<size_t>(length));
    return result;
  } catch (...) {
    tkz::platform::PassForcedUnwind();
    return 1;
  }
}

// Replaces the synthesis f0 of a configured unit. Unlike setconfig, it does not check times for
// finiteness here.
TKZ_EXPORT int kvrna_modifysynf0(int count, const float* times, const float* newF0, kvrnaHandle* handle) {
  const tkz::platform::CancellationHold hold;
  if (handle == nullptr || handle->state == nullptr) return 1;
  if (count < 1 || times == nullptr || newF0 == nullptr || AnyNaN(newF0, count)) return 1;
  try {
    SampleFrames& frames = StoreOf(*handle->state).frames;
    if (!GatherSampleFrames(*handle, frames)) return 1;
    return ReplaceF0(*handle, count, times, newF0, frames);
  } catch (...) {
    tkz::platform::PassForcedUnwind();
    return 1;
  }
}

// Both host partial lists are passed on as given, with their counts. Returns 1 when there is no
// state, no track with regions, or no time map; the time map exists only once the unit has been
// configured.
TKZ_EXPORT int kvrna_compute_gain_and_f0(int count1, const float* frequencies1, const float* magnitudes1,
                                         int count2, const float* frequencies2, const float* magnitudes2,
                                         float* gainOut, float* f0Out, kvrnaHandle* handle) {
  const tkz::platform::CancellationHold hold;
  if (handle == nullptr || handle->state == nullptr) return 1;
  try {
    KLIVSampleState& state = *handle->state;
    const NPW::CSMSGenericTrack* track = SampleTrack(state);
    if (track == nullptr || TrackRegionCount(track) == 0 || state.timeMap == nullptr) return 1;
    // Render start and end are divided by 1000 and mapped through the time map into the track's
    // time, then turned into frame indices.
    const double startTime = state.timeMap->GetValue(state.renderStart / 1000.0);
    const double endTime = state.timeMap->GetValue(state.renderEnd / 1000.0);
    const int first = FrameIndexAt(*track, startTime);
    bool endFound = false;
    // If no frame is found at the end time, last falls back to first, so the span holds a single
    // frame.
    int last = FrameIndexAt(*track, endTime, &endFound);
    if (!endFound) last = first;
    UnitStore& store = StoreOf(state);
    // GainFrames returns how many frames it wrote. Only that many are passed on, even if the
    // store's vector is longer.
    const int spanCount = GainFrames(*track, first, last, store.gainFrames);
    // The edge is the first frame for an attack and the last frame otherwise.
    const int edgeIndex = state.attack != 0 ? first : last;
    const int edgeCount = GainFrames(*track, edgeIndex, edgeIndex, store.edgeFrames);
    const PartialList host1{count1, frequencies1, magnitudes1};
    const PartialList host2{count2, frequencies2, magnitudes2};
    // The edge pointer is null when no edge frame was gathered.
    return ComputeGainAndF0(*handle, host1, host2,
                            std::span<const GainFrame>(store.gainFrames.data(), static_cast<size_t>(spanCount)),
                            edgeCount > 0 ? &store.edgeFrames.front() : nullptr, gainOut, f0Out);
  } catch (...) {
    tkz::platform::PassForcedUnwind();
    return 1;
  }
}

}  // extern "C"
