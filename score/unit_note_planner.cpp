#include "score/unit_note_planner.h"

#include "platform/engine_lock.h"
#include "score/note_sequencer.h"
#include "score/realtime_planner.h"
#include "score/sequenced_planner.h"
#include "score/synth_instance_services.h"

namespace TKZ5 {

namespace {

// The engine mutex of the sequencer's engine (null without one: no locking).
tkz::platform::HANDLE MutexOf(const NoteSequencer& sequencer) {
  return sequencer.instance != nullptr ? sequencer.instance->EngineMutex() : nullptr;
}

}  // namespace

UnitNotePlanner& UnitNotePlanner::Instance() {
  static UnitNotePlanner planner;  // stateless
  return planner;
}

void UnitNotePlanner::PlanNote(NoteSequencer& sequencer, int frame, NoteMessage& current, NoteMessage& other) {
  tkz::platform::EngineLock lock(MutexOf(sequencer));
  TKZ5::PlanNote(sequencer, frame, current, other);
}

// The real-time planner's entry points.
void UnitNotePlanner::PlanNoteRealtime(NoteSequencer& sequencer, int frame, NoteMessage& current,
                                       NoteMessage& other) {
  tkz::platform::EngineLock lock(MutexOf(sequencer));
  TKZ5::PlanNoteRealtime(sequencer, frame, current, other);
}

void UnitNotePlanner::ExtendHeldNote(NoteSequencer& sequencer, int frame) {
  // Asked every frame; only an extension plans (and needs the shared voices).
  if (!HeldNoteNeedsExtension(sequencer, frame)) return;
  tkz::platform::EngineLock lock(MutexOf(sequencer));
  TKZ5::ExtendHeldNote(sequencer, frame);
}

}  // namespace TKZ5
