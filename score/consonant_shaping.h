#pragma once

// One planned segment (left phoneme to right phoneme, sung with one articulation unit) pushed as one
// note event whose frames each name the unit frame played there. The first half of the event maps onto
// the unit's first region, the second half onto its second; how a region is stretched or shortened
// depends on the phoneme's class: fricatives ease through their middle, plosives and affricates insert
// silence after their quietest frame, nasals and liquids hold a frame, semivowels and voiced fricatives
// hold their quietest frame, everything else is stretched linearly. A reversed segment reads the unit
// mirrored.
//
//   SegmentShapeParams params{1.0f, 1.0f, 0, 0, 0, 0};
//   if (ShapeConsonantTransitions(sequencer, unit, "k", "a", 6, 14, 0, 0, params, 0, 0, 0)) ...
//
// Guarantees: a candidate whose part lacks the pair's two region records is refused (nothing pushed);
// every position written lies inside its region or is -FLT_MAX (silence); power is measured only at
// frames the part holds.

#include <cstdint>

namespace TKZ5 {

class NoteSequencer;
struct UnitCandidate;

// The planner's shaping of a segment: weights on the two cores and the spans and durations that tell
// whether the phonemes are stretched.
struct SegmentShapeParams {
  float leftWeight = 1.0f;
  float rightWeight = 1.0f;
  int32_t leftSpan = 0;
  int32_t rightSpan = 0;
  int32_t leftDuration = 0;
  int32_t rightDuration = 0;
};

// The fricative easing: a phoneme position of `duration` frames mapped onto `span` frames, outer
// quarters at their own speed, the centre slowed.
float FricativeEasing(float x, float span, float duration);

bool ShapeConsonantTransitions(NoteSequencer& sequencer, const UnitCandidate& candidate, const char* leftPhoneme,
                               const char* rightPhoneme, int32_t firstHalf, int32_t secondHalf, int32_t bank,
                               int32_t program, const SegmentShapeParams& params, int32_t leftMark,
                               int32_t rightMark, uint8_t reversed);

}  // namespace TKZ5
