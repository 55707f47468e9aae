// Resolving a note's segments to articulation units, gathering candidates by neighbours, pitch and
// loudness, choosing the cheapest combination, and pairing pushed events.

#include "score/unit_selection.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <memory>
#include <string>

#include "score/plan_fixtures.h"
#include "score/segment_timing.h"
#include "score/stationary_unit_helpers.h"
#include "score/track_timeline.h"
#include "score/unit_voice_fixture.h"
#include "support/score_harness.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/unit_fixtures.h"

namespace TKZ5 {
namespace {

using tkz::test::Candidate;
using tkz::test::SetPlan;

// ---- resolving on the synthetic voices ----

struct Resolved {
  explicit Resolved(int program) : voice(tkz::test::VariantVoice()), program(program) {}
  NoteSegments Plan(std::vector<std::pair<const char*, const char*>> names) {
    NoteSegments plan;
    SetPlan(plan, names);
    plan.bank = 0;
    plan.program = program;
    plan.dictionary = voice.Singer(0, program)->GetDictionary();
    return plan;
  }
  tkz::test::UnitVoice voice;
  int program;
};

std::string Names(const NoteSegments& plan) {
  std::string out;
  for (int i = 0; i < plan.segmentCount; ++i) {
    out += std::string(plan.left[i]) + "-" + plan.right[i] + (plan.reversed[i] ? "r" : "") + " ";
  }
  return out;
}

TEST(UnitSelectionTest, ResolvingRepairsThroughSilenceByModeAndRemovesWhatStaysEmpty) {
  Resolved r(1);  // the variant: w has [Sil w], [w a] and [a w] but no [w Sil] and no [w k]
  ASSERT_NE(r.voice.Singer(0, 1), nullptr);
  NoteSegments plan = r.Plan({{"a", "w"}, {"w", "Sil"}});
  ResolvedEnds ends = ResolveSegmentUnits(r.voice.score.sequencer, plan, 0, 2, true, 0);
  EXPECT_EQ(Names(plan), "a-w w-Silr ");
  EXPECT_EQ(ends.firstKept, 1);
  EXPECT_EQ(ends.lastKept, 1);
  EXPECT_GT(RangeCount(plan.range[1]), 0);

  plan = r.Plan({{"a", "w"}, {"w", "k"}});
  ResolveSegmentUnits(r.voice.score.sequencer, plan, 0, 2, true, 1);
  EXPECT_EQ(Names(plan), "a-w Sil-k ");
  plan = r.Plan({{"a", "w"}, {"w", "k"}});
  ResolveSegmentUnits(r.voice.score.sequencer, plan, 0, 2, true, 0);
  EXPECT_EQ(Names(plan), "a-w w-Silr Sil-k ");
  EXPECT_EQ(plan.leftMark[1], 0);

  // Empty segments at the start go (firstKept 0); an empty last one gives lastKept 0.
  plan = r.Plan({{"q", "q"}, {"q", "x"}, {"Sil", "k"}, {"k", "a"}, {"a", "q"}});
  ends = ResolveSegmentUnits(r.voice.score.sequencer, plan, 0, 5, false, 0);
  EXPECT_EQ(Names(plan), "Sil-k k-a ");
  EXPECT_EQ(ends.firstKept, 0);
  EXPECT_EQ(ends.lastKept, 0);
  EXPECT_EQ(RangeCount(plan.range[2]), 0);
  EXPECT_EQ(plan.left[2][0], '\0');

  // No singer for the voice: nothing changes.
  plan = r.Plan({{"q", "q"}});
  plan.program = 9;
  ends = ResolveSegmentUnits(r.voice.score.sequencer, plan, 0, 1, true, 0);
  EXPECT_EQ(ends.firstKept, 0);
  EXPECT_EQ(plan.segmentCount, 1);
}

TEST(UnitSelectionTest, AThreePhonemeUnitIsOnlyAcceptedWhenItsNeighbourConfirmsIt) {
  Resolved r(1);
  NoteSegments plan = r.Plan({{"a", "k"}, {"k", "o"}});
  plan.ownFirstSegment = 1;
  ResolveSegmentUnits(r.voice.score.sequencer, plan, 0, 2, true, 0);
  std::vector<UnitCandidate> rows(static_cast<size_t>(kSelectionMaxPositions) * kSelectionRowCapacity);
  int32_t counts[kSelectionChoiceSlots] = {};
  auto spansThree = [&](int row) {
    for (int i = 0; i < counts[row]; ++i) {
      if (rows[static_cast<size_t>(row) * kSelectionRowCapacity + i].pairCount == 2) return true;
    }
    return false;
  };
  ASSERT_TRUE(GatherSegmentCandidates(plan, nullptr, 0, rows.data(), counts, 0, -FLT_MAX, FLT_MAX, 0.0f, 1.0f,
                                      75.0f, 0.075f, true, false));
  EXPECT_TRUE(spansThree(0));
  // A first position takes only a unit's first pair, a last position only its last.
  ASSERT_TRUE(GatherSegmentCandidates(plan, nullptr, 1, rows.data(), counts, 0, -FLT_MAX, FLT_MAX, 0.0f, 1.0f,
                                      75.0f, 0.075f, true, false));
  EXPECT_FALSE(spansThree(1));
  // Followed by k-a instead, the a k o unit is not confirmed.
  NoteSegments other = r.Plan({{"a", "k"}, {"k", "a"}});
  other.ownFirstSegment = 1;
  ResolveSegmentUnits(r.voice.score.sequencer, other, 0, 2, true, 0);
  ASSERT_TRUE(GatherSegmentCandidates(other, nullptr, 0, rows.data(), counts, 0, -FLT_MAX, FLT_MAX, 0.0f, 1.0f,
                                      75.0f, 0.075f, true, false));
  EXPECT_FALSE(spansThree(0));
}

// The a k o unit serving segment 0 (a, k) of a note that owns its first segment is confirmed by the
// note's own segment 1 (k, o). Shifting the neighbour index by one for an owned first segment would ask
// segment 2, which does not exist (or, in a longer note, is the wrong segment): every multi-pair unit of
// such a note would be rejected.
TEST(UnitSelectionTest, TheNoteItselfConfirmsAMultiPairUnitWithoutShiftingTheNeighbourIndex) {
  Resolved r(1);
  NoteSegments plan = r.Plan({{"a", "k"}, {"k", "o"}, {"o", "Sil"}});
  plan.ownFirstSegment = 1;
  ResolveSegmentUnits(r.voice.score.sequencer, plan, 0, 3, true, 0);
  auto holds = [](const UnitRange& range, const CDBDataPhUPart* part, int32_t pairIndex) {
    if (range.empty != 0) return false;
    for (auto it = range.first; it != range.last; ++it) {
      if (it->second.part == part && it->second.pairIndex == pairIndex) return true;
    }
    return false;
  };
  const UnitCandidate* threePhoneme = nullptr;
  for (auto it = plan.range[0].first; plan.range[0].empty == 0 && it != plan.range[0].last; ++it) {
    if (it->second.pairCount == 2 && it->second.pairIndex == 0) threePhoneme = &it->second;
  }
  ASSERT_NE(threePhoneme, nullptr) << "the variant voice has an a k o unit";
  const int32_t k = 1;  // the unit's other segment
  const int32_t literalNeighbour = k + plan.ownFirstSegment;
  EXPECT_FALSE(holds(plan.range[literalNeighbour], threePhoneme->part, 1)) << "the shifted index cannot confirm it";
  EXPECT_TRUE(holds(plan.range[k], threePhoneme->part, 1));

  std::vector<UnitCandidate> rows(static_cast<size_t>(kSelectionMaxPositions) * kSelectionRowCapacity);
  int32_t counts[kSelectionChoiceSlots] = {};
  ASSERT_TRUE(GatherSegmentCandidates(plan, nullptr, 0, rows.data(), counts, 0, -FLT_MAX, FLT_MAX, 0.0f, 1.0f, 75.0f,
                                      0.075f, true, false));
  bool gathered = false;
  for (int i = 0; i < counts[0]; ++i) gathered = gathered || (rows[i].part == threePhoneme->part && rows[i].pairIndex == 0);
  EXPECT_TRUE(gathered);
}

// ---- gathering and selection on hand-built indexes ----

struct HandIndex {
  HandIndex() : score(TrackTimeline::kSequenced) {
    dictionary = tkz::test::MakeDictionary({"Sil", "a", "k"}, {{"Silence", {"Sil"}}, {"Vowels", {"a"}}});
    dictionary->phonemes[0]->unvoiced = 1;
    dictionary->phonemes[2]->unvoiced = 1;
  }
  // A single-pair unit of the pair with regions of 10 frames and full marks.
  CDBDataPhUPart* Unit(const char* left, const char* right, float key, float dynamics = 0.6f) {
    CDBDataPhUPart* part = parts.Add({{0, 10, 0, 10}, {10, 20, 10, 20}}, key, dynamics);
    index.emplace(ArticulationKey(left, right), Candidate(part, 0, 1, {left, right}));
    return part;
  }
  void Plan(NoteSegments& plan, std::vector<std::pair<const char*, const char*>> names) {
    SetPlan(plan, names);
    plan.dictionary = dictionary.get();
    plan.ownFirstSegment = 1;
    for (int i = 0; i < plan.segmentCount; ++i) plan.range[i] = FindArticulationKey(index, plan.left[i], plan.right[i]);
  }
  void Sing(int from, int to, float pitch, float dynamics = 0.6f) {
    for (int f = from; f < to; ++f) {
      score.timeline.FrameParamsAt(f)->pitch = pitch;
      score.timeline.FrameParamsAt(f)->dynamics = dynamics;
    }
  }
  bool Select(NoteSegments& previous, NoteSegments& current, int32_t fp, int32_t fs, int32_t fe,
              int64_t budget = kSelectionCombinationBudget) {
    return SelectSegmentUnits(score.sequencer, fp, fs, fe, previous, current, 0, 0, true, true, false, false, 20,
                              budget);
  }
  std::unique_ptr<CPhoneticDictionary> dictionary;
  tkz::test::ScoreHarness score;
  tkz::test::PlanParts parts;
  ArticulationIndex index;
};

TEST(UnitSelectionTest, PitchWindowReachesSeventyFiveCentsBeyondTheNearestKeys) {
  HandIndex h;
  for (float key : {400.0f, 100.0f, 200.0f, 150.0f}) h.Unit("k", "a", key);
  NoteSegments plan;
  h.Plan(plan, {{"k", "a"}});
  std::vector<UnitCandidate> rows(static_cast<size_t>(kSelectionMaxPositions) * kSelectionRowCapacity);
  int32_t counts[kSelectionChoiceSlots] = {};
  ASSERT_TRUE(GatherSegmentCandidates(plan, nullptr, 0, rows.data(), counts, 3, 140.0f, 160.0f, 0.6f, 0.6f, 75.0f,
                                      0.075f, true, true));
  ASSERT_EQ(counts[3], 3);
  EXPECT_EQ(rows[3 * kSelectionRowCapacity + 0].part->keyPitch, 100.0f);
  EXPECT_EQ(rows[3 * kSelectionRowCapacity + 2].part->keyPitch, 200.0f);
  // An unvoiced frame makes the low pitch -FLT_MAX: the window starts at the lowest key.
  ASSERT_TRUE(GatherSegmentCandidates(plan, nullptr, 0, rows.data(), counts, 0, -FLT_MAX, 100.0f, 0.6f, 0.6f, 75.0f,
                                      0.075f, true, true));
  EXPECT_EQ(counts[0], 2);
  EXPECT_EQ(NearestCandidateByKey(rows.data(), 0, 1.0f), -1);
}

TEST(UnitSelectionTest, WithoutSharedCandidatesTheRowIsThePitchWindowThenTheOtherDynamics) {
  HandIndex h;
  h.Unit("k", "a", 100.0f, 0.2f);
  h.Unit("k", "a", 500.0f, 0.9f);
  NoteSegments plan;
  h.Plan(plan, {{"k", "a"}});
  std::vector<UnitCandidate> rows(static_cast<size_t>(kSelectionMaxPositions) * kSelectionRowCapacity);
  int32_t counts[kSelectionChoiceSlots] = {};
  ASSERT_TRUE(GatherSegmentCandidates(plan, nullptr, 0, rows.data(), counts, 0, 100.0f, 100.0f, 0.9f, 0.9f, 75.0f,
                                      0.075f, true, true));
  ASSERT_EQ(counts[0], 2);
  EXPECT_EQ(rows[0].part->keyPitch, 100.0f);
  EXPECT_EQ(rows[1].part->keyPitch, 500.0f);
}

TEST(UnitSelectionTest, EmptyFrameRangeTakesEveryFirstCandidateUnfiltered) {
  HandIndex h;
  CDBDataPhUPart* first = h.Unit("Sil", "k", 900.0f);
  h.Unit("Sil", "k", 0.0f);
  CDBDataPhUPart* ka = h.Unit("k", "a", 900.0f);
  NoteSegments previous;
  NoteSegments current;
  previous.segmentCount = 0;
  h.Plan(current, {{"Sil", "k"}, {"k", "a"}});
  ASSERT_TRUE(h.Select(previous, current, 50, 50, 50));
  EXPECT_EQ(current.candidate[0].part, first);
  EXPECT_EQ(current.candidate[1].part, ka);
}

TEST(UnitSelectionTest, EqualCostsKeepTheFirstCombinationAndTheBudgetKeepsTheBestFoundSoFar) {
  HandIndex h;
  CDBDataPhUPart* a = h.Unit("Sil", "a", 100.0f);
  CDBDataPhUPart* b = h.Unit("Sil", "a", 100.0f);
  h.Unit("a", "Sil", 100.0f);
  NoteSegments previous;
  NoteSegments current;
  previous.segmentCount = 0;
  h.Plan(current, {{"Sil", "a"}, {"a", "Sil"}});
  h.Sing(0, 40, 100.0f);
  ASSERT_TRUE(h.Select(previous, current, 0, 0, 40));
  EXPECT_EQ(current.candidate[0].part, a);
  EXPECT_NE(current.candidate[0].part, b);

  // Keys 100 and 160 in both rows, sung at 170: the odometer tries (100, 100) first, the best is (160, 160).
  HandIndex g;
  g.Unit("Sil", "a", 160.0f);
  g.Unit("Sil", "a", 100.0f);
  g.Unit("a", "Sil", 100.0f);
  g.Unit("a", "Sil", 160.0f);
  g.Plan(current, {{"Sil", "a"}, {"a", "Sil"}});
  g.Sing(0, 40, 170.0f);
  ASSERT_TRUE(g.Select(previous, current, 0, 0, 40));
  EXPECT_EQ(current.candidate[0].part->keyPitch, 160.0f);
  EXPECT_EQ(current.candidate[1].part->keyPitch, 160.0f);
  ASSERT_TRUE(g.Select(previous, current, 0, 0, 40, 1));  // one combination allowed: the first one
  EXPECT_EQ(current.candidate[0].part->keyPitch, 100.0f);
  EXPECT_EQ(current.candidate[1].part->keyPitch, 100.0f);
  ASSERT_TRUE(g.Select(previous, current, 0, 0, 40, 2));
  EXPECT_EQ(current.candidate[1].part->keyPitch, 160.0f);
}

TEST(UnitSelectionTest, ThirtyThreePositionsAreCombinedAndThirtyFourRefused) {
  HandIndex h;
  h.Unit("k", "a", 0.0f);
  NoteSegments previous;
  NoteSegments current;
  std::vector<std::pair<const char*, const char*>> names(17, {"k", "a"});
  h.Plan(previous, {names.begin(), names.begin() + 16});
  h.Plan(current, names);
  EXPECT_TRUE(h.Select(previous, current, 5, 5, 5));  // 16 + 17 = 33
  h.Plan(previous, names);
  EXPECT_FALSE(h.Select(previous, current, 5, 5, 5));  // 34
  current.ownFirstSegment = 0;  // shared: 17 + 17 - 1 = 33
  EXPECT_TRUE(h.Select(previous, current, 5, 5, 5));
  EXPECT_FALSE(h.Select(previous, current, 5, 4, 5));  // frames out of order
}

TEST(UnitSelectionTest, AMultiPairUnitIsOfferedAtItsOtherPositionsAsDerivedCandidates) {
  HandIndex h;
  // One recording of Sil a Sil, pitched far from the note, and a single-pair a-Sil near it.
  CDBDataPhUPart* both = h.parts.Add({{0, 10, 0, 10}, {10, 20, 10, 20}, {20, 30, 20, 30}, {30, 40, 30, 40}}, 500.0f);
  const std::vector<std::string> phonemes = {"Sil", "a", "Sil"};
  h.index.emplace(ArticulationKey("Sil", "a"), Candidate(both, 0, 2, phonemes));
  h.index.emplace(ArticulationKey("a", "Sil"), Candidate(both, 1, 2, phonemes));
  h.Unit("a", "Sil", 100.0f);
  NoteSegments previous;
  NoteSegments current;
  previous.segmentCount = 0;
  h.Plan(current, {{"Sil", "a"}, {"a", "Sil"}});
  h.Sing(0, 40, 100.0f);
  ASSERT_TRUE(h.Select(previous, current, 0, 0, 40));
  // Continuing the recording saves the continuity costs; the pitch window alone would have dropped it.
  EXPECT_EQ(current.candidate[0].part, both);
  EXPECT_EQ(current.candidate[1].part, both);
  EXPECT_EQ(current.candidate[1].pairIndex, 1);
  EXPECT_EQ(current.candidate[1].derived, 1);
  EXPECT_EQ(current.candidate[1].leftPhoneme, "a");
  EXPECT_EQ(current.candidate[1].rightPhoneme, "Sil");
}

TEST(UnitSelectionTest, EventsThatContinueOneUnitArePairedAndJoinedWhereTheirPositionsMeet) {
  tkz::test::ScoreHarness score(TrackTimeline::kSequenced);
  tkz::test::PlanParts parts;
  CDBDataPhUPart* part = parts.Add({{0, 10, 0, 10}, {10, 20, 10, 20}, {20, 30, 20, 30}, {30, 40, 30, 40}});
  CDBDataPhUPart* other = parts.Add({{0, 10, 0, 10}, {10, 20, 10, 20}});
  const UnitCandidate pairs[] = {Candidate(part, 0, 2), Candidate(part, 1, 2), Candidate(other, 0, 1)};
  int frame = 0;
  for (const UnitCandidate& c : pairs) {
    NoteEventIterator e = score.timeline.PushNoteEvent(4);
    e->candidate = c;
    for (int i = 0; i < 4; ++i) score.timeline.FrameSlotAt(frame + i)->unitPosition = static_cast<float>(c.pairIndex * 20 + 16 + i);
    frame += 4;
  }
  PairUnitEvents(score.sequencer, 0);
  const NoteEventRing& events = score.timeline.Events();
  EXPECT_EQ(events.At(0).firstRegion, 0);
  EXPECT_EQ(events.At(0).secondRegion, 1);
  EXPECT_EQ(events.At(1).firstRegion, 2);
  EXPECT_EQ(events.At(1).secondRegion, 3);
  EXPECT_EQ(events.At(2).firstRegion, 0);
  // Positions 19 then 36: no join; make the second continue at 20.
  EXPECT_EQ(events.At(0).joinedAtEnd, 0);
  NoteEventRing& writable = score.timeline.Events();
  for (int e = 0; e < 3; ++e) writable.At(e).firstRegion = writable.At(e).secondRegion = -1;
  for (int i = 0; i < 4; ++i) score.timeline.FrameSlotAt(4 + i)->unitPosition = static_cast<float>(20 + i);
  PairUnitEvents(score.sequencer, 0);
  EXPECT_EQ(events.At(0).joinedAtEnd, 1);
  EXPECT_EQ(events.At(1).joinedAtStart, 1);
  EXPECT_EQ(events.At(1).joinedAtEnd, 0);
}

TEST(UnitSelectionTest, EveryPairOfAUnitJoinedOnBothSidesGetsItsRegionsAndJoinsOnwards) {
  tkz::test::ScoreHarness score(TrackTimeline::kSequenced);
  tkz::test::PlanParts parts;
  CDBDataPhUPart* part =
      parts.Add({{0, 10, 0, 10}, {10, 20, 10, 20}, {20, 30, 20, 30}, {30, 40, 30, 40}, {40, 50, 40, 50}, {50, 60, 50, 60}});
  int frame = 0;
  for (int32_t pair = 0; pair < 3; ++pair) {
    NoteEventIterator e = score.timeline.PushNoteEvent(4);
    e->candidate = Candidate(part, pair, 3);
    // Each event ends one frame before the next one starts: the positions meet.
    for (int i = 0; i < 4; ++i) score.timeline.FrameSlotAt(frame + i)->unitPosition = static_cast<float>(frame + i);
    frame += 4;
  }
  // An event joined by an earlier walk keeps what it has.
  NoteEventIterator earlier = score.timeline.PushNoteEvent(4);
  earlier->candidate = Candidate(part, 0, 3);
  earlier->joinedAtStart = 1;
  earlier->firstRegion = earlier->secondRegion = 7;
  PairUnitEvents(score.sequencer, 0);
  const NoteEventRing& events = score.timeline.Events();
  for (int32_t u = 0; u < 3; ++u) {
    EXPECT_EQ(events.At(u).firstRegion, 2 * u) << u;
    EXPECT_EQ(events.At(u).secondRegion, 2 * u + 1) << u;
  }
  EXPECT_EQ(events.At(0).joinedAtStart, 0);
  EXPECT_EQ(events.At(0).joinedAtEnd, 1);
  EXPECT_EQ(events.At(1).joinedAtStart, 1);
  EXPECT_EQ(events.At(1).joinedAtEnd, 1);
  EXPECT_EQ(events.At(2).joinedAtStart, 1);
  EXPECT_EQ(events.At(2).joinedAtEnd, 0);
  EXPECT_EQ(events.At(3).firstRegion, 7);
  EXPECT_EQ(events.At(3).secondRegion, 7);
}

// Skipping every event whose join flags are set when the walk reaches it (the flags this walk has just
// set included) would leave the second pair of a three-pair unit with the regions it was pushed with
// (0 and 1: the first pair's frames) and never join it to the third. Only events joined before the walk
// keep what they have.
TEST(UnitSelectionTest, JoinFlagsSetByThisWalkDoNotStopTheNextPairFromTakingItsRegions) {
  tkz::test::ScoreHarness score(TrackTimeline::kSequenced);
  tkz::test::PlanParts parts;
  CDBDataPhUPart* part =
      parts.Add({{0, 10, 0, 10}, {10, 20, 10, 20}, {20, 30, 20, 30}, {30, 40, 30, 40}, {40, 50, 40, 50}, {50, 60, 50, 60}});
  for (int32_t pair = 0; pair < 3; ++pair) {
    NoteEventIterator e = score.timeline.PushNoteEvent(4);
    e->candidate = Candidate(part, pair, 3);
    e->firstRegion = 0;  // as pushed
    e->secondRegion = 1;
    for (int i = 0; i < 4; ++i) score.timeline.FrameSlotAt(4 * pair + i)->unitPosition = static_cast<float>(4 * pair + i);
  }
  // The literal walk over the same three events (one group; every end meets the next start).
  struct Walked {
    int32_t first = 0, second = 1;
    bool atStart = false, atEnd = false;
  } literal[3];
  for (int u = 0; u < 3; ++u) {
    if (literal[u].atStart || literal[u].atEnd) continue;
    literal[u].first = 2 * u;
    literal[u].second = 2 * u + 1;
    if (u + 1 < 3) {
      literal[u].atEnd = true;
      literal[u + 1].atStart = true;
    }
  }
  EXPECT_EQ(literal[1].first, 0) << "the literal walk leaves the second pair on the first pair's regions";
  EXPECT_FALSE(literal[1].atEnd) << "and never joins it onwards";

  PairUnitEvents(score.sequencer, 0);
  const NoteEventRing& events = score.timeline.Events();
  EXPECT_EQ(events.At(1).firstRegion, 2);
  EXPECT_EQ(events.At(1).secondRegion, 3);
  EXPECT_EQ(events.At(1).joinedAtEnd, 1);
  EXPECT_EQ(events.At(2).firstRegion, 4);
  EXPECT_EQ(events.At(2).joinedAtStart, 1);
}

}  // namespace
}  // namespace TKZ5
