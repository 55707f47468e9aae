#pragma once

// What the frame renderers of one synthesis instance keep from frame to frame, and the small helpers
// they share. A voiced frame gets EpR-shaped harmonic magnitudes, minimum phases from the cepstrum of
// its harmonic levels plus the period phase and a little jitter, and a complex spectrum transplanted from
// the unit's recorded spectrum: the region around each recorded harmonic moved to the target harmonic,
// scaled to its level and rotated to its phase (SynthInstance::RenderVoicedFrame for sequenced voices,
// RenderRealtimeFrame for real-time ones, synth/instance/voiced_renderers.cpp). Unvoiced frames take the unit's
// spectrum as it is (synth/instance/unvoiced_renderer.cpp).
//
//   auto state = std::make_unique<RenderState>(&timeline, 44100.0f, bins);  // at an engine's start
//   ... the renderers read and write it through the instance ...
//
// Guarantees: everything the renderers write lives here, one per instance (the phase-jitter tables and
// their generator included), so engines on any threads render the same audio as one at a time; every
// buffer is sized here, so rendering a frame allocates nothing.

#include <array>
#include <cfloat>
#include <cstdint>
#include <vector>

#include "platform/random.h"
#include "sms/frame.h"
#include "synth/render/harmonic_gain_shaper.h"
#include "synth/render/level_curve.h"
#include "synth/render/noise_bank.h"

namespace TKZ5 {

struct NoteEvent;
class TrackTimeline;

// One target harmonic's source in the recording: the source peak (-1 none) and harmonic number, the
// rotation from the source phase to the target phase and the level ratio.
struct HarmonicMapEntry {
  int32_t index = -1;
  int32_t harmonic = 0;
  float angle = 0.0f;
  float cosine = 1.0f;
  float sine = 0.0f;
  float gain = 1.0f;
};

// A value that glides over 30 frames to its new level whenever the unit (its key) changes.
struct SmoothingState {
  static constexpr int32_t kGlideFrames = 30;
  float lastKey = -FLT_MAX;
  float lastValue = -1.0f;
  float delta = 0.0f;
  float startValue = -1.0f;
  int32_t counter = -1;

  void Reset() { *this = SmoothingState{}; }
  // One frame of the glide toward v for the unit of `key`; the value to use.
  float Glide(float v, float key);
};

// What shaped a voiced frame's harmonic levels: the factor on the excitation slope, the formant shift
// and the brightness (1, 0 and 0 for a frame without an EpR model).
struct VoicedFactors {
  float slope = 1.0f;
  float formant = 0.0f;
  float brightness = 0.0f;
};

// The factor on the excitation slope for a slope control v (0..1): 0.85 .. 1 .. 4.
float SlopeFactor(float v);
// The formant shift of a control value v: 4 (v - 0.5)^2, positive up to 0.5 and negative above.
float FormantShiftOfValue(float v);
// The frequency at which the EpR model is read for a peak, for a formant shift amount.
float FormantWarp(float shift, float frequency);
// Phase wrapped into [0, 2 pi).
float WrapPhase(float phase);
// Room for n spectrum entries (the envelope arrays), zeroed, keeping larger storage.
void SizeSpectrum(CSMSFrame& frame, int32_t n);
// target - source wrapped into [-pi, pi]; 0 when either is not finite.
float PhaseDifference(float target, float source);

// re[l] and im[l] times weights[l] for l < n (the voice-quality effects' spectral weights).
void WeighSpectrum(float* re, float* im, const float* weights, int32_t n);

// How a recorded spectrum is transplanted onto a voiced frame's harmonics (TransplantHarmonicSpectrum).
struct TransplantSettings {
  float pitch = 0.0f;      // the output frame's pitch (Hz, above 0)
  float source = 0.0f;     // the recording's pitch (Hz)
  float ratio = 1.0f;      // the transposition ratio
  float perHz = 0.0f;      // entries of the full-size spectrum per Hz
  float step = 1.0f;       // entries of the full-size spectrum per output entry
  int32_t bins = 0;        // entries of the full-size spectrum
  float limit = 0.0f;      // no harmonic whose recorded centre lies above it (Hz)
  float noise = 0.0f;      // the aspiration amount (sequenced voices): the harmonics keep 1 - noise
  bool realtime = false;   // entries are set rather than added to
  const HarmonicGainShaper* shaper = nullptr;  // the per-entry gains of a shaped real-time frame, or null
  bool scaleLoudness = false;                  // transplanted entries are then scaled by the loudness
  float loudness = 1.0f;
};

// Moves the recording's complex spectrum (its envelope arrays) around each source harmonic onto the
// output frame's envelope arrays near the output harmonic the map pairs it with, interpolated between
// recorded entries, scaled and rotated by the map entry. Entries nearest no output harmonic, or
// between harmonics beyond the blend window, are left as they are.
void TransplantHarmonicSpectrum(const CSMSFrame& recording, const std::array<HarmonicMapEntry, 500>& map,
                                const TransplantSettings& settings, CSMSFrame& out);

struct RenderState {
  static constexpr int32_t kMapSize = 500;
  static constexpr int32_t kJitterSize = 1000;
  static constexpr int32_t kCorrections = 500;
  static constexpr uint32_t kJitterSeed = 23;
  static constexpr int kSequencedJitter = 0;
  static constexpr int kRealtimeJitter = 1;

  RenderState(TrackTimeline* timeline, float rate, int32_t bins);
  // Both jitter tables anew from the instance's generator seeded again (at frame 0).
  void RefillJitter();

  NoiseBank noise;
  HarmonicGainShaper shaper;
  std::array<HarmonicMapEntry, kMapSize> map{};
  std::vector<float> cepstrum;  // 2 x bins + 2
  std::array<std::array<float, kJitterSize>, 2> jitter{};
  tkz::platform::RandomSequence random{kJitterSeed};
  SmoothingState brightness;
  SmoothingState slope;
  SmoothingState formant;
  CSMSFrame noteStart;
  CSMSFrame noteEnd;
  uint8_t noteEndCaptured = 0;
  std::array<float, kCorrections> corrections{};
  uint8_t correctionsCleared = 0;
  const NoteEvent* currentEvent = nullptr;
  int32_t spectrumStep = 2;
  std::vector<float> vqmWeights;  // the voice-quality effects' spectral weights; empty without them
  LevelCurve curve;
  // The stretched-consonant resynthesis: the analysed noise (FFT size + 2 values).
  std::vector<float> analysis;
};

}  // namespace TKZ5
