#pragma once

// Multiphone voices: a note's attack or release sung by a recorded multiphone sample of a compact KLIV
// database instead of the engine's own units. One `KlivVoice` per sounding voice lives in the
// instance's list (synth/instance/multiphone_voices.cpp); the instance reaches the multiphone engine through a
// `KlivEngineCalls` table, the library's own kvrna_ functions unless a test or fuzz target gives its
// own.
//
//   KlivEngineCalls calls = DefaultKlivEngineCalls();
//   calls.getAudioChunk = &MyRecordingChunk;   // a fake engine
//   instance.SetKlivEngineCalls(&calls);       // null: the library's own again
//
// Guarantees: the per-frame work of the voices allocates nothing; a voice's set-up (once per request)
// keeps its arrays in the instance's reusable storage.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/curves/envelope.h"
#include "platform/aligned.h"
#include "sms/frame.h"
#include "synth/output/output_block_writer.h"
#include "tkz/kvrna.h"

namespace TKZ5 {

// The multiphone engine's functions as the instance calls them (same arguments and results as the
// kvrna_ exports of include/tkz/kvrna.h).
struct KlivEngineCalls {
  kvrnaHandle* (*create)();
  void (*destroy)(kvrnaHandle*);
  int (*loadSample)(KlivDatabase*, int, KlivLabelPath, const char*, kvrnaHandle*);
  int (*getSampleInf)(KlivSampleInfo*, kvrnaHandle*);
  int (*setconfig)(float, float, float, float, float, float, int, const float*, const float*, const float*,
                   const float*, const float*, kvrnaHandle*);
  int (*getsynf0)(int*, float**, float**, kvrnaHandle*);
  int (*getTimeMap)(float*, kvrnaHandle*);
  int (*computeGainAndF0)(int, const float*, const float*, int, const float*, const float*, float*, float*,
                          kvrnaHandle*);
  int (*modifysynf0)(int, const float*, const float*, kvrnaHandle*);
  int (*applyTimbreRegression)(int, float, float*, float, int, kvrnaHandle*);
  // Null in a build without the audio export: no voice is set up then.
  int (*getAudioChunk)(int, float, float*, float*, float*, float*, float*, float*, int, const float*, const float*,
                       float, float, float, int, float, float, float, kvrnaHandle*, double, double, double, uint8_t,
                       uint8_t, uint8_t, uint8_t, uint8_t, double, double, float, double, kvrnaHandle*);
  // Builds, ahead of any voice, what the engine's renderers share and read once per process (the
  // instance calls it when it starts with a multiphone database to sing from); may be null.
  void (*prepare)();
  // Builds a set-up voice's renderer ahead of its first audio call (in a frame before it sounds), so
  // that call does not build it; 0 when built. May be null: the first audio call builds it then.
  int (*prepareRenderer)(kvrnaHandle*);
  // One budgeted step of the work a renderer built ahead does before its first audio call (up to the
  // given number of sample frames); 1 while work remains. May be null.
  int (*prepareRendererStep)(kvrnaHandle*, int);
};

// The library's own kvrna_ functions.
const KlivEngineCalls& DefaultKlivEngineCalls();

// The multiphone peak frame's levels, on a computed unit frame: peaks above halfRate are dropped from
// the first one on; every peak below takes the frame's EpR model response (floor -100 dB), raised by
// 6 dB per octave of the transposition ratio, or no level (-FLT_MAX) when the frame has no EpR model.
void SetEpRPeakLevels(CSMSFrame& frame, float halfRate, float ratio);

// One multiphone voice (fields in their documented order).
struct KlivVoice {
  enum FadeState : int32_t { kSilent = 0, kStarting = 1, kSounding = 2, kFadingOut = 3, kFadingIn = 5 };

  kvrnaHandle* handle = nullptr;  // owned: released with the engine's destroy call
  // Cents relative to 440 Hz at position (time - onset) / 1000.
  CEnvelope pitchCurve;
  double fadeInStart = -1.0;
  double onset = -1.0;
  double noteOffset = 0.0;  // the voice's first frame less its note's multiphone start, in seconds
  double sustainEnd = -1.0;
  double endTime = 0.0;     // deleted once the stream time passes it by more than one frame period
  double sampleTimeOffset = 0.0;  // release voices: onset less the region start time
  float level = 0.0f;
  float attackGain = 0.0f;
  float releaseGain = 0.0f;
  float fadeInPitchOffset = 0.0f;
  float fadeOutPitchOffset = 0.0f;
  int32_t fadeState = kSilent;
  std::unique_ptr<float[]> audio;  // one hop
  uint8_t noFadeIn = 0;
  float pitchLevel = 0.0f;
  float timbreLevel = 0.0f;
  float excLevel = 0.0f;
  float regLevel = 0.0f;
  int32_t fadeInLength = 10;  // frames
  int32_t fadeOutLength = 10;
  int32_t fadeMode = 0;
  uint8_t highPassFade = 0;
  float timbreRegression = 0.0f;
  float timeMap[4] = {};  // the third is the lead time, the fourth onset to sustain end
  uint8_t attack = 0;
  uint8_t alias = 0;
  uint8_t f0Only = 0;
  uint8_t vibrato = 0;
  uint8_t muteToSilence = 0;
  uint8_t fixedBoundaries = 0;
  uint8_t sounding = 1;
  // The frame the voice was set up in, and whether its renderer was asked for (built ahead, or by its
  // first audio call).
  int32_t setUpFrame = 0;
  uint8_t rendererAsked = 0;
  uint8_t rendererAhead = 0;  // built ahead, with work left for the frames before the voice sounds

  // What the output block writer reads of the voice, refreshed around each block.
  MultiphoneVoiceMix mix;

  KlivVoice();
  double LeadTime() const { return timeMap[2]; }
};

// The instance's multiphone state: its voices and the storage their set-up and mixing reuse.
struct MultiphoneState {
  const KlivEngineCalls* calls = nullptr;  // null: the library's own
  std::vector<std::unique_ptr<KlivVoice>> voices;
  std::vector<MultiphoneVoiceMix*> mixes;  // the writer's view of the voices
  CSMSFrame workFrames[2];
  CSMSFrame scratchFrame;
  float reportedValue = 0.0f;
  std::vector<float> workList;      // at least 350 entries
  std::vector<float> savedMagnitudes;
  // Set-up arrays, reused from one voice to the next.
  std::vector<float> times, targets, overrides, curve3, curve4, shiftedTimes, newPitches;
  // The large buffers of the voices' renderers, kept when a voice ends on the render path and taken by
  // the next voice's renderer: handing them back to the system there stalls the frame by tens of
  // milliseconds. Room for the blocks of a few renderers; emptied when the engine stops.
  tkz::platform::ZeroedBlockCache blockCache{kKeptRendererBlocks};
  uint32_t aheadTurn = 0;  // the voices built ahead take turns at their steps
  static constexpr std::size_t kKeptRendererBlocks = 512;

  // A sample loaded into a handle ahead of its voice's set-up, by what the set-up would load: a
  // note's attack sample two frames before the set-up, its release sample one frame before, so that
  // no frame pays for two loads and the set-up's frame for none. Owned (released with the engine's
  // destroy call) until a set-up asking for the same sample takes it; one that the frame of its set-up
  // passed without taking it (the note changed in between) is released then, not held (megabytes)
  // until the side's next load ahead.
  struct LoadedSample {
    kvrnaHandle* handle = nullptr;
    int32_t databaseId = -1;
    KlivLabelPath path{};
    const char* name = nullptr;  // the dictionary's phoneme name or a fixed text: kept for the engine's life
    int32_t setUpFrame = -1;     // the frame whose set-up is to take it
  };
  LoadedSample loadedAhead[2];  // by side: 0 attack, 1 release

  const KlivEngineCalls& Calls() const { return calls != nullptr ? *calls : DefaultKlivEngineCalls(); }
};

}  // namespace TKZ5
