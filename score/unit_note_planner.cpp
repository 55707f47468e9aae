#include "score/unit_note_planner.h"

#include "score/sequenced_planner.h"

namespace TKZ5 {

UnitNotePlanner& UnitNotePlanner::Instance() {
  static UnitNotePlanner planner;  // stateless
  return planner;
}

void UnitNotePlanner::PlanNote(NoteSequencer& sequencer, int frame, NoteMessage& current, NoteMessage& other) {
  TKZ5::PlanNote(sequencer, frame, current, other);
}

// The real-time planner's entry points. Until it is wired in, a real-time note is planned as silence
// of its length and a held note is not extended.
void UnitNotePlanner::PlanNoteRealtime(NoteSequencer& sequencer, int frame, NoteMessage& current,
                                       NoteMessage& other) {
  NoPlanNotePlanner().PlanNoteRealtime(sequencer, frame, current, other);
}

void UnitNotePlanner::ExtendHeldNote(NoteSequencer& sequencer, int frame) {
  NoPlanNotePlanner().ExtendHeldNote(sequencer, frame);
}

}  // namespace TKZ5
