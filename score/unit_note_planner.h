#pragma once

// The note planner an engine installs in its sequencer: sequenced notes go to the unit planner
// (PlanNote), real-time notes and held-note extension to the real-time planner. Stateless; one
// process-wide instance serves every engine.
//
//   sequencer.SetPlanner(&UnitNotePlanner::Instance());
//
// Guarantees: called only inside the decoder, on the engine's thread; each planning call runs under the
// engine mutex, since planning reads and binds the voices of the shared registry (a held note asked
// whether it needs extending takes it only when it does); keeps nothing between calls.

#include "score/note_planner.h"

namespace TKZ5 {

class UnitNotePlanner final : public NotePlanner {
 public:
  static UnitNotePlanner& Instance();

  void PlanNote(NoteSequencer& sequencer, int frame, NoteMessage& current, NoteMessage& other) override;
  void PlanNoteRealtime(NoteSequencer& sequencer, int frame, NoteMessage& current, NoteMessage& other) override;
  void ExtendHeldNote(NoteSequencer& sequencer, int frame) override;
};

}  // namespace TKZ5
