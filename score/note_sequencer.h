#pragma once

// The per-engine object between the input events and the score timeline. It holds the NRPN decoder's
// state, the two alternating note messages and plan records, the planning context, the note's presets,
// the unit cache and the real-time state. The instance embeds it, binds it to itself and its timeline
// at every voice load, restarts it at every engine start, and calls DecodeControlEvents once per frame
// (the installed planner takes the engine mutex for its planning).
//
//   NoteSequencer sequencer;
//   sequencer.Bind(&instance, &timeline);
//   sequencer.RestartPlanning();
//   sequencer.DecodeControlEvents(frame, events);   // curve points, note messages, commits
//
// Guarantees: decoding allocates nothing and reads only the events the list holds (a negative count, a
// null array or unknown messages decode nothing); a committed note reaches the planner through the
// seam of note_planner.h.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/curves/envelope.h"
#include "base/random/fluctuation_source.h"
#include "score/note_contours.h"
#include "score/note_message.h"
#include "score/note_planner.h"
#include "score/planning_trace.h"
#include "score/preset_parameters.h"
#include "score/score_records.h"
#include "score/segment_timing.h"
#include "score/stationary_unit_index.h"

namespace TKZ5 {

class CDBDataPhUPart;
class SynthInstanceServices;
class TrackTimeline;

// The planning context the contour and timing code shares across notes.
struct NotePlanContext {
  NotePlanContext(double framePeriod, TrackTimeline* timeline);

  double framePeriod;
  std::unique_ptr<FluctuationSource> fluctuation;  // built enabled, then disabled
  TrackTimeline* timeline;
  int32_t hasPrevious = 0;
  NoteContour contours[2];
  int32_t contourSelector = 0;
  PresetParameters presets[2];
  int32_t presetSelector = 0;
  // Envelopes of the voiced affricates, fricatives and plosives, made on first use.
  std::unique_ptr<CEnvelope> voicedAffricates;
  std::unique_ptr<CEnvelope> voicedFricatives;
  std::unique_ptr<CEnvelope> voicedPlosives;
  NoteMessage messages[2];
  int32_t messageSelector = 0;
  int32_t flatMode = 0;
};

class NoteSequencer {
 public:
  static constexpr uint8_t kNone = 0x80;  // decoder selectors: 0x80 and above mean none
  static constexpr float kDefaultBendRange = 200.0f;  // cents

  NoteSequencer();
  ~NoteSequencer();
  NoteSequencer(const NoteSequencer&) = delete;
  NoteSequencer& operator=(const NoteSequencer&) = delete;

  // At every voice load: decoder reset, the instance and timeline kept, a new planning context, room in
  // the stationary run lists for the longest fill the timeline holds (at least 128 and 32 entries), the
  // stationary index rebuilt and the candidate cost weights set. Set the timeline up before.
  void Bind(SynthInstanceServices* instance, TrackTimeline* timeline);
  // At every engine start: decoder reset and a new planning context.
  void RestartPlanning();
  // Both messages and plan records cleared, selectors none, lyric state 0, bend range 200 cents, last
  // planned end 0, presets type 0, fluctuation flags and remembered draws, held 0 and fresh 1. Delay and
  // sub-letter stay.
  void ResetDecoderState();
  void ResetBendRange(int unused = 0) { bendRange = kDefaultBendRange; }
  void ReleaseUnitCache();
  // Binds the voice of a new real-time lyric and reads its unit frames ahead into the unit caches
  // (score/voice_frame_preload.h).
  void PrepareVoiceFrames(int bank, int program);
  // Accepted and discarded.
  void SetNamedValue(const char* name) {}
  // The planner committed notes go to; null restores NoPlanNotePlanner().
  void SetPlanner(NotePlanner* planner) { planner_ = planner != nullptr ? planner : &NoPlanNotePlanner(); }
  NotePlanner& Planner() { return *planner_; }

  // Decodes one frame's events (see control_decoder.cpp), then extends a held real-time note and keeps
  // the plan at least one frame ahead of `frame`.
  void DecodeControlEvents(int frame, const MidiEventList& events);
  // ms x 0.001 x rate / trunc(hop), rounded half away from zero, in single precision.
  int32_t MsToFrames(float ms) const;
  // The decoder's delay in frames, and a frame moved by it (kept within int32).
  int32_t DelayFrames() const { return MsToFrames(static_cast<float>(delay)); }
  int32_t DelayedFrame(int frame) const;
  // A data byte used as a number is at most 127 (as a selector, 0x80 and above still mean none).
  static int DataNumber(uint8_t value) { return value < 127 ? value : 127; }
  // The 14-bit data word: the last data-entry MSB, then this data-entry LSB.
  int DataWord(uint8_t lsb) const { return (int{lastDataMsb} << 7) | DataNumber(lsb); }
  bool Realtime() const;

  NoteMessage& CurrentMessage() { return messages[currentMessage]; }
  NoteMessage& OtherMessage() { return messages[currentMessage ^ 1]; }
  NoteSegments& CurrentSegments() { return segments[currentSegments]; }
  NoteSegments& OtherSegments() { return segments[currentSegments ^ 1]; }

  TrackTimeline* timeline = nullptr;
  SynthInstanceServices* instance = nullptr;
  // Decoder state.
  uint8_t runningStatus = 0;
  uint8_t letter = kNone;
  uint8_t field = kNone;
  uint8_t lastDataMsb = kNone;
  // Lyric assembly: character limit, phoneme index, character position.
  uint8_t characterLimit = 0;
  int32_t phonemeIndex = 0;
  uint8_t characterPosition = 0;
  NoteMessage messages[2];
  int32_t currentMessage = 0;
  uint16_t delay = 0;  // ms; 0 until the first delay message
  uint8_t subLetter = 0;
  float bendRange = kDefaultBendRange;
  NoteSegments segments[2];
  int32_t currentSegments = 0;
  std::unique_ptr<NotePlanContext> context;
  FluctuationSource fluctuation[2];
  int32_t lastPlannedEnd = 0;
  PresetParameters presets;
  std::vector<CDBDataPhUPart*> unitCache;  // parts whose unit frames are held in memory
  uint8_t held = 0;
  uint8_t fresh = 1;
  NoteMessage lastNoteOn;
  NoteSegments lastNoteOnSegments;
  // The sequenced planner's lead-in plan, kept so that a commit reuses its candidates' storage.
  NoteSegments leadSegments;
  int32_t lastNoteOnFrame = 0;
  // Stationary units by voice, phoneme and loudness group, and the fill's work lists.
  StationaryUnitIndex unitLookup;
  std::vector<StationaryRun> runList;
  std::vector<StationaryPartRun> partRunList;
  // Candidate cost weights of the whole-score planner, in member order.
  float candidateCostWeights[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  // The whole-score planner's candidate lattice, kept between calls.
  CandidateWorkList candidateWorkList;
  // The optional planning trace (closed with the sequencer).
  SynthesisTraceFile trace;
  // Renderer hook: traces the event whose last frame this is (see planning_trace.h).
  void TraceFrame(int32_t frame) { TKZ5::TraceFrame(*this, frame); }

 private:
  void NewContext();

  NotePlanner* planner_;
};

// The value conversions of the decoder: v / max scaled so that max gives 1.0 and the middle 0.5.
float Convert7BitValue(int value);
float Convert14BitValue(int value);
float Convert15BitValue(int value);

// The note-message fields of letter "P" (data entry MSB and LSB); 0 when the field has an action, 1
// otherwise. Commit (field 127) runs inside.
uint8_t DecodeNoteMessageMsb(NoteSequencer& sequencer, int frame, const MidiEvent& event);
uint8_t DecodeNoteMessageLsb(NoteSequencer& sequencer, int frame, const MidiEvent& event);
// The current plan record index becomes the other one, which is cleared.
void AdvanceNoteSegment(NoteSequencer& sequencer);

}  // namespace TKZ5
