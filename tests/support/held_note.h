#pragma once

// A held note placed directly on a track's timeline, for tests that render one stationary part.

#include "score/track_timeline.h"

namespace tkz::test {

// Appends a stationary note of `length` frames on `phoneme` (no right phoneme, no overlap) playing
// `part`; frames 0..length-1 are sung at `pitch` cents with dynamics 0.5.
inline TKZ5::NoteEvent* PlaceHeldNote(TKZ5::TrackTimeline& timeline, TKZ5::CDBDataPhUPart* part, int phoneme,
                                      int length, float pitch) {
  TKZ5::NoteEvent& event = *timeline.PushNoteEvent(length);
  event.candidate.part = part;
  event.leftPhoneme = phoneme;
  event.rightPhoneme = -1;
  event.bank = 0;
  event.program = 0;
  event.stationary = 1;
  event.overlap = 0;
  event.stretchLength = length;
  for (int f = 0; f < length; ++f) {
    TKZ5::FrameParams& p = *timeline.FrameParamsAt(f);
    p.pitch = pitch;
    p.noteTargetPitch = pitch;
    p.dynamics = 0.5f;
  }
  return &event;
}

}  // namespace tkz::test
