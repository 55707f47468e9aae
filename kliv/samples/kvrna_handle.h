#pragma once

// The engine handle of the kvrna_ exports and the state of the one sample it has loaded.
//
//   kvrnaHandle* h = kvrna_Create();                 // no state: levels 0, hop 256, 44100 Hz
//   kvrna_CKLIVloadSample(db, 0, path, "a", h);      // h->state describes the sample
//   kvrna_setconfig(..., h);                         // shapes referenced, target duration > 0
//   kvrna_Destroy(h);                                // frees the state and everything it owns
//
// A handle moves from created (no state) to loaded (state, target duration 0) to configured. The state
// owns every object it points at except `sample`, which belongs to the database the sample came from
// (that database must outlive the handle). A handle is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kliv/parameters/voice_effect_parameters.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/base/envelope.h"
#include "tkz/kvrna.h"

namespace NPW {
class CDBKLIV;
class CDBKLIVSample;
class CSMSCollection;
class CSMSGenericTrack;
class CSoundIO;
}  // namespace NPW

class KLIVRenderer;

namespace tkz::kliv {
struct UnitStore;
}  // namespace tkz::kliv

// How one control level rises at the start of a unit and falls at its end (all 0..1 fractions).
struct KlivLevelShape {
  float lh = 0.0f;
  float lv = 0.0f;
  float rh = 0.0f;
  float rv = 0.0f;
  float top = 0.0f;
};

// A smoothed spectral envelope at a segment boundary: count values every `step` Hz.
struct KlivTimbreCurve {
  float* values = nullptr;  // malloc'd
  int32_t capacity = 0;     // floats `values` holds
  int32_t count = 0;
  float step = 0.0f;
  float startValue = 0.0f;
};

using CollectionOwner = std::unique_ptr<NPW::CSMSCollection, void (*)(NPW::CSMSCollection*)>;

struct KLIVSampleState {
  KLIVSampleState();
  ~KLIVSampleState();
  KLIVSampleState(const KLIVSampleState&) = delete;
  KLIVSampleState& operator=(const KLIVSampleState&) = delete;

  // Tears the renderer down (it borrows the time map, which stays with the state); with
  // keepEndedRenderer set, a renderer that has rendered is kept as the ended one instead.
  void ReleaseRenderer();

  NPW::CDBKLIVSample* sample = nullptr;  // owned by the database
  std::string name;
  // One element holding the sample's "kvrna" track. The collections are made (with their deleter) where
  // the spectral-model classes are known, so the state itself needs none of them.
  CollectionOwner sourceCollection{nullptr, nullptr};
  float btime = 0.0f;
  float etime = 0.0f;
  float onset = 0.0f;
  float sustain = 0.0f;
  float f0 = 0.0f;  // reference f0, cents re 440 Hz
  float shrunkF0Correction = 0.0f;
  float gain = 0.0f;
  float secondaryGain = 0.0f;
  float configGain = 0.0f;
  // Set when kvrna_compute_gain_and_f0 was given no partials to measure against (the host's frame at the
  // join is silent): the unit's level cannot be matched to the host's, and played at its recorded level
  // it would stand out far above the voice, so it sounds nothing. Cleared by a measurement that succeeds.
  uint8_t levelUnmatched = 0;
  KLIVRenderer* renderer = nullptr;
  // Built ahead of the unit's first audio call (PrepareUnitRenderer) and not yet started: the first call
  // starts it; until then nothing looks it up as a partner. Released with the renderer.
  KLIVRenderer* preparedRenderer = nullptr;
  uint8_t preparedBound = 0;  // the renderer built ahead is bound to the sample (its first step)
  // Set by PrepareUnit (the engine prepares its units off the render thread): a renderer whose unit ends
  // on the render thread is kept, not freed there, and goes with the state.
  uint8_t keepEndedRenderer = 0;
  KLIVRenderer* endedRenderer = nullptr;
  SynthesisParameterSet* synthesisParameters = nullptr;
  VoiceEffectParameters* effectParameters = nullptr;
  CollectionOwner outputCollection{nullptr, nullptr};  // handed to the renderer
  NPW::CSoundIO* sound = nullptr;
  int32_t f0Count = 0;
  int32_t f0Room = 0;         // values the two arrays below hold
  float* f0Times = nullptr;   // seconds relative to btime (malloc'd)
  float* f0Values = nullptr;  // cents re 440 Hz, -FLT_MAX unvoiced (malloc'd)
  NPW::CEnvelope* timeMap = nullptr;
  NPW::CEnvelope* targetF0 = nullptr;
  float renderStart = 0.0f;
  float renderEnd = 0.0f;
  uint8_t attack = 1;
  uint8_t relativeRate = 0;
  int32_t preserveTKZEnergy = 3;
  int32_t hfc = 0;
  int32_t HFCorrMode = 0;
  int32_t f0Mode = 0;
  uint8_t preserveModulationEnergyWhenHarmonicIsRaised = 0;
  uint8_t LFHFDecomposition = 1;
  uint8_t LFHFDecomposition_computeCorr = 1;
  float LFSourceScaling = 1.0f;
  float maxTS = 1.5f;
  uint8_t ignoreDurationCtrl = 0;
  uint8_t forceFadeBoundariesAtVowelsegment = 0;
  int32_t advanceFadeIn = 10;
  int32_t delayFadeOut = 10;
  int32_t fadeMode = 0;
  uint8_t fadeHPF = 0;
  float fadeReg = 0.0f;
  uint8_t muteVowelToSilenceArticulation = 0;
  uint8_t useOrigF0InAttackPre = 0;
  float baselineOffset = 0.0f;
  float pendingSamples = 0.0f;
  NPW::CEnvelope* baseline = nullptr;  // cents; vibrato samples only
  float prePostWindowStart = -1.0f;
  float prePostWindowEnd = -1.0f;
  float phaseNoiseAttenuationInPrePostSegment = 1.0f;
  KlivTimbreCurve attackTimbre;
  KlivTimbreCurve releaseTimbre;
  // The regression's smoothing output, one per handle; sized by kvrna_setconfig so that the per-frame
  // regression does not allocate.
  std::vector<float> timbreWork;
  // What configuring, editing and measuring the unit work in (kliv/samples/unit_store.h); made on first
  // use, or ahead with its room for the unit.
  std::unique_ptr<tkz::kliv::UnitStore> unitStore;
  uint8_t vibrato = 0;
  uint8_t nameSubstituted = 0;
  uint8_t f0Fallback = 0;
};

struct kvrnaHandle {
  KLIVSampleState* state = nullptr;
  float speed = 0.0f;
  float f0Level = 0.0f;
  float timbreLevel = 0.0f;
  float regLevel = 0.0f;
  float excLevel = 0.0f;
  KlivLevelShape* shapes[4] = {};  // f0, timbre, reg, exc; set by kvrna_setconfig
  KlivLevelShape f0Shape;
  KlivLevelShape timbreShape;
  KlivLevelShape regShape;
  KlivLevelShape excShape;
  float targetDuration = 0.0f;
  int32_t hop = 256;
  float sampleRate = 44100.0f;
};

namespace tkz::kliv {

inline constexpr int32_t kHop = 256;

// The database behind an exported handle, and back.
inline NPW::CDBKLIV* ToDatabase(KlivDatabase* database) { return reinterpret_cast<NPW::CDBKLIV*>(database); }
inline KlivDatabase* ToHandle(NPW::CDBKLIV* database) { return reinterpret_cast<KlivDatabase*>(database); }

// Builds the unit's renderer ahead of its first audio call, so that the call renders at once; the
// renderer stays apart until then. 0 when one is built or the unit already has one; 1 for a handle
// without a configured unit or when a part cannot be built.
int PrepareUnitRenderer(kvrnaHandle* handle);
// Everything a configured unit's audio calls would allocate, done now (the engine runs it off the render
// thread, between a voice's set-up and its first sound): the renderer built and bound, every sample
// frame split ahead, room for the unit's whole output, output frames made and their stock turned on
// (OutputFrameStock), and the unit's renderer kept, not freed, when it ends on the render thread. The
// audio is the same as without it. 0 when done (or the unit already renders); 1 as PrepareUnitRenderer.
int PrepareUnit(kvrnaHandle* handle);
// One step of the work a renderer built ahead can do before its first audio call: the first binds
// the sample (its region and sound buffer); each later one splits up to `frames` more of the sample's
// frames into slow and fast parts, kept for the render, and makes as many more output frames ready.
// 1 while work remains; 0 when none does or the handle has no renderer built ahead (a binding that
// fails releases it: the first audio call then fails as it would have). The engine no longer calls it
// (its worker prepares a unit whole with PrepareUnit); it stays as the one way to bind a renderer and
// split its frames a few at a time, which the tests of a renderer bound again and of one built ahead
// being no partner before it starts go through.
int PrepareUnitRendererStep(kvrnaHandle* handle, int frames);

// Destroys the handle's state, if any.
void DestroyState(kvrnaHandle& handle);

}  // namespace tkz::kliv

// The three segment durations of the handle's sample (onset - btime, sustain - onset, etime - sustain,
// seconds): 0, or 1 when the handle, its state or the output is null.
int GetSegmentDurations(float* durations, const kvrnaHandle* handle);
