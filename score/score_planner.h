#pragma once

// Whole-score planning: a complete score (notes of one phoneme each, pitch and dynamics events, voice
// changes; times in seconds) planned onto an engine's timeline in one call, instead of note by note.
// The timeline is reset; every frame gets its pitch and dynamics and the voice curves their points; the
// notes become a chain of phoneme-pair steps (with rests in long gaps and silence substitutes for pairs
// the voice lacks); one unit per step is chosen by a dynamic programme over target and join costs;
// every join is timed; and the steps are pushed as note events whose frames carry unit positions.
//
//   Score score;
//   score.noteCount = 2;  score.notes = notes;        // ScoreNote {start, duration, "a"}
//   score.eventCount = 1; score.events = events;      // ScoreEvent {time, 10 (pitch), 6900 + cents}
//   PlanScore(sequencer, &score);                     // traces every event when a trace file is open
//
// Guarantees: the planned span ends at 30.1 s (notes ending after 30.0 s are dropped); a null score, a
// negative count or a null array contribute nothing; nothing is reported to the caller. No engine
// operation calls this: it runs on the caller's thread, takes no lock, and must not run while the
// same engine renders.

#include <cstdint>

#include "score/join_costs.h"
#include "score/sequence_step.h"

namespace TKZ5 {

class NoteSequencer;

struct ScoreNote {
  static constexpr int kPhonemeBytes = 16;
  float start = 0.0f;     // seconds
  float duration = 0.0f;  // seconds
  char phoneme[kPhonemeBytes] = {};  // at most 15 characters are used; "a_0" marks the phoneme
};

struct ScoreEvent {
  static constexpr int32_t kPitch = 10;     // value: cents relative to MIDI note 0 (6900 is 440 Hz)
  static constexpr int32_t kDynamics = 11;  // value: 0..32767
  float time = 0.0f;
  int32_t kind = 0;
  float value = 0.0f;
};

struct VoiceChange {
  float time = 0.0f;
  float bank = 0.0f;
  float program = 0.0f;
};

struct Score {
  uint8_t reserved[12] = {};  // not read
  float timeOffset = 0.0f;    // seconds added to every time of the score
  int32_t noteCount = 0;
  const ScoreNote* notes = nullptr;
  int32_t eventCount = 0;
  const ScoreEvent* events = nullptr;
  int32_t voiceChangeCount = 0;
  const VoiceChange* voiceChanges = nullptr;
};

inline constexpr float kScoreSpanSeconds = 30.1f;
inline constexpr float kScoreNoteSpanSeconds = 30.0f;

void PlanScore(NoteSequencer& sequencer, const Score* score);

// The frame of a time: nearest((t + offset) x rate / trunc(hop)), halves away from zero.
int32_t ScoreFrame(const NoteSequencer& sequencer, float seconds, float offset = 0.0f);
// nearest(30.1 x rate / hop): 5,185 at 44,100 Hz and hop 256.
int32_t ScoreFrameLimit(const NoteSequencer& sequencer);

// Frame pitch (first field) from the pitch events, frame dynamics (second field) from the dynamics
// events, and the voice changes as points of curves 23 and 24.
void FillScorePitch(NoteSequencer& sequencer, const Score& score);
void FillScoreDynamics(NoteSequencer& sequencer, const Score& score);
void ApplyVoiceChanges(NoteSequencer& sequencer, const Score& score);
// The latest of 0, the last note's end and the last event's and voice change's times (offset added).
float ScoreEndTime(const Score& score);

// One step per kept note plus the opening (silence, p) and closing (p, silence) steps.
void BuildSequenceSteps(NoteSequencer& sequencer, const Score& score, StepList& steps);
// A rest (p, silence) after a note followed by a gap longer than the shortest stationary run.
void InsertRests(NoteSequencer& sequencer, StepList& steps);
// Removes a final "_0" from step names, setting the side's mark.
void StripPhonemeMarks(NoteSequencer& sequencer, StepList& steps);
// Unit ranges of every step; pairs without units repaired through silence; steps left empty removed.
void ResolveSequenceUnits(NoteSequencer& sequencer, StepList& steps);
// Leading and trailing halves of every step (bridges inserted); steps without a usable timing removed.
void TimeSequenceJoins(NoteSequencer& sequencer, StepList& steps);
// Pushes a run of steps (consecutive pairs of one unit); false when one of them pushed nothing.
bool PushSequenceRun(NoteSequencer& sequencer, StepList::iterator first, StepList::iterator end);
// Pushes one step's event with its frames' unit positions; false (nothing pushed) without a unit or
// frames.
bool PushStepEvent(NoteSequencer& sequencer, const SequenceStep& step, bool notFirstOfRun);
// Stationary frames of the step's right phoneme for its gap-filler length.
void PushStepStationary(NoteSequencer& sequencer, const SequenceStep& step);

}  // namespace TKZ5
