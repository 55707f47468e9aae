/*
 * Looks up the host's per-frame curve segments. A frame is made relative to baseFrame, and the
 * list is scanned in order while a segment's c is not past it. Select combines a lead-range search
 * and a value-range search, then picks between them from the slot's note event. The offset helpers
 * shift a 0..1 curve value by a scaled 7-bit voice parameter.
 */
#include "synth/parameters/curve_segments.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "score/timeline_records.h"
#include "voicedb/singer_tables.h"

namespace TKZ5 {

namespace {

float EntryAt(const std::vector<float>& entries, int64_t offset) {
  // A negative offset (a frame before the segment's c) and an offset past the array both read
  // -FLT_MAX.
  return offset >= 0 && offset < static_cast<int64_t>(entries.size()) ? entries[static_cast<size_t>(offset)] : -FLT_MAX;
}

// Example: parameter 64 gives an offset of 0.5, so x = 0.7 becomes 1.2 and is limited to 1.0.
float Offset(int8_t parameter, float x) { return std::clamp(x + VoiceParameterOffset(parameter), 0.0f, 1.0f); }

}  // namespace

const CurveSegment* CurveSegmentLookup::Get(int64_t i) const {
  return i >= 0 && i < static_cast<int64_t>(segments.size()) ? &segments[static_cast<size_t>(i)] : nullptr;
}

float CurveSegmentLookup::ValueAt(int64_t i, int32_t frame) const {
  const CurveSegment* s = Get(i);
  // The subtraction is done in 64 bits, so extreme frame and base values cannot overflow. With
  // baseFrame 100, c 5 and frame 110, entry 5 is read.
  return s != nullptr ? EntryAt(s->values, int64_t{frame} - baseFrame - s->c) : -FLT_MAX;
}

float CurveSegmentLookup::PitchAt(int64_t i, int32_t frame) const {
  const CurveSegment* s = Get(i);
  return s != nullptr ? EntryAt(s->pitches, int64_t{frame} - baseFrame - s->c) : -FLT_MAX;
}

int64_t CurveSegmentLookup::FindAt(int32_t frame, int64_t start) const {
  const int64_t r = int64_t{frame} - baseFrame;
  for (int64_t i = std::max<int64_t>(start, 0); i < static_cast<int64_t>(segments.size()); ++i) {
    const CurveSegment& s = segments[static_cast<size_t>(i)];
    // The early stop relies on the list being ordered by c. Past this test c <= r holds, so r < b
    // alone places the frame in the value range.
    if (s.c > r) break;
    if (r < s.b) return i;
  }
  return -1;
}

int64_t CurveSegmentLookup::FindCurveSegmentRange(int32_t frame, int64_t start) const {
  const int64_t r = int64_t{frame} - baseFrame;
  int64_t lead = -1;
  for (int64_t i = std::max<int64_t>(start, 0); i < static_cast<int64_t>(segments.size()); ++i) {
    const CurveSegment& s = segments[static_cast<size_t>(i)];
    if (s.c > r) break;
    // Later matches overwrite earlier ones, so among overlapping lead ranges the one listed last
    // applies.
    if (s.a <= r && r < s.d) lead = i;  // the last one wins
  }
  return lead;
}

int64_t CurveSegmentLookup::Select(int32_t frame, int64_t start, const FrameSlot& slot, int32_t currentFrame) const {
  const int64_t count = static_cast<int64_t>(segments.size());
  int64_t lead = -1;
  int64_t value = -1;
  if (start >= 0 && start < count) {
    lead = FindCurveSegmentRange(frame, start);
    // The value-range search starts just after the lead segment when one exists, so V is never a
    // segment before L.
    value = FindAt(frame, lead >= 0 ? lead + 1 : start);
  }
  const NoteEvent* event = slot.event;
  // The searches above have already run, but without a phoneme on either side their results are
  // discarded.
  if (event == nullptr || (event->leftPhoneme == -1 && event->rightPhoneme == -1)) return -1;
  bool preferValue = false;
  if (event->rightPhoneme != -1) {
    if (slot.note != nullptr) {
      preferValue = currentFrame >= slot.note->soundEnd;
    } else if (event->secondHalfFlag == 0 && event->firstHalfFlag != 0) {
      preferValue = true;
    } else {
      // Example: equal half flags, startFrame 200, splitPoint 30 and currentFrame 235 give 35 >=
      // 30, so the value segment is preferred.
      preferValue = event->firstHalfFlag == event->secondHalfFlag &&
                    int64_t{currentFrame} - event->startFrame >= event->splitPoint;
    }
  }
  // Each branch falls back to the other segment when its own is missing, so -1 is returned only
  // when both searches failed.
  if (preferValue) return value >= 0 ? value : lead;
  return lead >= 0 ? lead : value;
}

float VoiceParameterOffset(int8_t v) {
  // Computed in double, then returned as float. Example: 127 gives 127.5, which rounds to 128, so
  // the offset is exactly 1.0. -128 gives about -128.5, which rounds to -129, for about -1.0078.
  return std::round(static_cast<double>(v) * 127.5 / 127.0) / 128.0f;
}

float OffsetByVoiceParameter1(const CAVoiceParameter& voice, float x) { return Offset(voice.p1, x); }
float OffsetByVoiceParameter2(const CAVoiceParameter& voice, float x) { return Offset(voice.p2, x); }
float OffsetByVoiceParameter3(const CAVoiceParameter& voice, float x) { return Offset(voice.p3, x); }
float OffsetByVoiceParameter5(const CAVoiceParameter& voice, float x) { return Offset(voice.p5, x); }

}  // namespace TKZ5
