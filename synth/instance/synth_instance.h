#pragma once

// The synthesizer behind one engine slot: it keeps the host's set-up, the tuning, the per-frame curve
// segments and the audible start, and renders one 256-sample frame per call.
//
//   SynthInstance instance(&GlobalVoiceRegistry(), EngineMutex());
//   VoiceSetup setup;                      // rate, frames per block, mode, tuning, segments
//   if (instance.LoadVoice(setup) == 0) {  // -3: no common singer; -4: the named singer is unusable
//     instance.Start();
//     instance.RenderBlock(events, &block, nullptr);   // one frame into an OutputBlock
//     instance.Stop();
//   }
//
// The instance holds its voice parameter set, its timeline and note sequencer (the score side calls
// back through SynthInstanceServices), the two output frame processors and the unit frame reader built
// at start, and the render loop's state. Each frame the loop decodes the events (the planners take the
// engine mutex for the shared voices they plan with), reads the frame's slot and parameters, switches
// the singer, fetches the unit frame, keeps the period phase and writes the block. Joins are prepared ahead within the sequencer's event delay, and the
// vibrato, transposition, join, timbre and renderer steps are called at their places: the frame is
// transposed and rendered voiced or unvoiced (synth/instance/unit_transposition.cpp, synth/instance/voiced_renderers.cpp,
// synth/instance/unvoiced_renderer.cpp), with the voice-quality effects (synth/instance/vqm_setup.cpp) and the multiphone
// voices (synth/instance/multiphone_voices.cpp). Guarantees: no call allocates on the render path after Start
// (except the resonance track for a frame with more resonances than before); bad arguments give a
// status.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/curves/envelope.h"
#include "platform/engine_mutex.h"
#include "score/note_sequencer.h"
#include "score/synth_instance_services.h"
#include "score/track_timeline.h"
#include "sms/frame.h"
#include "synth/parameters/curve_segments.h"
#include "synth/multiphone/multiphone_voice.h"
#include "synth/timbre/timbre_shaper.h"
#include "synth/units/unit_frame_reader.h"
#include "synth/instance/unit_joins.h"
#include "synth/instance/vibrato.h"
#include "synth/parameters/voice_parameter_set.h"
#include "tkz/tkz.h"
#include "voicedb/singer_database.h"
#include "voicedb/singer_tables.h"
#include "voicedb/vqm_samples.h"

namespace TKZ5 {

class CDBSinger;
class CVQModification;
struct PhoneticGroup;
class TimbreShaper;
class UnitTransition;
class OutputFrameProcessor;
class VoiceRegistry;
struct RenderState;
struct VoicedFactors;
struct OutputBlock;

// The set-up the slot layer builds for LoadVoice.
struct VoiceSetup {
  static constexpr int kTextChars = 261;

  int32_t first = 1;
  uint8_t flags[5] = {};
  int16_t value = -1;
  char text[kTextChars] = {};
  int32_t textValue = 256;
  char singerName[kTextChars + 1] = {};
  double sampleRate = 44100.0;
  uint16_t framesPerBlock = 256;
  uint8_t option = 1;
  int32_t mode = 0;            // 1 sequenced, 2 real-time
  int64_t reserved = 0;
  float tuning = 440.0f;       // A4 in Hz
  int32_t baseFrame = 0;
  std::vector<CurveSegment> segments;
};

// A pair (v, w) after the renderers' soft reduction by amount a: unchanged for a = 0; v scaled by
// 1 - a / 2 (and w dropped to 0) for a < 0 or v > 500; reduced toward 200 by the share of v above it for
// 200 < v <= 500; unchanged otherwise.
struct SoftReducedPair {
  float v;
  float w;
};
SoftReducedPair SoftReduceValue(float amount, SoftReducedPair pair);
// The joins' gain curve over x: with y = 1 - x, 0.85 x 1.1764705^(2y) below y = 0.5, 1 at 0.5,
// 4^(2y - 1) above.
float CurveGainShape(float x);
// The level of a frame's residual spectrum: the root of the summed re^2 + im^2 over bins 1 .. n - 2,
// divided by n - 1 (0 for fewer than three bins).
float EnvelopeLevel(const CSMSFrame& frame);

class SynthInstance final : public SynthInstanceServices, public UnitReadServices {
 public:
  static constexpr float kMinTuning = 415.3f;
  static constexpr float kMaxTuning = 466.2f;
  // Frames between a start position and the first audible frame.
  static constexpr int32_t kAudibleStartOffset = 3087;
  static constexpr int32_t kFrameSamples = 256;
  // Frames before the audible start whose phases a caller's phase table may give.
  static constexpr int32_t kPhaseTableLength = 34;
  static constexpr int32_t kNoiseTableLength = 220501;
  static constexpr int32_t kResonanceTrackStart = 23;
  // A voice whose unit frames cannot be read fades out over 4 frames (23 ms) instead of stopping dead.
  static constexpr float kUnreadFadeStep = 1.0f / 4.0f;

  SynthInstance(VoiceRegistry* registry, tkz::platform::HANDLE mutex);
  ~SynthInstance();
  SynthInstance(const SynthInstance&) = delete;
  SynthInstance& operator=(const SynthInstance&) = delete;

  // 0; -3 when the registry has no common singer, -4 when the set-up names a singer whose database
  // could not be used (nothing changes then).
  int LoadVoice(const VoiceSetup& setup);
  int Start();
  int Stop();
  // Clamps to 415.3..466.2 Hz. 0.
  int SetTuning(float hz);
  // 0; -1 for a negative capacity.
  int ResetCurveSegments(int32_t capacity, int32_t baseFrame);
  // -1 when an array is null or the length is not positive; else 0.
  int AddCurveSegment(const CurveSegmentInput& input);
  // The phase table's 34 values are copied (null: no table).
  int SetAudibleStart(int32_t frame, const float* phaseTable);
  bool IsBeforeAudibleStart(int32_t frame) const override;
  // Play parameters: flag 4 sets the read-detail level from the third value (limited to 0..2), then
  // the timeline stores the record. 0.
  int SetScoreRecord(const PlayParameters& parameters, int32_t flags);
  // Real-time mode only: type 3 sets curve 16's default to value / 127, type 4 gives -1, others go to
  // the timeline. 0 otherwise.
  int SetController(int32_t type, int32_t value);
  int SetByteController(int32_t type, uint8_t value);
  int MoveScorePosition(int32_t delta);
  int AddScoreEvents(const PhonemeEntry* entries, int32_t count, int32_t bank, int32_t program);
  void SendNameToSequencer(const char* name, float value, uint8_t flag, float second, float third);
  void NoOperation() {}
  void SetLiveControls(const LiveVoiceControls& controls) { liveControls_ = controls; }
  // Stores v / 256 + 0.5, limited to 0.5 .. 1.5, as the instance's ratio value (nothing reads it yet).
  void SetRatioValue(uint8_t v) { ratioValue_ = std::clamp(static_cast<float>(v) / 256.0f + 0.5f, 0.5f, 1.5f); }
  float GetRatioValue() const { return ratioValue_; }

  // One frame into the block. 0 (-1 for a null block).
  int RenderBlock(const MidiEventList& events, OutputBlock* block, FrameInfo* info);
  int StepWithoutAudio(const MidiEventList& events, FrameInfo* info);

  // The voice of (bank, program): its voice parameters, the current voice; nothing for an unknown one.
  void SelectVoice(int32_t bank, int32_t program) override;
  // The voice parameters 1, 2, 3 and 5 of the voice's catalogue record ("bre", "bri", "cle", "gen"),
  // the rest 0; all 0 without a record. The second form also fills the blend voice's record (its
  // parameters 1, 2, 3, 5 and 7 from the record's further values), as SelectVoice does.
  void FillVoiceParameters(int32_t bank, int32_t program, CAVoiceParameter& parameters) const;
  void FillBothVoiceParameters(int32_t bank, int32_t program, CAVoiceParameter& own, CAVoiceParameter& blend) const;
  // The timeline's mode switch of LoadVoice on its own: mode flag, rings sized for the mode, and the
  // sequencer's bend range reset.
  void UseSequencedTimeline();
  void UseRealtimeTimeline();
  void CacheVowelGroup(int32_t bank, int32_t program) override;

  // ---- services of the score side ----
  float Hop() const override { return hop_; }
  float SampleRate() const override { return sampleRate_; }
  double FramePeriod() const override { return framePeriod_; }
  tkz::platform::HANDLE EngineMutex() const override { return mutex_; }
  VoiceRegistry* Registry() const override { return registry_; }
  const KlivAliasLookup* KlivAliases() const override { return nullptr; }
  void SetBlendVoiceProgram(int32_t program) override { blendVoiceProgram_ = program; }
  int32_t WindowLength() const override;
  int32_t PowerWindowLength() const override { return WindowLength(); }
  float MeasureUnitPower(CDBDataPhUPart* part, CDBSinger* singer, float position) override;

  // ---- services of the unit reader ----
  // The registry's singer of (bank, program). What a lookup finds stays until the registry is unloaded
  // (which gives every slot a new instance), so the instance remembers it: only the first lookup of a
  // voice asks the registry, under the engine mutex, since binds on other threads grow its tables.
  CDBSinger* FindSinger(int32_t bank, int32_t program) const override;
  // The voice's timbre shaper (or the common one), remembered like the singer when it is the voice's
  // own entry (a fallback to another voice's shaper is asked again, since a later bind may change it).
  TimbreShaper* FindTimbreShaper(int32_t bank, int32_t program) const;
  bool HasVoiceInfo(int32_t bank, int32_t program) const override;
  bool IsRealtime() const override;
  float ControlCurveAt(int curve, int32_t frame) const override;
  const FrameParams& FrameParamsAt(int32_t frame) const override;
  int32_t PlannedFrameCount() const override;
  int32_t CurrentBank() const override { return currentBank_; }
  int32_t CurrentProgram() const override { return currentProgram_; }
  int32_t BlendVoiceProgram() const override { return blendVoiceProgram_; }

  // The unit computation of one frame: the slot's unit frame (or the blend of two for a fractional
  // position) into the output frame, and the loudness reference. 0.
  int ComputeUnitFrame(int32_t frame, CSMSFrame& output, const FrameSlot& slot, FrameParams& params, bool nested);
  int FetchSlotFrames(int32_t frame, CSMSFrame& output, const FrameSlot& slot, int withSamples, uint8_t track);
  // Control curve 13, 14, 15 or 22 at the frame offset by the voice's parameter 1, 2, 3 or 5; with a
  // blend voice, mixed with the same offset by the blend voice's parameters by control curve 18. 0 for
  // any other curve.
  float VoiceParameterValue(int curve, int32_t frame) const;

  // Prepares the join into every later note event that is flagged for one, whose frames on both sides
  // hold units and which starts within the sequencer's event delay: the join's rates and phonemes,
  // the last frame of the unit before and the first of the new one, and their levels. Each join is
  // prepared once.
  void PrepareTransitions(const FrameSlot& slot);
  // The unit frame of a frame as a join sees it (fetched, then transposed). 0.
  int ComputeTransitionFrame(int32_t frame, CSMSFrame& destination, const FrameSlot& slot, FrameParams& params);
  // The mean of re^2 + im^2 over the frame's residual spectrum bins after the fricative low cut; 0
  // without bins.
  float EnvelopeMeanPower(CSMSFrame& frame, const FrameSlot& slot);
  // Shapes the current output frame by every prepared join around the slot's note event: the later
  // events first, then the slot's and the earlier ones (in real-time mode the passes stop early).
  void ShapeUnitTransition(const FrameSlot& slot);
  // The phase pass over the same joins, in the same order and with the same early stops: each prepared
  // join carries the phase difference between its units into the output frame's harmonics.
  void AlignTransitionPhases(const FrameSlot& slot);
  // The renderer of a frame: real-time or sequenced voiced, or unvoiced. Whether it rendered.
  bool RenderFrame(int32_t frame, const FrameSlot& slot, FrameParams& params, bool voiced);

  // ---- stand-alone steps (synth/instance/synth_instance_operations.cpp) ----
  // Real-time reads back at the default detail (level 1).
  void ResetReadDetail();
  // With a non-zero flag: the frequency map becomes (0, 0), (1, 1) and, for each listed resonance of the
  // first pair frame that the output frame also lists, (output centre / half rate, pair centre / half
  // rate). A zero flag leaves the map alone.
  void BuildWarpEnvelope(int flag);
  // Adds to each peak phase of the output frame with a frequency above 0, up to the first peak above the
  // half rate, the phase curve of the nearer pair frame (the first at a pair fraction of at most 0.5)
  // read where the frequency map puts frequency / half rate; the added value is wrapped into 0..2 pi,
  // the sum is not. The flag does not change the pass.
  void AddPhaseCurveOffsets(int flag);
  // Adds 2 pi x frequency x period x period phase to each peak phase of the output frame up to the first
  // peak above the half rate, the result wrapped into 0..2 pi. The flag does not change the pass.
  void AddPeriodPhaseOffsets(int flag);

  // Whether a note with multiphone work starts 0.2 s ahead of the frame.
  bool NoteStartsAhead(int32_t frame);
  // From the newest note record back: the first whose multiphone end is at or before b, which must
  // start after a; then back over the records that also start after a. The earliest of them in *found.
  bool FindFirstNoteWithin(int32_t a, int32_t b, const NoteRecord** found) const;
  // The look-ahead flag of a frame: NoteStartsAhead, cleared while the start gate is set for notes that
  // end before the audible output begins.
  bool LookAheadAt(int32_t frame);

  // ---- unit joins (synth/instance/unit_joins.cpp) ----
  // Called in this order for every frame: the stationary join right after the unit frame is computed,
  // the two smoothing steps after the unit transition. Each reads the slot's note event.
  void JoinStationaryUnit(int32_t frame, CSMSFrame& output, const FrameSlot& slot);
  void SmoothResonanceJoin(int32_t frame, CSMSFrame& output, const FrameSlot& slot);
  void SmoothExcitationJoin(int32_t frame, CSMSFrame& output, const FrameSlot& slot);
  // ---- vibrato (synth/instance/vibrato.cpp) ----
  // The vibrato entry of the keys and id (the registry's vibrato definitions) selected for the pitch,
  // body section (decoded under the engine mutex the first time).
  void SelectVibrato(float firstKey, int32_t secondKey, int32_t id, float framePitch);
  // One playback step applied to the frame; the vibrato's pitch deviation in cents (0 without one).
  float ComputeVibratoFrame(CSMSFrame& output, float depth, float rate);
  void ResetVibratoPlayback();
  // The vibrato value of a frame (curves 3 to 8, faded in over 0.35 s from its onset); false, with the
  // playback stopped and the onset moved to the frame's time, when vibrato is off for the frame.
  bool ComputeVibratoValue(int32_t frame, const FrameParams& params, float* value);
  // The vibrato voice bound to the registry, the common singer and the frame period, its state reset.
  void BindVibratoVoice();
  // The body section of every vibrato definition of the registry's parameter index selected (and so
  // decoded) once at pitch 0, each under the engine mutex.
  void PreloadVibratos();
  const CSynVVibrato& GetVibrato() const { return vibrato_; }
  size_t GetJoinFramePoolSize() const { return joinFramePool_.size(); }

  // ---- timbre (synth/timbre/timbre_application.cpp's shaper, called from synth/instance/unit_joins.cpp's side) ----
  // The timbre shaper of the slot's voice applied to a frame with the target's pitch and, as dynamics,
  // control curve 2 at the frame (in real-time mode curve 2 - 0.5 + the target's dynamics), limited to
  // 0..1. Nothing with the apply flag clear or without a voice or shaper. The render loop calls it for
  // every planned frame with the voiced flag as the apply flag, remembering the state for the unvoiced
  // correction in the instance's own TimbreMemory.
  void ApplyTimbreToFrame(int32_t frame, CSMSFrame& output, const FrameSlot& slot, const FrameParams& target,
                          uint8_t apply, uint8_t remember);
  const TimbreMemory& GetTimbreMemory() const { return timbreMemory_; }
  // The unit frame of the slot's articulation at `frame` read twice, for the note's own voice (read
  // flags 11) and for the blend voice (flags 6), at the offset position or the slot's unit position.
  void FetchJoinFramePair(int32_t frame, const FrameSlot& slot, CSMSFrame& own, CSMSFrame& blend);
  // The note event that plans a frame; null before frame 0 or without one.
  const NoteEvent* EventAtFrame(int32_t frame) const;
  const UnitJoinState& GetJoinState() const { return joins_; }

  // Read access for the slot layer and tests.
  const VoiceSetup& GetSetup() const { return setup_; }
  float GetSampleRate() const { return sampleRate_; }
  float GetHop() const { return hop_; }
  double GetFramePeriod() const { return framePeriod_; }
  bool IsVoiceLoaded() const { return voiceLoaded_ != 0; }
  bool IsRunning() const { return mainProcessor_ != nullptr; }
  bool HasTimeline() const { return timeline_ != nullptr; }
  TrackTimeline* GetTimeline() const { return timeline_.get(); }
  NoteSequencer& GetSequencer() { return sequencer_; }
  VoiceParameterSet& GetParameters() { return parameters_; }
  UnitFrameReader& GetReader() { return reader_; }
  bool GetStartGate() const { return startGate_ != 0; }
  int32_t GetAudibleStartFrame() const { return audibleStartFrame_; }
  const float* GetPhaseTable() const { return hasPhaseTable_ ? phaseTable_.data() : nullptr; }
  int32_t GetFrameCounter() const { return frameCounter_; }
  double GetStreamTime() const { return streamTime_; }
  int32_t GetReadDetailLevel() const { return reader_.readDetailLevel; }
  const LiveVoiceControls& GetLiveControls() const { return liveControls_; }
  CDBSinger* GetCommonSinger() const { return commonSinger_; }
  tkz::platform::HANDLE GetMutex() const { return mutex_; }
  const OutputFrameProcessor* GetMainProcessor() const { return mainProcessor_.get(); }
  const std::vector<int16_t>& GetNoiseTable() const { return noiseTable_; }
  float GetPeriodPhase() const { return periodPhase_; }
  float GetPeriod() const { return period_; }
  const CEnvelope& GetFrequencyMap() const { return frequencyMap_; }
  float GetOutputGainFactor() const { return outputGainFactor_; }
  float GetLoudnessRatio() const { return loudnessRatio_; }
  const CSMSFrame& GetOutputFrame() const { return outputFrame_; }
  const CAVoiceParameter& GetVoiceParameters(int which) const { return which == 0 ? voice_ : blendVoice_; }
  const PhoneticGroup* GetVowelGroup() const { return vowelGroup_; }
  bool GetLookAhead() const { return lookAhead_ != 0; }
  double GetVibratoStartTime() const { return vibratoStartTime_; }
  float GetJoinGain() const { return joinGain_; }
  int32_t GetResonanceTrackLength() const { return resonanceTrackLength_; }
  const float* GetResonanceLevels() const { return resonanceLevels_.data(); }
  const float* GetResonanceFrequencies() const { return resonanceFrequencies_.data(); }

 private:
  // The records of the frame: the timeline's slot and parameters at min(frame counter, planned - 1).
  void FrameRecords(FrameSlot** slot, FrameParams** params);
  void SwitchSinger(const FrameSlot& slot);
  void AdvancePeriodPhase(bool voiced);
  // Field 11 of the parameter record from curve 2 and field 2.
  float OutputDynamics(float curve2, float dynamicsOffset) const;
  // The frame information; `phase` is the period phase to report for a frame with a voice.
  void FillFrameInfo(FrameInfo* info, const FrameSlot& slot, const FrameParams& params, float curve2, float phase,
                     bool withNoteFrames);
  void ResetRunState();
  // Step 11 of the loop: the level change and centre frequency of each EpR resonance of the frame.
  void TrackResonances();
  // Whether the vibrato applies to the frame (EpR set 0 with excitation, a pitch, depth and rate above
  // 0 and a vibrato chosen); curves 3 to 8 at the frame in `curves`.
  bool VibratoApplies(const FrameParams& params, const float* curves) const;

  // ---- steps whose work other parts of the engine do ----------------------------------------------
  // Each is called at its place in the loop.
  void TransposeUnitFrame(int32_t frame, CSMSFrame& output, const FrameSlot& slot, FrameParams& params,
                          float vibrato, int withPitch, bool nested);
  void SetTransitionEnvelopePair(UnitTransition& transition, int side, const CSMSFrame& nearer,
                                 const CSMSFrame& farther);
  // 0 when the join did not shape the frame.
  int ShapeTransitionFrame(UnitTransition& transition, const NoteEvent& event, CDBSinger* singer);
  // The joins around the slot's note event that the transition passes visit: every prepared one ahead,
  // then the slot's own and those behind it; `step`(transition, event) returns 0 for a join whose window
  // the frame lies outside, which ends a real-time walk early.
  template <class Step>
  void WalkUnitTransitions(const FrameSlot& slot, Step step);
  void AttenuateFricativeLows(CSMSFrame& frame, const FrameSlot& slot);
  bool RenderRealtimeFrame(int32_t frame, const FrameSlot& slot, FrameParams& params);
  bool RenderVoicedFrame(int32_t frame, const FrameSlot& slot, FrameParams& params);
  bool RenderUnvoicedFrame(int32_t frame, const FrameSlot& slot, FrameParams& params);
  void TraceFrame(int32_t frame);
  // The voice-quality effects: the sample sets of "VQM.vdb" beside the common singer and the singers'
  // own growl sets read, the effects made once (the reserved growl effect first, then one per set of
  // "VQM.vdb") and paired with the sets. A set of a kind without an effect leaves no effects at all.
  void SetUpVQM();
  // Every multiphone voice destroyed and the list emptied.
  void DestroyMultiphoneVoices();
  // With a multiphone database to sing from, has the engine's KLIV side build what its renderers share
  // (at start, not in the first frame of a voice).
  void PrepareMultiphone();
  // The harmonic gain shaper and the noise bank built at start, and given back at stop.
  void StartRenderers();
  void StopRenderers();

  // ---- the frame renderers' work (synth/instance/unit_transposition.cpp, synth/instance/voiced_renderers.cpp,
  // synth/instance/unvoiced_renderer.cpp) ---------------------------------------------------------------------
 public:
  // Peaks the work frames hold without growing: the harmonics of a 43 Hz fundamental below 22.05 kHz.
  static constexpr int32_t kReservedPeaks = 512;
  // Points of the held unit's phase curve read without growing.
  static constexpr int32_t kHeldPhasePoints = 512;
  // Renders one unit frame as the loop renders a fetched one: it becomes the first pair frame, is
  // transposed to the parameters' pitch, rendered voiced (when asked and it keeps a pitch) or unvoiced
  // into the output frame and synthesised by the main output processor. For tools and fuzzing of the
  // render path; false before Start.
  bool RenderUnitFrame(int32_t frame, const CSMSFrame& unit, const FrameSlot& slot, FrameParams& params,
                       bool voiced);
  // Null before Start and after Stop.
  const RenderState* GetRenderState() const { return render_.get(); }
  // Target over recorded fundamental of the last transposed frame.
  float GetTranspositionRatio() const { return transpositionRatio_; }

 private:
  bool RenderHarmonicFrame(int32_t frame, const FrameSlot& slot, FrameParams& params, bool realtime);
  // The peak magnitudes of a voiced frame, and the slope, formant and brightness factors they took.
  VoicedFactors ShapePeakLevels(int32_t frame, const FrameSlot& slot, const FrameParams& params, bool realtime,
                       bool smooth, float limit);
  float ExcitationSlopeFactor(int32_t frame, CSMSFrame& output, const FrameSlot& slot, const FrameParams& params,
                              bool smooth);
  float BlendedBreathCurve(int32_t frame, const FrameSlot& slot, const FrameParams& params, bool smooth);
  float BrightnessBoost(int32_t frame, CSMSFrame& output, const FrameSlot& slot, const FrameParams& params,
                        bool apply, bool smooth, float limit);
  void CorrectNoteStart(int32_t frame, const FrameSlot& slot, float limit);
  void FillMinimumPhases(int kind);
  // false when a gain is not a number (the frame's spectrum is then cleared).
  bool BuildHarmonicMap(float limit);
  void TransplantSpectrum(const FrameSlot& slot, float limit, float noise, bool realtime);
  void ResynthesizeStretchedConsonant(const FrameSlot& slot);

  // ---- multiphone voices (synth/instance/multiphone_voices.cpp) ---------------------------------------------
 public:
  // Whether a multiphone voice with its own vibrato sounds at `time` (the note's vibrato is then 0).
  bool MultiphoneVibratoSuppressed(double time) const;
  // Creates the multiphone voices of the note whose multiphone start lies 0.2 s ahead of the current
  // frame. 0; -1 when the look-ahead slot has no note event or note record.
  int32_t RenderMultiphoneUnit(int32_t frame, const FrameSlot& slot, float vibrato);
  // The fundamental f0 (Hz, in place) under the voices' pitch curves and fade pitch offsets (every
  // voice, or the attack voices only); 0 when a voice's curve falls below -6900 cents.
  void ApplyMultiphonePitch(double time, float* f0, uint8_t attackOnly);
  // The same over every voice, as the transposition asks it.
  float ApplyMultiphonePitch(double time, float fundamental);
  // Whether some release voice sounds at `time` for longer than its lead time.
  bool MultiphoneVoiceActiveAt(double time) const;
  // The unit frame of a score frame as the render loop would compute it (the vibrato left where it
  // was), its peak magnitudes replaced by the EpR model's response and raised 6 dB per octave of the
  // transposition ratio. Nothing without a note event at the frame.
  void ComputeEpRPeakFrame(int32_t frame, CSMSFrame& destination);
  // For the current frame: waiting voices whose time has come start; finished voices are retired.
  void ExpireMultiphoneVoices(int32_t frame);
  // Per sounding voice: the engine's frame faded around the voice, and the voice's next hop of audio.
  void MixMultiphoneAudio(CSMSFrame& output, const FrameParams& params, float dynamics, const VoicedFactors& factors);
  // An unvoiced frame lowered under multiphone voices fading in or out around `time`.
  void DuckUnderMultiphoneVoices(CSMSFrame& output, float time);
  // The multiphone engine's functions (null: the library's own).
  void SetKlivEngineCalls(const KlivEngineCalls* calls) { multiphone_.calls = calls; }
  const std::vector<std::unique_ptr<KlivVoice>>& GetMultiphoneVoices() const { return multiphone_.voices; }
  float GetReportedKlivValue() const { return multiphone_.reportedValue; }

 private:
  void DestroyVoice(size_t index);
  // The output block writer's view of the voices, and the fade states it stepped on taken back.
  std::span<MultiphoneVoiceMix* const> MultiphoneMixes();
  void TakeBackMultiphoneMixes();
  // Set-up of one side of a note's multiphone request (0 attack, 1 release).
  struct MultiphoneRegion;
  void SetUpMultiphoneSide(int side, const MultiphoneRegion& region, float vibrato);
  // The sample one side of a note's request loads: its database (null when the side asks for nothing),
  // label path and name.
  struct MultiphoneSample;
  MultiphoneSample MultiphoneSampleOf(int side, const NoteEvent& event, const NoteRecord& note);
  // The voice with the sample loaded: the one loaded ahead for it when there is one, else loaded now
  // (the set-up waiting for it); null when the sample could not be loaded.
  std::unique_ptr<KlivVoice> TakeLoadedVoice(int side, const MultiphoneSample& sample);
  // Hands the load of a side's sample to the worker in a free load (for the set-up of `setUpFrame`, or
  // -1: the set-up under way).
  void HandLoadOver(SampleLoad& load, int side, const MultiphoneSample& sample, int32_t setUpFrame, bool urgent);
  // Hands the loads of the samples of the notes whose voices' set-up comes within the next
  // MultiphoneState::kLoadAheadFrames frames to the worker, and tears down what a passed set-up did not
  // take.
  void LoadMultiphoneSamplesAhead(int32_t frame);
  void ReleaseLoad(SampleLoad& load);
  void ReleaseSamplesLoadedAhead();
  // The voice's handle once its preparation (if any was handed over) is done.
  kvrnaHandle* ReadyHandle(KlivVoice& voice);
  // A voice the engine no longer needs, torn down off the render thread (its preparation withdrawn).
  void RetireVoice(std::unique_ptr<KlivVoice> voice);
  // The end of a region reaching into an unvoiced fricative: the first frame of the event's part,
  // from its lead length on, that has no pitch (the event's end when none), within `limit`; `unchanged`
  // when the part cannot be scanned.
  int32_t FricativeRegionEnd(const NoteEvent& event, int32_t limit, int32_t unchanged);
  struct VibratoSnapshot {
    CSynVVibrato::Playback playback;
    double startTime;
  };
  VibratoSnapshot SaveVibrato() const { return {vibrato_.SavePlayback(), vibratoStartTime_}; }
  void RestoreVibrato(const VibratoSnapshot& s) {
    vibrato_.RestorePlayback(s.playback);
    vibratoStartTime_ = s.startTime;
  }
  // The voice's pitch curve from a pitch list (times less `shift`, negative ones left out).
  // The number of points taken.
  int32_t RebuildPitchCurve(KlivVoice& voice, int count, const float* times, const float* pitches, double shift);
  MultiphoneState multiphone_;

  // Whether a multiphone voice has sounded past its lead time at `frame`: the voice-quality effects'
  // morph pass then stands aside for it.
  bool MultiphoneVoicePastLead(int32_t frame) const;

 public:
  // ---- voice-quality effects (synth/instance/vqm_setup.cpp) -------------------------------------------------
  // Every effect takes one amount per pass from the control curves: growl curve 19 in every pass; tense
  // curve 21 in the morph and envelope passes and 14 in the gain pass; breathiness the larger of 13 and
  // 20 in the morph pass and 13 in the others.
  static constexpr int kCurveBreathiness = 13;
  static constexpr int kCurveTenseGain = 14;
  static constexpr int kCurveGrowl = 19;
  static constexpr int kCurveBreathMorph = 20;
  static constexpr int kCurveTense = 21;
  enum class VQMPass { kMorph, kEnvelope, kGain };
  // The morph pass on a voiced frame: the first call (skip set) before the spectrum is built, the second
  // after. The effects' sample spectrum goes into the extra frame (which the second output processor
  // renders), and the spectral weights the renderer lays over the voice's spectrum are refilled.
  void ApplyVQMFrame(int32_t frame, CSMSFrame& output, const FrameSlot& slot, const FrameParams& params, bool skip);
  // The envelope pass on a frame's peaks: the active effects reshape the peak levels.
  void ShapeVQMEnvelope(int32_t frame, CSMSFrame& output);
  // The gain pass: the combined gain of the active effects (1 without any), which the unvoiced renderer
  // lays over its frame.
  float VQMGain(int32_t frame) const;
  // Pairs the effects with sample sets: effect 0 with the singer's own growl sets when given (null: the
  // instance's sets of "VQM.vdb", effect 0 then off), every later effect with the next set of
  // "VQM.vdb"; effects left without a set are switched off.
  void AttachVQMSampleSets(const std::vector<VQMSampleSetPtr>* singerSets);
  // Every effect destroyed and the list emptied.
  void ClearVQMEffects();
  // The amount an effect of the kind takes at the frame in the pass (0 for an unknown kind).
  float VQMAmount(int32_t kind, VQMPass pass, int32_t frame) const;
  const std::vector<std::unique_ptr<CVQModification>>& GetVQMEffects() const { return vqmEffects_; }
  // The sets read from "VQM.vdb" (empty until read).
  const std::vector<VQMSampleSet>& GetVQMSampleSets() const;
  // Sets of the instance's own in place of "VQM.vdb": given before the first voice load, that load
  // reads no file.
  void SetVQMSampleSets(std::vector<VQMSampleSet> sets);
  const CSMSFrame* GetVQMExtraFrame() const { return vqmExtraFrame_.get(); }

 private:
  // Room for a whole spectrum in the extra frame and the spectral weights, made at start.
  void PrepareVQMWork();
  // The general sets read from "VQM.vdb" beside the common singer (when none are held yet).
  void ReadVQMDatabase();
  // The own growl sets of every catalogued singer that holds none yet.
  void ReadSingerVQMSets();
  std::vector<std::unique_ptr<CVQModification>> vqmEffects_;
  // Read once per file and shared read-only by the engines that read it (voicedb/vqm_samples.h).
  std::shared_ptr<const std::vector<VQMSampleSet>> vqmSets_;
  CEnvelope vqmEnvelope_;
  std::unique_ptr<CSMSFrame> vqmExtraFrame_;
  // The harmonic phases the effects read, one per harmonic they may place (0 past the frame's peaks).
  static constexpr int kVQMHarmonics = 500;
  std::array<float, kVQMHarmonics> vqmPhases_{};

  std::unique_ptr<RenderState> render_;
  float transpositionRatio_ = 1.0f;
  // -------------------------------------------------------------------------------------------------

  VoiceRegistry* registry_;
  tkz::platform::HANDLE mutex_;
  uint8_t voiceLoaded_ = 0;
  LiveVoiceControls liveControls_{{64, 64, 64, 64, 127, 64}};
  VoiceSetup setup_;
  CDBSinger* commonSinger_ = nullptr;
  const PhoneticGroup* vowelGroup_ = nullptr;
  float hop_ = 256.0f;
  double framePeriod_ = 256.0 / 44100.0;
  float sampleRate_ = 44100.0f;
  float halfRate_ = 22050.0f;
  int32_t fftOversampling_ = 2;
  int32_t binCount_ = 0;
  double streamTime_ = 0.0;
  int32_t frameCounter_ = 0;
  uint64_t curveSegmentCursor_ = 0;
  uint8_t startGate_ = 0;
  int32_t audibleStartFrame_ = 0;
  std::array<float, kPhaseTableLength> phaseTable_{};
  bool hasPhaseTable_ = false;

  VoiceParameterSet parameters_;
  std::unique_ptr<TrackTimeline> timeline_;
  NoteSequencer sequencer_;
  std::unique_ptr<OutputFrameProcessor> mainProcessor_;
  std::unique_ptr<OutputFrameProcessor> secondProcessor_;
  UnitFrameReader reader_;
  // The noise table every engine reads (made once per process).
  const std::vector<int16_t>& noiseTable_;
  static const std::vector<int16_t>& SharedNoiseTable();

  CSMSFrame outputFrame_;
  CSMSFrame previousFrame_;
  CSMSFrame loudnessFrame_;
  std::vector<float> resonanceLevels_;
  std::vector<float> resonanceFrequencies_;
  int32_t resonanceTrackLength_ = 0;
  // The frame the second output processor renders; null until a renderer provides one.
  const CSMSFrame* secondFrame_ = nullptr;
  uint8_t lookAhead_ = 1;
  float joinGain_ = 1.0f;
  float outputGainFactor_ = 1.0f;
  // The level of the voice while its unit frames cannot be read (0..1): it falls by kUnreadFadeStep a
  // frame while they fail (the reader holds the last frame that read) and rises as much once they read.
  float unreadFade_ = 1.0f;
  float loudnessReference_ = 0.0f;
  float loudnessRatio_ = 1.0f;
  uint8_t previousLoudnessFlag_ = 0;
  double vibratoStartTime_ = 0.0;
  float phonemeClassFactor_ = 0.0f;
  float ratioValue_ = 1.0f;
  uint8_t noiseRestart_ = 0;

  float period_ = 0.0f;
  float periodPhase_ = 0.0f;
  int32_t voicedRun_ = 0;
  float previousFundamental_ = 0.0f;

  // Unit joins: the held model, work frames and counters (synth/instance/unit_joins.cpp).
  UnitJoinState joins_;
  // Vibrato: the instance's vibrato voice.
  CSynVVibrato vibrato_;
  // Join storage for the transitions the loop prepares (two frames, four phase curves and a phase
  // memory a join), made at start; joins whose frames are all played give theirs back. A join finding
  // the reserve empty waits unprepared for returned storage: nothing is allocated
  // (synth/instance/transition_preparation.cpp). The reserve holds the phase memories of as many joins as its
  // frames serve, not one for each of the timeline's note events.
  static constexpr int kJoinFramePool = 32;
  std::vector<std::unique_ptr<CSMSFrame>> joinFramePool_;
  std::vector<std::unique_ptr<CEnvelope>> joinCurvePool_;
  std::vector<std::unique_ptr<float[]>> joinPhasePool_;
  std::unique_ptr<CSMSFrame> TakeJoinFrame();
  std::unique_ptr<CEnvelope> TakeJoinCurve();
  std::unique_ptr<float[]> TakeJoinPhaseMemory();
  // Gives the join storage of long-played joins back to the reserve.
  void ReclaimJoinStorage();
  // Set once a reclaim has run and nothing has been taken since, within one preparation pass: a second
  // reclaim would find the same played joins already emptied, so it is skipped.
  bool joinStorageReclaimed_ = false;
  void ReserveJoinFrames();
  // Makes room in the work frames for the largest frames a voice brings, so that the first frames of a
  // note grow nothing: peaks up to kReservedPeaks, a whole spectrum of envelope entries, and every
  // record and resonance a unit frame carries.
  void ReserveRenderFrames();
  // Timbre: what the last shaped voiced frame remembers for the unvoiced correction.
  TimbreMemory timbreMemory_;
  // Unit transitions: the frequency map the phase pass reads harmonic positions through (0..1 onto
  // 0..1), and the warp curve the EpR step reuses (room for every resonance pair made at start).
  CEnvelope frequencyMap_;
  CEnvelope transitionWarp_;

  // The voices found in the registry so far (see FindSinger), replaced in turn when all are taken.
  struct FoundVoice {
    int32_t bank = -1;
    int32_t program = -1;
    CDBSinger* singer = nullptr;
    TimbreShaper* shaper = nullptr;
    bool shaperFound = false;
  };
  static constexpr int kFoundVoices = 8;
  FoundVoice& RememberVoice(int32_t bank, int32_t program) const;
  void ForgetFoundVoices() { foundVoices_.fill(FoundVoice{}); }
  mutable std::array<FoundVoice, kFoundVoices> foundVoices_{};
  mutable int nextFoundVoice_ = 0;

  CAVoiceParameter voice_;
  CAVoiceParameter blendVoice_;
  int32_t currentBank_ = -1;
  int32_t currentProgram_ = -1;
  int32_t blendVoiceProgram_ = -1;
};

}  // namespace TKZ5
