#pragma once

// The host's per-frame overrides (curve segments) and the lookups that choose the one for a frame, and
// the offsets of a control-curve value by a voice's parameters.
//
//   CurveSegmentLookup lookup{segments, baseFrame};
//   int s = lookup.Select(frame, cursor, slot, frame);        // -1: no segment
//   float pitch = lookup.PitchAt(s, frame);                   // -FLT_MAX: no override
//   float amount = OffsetByVoiceParameter2(voice, curveValue); // within 0..1
//
// A segment holds frame numbers a, b, c, d relative to the base frame and two arrays of equal length:
// for r = frame - base, its lead range is a <= r < d, its value range c <= r < b, and entry i of the
// arrays belongs to r = c + i. Segments are scanned in list order while c <= r. Guarantees: every
// lookup is bounded by the list and the arrays; a missing entry reads -FLT_MAX, a missing segment -1.

#include <cstdint>
#include <span>
#include <vector>

namespace TKZ5 {

class CAVoiceParameter;
struct FrameSlot;

struct CurveSegment {
  int32_t a = 0;
  int32_t b = 0;
  int32_t c = 0;
  int32_t d = 0;
  std::vector<float> values;   // the host's value for the frame (-FLT_MAX: none)
  std::vector<float> pitches;  // output pitch in cents (-FLT_MAX: no override)
};

struct CurveSegmentLookup {
  std::span<const CurveSegment> segments;
  int32_t baseFrame = 0;

  // Segment i, or null when i is not below the count.
  const CurveSegment* Get(int64_t i) const;
  // Entry r - c of segment i's value or pitch array; -FLT_MAX outside the list or the array.
  float ValueAt(int64_t i, int32_t frame) const;
  float PitchAt(int64_t i, int32_t frame) const;
  // From segment `start` on: the first whose value range holds the frame; -1 when none.
  int64_t FindAt(int32_t frame, int64_t start) const;
  // From segment start on, while c <= r: the last segment whose lead range a <= r < d holds the frame;
  // -1 when none (or start out of range).
  int64_t FindCurveSegmentRange(int32_t frame, int64_t start) const;
  // The segment that applies to the frame for the slot's note event: the last lead range holding the
  // frame (L) or the first value range after it (V), preferring V once an articulation has passed its
  // boundary at `currentFrame`, L otherwise; -1 without a note event with a phoneme, or when neither
  // exists.
  int64_t Select(int32_t frame, int64_t start, const FrameSlot& slot, int32_t currentFrame) const;
};

// The offset of a 7-bit voice parameter v: v x 127.5 / 127 rounded half away from zero, / 128.
float VoiceParameterOffset(int8_t v);
// x plus the offset of voice parameter 1, 2, 3 or 5, limited to 0..1.
float OffsetByVoiceParameter1(const CAVoiceParameter& voice, float x);
float OffsetByVoiceParameter2(const CAVoiceParameter& voice, float x);
float OffsetByVoiceParameter3(const CAVoiceParameter& voice, float x);
float OffsetByVoiceParameter5(const CAVoiceParameter& voice, float x);

}  // namespace TKZ5
