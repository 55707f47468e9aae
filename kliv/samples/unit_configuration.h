#pragma once

// Configuring a loaded KLIV sample for one output unit: the control levels, the output interval and
// the time map from output time to sample time, the unit's target f0 curve and the pitch-shift ratio
// (parameter 185 of the effect parameters) that the renderer applies. Vibrato samples re-time their
// own modulation around the baseline so that a vibrato keeps its character when stretched.
//
//   tkz::kliv::SampleFrames frames = GatherFrames(track);      // pitch of every frame of region 0
//   tkz::kliv::ConfigureUnit(handle, request, frames);          // 0, or 1
//
// Times are seconds; positions on the curves are seconds / 1000; pitch in cents re 440 Hz, -FLT_MAX
// unvoiced. Nothing here allocates beyond the curves and arrays the state owns and its unit store
// (kliv/samples/unit_store.h), which a caller sizes ahead to configure without allocating.

#include <cstdint>
#include <vector>

#include "kliv/samples/kvrna_handle.h"

namespace tkz::kliv {

// t on the grid of hop-sample blocks: floor(rate t / hop + 0.5) hop / rate.
float SnapToHopGrid(float t, float rate, int32_t hop);
// The level of a shape at x (0..1): a rise to `top` over lh, a fall over 1 - rh, each shaped by its
// curvature (lv, rv: 0.5 linear).
float EvaluateLevelShape(float x, const KlivLevelShape& shape);

// One frame of the sample's first region as configuration reads it.
struct SampleFramePitch {
  double time = 0.0;  // seconds
  float cents = 0.0f; // the frame's pitch (or the f0 of its feature block when f0Mode is not 0)
};

// The partial magnitudes (dB) of the frame at a segment boundary; partial 0 is the zero-frequency entry.
struct BoundaryPartials {
  std::vector<float> magnitudes;
  float step = 0.0f;  // frequency of partial 1, Hz
};

struct SampleFrames {
  std::vector<SampleFramePitch> pitch;  // region 0, in time order
  double duration = 0.0;                // of the whole track, seconds
  BoundaryPartials boundary;            // at btime (attack) or etime (release)
};

// The caller's request (the arguments of kvrna_setconfig).
struct UnitRequest {
  float speed = 0.5f;
  float f0Level = 0.5f;
  float timbreLevel = 0.5f;
  float regLevel = 0.5f;
  float excLevel = 0.5f;
  float duration = 0.0f;
  int n = 0;
  const float* times = nullptr;
  const float* targetF0 = nullptr;
  const float* overrides = nullptr;
  const float* depth = nullptr;
  const float* rate = nullptr;
};

// The work arrays of ApplyConfigCurves (the re-timing of a vibrato sample's modulation), reused from one
// call to the next: a call whose arrays have the room it needs allocates nothing. Sized by the sample's
// frames (k, the f0 curve's points) and the request points (n).
struct ConfigurationScratch {
  std::vector<double> pointTimes;   // the f0 curve's points: times (seconds) ...
  std::vector<float> pointValues;   // ... and values; k
  std::vector<float> modulation;    // the modulation at each point; k
  std::vector<float> stretch;       // over the analysis stretch, less its mean; at most k
  std::vector<float> extension;     // mirrored at both ends; k + 2 (k / 2)
  std::vector<double> correlation;  // the stretch against itself; at most k / 2
  std::vector<float> window;        // 2 h + 1, h at most k / 2
  std::vector<double> match;        // 2 r + 1, r at most h
  std::vector<double> mapped;       // request point times mapped to sample time; n
  std::vector<double> positions;    // fractional point indexes of those; n
  std::vector<double> followed;     // the re-timed indexes; n
  std::vector<double> followedTimes;
  std::vector<float> base;          // the baseline at each request point; n
  std::vector<float> retimed;       // the re-timed modulation; n
  std::vector<float> smooth;        // low-passed; n
  // Room for a sample whose f0 curve has up to `points` points and requests of up to `requests`.
  void Reserve(int32_t points, int32_t requests);
};

// Whether the speed and the four levels are finite numbers (they are clamped to 0 .. 1, which a NaN
// would pass).
bool UnitRequestLevelsFinite(const UnitRequest& request);

// Steps of kvrna_setconfig after the renderer is released and the track is found: 0, or 1 (nothing
// of the state changed) for a request or frame set that cannot be configured.
int ConfigureUnit(kvrnaHandle& handle, const UnitRequest& request, const SampleFrames& frames);

// The sample's own f0 curve over sample time: one point per frame (cubic, -10000..10000 cents,
// min-as-silence when asked); the ends repeat their neighbours.
void BuildSampleF0Curve(const SampleFrames& frames, NPW::CEnvelope& curve, float minimum, float maximum,
                        bool minAsSilence);

// The source f0 of every request point (cents), re-timing a vibrato sample's modulation when the state
// has a baseline curve; in the work arrays of `scratch` (null: arrays of its own).
void ApplyConfigCurves(int n, float* out, float btime, const float* times, const KLIVSampleState& state,
                       const kvrnaHandle& levels, const NPW::CEnvelope& sampleF0, const float* depth,
                       const float* rate, ConfigurationScratch* scratch = nullptr);

}  // namespace tkz::kliv
