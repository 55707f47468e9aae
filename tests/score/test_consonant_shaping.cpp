// Segments pushed as events with per-frame unit positions shaped by phoneme class, forward and mirrored.

#include "score/consonant_shaping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "score/plan_fixtures.h"
#include "score/stationary_unit_helpers.h"
#include "score/track_timeline.h"
#include "score/unit_selection.h"
#include "score/unit_voice_fixture.h"
#include "voicedb/phonetic_dictionary.h"

namespace TKZ5 {
namespace {

using tkz::test::Candidate;

std::vector<float> Positions(TrackTimeline& timeline, int from, int count) {
  std::vector<float> out;
  for (int f = from; f < from + count; ++f) out.push_back(timeline.FrameSlotAt(f)->unitPosition);
  return out;
}

TEST(ConsonantShapingTest, FricativeEasingKeepsTheEndsAndSlowsTheCentre) {
  EXPECT_NEAR(FricativeEasing(0.0f, 9.0f, 17.0f), 0.0f, 1e-5);
  EXPECT_NEAR(FricativeEasing(1.0f, 9.0f, 17.0f), 1.0f, 1e-5);
  EXPECT_NEAR(FricativeEasing(8.0f, 9.0f, 17.0f), 4.0f, 1e-5);
  EXPECT_NEAR(FricativeEasing(16.0f, 9.0f, 17.0f), 8.0f, 1e-5);
}

// The synthetic voice (program 0): every articulation region holds its frames; "Sil k" and "k a" exist.
struct Shaping {
  Shaping() {
    singer = voice.Singer(0, 0);
    EXPECT_NE(singer, nullptr);
    dictionary = singer != nullptr ? singer->GetDictionary() : nullptr;
  }
  UnitCandidate Unit(const char* a, const char* b) {
    const UnitRange range = FindArticulationKey(singer->GetArticulationIndex(), a, b);
    EXPECT_GT(RangeCount(range), 0) << a << " " << b;
    return range.first->second;
  }
  bool Push(const UnitCandidate& c, const char* a, const char* b, int f, int g, SegmentShapeParams params = {},
            uint8_t reversed = 0) {
    return ShapeConsonantTransitions(voice.score.sequencer, c, a, b, f, g, 0, 0, params, 0, 0, reversed);
  }
  TrackTimeline& Timeline() { return voice.score.timeline; }
  tkz::test::UnitVoice voice;
  CDBSinger* singer = nullptr;
  const CPhoneticDictionary* dictionary = nullptr;
};

TEST(ConsonantShapingTest, RefusesUnitsThatDoNotFitAndFlagsAnEmptyHalf) {
  Shaping s;
  const UnitCandidate ka = s.Unit("k", "a");
  EXPECT_FALSE(s.Push(DefaultUnitCandidate, "k", "a", 5, 5));
  EXPECT_FALSE(s.Push(ka, "k", "a", -1, 5));
  EXPECT_FALSE(s.Push(ka, "k", "a", 0, 0));
  UnitCandidate beyond = ka;
  beyond.pairIndex = beyond.pairCount;
  EXPECT_FALSE(s.Push(beyond, "k", "a", 5, 5));
  // A part whose region records stop before the pair's second one.
  tkz::test::PlanParts parts;
  CDBDataPhUPart* shortPart = parts.Add({{0, 10, 0, 10}});
  EXPECT_FALSE(s.Push(Candidate(shortPart, 0, 1), "k", "a", 5, 5));
  EXPECT_EQ(s.Timeline().Events().Count(), 0);

  ASSERT_TRUE(s.Push(ka, "k", "a", 0, 6));
  const NoteEvent& event = s.Timeline().Events().Back();
  EXPECT_EQ(event.firstHalfFlag, 1);
  EXPECT_EQ(event.endFrame - event.startFrame, 6);
  EXPECT_EQ(event.splitPoint, 0);
  EXPECT_EQ(event.overlap, -1);
  EXPECT_EQ(event.leftPhoneme, PhonemeIndexByName(s.dictionary, "k"));
  EXPECT_EQ(event.rightPhoneme, PhonemeIndexByName(s.dictionary, "a"));
  EXPECT_NE(event.preferredPart, nullptr);
}

TEST(ConsonantShapingTest, AStretchedPlosiveFallsSilentAfterItsQuietestFrame) {
  Shaping s;
  const UnitCandidate silK = s.Unit("Sil", "k");
  const UnitRegionRecord& second = silK.part->regionRecords[2 * silK.pairIndex + 1];
  const int quiet = second.firstFrame + 3;
  s.voice.score.instance.powerAt = [quiet](const CDBDataPhUPart*, float position) {
    return position == static_cast<float>(quiet) ? 0.001f : 0.2f;
  };
  const int L2 = second.endFrame - second.firstFrame;
  const int g = L2 + 6;
  SegmentShapeParams params;
  params.rightSpan = L2;
  params.rightDuration = g;
  ASSERT_TRUE(s.Push(silK, "Sil", "k", 4, g, params));
  const std::vector<float> u = Positions(s.Timeline(), 4, g);
  // Frames up to the quietest one play in order, then 6 silent frames, then the region's last frames.
  int silent = 0;
  for (float p : u) silent += p == -FLT_MAX ? 1 : 0;
  EXPECT_EQ(silent, 6);
  EXPECT_EQ(u[3], -FLT_MAX);
  EXPECT_EQ(u[2], static_cast<float>(second.firstFrame + 2));
  EXPECT_EQ(u.back(), static_cast<float>(second.endFrame - 1));
}

// The quietest frame of a stretched plosive is searched below its region as far as the two regions'
// recorded lengths reach (min(20, 10) = 10 frames here: down to frame 10), whatever the weights trim
// from what the halves play. The unit is quietest at frame 12, in the first region, so the half starts
// silent and ends with the region's last frames, with the first core halved (w = 0.5) as without.
// Taking the first length after the weight (5) would stop the search at frame 15, miss the quiet frame,
// keep the last frame of the region (the first below 1.0 from the end) and play 9 frames of the burst
// before the silence.
TEST(ConsonantShapingTest, AWeightDoesNotShortenThePlosivesSearchForItsQuietestFrame) {
  constexpr int kQuiet = 12;
  const int g = 16;
  std::vector<float> withoutWeight;
  for (float w : {1.0f, 0.5f}) {
    Shaping s;
    tkz::test::PlanParts parts;
    CDBDataPhUPart* part = parts.Add({{0, 20, 10, 20}, {20, 30, 22, 28}});
    s.voice.score.instance.powerAt = [](const CDBDataPhUPart*, float position) {
      return position == static_cast<float>(kQuiet) ? 0.001f : 0.2f;
    };
    SegmentShapeParams params;
    params.leftWeight = w;
    params.rightSpan = 10;
    params.rightDuration = g;
    ASSERT_TRUE(s.Push(Candidate(part, 0, 1), "a", "k", 8, g, params));
    const std::vector<float> u = Positions(s.Timeline(), 8, g);
    // d = 12 - 20 < 1: silence over the first g - L2 = 6 frames, then the region's last frames
    // (j + 22 + 10 - 16, within [22, 29]).
    for (int j = 0; j < g; ++j) {
      const float expected = j < 6 ? -FLT_MAX : std::clamp(static_cast<float>(j + 16), 22.0f, 29.0f);
      EXPECT_EQ(u[static_cast<size_t>(j)], expected) << "w " << w << ", frame " << j;
    }
    if (w == 1.0f) {
      withoutWeight = u;
    } else {
      EXPECT_EQ(u, withoutWeight);
    }
  }
}

TEST(ConsonantShapingTest, WeightHalvesTheFirstCoreAndTheLinearRuleStretchesLongHalves) {
  Shaping s;
  tkz::test::PlanParts parts;
  CDBDataPhUPart* part = parts.Add({{0, 10, 0, 10}, {10, 20, 10, 20}});
  SegmentShapeParams params;
  params.leftWeight = 0.5f;
  ASSERT_TRUE(s.Push(Candidate(part, 0, 1), "a", "a", 5, 19, params));
  const std::vector<float> first = Positions(s.Timeline(), 0, 5);
  EXPECT_EQ(first, (std::vector<float>{5, 6, 7, 8, 9}));
  const std::vector<float> second = Positions(s.Timeline(), 5, 19);
  EXPECT_EQ(second.front(), 10.0f);
  EXPECT_EQ(second.back(), 19.0f);
  EXPECT_NEAR(second[1], 10.0f + 9.0f / 18.0f, 1e-5);
  // A second half shorter than its core keeps the core's start.
  ASSERT_TRUE(s.Push(Candidate(part, 0, 1), "a", "a", 10, 4));
  EXPECT_EQ(Positions(s.Timeline(), 24 + 10, 4), (std::vector<float>{10, 11, 12, 13}));
  EXPECT_EQ(s.Timeline().Events().Back().secondHalfFlag, 1);
}

TEST(ConsonantShapingTest, WeightOnTheSecondCoreKeepsItsStartAndEndsTheRegionWithIt) {
  Shaping s;
  tkz::test::PlanParts parts;
  // Second core [12, 18): weight 0.5 keeps 3 frames from its start, so core and region end at 15.
  CDBDataPhUPart* part = parts.Add({{0, 10, 2, 8}, {10, 20, 12, 18}});
  SegmentShapeParams params;
  params.rightWeight = 0.5f;
  ASSERT_TRUE(s.Push(Candidate(part, 0, 1), "a", "a", 10, 2, params));
  EXPECT_EQ(Positions(s.Timeline(), 10, 2), (std::vector<float>{12, 13}));  // compressed: the core's start
  EXPECT_EQ(s.Timeline().Events().Back().secondHalfFlag, 1);
  ASSERT_TRUE(s.Push(Candidate(part, 0, 1), "a", "a", 10, 4, params));
  const std::vector<float> stretched = Positions(s.Timeline(), 22, 4);
  ASSERT_EQ(stretched.size(), 4u);
  EXPECT_EQ(stretched[0], 10.0f);
  EXPECT_NEAR(stretched[1], 10.0f + 2.0f / 3.0f, 1e-5);
  EXPECT_EQ(stretched[3], 12.0f);
}

// Ending the shortened second core at the first core's end plus its length (8 + 3 = 11 here) would put
// the end before the core's start (12): the core would be inverted and the half, stretched over a
// second region [10, 11), would play frame 10 throughout and never reach the frames it keeps. The core
// ends at its own start plus its length (15), and the stretched half reaches it.
TEST(ConsonantShapingTest, EndingTheWeightedSecondCoreAfterTheFirstCoreWouldInvertIt) {
  Shaping s;
  tkz::test::PlanParts parts;
  CDBDataPhUPart* part = parts.Add({{0, 10, 2, 8}, {10, 20, 12, 18}});
  const UnitRegionRecord& first = part->regionRecords[0];
  const UnitRegionRecord& second = part->regionRecords[1];
  SegmentShapeParams params;
  params.rightWeight = 0.5f;
  const int kept = 3;  // round(0.5 x 6)
  const int literalEnd = first.markEnd + kept;
  ASSERT_LT(literalEnd, second.markStart) << "the first core's end plus the kept length lies before the core";
  const int g = 4;
  std::vector<float> literal;
  for (int j = 0; j < g; ++j) {
    // The linear stretch over [second start, literal end), clamped into it.
    const float x = static_cast<float>(second.firstFrame) + static_cast<float>(j) * (kept - 1) / (g - 1);
    literal.push_back(std::clamp(x, static_cast<float>(second.firstFrame), static_cast<float>(literalEnd - 1)));
  }
  EXPECT_EQ(literal, (std::vector<float>{10, 10, 10, 10}));
  ASSERT_TRUE(s.Push(Candidate(part, 0, 1), "a", "a", 10, g, params));
  const std::vector<float> played = Positions(s.Timeline(), 10, g);
  EXPECT_NE(played, literal);
  EXPECT_EQ(played.back(), static_cast<float>(second.markStart)) << "the stretched half reaches the kept core";
  for (float u : played) {
    EXPECT_GE(u, static_cast<float>(second.firstFrame));
    EXPECT_LT(u, static_cast<float>(second.markStart + kept));
  }
}

TEST(ConsonantShapingTest, StretchedFricativeHoldsRunsOfThreeOrMoreFrames) {
  Shaping s;
  tkz::test::PlanParts parts;
  CDBDataPhUPart* part = parts.Add({{0, 4, 0, 4}, {4, 8, 4, 8}});
  SegmentShapeParams params;
  params.rightSpan = 4;
  params.rightDuration = 16;
  ASSERT_TRUE(s.Push(Candidate(part, 0, 1), "a", "s", 4, 16, params));
  int held = 0;
  for (int j = 0; j < 16; ++j) {
    const FrameSlot* slot = s.Timeline().FrameSlotAt(4 + j);
    if (slot->holdFlag == 0) continue;
    ++held;
    // A held frame belongs to a run of at least three on one rounded position.
    int run = 1;
    for (int k = j - 1; k >= 0 && std::round(s.Timeline().FrameSlotAt(4 + k)->unitPosition) == std::round(slot->unitPosition); --k) ++run;
    for (int k = j + 1; k < 16 && std::round(s.Timeline().FrameSlotAt(4 + k)->unitPosition) == std::round(slot->unitPosition); ++k) ++run;
    EXPECT_GE(run, 3) << j;
  }
  EXPECT_GT(held, 0);
}

TEST(ConsonantShapingTest, KaPlanResolvesSelectsAndPushesClassRulePositionsForwardAndMirrored) {
  Shaping s;
  NoteSegments previous;
  NoteSegments plan;
  tkz::test::SetPlan(plan, {{"Sil", "k"}, {"k", "a"}});
  plan.bank = 0;
  plan.program = 0;
  plan.dictionary = s.singer->GetDictionary();
  plan.ownFirstSegment = 1;
  previous.segmentCount = 0;
  const ResolvedEnds ends = ResolveSegmentUnits(s.voice.score.sequencer, plan, 0, 2, true, 0);
  EXPECT_EQ(ends.firstKept, 1);
  EXPECT_EQ(ends.lastKept, 1);
  for (int f = 0; f < 60; ++f) {
    s.Timeline().FrameParamsAt(f)->pitch = -300.0f;
    s.Timeline().FrameParamsAt(f)->dynamics = 0.6f;
  }
  ASSERT_TRUE(SelectSegmentUnits(s.voice.score.sequencer, 0, 0, 60, previous, plan, 0, 0, true, true, false, false, 20));
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(plan.candidate[i].part, nullptr);
    EXPECT_EQ(plan.candidate[i].leftPhoneme, std::string(plan.left[i]));
  }
  // Push both segments with their planned halves, then the last one mirrored.
  int frame = 0;
  for (int i = 0; i < 2; ++i) {
    const int f = plan.halfDuration[2 * i];
    const int g = plan.halfDuration[2 * i + 1];
    ASSERT_TRUE(s.Push(plan.candidate[i], plan.left[i], plan.right[i], f, g));
    const UnitRegionRecord& r1 = plan.candidate[i].part->regionRecords[2 * plan.candidate[i].pairIndex];
    const UnitRegionRecord& r2 = plan.candidate[i].part->regionRecords[2 * plan.candidate[i].pairIndex + 1];
    const std::vector<float> u = Positions(s.Timeline(), frame, f + g);
    for (int j = 0; j < f; ++j) EXPECT_TRUE(u[j] >= r1.firstFrame && u[j] < r1.endFrame) << i << " " << j;
    for (int j = f; j < f + g; ++j) {
      EXPECT_TRUE(u[j] == -FLT_MAX || (u[j] >= r2.firstFrame && u[j] < r2.endFrame)) << i << " " << j;
      if (j > f && u[j] != -FLT_MAX && u[j - 1] != -FLT_MAX) {
        EXPECT_GE(u[j], u[j - 1]);
      }
    }
    frame += f + g;
  }
  PairUnitEvents(s.voice.score.sequencer, 0);
  EXPECT_EQ(s.Timeline().Events().At(0).firstRegion, 0);
  EXPECT_EQ(s.Timeline().Events().At(1).secondRegion, 1);

  // Mirrored: the unit of (Sil, a) serves (a, Sil); the left phoneme reads the second region backwards.
  const UnitCandidate silA = s.Unit("Sil", "a");
  const UnitRegionRecord& first = silA.part->regionRecords[2 * silA.pairIndex];
  const UnitRegionRecord& second = silA.part->regionRecords[2 * silA.pairIndex + 1];
  const int f = second.endFrame - second.firstFrame;
  const int g = first.endFrame - first.firstFrame;
  ASSERT_TRUE(s.Push(silA, "a", "Sil", f, g, {}, 1));
  const std::vector<float> u = Positions(s.Timeline(), frame, f + g);
  EXPECT_EQ(u.front(), static_cast<float>(second.endFrame - 1));
  EXPECT_EQ(u[f - 1], static_cast<float>(second.firstFrame));
  for (int j = 1; j < f + g; ++j) EXPECT_LE(u[j], u[j - 1]) << j;
  EXPECT_GE(u.back(), static_cast<float>(first.firstFrame));
  EXPECT_EQ(s.Timeline().Events().Back().reversed, 1);
}

}  // namespace
}  // namespace TKZ5
