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
// Guarantees: the per-frame work of the voices allocates nothing, and neither does a voice's set-up:
// with the library's own table, a sample loads (and its voice is made) on the worker thread
// (platform/worker_thread.h), the set-up works in storage reserved there and in the instance's storage
// made at Start, the voice's renderer is prepared there before the voice sounds, and a voice that ends
// is torn down there. A table of the caller's own runs all of that on the engine's thread unless it
// says its functions may run elsewhere (offRenderThread).

#include <cstdint>
#include <memory>
#include <vector>

#include "base/curves/envelope.h"
#include "platform/worker_thread.h"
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
  // Does, after a voice's set-up and before its first audio call, everything that call and the later
  // ones would allocate (tkz::kliv::PrepareUnit); 0 when done. May be null: the audio calls then do it.
  int (*prepareUnit)(kvrnaHandle*);
  // Reserves, once a sample has loaded, the storage its unit's configuration, gain measurement and f0
  // edits work in, for up to the given number of request points (tkz::kliv::ReserveUnitStorage); may be
  // null.
  int (*reserveUnit)(kvrnaHandle*, int32_t);
  // Nonzero: the functions may run on the worker thread while the engine renders (the library's own);
  // 0: loads, preparation and tear-down run on the engine's thread, as a stand-in may need.
  uint8_t offRenderThread = 0;
};

// The library's own kvrna_ functions.
const KlivEngineCalls& DefaultKlivEngineCalls();

// The multiphone peak frame's levels, on a computed unit frame: peaks above halfRate are dropped from
// the first one on; every peak below takes the frame's EpR model response (floor -100 dB), raised by
// 6 dB per octave of the transposition ratio, or no level (-FLT_MAX) when the frame has no EpR model.
void SetEpRPeakLevels(CSMSFrame& frame, float halfRate, float ratio);

// One multiphone voice (fields in their documented order). Made with its handle by a sample load, off
// the render thread; prepared there after its set-up (Prepare) and torn down there (Retire, which frees
// the voice itself). The render thread calls nothing on the handle while the preparation runs.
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
  // The frame the voice was set up in.
  int32_t setUpFrame = 0;

  // What the output block writer reads of the voice, refreshed around each block.
  MultiphoneVoiceMix mix;

  // The table the handle was made with, and the work handed to the worker for the voice.
  const KlivEngineCalls* calls = nullptr;
  tkz::platform::WorkerTask preparation{&Prepare, this};
  tkz::platform::WorkerTask teardown{&Retire, this, true};

  KlivVoice();
  double LeadTime() const { return timeMap[2]; }
  static void Prepare(void* voice);
  static void Retire(void* voice);
};

// A multiphone sample loaded on the worker thread ahead of its voice's set-up, by what the set-up would
// load: its database, side, label path and name. The render thread fills the request and hands the task
// over; the worker makes the voice with its handle, loads the sample into it and reserves the storage its
// set-up works in; the set-up that asks for the same sample takes the voice once the task is done.
struct SampleLoad {
  tkz::platform::WorkerTask task{&Run, this};
  // The request.
  const KlivEngineCalls* calls = nullptr;
  KlivDatabase* database = nullptr;
  int32_t side = 0;
  int32_t databaseId = -1;
  KlivLabelPath path{};
  const char* name = nullptr;  // the dictionary's phoneme name or a fixed text: kept for the engine's life
  int32_t hop = 256;           // samples of audio a voice takes per frame
  int32_t points = 0;          // the most frames a set-up configures the unit for
  int32_t setUpFrame = -1;     // the frame whose set-up is to take it (-1: the set-up under way)
  uint8_t handedOver = 0;      // the render thread's view: handed to the worker and not taken since
  uint8_t abandoned = 0;       // given up while it ran (no set-up will take it): torn down once done
  // The result: the voice with its handle and the sample loaded; null when the load failed.
  std::unique_ptr<KlivVoice> voice;

  static void Run(void* load);
  bool Is(int32_t side, int32_t databaseId, const KlivLabelPath& path, const char* name) const;
};

// The instance's multiphone state: its voices and the storage their set-up and mixing reuse.
struct MultiphoneState {
  // The most voices at once (a set-up beyond them makes none), and the loads under way or waiting for
  // their set-up: the samples of the notes whose set-up comes within kLoadAheadFrames frames, two kept
  // for a set-up whose sample was not loaded ahead.
  static constexpr std::size_t kMostVoices = 32;
  static constexpr int kLoadSlots = 10;
  // About a second at 44.1 kHz: time for the worker to load the samples of many engines' notes that
  // start together (a note's message arrives many seconds before, so its frames are planned by then).
  static constexpr int kLoadAheadFrames = 172;

  const KlivEngineCalls* calls = nullptr;  // null: the library's own
  std::vector<std::unique_ptr<KlivVoice>> voices;
  std::vector<MultiphoneVoiceMix*> mixes;  // the writer's view of the voices
  CSMSFrame workFrames[2];
  CSMSFrame scratchFrame;
  float reportedValue = 0.0f;
  std::vector<float> workList;      // at least 350 entries
  std::vector<float> savedMagnitudes;
  // Set-up arrays, reused from one voice to the next (room for setUpPoints values made at Start).
  std::vector<float> times, targets, overrides, curve3, curve4, newPitches;
  int32_t setUpPoints = 0;  // the most frames a set-up region takes: the timeline's frames
  SampleLoad loads[kLoadSlots];

  const KlivEngineCalls& Calls() const { return calls != nullptr ? *calls : DefaultKlivEngineCalls(); }
};

}  // namespace TKZ5
