/*
 * Resets, checks and copies the note messages and note plans that the sequencer alternates
 * between. ClearNoteMessage sets pitch, dynamics and velocity to NaN and start and duration to -1,
 * so IsNoteMessageComplete rejects a message until the decoder has filled in each of them. The
 * NoteSegments constructor and ClearNoteSegments give the per-half arrays the same values, so a
 * new plan and a cleared plan match.
 */
#include "score/note_message.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace TKZ5 {

void ClearNoteMessage(NoteMessage& message) {
  // NaN marks a field not yet received, because 0 cents is a real pitch.
  const float none = std::numeric_limits<float>::quiet_NaN();
  message.start = -1;
  message.duration = -1;
  message.pitch = none;
  message.dynamics = none;
  message.velocity = none;
  message.first.Reset();
  message.second.Reset();
  message.phonemeCount = 0;
  // Zeroing every byte puts a terminating NUL in each name before any characters are appended.
  std::memset(message.phonemes, 0, sizeof message.phonemes);
  std::memset(message.phonemeFlags, 0, sizeof message.phonemeFlags);
  std::memset(message.phonemeMarks, 0, sizeof message.phonemeMarks);
}

// Requiring duration > 0 also rejects the cleared value -1 and a zero-length note.
bool IsNoteMessageComplete(const NoteMessage& message) {
  return !std::isnan(message.pitch) && !std::isnan(message.dynamics) && !std::isnan(message.velocity) &&
         message.duration > 0 && message.phonemeCount > 0;
}

NoteSegments::NoteSegments() {
  for (UnitCandidate& c : candidate) c.unitPhonemes.reserve(kUnitPhonemeRoom);
  std::fill(std::begin(halfDuration), std::end(halfDuration), -1);
  std::fill(std::begin(weight), std::end(weight), 1.0f);
  std::fill(std::begin(minDuration), std::end(minDuration), -1);
  std::fill(std::begin(maxDuration), std::end(maxDuration), -1);
  // The value -1 means a half has no duration, limits or reserve yet, and a weight of 1 is
  // neutral.
  std::fill(std::begin(reserve), std::end(reserve), -1);
}

void NoteSegmentInit(NoteSegments& segments) { ClearNoteSegments(segments); }

void ClearNoteSegments(NoteSegments& segments) {
  segments.notPlanned = 0;
  segments.nucleusIndex = -1;
  segments.hasNucleus = 0;
  // The value -1 tells a cleared plan apart from a plan with zero segments.
  segments.segmentCount = -1;
  std::memset(segments.left, 0, sizeof segments.left);
  std::memset(segments.right, 0, sizeof segments.right);
  std::fill(std::begin(segments.unit), std::end(segments.unit), nullptr);
  std::fill(std::begin(segments.range), std::end(segments.range), EmptyUnitRange);
  // Assignment keeps each candidate's string storage, so clearing a plan does not allocate.
  for (UnitCandidate& candidate : segments.candidate) candidate = DefaultUnitCandidate;
  std::fill(std::begin(segments.halfDuration), std::end(segments.halfDuration), -1);
  std::fill(std::begin(segments.weight), std::end(segments.weight), 1.0f);
  std::fill(std::begin(segments.minDuration), std::end(segments.minDuration), -1);
  std::fill(std::begin(segments.maxDuration), std::end(segments.maxDuration), -1);
  std::fill(std::begin(segments.reserve), std::end(segments.reserve), -1);
  segments.eventCount = -1;
  segments.releaseKept = 0;
  segments.ownFirstSegment = 0;
  std::fill(std::begin(segments.leftMark), std::end(segments.leftMark), 0);
  std::fill(std::begin(segments.rightMark), std::end(segments.rightMark), 0);
  std::fill(std::begin(segments.reversed), std::end(segments.reversed), uint8_t{0});
  segments.dictionary = nullptr;
  segments.bank = -1;
  segments.program = -1;
  segments.hasPhonemeMarks = 0;
}

void CopyNoteSegments(const NoteSegments& from, NoteSegments& to) {
  // This check skips assigning a plan to itself.
  if (&from != &to) to = from;
}

}  // namespace TKZ5
