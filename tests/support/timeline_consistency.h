#pragma once

// Whether a timeline's planned events are consistent, for tests and fuzz targets: events contiguous
// (each starts where the one before it ends, none runs backwards) and every frame slot of an event's
// frames (the last frame ring's worth of them) pointing at that event.
//
//   std::string why;
//   if (!tkz::test::TimelineConsistent(timeline, &why)) FAIL() << why;

#include <algorithm>
#include <cstdint>
#include <string>

#include "score/track_timeline.h"

namespace tkz::test {

inline bool TimelineConsistent(TKZ5::TrackTimeline& timeline, std::string* why = nullptr) {
  auto fail = [&](const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
  };
  const TKZ5::NoteEventRing& events = timeline.Events();
  for (int32_t i = 0; i < events.Count(); ++i) {
    const TKZ5::NoteEvent& e = events.At(i);
    if (e.endFrame < e.startFrame) return fail("event " + std::to_string(i) + " ends before it starts");
    if (i > 0 && events.At(i - 1).endFrame != e.startFrame) {
      return fail("event " + std::to_string(i) + " starts at " + std::to_string(e.startFrame) + ", not at " +
                  std::to_string(events.At(i - 1).endFrame));
    }
  }
  // Only the newest ring's worth of frames still has its own slots.
  const int64_t planned = timeline.PlannedFrameCount();
  const int64_t oldest = std::max<int64_t>(0, planned - timeline.FrameCount());
  for (int32_t i = 0; i < events.Count(); ++i) {
    const TKZ5::NoteEvent& e = events.At(i);
    for (int64_t f = std::max<int64_t>(e.startFrame, oldest); f < e.endFrame; ++f) {
      const TKZ5::FrameSlot* slot = timeline.FrameSlotAt(static_cast<int32_t>(f));
      if (slot == nullptr || slot->event != &e) return fail("frame " + std::to_string(f) + " is not covered by its event");
    }
  }
  return true;
}

}  // namespace tkz::test
