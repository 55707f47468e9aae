/*
 * The fallback planner that plans nothing, and its two helpers. Each note sent to NoPlanPlanner
 * goes through TakeNoPlanExit, which pads the timeline with silence up to the note's end and flags
 * the current plan record. AdvanceTimeline appends the single silent filler event.
 */
#include "score/note_planner.h"

#include <algorithm>

#include "score/note_sequencer.h"
#include "score/track_timeline.h"

namespace TKZ5 {

namespace {

class NoPlanPlanner final : public NotePlanner {
 public:
  void PlanNote(NoteSequencer& sequencer, int, NoteMessage& current, NoteMessage&) override {
    TakeNoPlanExit(sequencer, current);
  }
  void PlanNoteRealtime(NoteSequencer& sequencer, int, NoteMessage& current, NoteMessage&) override {
    TakeNoPlanExit(sequencer, current);
  }
  void ExtendHeldNote(NoteSequencer&, int) override {}
};

}  // namespace

NotePlanner& NoPlanNotePlanner() {
  static NoPlanPlanner planner;  // stateless
  return planner;
}

void AdvanceTimeline(NoteSequencer& sequencer, int frames) {
  // Nothing is pushed for a zero or negative count, without a timeline, or when the push returns
  // no storage.
  if (frames <= 0 || sequencer.timeline == nullptr) return;
  NoteEventIterator it = sequencer.timeline->PushNoteEvent(frames);
  if (it.storage == nullptr) return;
  NoteEvent& filler = *it;
  filler.leftPhoneme = -1;
  filler.rightPhoneme = -1;
  filler.stationary = 1;
  filler.bank = -1;
  filler.program = -1;
  filler.leftMark = 0;
  filler.rightMark = 0;
}

void TakeNoPlanExit(NoteSequencer& sequencer, const NoteMessage& message) {
  if (sequencer.timeline != nullptr) {
    // This is computed in 64 bits so start plus duration cannot overflow. For example, start 100,
    // duration 50 and 120 frames planned give 30 frames of silence. A note ending before the
    // planned end gives a negative count, which is clamped to 0 and then skipped.
    const int64_t end = int64_t{message.start} + message.duration;
    const int64_t frames = end - sequencer.timeline->PlannedFrameCount();
    AdvanceTimeline(sequencer, static_cast<int>(std::clamp<int64_t>(frames, 0, INT32_MAX)));
  }
  // The flag is set even when there is no timeline.
  sequencer.CurrentSegments().notPlanned = 1;
}

}  // namespace TKZ5
