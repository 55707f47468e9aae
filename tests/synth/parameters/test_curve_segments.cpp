#include "synth/parameters/curve_segments.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <memory>
#include <vector>

#include "score/timeline_records.h"
#include "voicedb/singer_tables.h"

namespace TKZ5 {
namespace {

CurveSegment Segment(int32_t a, int32_t b, int32_t c, int32_t d, float first) {
  CurveSegment s{a, b, c, d, {}, {}};
  for (int32_t r = c; r < b; ++r) {
    s.values.push_back(first + static_cast<float>(r - c));
    s.pitches.push_back(r == c + 1 ? -FLT_MAX : 100.0f * static_cast<float>(r - c));
  }
  return s;
}

TEST(CurveSegments, EntriesAndBounds) {
  const std::vector<CurveSegment> segments = {Segment(0, 10, 2, 12, 50.0f)};
  const CurveSegmentLookup lookup{segments, 100};
  EXPECT_EQ(lookup.Get(0), &segments[0]);
  EXPECT_EQ(lookup.Get(1), nullptr);
  EXPECT_EQ(lookup.Get(-1), nullptr);
  EXPECT_EQ(lookup.ValueAt(0, 102), 50.0f);
  EXPECT_EQ(lookup.ValueAt(0, 109), 57.0f);
  EXPECT_EQ(lookup.ValueAt(0, 110), -FLT_MAX);  // past the array
  EXPECT_EQ(lookup.ValueAt(0, 101), -FLT_MAX);  // before it
  EXPECT_EQ(lookup.PitchAt(0, 103), -FLT_MAX);  // no override there
  EXPECT_EQ(lookup.PitchAt(0, 104), 200.0f);
  EXPECT_EQ(lookup.PitchAt(3, 104), -FLT_MAX);
  EXPECT_EQ(lookup.FindAt(105, 0), 0);
  EXPECT_EQ(lookup.FindAt(111, 0), -1);
  EXPECT_EQ(lookup.FindAt(105, 1), -1);
  EXPECT_EQ(lookup.FindCurveSegmentRange(102, 0), 0);    // a = 0 <= r, and the scan reaches c = 2
  EXPECT_EQ(lookup.FindCurveSegmentRange(100, 0), -1);   // the scan stops before c
  EXPECT_EQ(lookup.FindCurveSegmentRange(111, 0), 0);    // r < d = 12, past the value range
  EXPECT_EQ(lookup.FindCurveSegmentRange(112, 0), -1);
  EXPECT_EQ(lookup.FindCurveSegmentRange(105, 1), -1);

  // No segments: every lookup is -1 or -FLT_MAX.
  const CurveSegmentLookup empty{{}, 0};
  NoteEvent event;
  event.leftPhoneme = 1;
  FrameSlot slot{};
  slot.event = &event;
  EXPECT_EQ(empty.Select(5, 0, slot, 5), -1);
  EXPECT_EQ(empty.FindAt(5, 0), -1);
  EXPECT_EQ(empty.FindCurveSegmentRange(5, 0), -1);
  EXPECT_EQ(empty.ValueAt(0, 5), -FLT_MAX);
}

TEST(CurveSegments, SelectionBetweenLeadAndValueRanges) {
  // Lead ranges 0..20 and 5..20 both hold r = 8 (the later one is L); the value range 8..20 of the
  // third segment holds it too (V).
  const std::vector<CurveSegment> segments = {Segment(0, 4, 0, 20, 0.0f), Segment(5, 6, 5, 20, 0.0f),
                                              Segment(15, 20, 8, 20, 0.0f)};
  const CurveSegmentLookup lookup{segments, 0};
  auto event = std::make_unique<NoteEvent>();
  event->leftPhoneme = 1;
  event->startFrame = 0;
  event->splitPoint = 10;
  FrameSlot slot{};
  slot.event = event.get();

  EXPECT_EQ(lookup.Select(8, 0, slot, 8), 1);  // stationary: L
  event->rightPhoneme = 2;
  EXPECT_EQ(lookup.Select(8, 0, slot, 8), 1);   // articulation before its boundary: L
  EXPECT_EQ(lookup.Select(12, 0, slot, 12), 2);  // past the lead length: V
  event->firstHalfFlag = 1;                      // first side only: V at once
  EXPECT_EQ(lookup.Select(8, 0, slot, 8), 2);
  event->firstHalfFlag = 0;
  event->secondHalfFlag = 1;  // second side only: L
  EXPECT_EQ(lookup.Select(12, 0, slot, 12), 1);
  NoteRecord note{};
  note.soundEnd = 9;
  slot.note = &note;  // with a note record its second integer decides
  EXPECT_EQ(lookup.Select(8, 0, slot, 8), 1);
  EXPECT_EQ(lookup.Select(9, 0, slot, 9), 2);
  // A start past every segment, or an event without phonemes, gives none.
  EXPECT_EQ(lookup.Select(9, 3, slot, 9), -1);
  event->leftPhoneme = -1;
  event->rightPhoneme = -1;
  EXPECT_EQ(lookup.Select(9, 0, slot, 9), -1);
  slot.event = nullptr;
  EXPECT_EQ(lookup.Select(9, 0, slot, 9), -1);
}

TEST(CurveSegments, VoiceParameterOffsets) {
  EXPECT_EQ(VoiceParameterOffset(64), 0.5f);
  EXPECT_EQ(VoiceParameterOffset(-64), -0.5f);
  EXPECT_EQ(VoiceParameterOffset(0), 0.0f);
  EXPECT_EQ(VoiceParameterOffset(127), 1.0f);  // 127.5 rounds away from zero
  CAVoiceParameter voice;
  voice.Clear();
  voice.p1 = 64;
  voice.p2 = -64;
  voice.p3 = 10;
  voice.p5 = 64;
  EXPECT_EQ(OffsetByVoiceParameter1(voice, 0.8f), 1.0f);
  EXPECT_FLOAT_EQ(OffsetByVoiceParameter2(voice, 0.8f), 0.3f);
  EXPECT_EQ(OffsetByVoiceParameter2(voice, 0.2f), 0.0f);
  EXPECT_FLOAT_EQ(OffsetByVoiceParameter3(voice, 0.2f), 0.2f + 10.0f / 128.0f);
  EXPECT_FLOAT_EQ(OffsetByVoiceParameter5(voice, 0.25f), 0.75f);
}

}  // namespace
}  // namespace TKZ5
