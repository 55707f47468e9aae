#pragma once

// The seam between note input and note planning. A committed note reaches the planner of the engine's
// mode through a `NotePlanner`; the decoder also asks it to extend a held real-time note after every
// decoding step. Until the unit planners exist, `NoPlanNotePlanner()` plans every note as silence of its
// length (the no-plan exit); tests inject a recording planner.
//
//   sequencer.SetPlanner(&myPlanner);            // null restores NoPlanNotePlanner()
//   AdvanceTimeline(sequencer, 12);              // 12 frames of silence after the planned end
//
// Guarantees: planners run inside the decoder and write only the timeline and the sequencer's plan
// records; a planner that reads the shared voices takes the engine mutex itself (the decoding around it
// touches only the engine's own score).

#include <cstdint>

namespace TKZ5 {

class NoteSequencer;
struct NoteMessage;

class NotePlanner {
 public:
  // Plans `current` (the committed note); `other` is the previous note. Both may be changed (start and
  // duration moved). A note that cannot be planned sets the current plan record's not-planned flag.
  virtual void PlanNote(NoteSequencer& sequencer, int frame, NoteMessage& current, NoteMessage& other) = 0;
  virtual void PlanNoteRealtime(NoteSequencer& sequencer, int frame, NoteMessage& current, NoteMessage& other) = 0;
  // After every decoding step of the real-time mode: keeps a held note sounding.
  virtual void ExtendHeldNote(NoteSequencer& sequencer, int frame) = 0;

 protected:
  ~NotePlanner() = default;
};

// The planner that plans nothing: every note becomes silence of its length, marked not planned.
NotePlanner& NoPlanNotePlanner();

// When frames > 0: one silent filler event of that many frames after the planned end (phonemes -1,
// the empty candidate, stationary, voice ids -1).
void AdvanceTimeline(NoteSequencer& sequencer, int frames);

// The no-plan exit: silence up to the note's end, and the current plan record marked not planned.
void TakeNoPlanExit(NoteSequencer& sequencer, const NoteMessage& message);

}  // namespace TKZ5
