#pragma once

// One step of whole-score unit planning: a phoneme pair anchored at a frame, with the voice in force
// there, the candidates of the pair, the unit chosen for it and the frames given to each side of the
// anchor. A step is built empty (every length -1, no voice, no candidates, the default unit) and is
// copied field by field, the chosen unit by value:
//
//   SequenceStep step;
//   std::snprintf(step.left, sizeof step.left, "%s", "k");
//   step.anchor = noteStartFrame;
//   SequenceStep kept = step;   // an independent copy, chosen unit included
//
// Guarantees: every field has a defined value from construction on (the planned length too, -1 until
// units are chosen); names always end inside their 16 bytes when written with the bounded copy above.

#include <cfloat>
#include <cstdint>

#include "voicedb/articulation_index.h"

namespace TKZ5 {

class CDBSinger;
class CPhoneticDictionary;

struct SequenceStep {
  static constexpr int32_t kNameBytes = 16;

  char left[kNameBytes] = {};
  char right[kNameBytes] = {};
  int32_t anchor = -1;          // anchor frame (the note's start)
  int32_t length = -1;          // frames of the step (1 for the closing step)
  int32_t plannedLength = -1;   // the length when the units were chosen; -1 before that
  int32_t leadingHalf = -1;     // frames of the event before the anchor
  int32_t trailingHalf = -1;    // frames of the event from the anchor on
  int32_t gapFillerLength = -1; // frames of a stationary unit inserted after the step
  int32_t bank = -1;
  int32_t program = -1;
  CDBSinger* singer = nullptr;
  CPhoneticDictionary* dictionary = nullptr;
  UnitRange range = EmptyUnitRange;           // candidates of the pair
  UnitCandidate chosen = DefaultUnitCandidate; // the unit chosen for the step
  uint8_t gapFillerAllowed = 0;  // the right phoneme has a stationary unit to fill a long join
  uint8_t gapFillerSet = 0;      // a stationary unit fills the join after this step
  int32_t leftMark = 0;          // 1 when the phoneme carried the silent mark
  int32_t rightMark = 0;
  uint8_t reversed = 0;          // (x, silence) served by the unit of (silence, x)
  uint8_t joined = 0;            // the first and last steps have usable marks
  float meanPitch = -FLT_MAX;    // cents over the step's frames
  float meanDynamics = -1.0f;
};

}  // namespace TKZ5
