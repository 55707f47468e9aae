#include "score/unit_note_planner.h"

#include "score/realtime_planner.h"
#include "score/sequenced_planner.h"

namespace TKZ5 {

UnitNotePlanner& UnitNotePlanner::Instance() {
  static UnitNotePlanner planner;  // stateless
  return planner;
}

void UnitNotePlanner::PlanNote(NoteSequencer& sequencer, int frame, NoteMessage& current, NoteMessage& other) {
  TKZ5::PlanNote(sequencer, frame, current, other);
}

// The real-time planner's entry points.
void UnitNotePlanner::PlanNoteRealtime(NoteSequencer& sequencer, int frame, NoteMessage& current,
                                       NoteMessage& other) {
  TKZ5::PlanNoteRealtime(sequencer, frame, current, other);
}

void UnitNotePlanner::ExtendHeldNote(NoteSequencer& sequencer, int frame) { TKZ5::ExtendHeldNote(sequencer, frame); }

}  // namespace TKZ5
