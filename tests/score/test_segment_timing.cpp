// Fitting half-segment durations to a note's frames, spreading the residue, and pricing a plan.

#include "score/segment_timing.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <memory>

#include "score/note_message.h"
#include "score/plan_fixtures.h"
#include "score/stationary_unit_helpers.h"
#include "score/track_timeline.h"
#include "support/score_harness.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/unit_fixtures.h"

namespace TKZ5 {
namespace {

using tkz::test::Candidate;
using tkz::test::SetPlan;

std::unique_ptr<CPhoneticDictionary> Dictionary() {
  auto d = tkz::test::MakeDictionary({"Sil", "a", "o", "k", "s"},
                                     {{"Silence", {"Sil"}}, {"Vowels", {"a", "o"}}, {"UnvoicedPlosives", {"k"}},
                                      {"UnvoicedFricatives", {"s"}}});
  for (const char* unvoiced : {"Sil", "k", "s"}) d->phonemes[PhonemeIndexByName(d.get(), unvoiced)]->unvoiced = 1;
  return d;
}

struct Fit {
  Fit() : score(TrackTimeline::kSequenced) {}
  // Halves named by the segments, with the given minimum and maximum durations.
  void Set(std::vector<std::pair<const char*, const char*>> names, std::vector<int32_t> mins,
           std::vector<int32_t> maxs) {
    SetPlan(plan, names);
    plan.dictionary = dictionary.get();
    for (size_t h = 0; h < mins.size(); ++h) {
      plan.minDuration[h] = mins[h];
      plan.maxDuration[h] = maxs[h];
      plan.reserve[h] = maxs[h] - mins[h];
      plan.halfDuration[h] = -7;  // what the fit must overwrite
    }
  }
  std::unique_ptr<CPhoneticDictionary> dictionary = Dictionary();
  tkz::test::ScoreHarness score;
  NoteSegments plan;
};

TEST(SegmentTimingTest, TargetAtTheMinimumSumKeepsEveryMinimumAtNoCost) {
  Fit f;
  f.Set({{"Sil", "k"}, {"k", "a"}}, {3, 4, 5, 6}, {6, 8, 10, 12});
  const TimingResult r = FitSegmentDurations(f.score.sequencer, 18, f.plan, 0, 4, 20, true, false);
  EXPECT_EQ(r.surplus, 0);
  EXPECT_EQ(r.timingCost, 0.0f);
  for (int h = 0; h < 4; ++h) EXPECT_EQ(f.plan.halfDuration[h], f.plan.minDuration[h]);
}

TEST(SegmentTimingTest, UnvoicedHalvesCompressByTargetOverSum) {
  Fit f;
  f.Set({{"Sil", "k"}, {"k", "s"}}, {10, 10, 10, 10}, {20, 20, 20, 20});
  const TimingResult r = FitSegmentDurations(f.score.sequencer, 20, f.plan, 0, 4, 20, true, false);
  for (int h = 0; h < 4; ++h) EXPECT_EQ(f.plan.halfDuration[h], 5);
  EXPECT_EQ(r.surplus, 0);
  // Ratio 0.5 for all (unvoiced) frames.
  EXPECT_FLOAT_EQ(r.timingCost, RatioCost(0.5f) * 0.8f / RatioCost(0.0f) + 0.2f);
}

TEST(SegmentTimingTest, VoicedHalvesCompressHarderAndTheResidueMakesTheTotalExact) {
  Fit f;
  f.Set({{"k", "a"}, {"a", "k"}}, {10, 10, 10, 10}, {20, 20, 20, 20});
  FitSegmentDurations(f.score.sequencer, 31, f.plan, 0, 4, 20, true, false);
  EXPECT_EQ(SumPlannedDurations(f.plan, 0, 4), 31);
  // r = 31 / 36, f = 0.8 r: unvoiced 9 (8.6), voiced 7 (6.9); the frame too many comes off the first
  // voiced half.
  EXPECT_EQ(f.plan.halfDuration[0], 9);
  EXPECT_EQ(f.plan.halfDuration[1], 6);
  EXPECT_EQ(f.plan.halfDuration[2], 7);
  EXPECT_EQ(f.plan.halfDuration[3], 9);
}

TEST(SegmentTimingTest, CompressModeDistributesAndCostsTheFramesNotGiven) {
  Fit f;
  f.Set({{"k", "a"}}, {4, 4}, {6, 6});
  const TimingResult r = FitSegmentDurations(f.score.sequencer, 20, f.plan, 0, 2, 20, true, true);
  EXPECT_EQ(f.plan.halfDuration[0], 6);
  EXPECT_EQ(f.plan.halfDuration[1], 6);
  EXPECT_FLOAT_EQ(r.timingCost, (20.0f - 12.0f) / 20.0f * 0.2f);
  EXPECT_EQ(r.surplus, 0);
}

TEST(SegmentTimingTest, SurplusOfAWindowGoesToStationaryFillingWithTheNucleusAtItsMinimum) {
  Fit f;
  f.Set({{"k", "a"}, {"a", "Sil"}}, {4, 5, 6, 4}, {8, 9, 10, 8});
  f.plan.hasNucleus = 1;
  f.plan.nucleusIndex = 1;  // shared first segment: halves 1 and 2
  const TimingResult r = FitSegmentDurations(f.score.sequencer, 60, f.plan, 0, 4, 20, true, false);
  EXPECT_EQ(r.surplus, 60 - 35 + 4 + 4);
  EXPECT_EQ(f.plan.halfDuration[0], 8);
  EXPECT_EQ(f.plan.halfDuration[1], 5);
  EXPECT_EQ(f.plan.halfDuration[2], 6);
  EXPECT_EQ(f.plan.halfDuration[3], 8);
  EXPECT_FLOAT_EQ(r.timingCost, 33.0f / 60.0f * 0.2f);
}

TEST(SegmentTimingTest, StretchBeyondTheMaximumGrowsVoicedHalvesOrIsRefusedUnchanged) {
  Fit f;
  f.Set({{"k", "a"}}, {4, 5}, {8, 10});
  TimingResult r = FitSegmentDurations(f.score.sequencer, 23, f.plan, 0, 2, 20, true, false);
  EXPECT_EQ(f.plan.halfDuration[0], 8);
  EXPECT_EQ(f.plan.halfDuration[1], 15);
  EXPECT_FLOAT_EQ(r.timingCost, RatioCost(10.0f / 15.0f) * 0.8f / RatioCost(0.0f) + 0.2f);

  // Nothing voiced, the stretch reaches the window and reserves are allowed: 10000, plan untouched.
  Fit g;
  g.Set({{"k", "s"}}, {5, 5}, {15, 15});
  r = FitSegmentDurations(g.score.sequencer, 35, g.plan, 0, 2, 20, true, false);
  EXPECT_EQ(r.timingCost, 10000.0f);
  EXPECT_EQ(r.surplus, 0);
  EXPECT_EQ(g.plan.halfDuration[0], -7);
  // Without reserves the non-silence halves stretch instead.
  r = FitSegmentDurations(g.score.sequencer, 35, g.plan, 0, 2, 20, false, false);
  EXPECT_EQ(SumPlannedDurations(g.plan, 0, 2), 35);
}

TEST(SegmentTimingTest, ResidueGoesRoundRobinToVoicedHalvesAndNeverBelowZero) {
  Fit f;
  f.Set({{"k", "a"}, {"a", "o"}}, {0, 0, 0, 0}, {0, 0, 0, 0});
  const int32_t planned[] = {3, 0, 1, 2};
  for (int h = 0; h < 4; ++h) f.plan.halfDuration[h] = planned[h];
  SpreadResidue(f.score.sequencer, 11, 6, f.plan, 0, 4, f.dictionary.get());
  // Five frames over the voiced halves 1, 2, 3 in turn.
  EXPECT_EQ(f.plan.halfDuration[0], 3);
  EXPECT_EQ(f.plan.halfDuration[1], 2);
  EXPECT_EQ(f.plan.halfDuration[2], 3);
  EXPECT_EQ(f.plan.halfDuration[3], 3);
  SpreadResidue(f.score.sequencer, 0, 11, f.plan, 0, 4, f.dictionary.get());
  for (int h = 0; h < 4; ++h) EXPECT_GE(f.plan.halfDuration[h], 0);
  EXPECT_EQ(SumPlannedDurations(f.plan, 0, 4), 0);
}

// Two segments Sil-a, a-Sil with units whose regions give each half 10 frames, over frames 0..39 sung
// at pitch 100 and loudness 0.6.
struct Scored {
  Scored() : score(TrackTimeline::kSequenced) {
    first = parts.Add({{0, 10, 0, 10}, {10, 20, 10, 20}}, 0.0f, 0.6f);
    second = parts.Add({{0, 10, 0, 10}, {10, 20, 10, 20}}, 0.0f, 0.6f);
    SetPlan(plan, {{"Sil", "a"}, {"a", "Sil"}}, {Candidate(first, 0, 1), Candidate(second, 0, 1)});
    plan.dictionary = dictionary.get();
    plan.ownFirstSegment = 1;
    for (int f = 0; f < 40; ++f) {
      score.timeline.FrameParamsAt(f)->pitch = 100.0f;
      score.timeline.FrameParamsAt(f)->dynamics = 0.6f;
    }
  }
  PlanCost Cost() { return ScoreSegmentPlan(score.sequencer, 0, 40, plan, nullptr, nullptr, 0, 4, true, false, 20); }
  std::unique_ptr<CPhoneticDictionary> dictionary = Dictionary();
  tkz::test::ScoreHarness score;
  tkz::test::PlanParts parts;
  CDBDataPhUPart* first;
  CDBDataPhUPart* second;
  NoteSegments plan;
};

TEST(SegmentTimingTest, PlanCostWeighsPitchAboveTheKeyLessAndAddsContinuity) {
  Scored s;
  PlanCost c = s.Cost();
  // Sung 100 cents above the keys: 100 x 0.85 x 0.0025; two units that do not follow each other: 2 x 10.
  EXPECT_NEAR(c.shape, 100.0 * 0.85 * 0.0025 + 20.0, 1e-4);
  EXPECT_EQ(c.timing, 0.0f);
  s.first->keyPitch = s.second->keyPitch = 200.0f;
  c = s.Cost();
  EXPECT_NEAR(c.shape, 100.0 * 0.0025 + 20.0, 1e-4);
  // A key jump between the units: mean |200 - 500| x 0.0025 / 6 plus the pitch terms.
  s.second->keyPitch = 500.0f;
  c = s.Cost();
  EXPECT_NEAR(c.shape, (100.0 * 20 + 400.0 * 20) / 40.0 * 0.0025 + 300.0 * 0.0025 / 6.0 + 20.0, 1e-3);
  // Loudness off by 0.3 over every frame: 0.3 / 6.
  s.second->keyPitch = 200.0f;
  s.first->dynamics = s.second->dynamics = 0.9f;
  c = s.Cost();
  EXPECT_NEAR(c.shape, 100.0 * 0.0025 + 0.3 / 6.0 + 20.0, 1e-4);
  // The same unit continuing from one pair to the next costs no continuity.
  s.plan.candidate[1] = Candidate(s.first, 1, 2);
  s.first->regionRecords.push_back({20, 30, 20, 30});
  s.first->regionRecords.push_back({30, 40, 30, 40});
  s.plan.candidate[0].pairCount = 2;
  c = s.Cost();
  EXPECT_NEAR(c.shape, 100.0 * 0.0025 + 0.3 / 6.0, 1e-4);
}

TEST(SegmentTimingTest, InfeasiblePlansCostFltMax) {
  Scored s;
  EXPECT_EQ(ScoreSegmentPlan(s.score.sequencer, 10, 5, s.plan, nullptr, nullptr, 0, 4, true, false, 20).shape, FLT_MAX);
  EXPECT_EQ(ScoreSegmentPlan(s.score.sequencer, 0, 40, s.plan, nullptr, nullptr, 0, 6, true, false, 20).shape, FLT_MAX);
  const PlanCost empty = ScoreSegmentPlan(s.score.sequencer, 0, 40, s.plan, nullptr, nullptr, 2, 2, true, false, 20);
  EXPECT_EQ(empty.shape, 0.0f);
  EXPECT_EQ(empty.timing, 0.0f);
  s.score.timeline.FrameParamsAt(17)->pitch = -FLT_MAX;  // an unvoiced frame inside the note
  EXPECT_EQ(s.Cost().timing, FLT_MAX);
  s.score.timeline.FrameParamsAt(17)->pitch = 100.0f;
  s.plan.candidate[1] = DefaultUnitCandidate;  // a segment without a unit
  EXPECT_EQ(s.Cost().shape, FLT_MAX);
}

TEST(SegmentTimingTest, WorkListRowsPointIntoOneGrownBlock) {
  CandidateWorkList list;
  list.Reset(3, 32);
  ASSERT_EQ(list.rowCount, 3);
  EXPECT_EQ(list.Row(2) - list.Row(0), 64);
  EXPECT_EQ(list.rowWidth[1], 1);
  EXPECT_EQ(list.Row(0)[5].backPointer, -1);
  ScoredCandidate* block = list.cells.get();
  list.Reset(2, 32);  // smaller: the storage stays
  EXPECT_EQ(list.cells.get(), block);
  EXPECT_EQ(list.Row(2), nullptr);
  list.Release();
  EXPECT_EQ(list.rowCapacity, 0);
}

}  // namespace
}  // namespace TKZ5

namespace TKZ5 {
namespace {

// A previous note from frame 10 for 60 frames: transitions 10-20 and 20-30, a stationary tail 30-50
// and 50-60, a last transition 60-70 (after 10 frames of silence that are not the note's).
struct SplitScene {
  SplitScene() : score(TrackTimeline::kSequenced) {
    const int lengths[] = {10, 10, 10, 20, 10, 10};
    const int right[] = {-1, 1, 2, -1, -1, 0};
    for (int i = 0; i < 6; ++i) score.timeline.PushNoteEvent(lengths[i])->rightPhoneme = right[i];
    message.start = 10;
    message.duration = 60;
    plan.eventCount = 5;
    plan.segmentCount = 3;
    plan.ownFirstSegment = 1;
    const int halves[] = {5, 5, 4, 6, 3, 7};
    for (int h = 0; h < 6; ++h) plan.halfDuration[h] = halves[h];
  }
  SplitResult At(int d, int window = 20) { return SplitPreviousNote(d, message, plan, score.timeline, window); }
  tkz::test::ScoreHarness score;
  NoteMessage message;
  NoteSegments plan;
};

TEST(SegmentTimingTest, SplitOfAPreviousNoteByWhereTheDecodeFrameFalls) {
  SplitScene s;
  struct Case {
    int d;
    int window;
    SplitResult expected;
  } cases[] = {
      {5, 20, {5, 0, 0, 0, 1, 0, -1}},      // not started: everything again
      {70, 20, {0, 0, 0, 0, 0, 0, 0}},      // over
      {25, 20, {4, 0, 0, 0, 1, 1, -1}},     // before the tail
      {35, 20, {2, 0, 0, 20, 1, 1, 20}},    // in the tail: cut to the window
      {35, 5, {2, 0, 0, 13, 1, 1, 13}},     // ... or 8 frames past the decode frame
      {62, 20, {1, 4, 1, 40, 0, 0, -1}},    // after the tail, before the last split point
      {64, 20, {0, -1, 1, 30, 0, 0, -1}},
  };
  for (const Case& c : cases) {
    const SplitResult r = s.At(c.d, c.window);
    EXPECT_EQ(r.popCount, c.expected.popCount) << c.d;
    EXPECT_EQ(r.firstRetimedHalf, c.expected.firstRetimedHalf) << c.d;
    EXPECT_EQ(r.keptSegment, c.expected.keptSegment) << c.d;
    EXPECT_EQ(r.frameOffset, c.expected.frameOffset) << c.d;
    EXPECT_EQ(r.replan, c.expected.replan) << c.d;
    EXPECT_EQ(r.stationary, c.expected.stationary) << c.d;
    EXPECT_EQ(r.truncation, c.expected.truncation) << c.d;
  }
  // A shared first segment keeps segment 1 and offsets by the first right half.
  s.plan.ownFirstSegment = 0;
  const SplitResult shared = s.At(25);
  EXPECT_EQ(shared.keptSegment, 1);
  EXPECT_EQ(shared.firstRetimedHalf, 2);
  EXPECT_EQ(shared.frameOffset, 5);
  EXPECT_EQ(shared.stationary, 0);
  EXPECT_EQ(s.At(5).firstRetimedHalf, 1);
}

}  // namespace
}  // namespace TKZ5
