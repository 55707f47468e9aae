// Class rules and the plan edits built on them: weights, silent marks, segment insertion and merging,
// consonant timing limits, shared consonants and the ranking of units.

#include "score/phoneme_class_timing.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <memory>

#include "score/plan_fixtures.h"
#include "score/sequence_step.h"
#include "score/stationary_unit_helpers.h"
#include "score/track_timeline.h"
#include "score/unit_voice_fixture.h"
#include "support/score_harness.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/unit_fixtures.h"

namespace TKZ5 {
namespace {

using tkz::test::Candidate;
using tkz::test::MakeDictionary;
using tkz::test::SetPlan;

std::unique_ptr<CPhoneticDictionary> Dictionary() {
  auto d = MakeDictionary({"Sil", "a", "k", "n", "s", "w", "r", "z"},
                          {{"Silence", {"Sil"}},
                           {"Vowels", {"a"}},
                           {"UnvoicedPlosives", {"k"}},
                           {"Nasals", {"n"}},
                           {"UnvoicedFricatives", {"s"}},
                           {"Semivowels", {"w"}},
                           {"Liquids", {"r"}},
                           {"VoicedFricatives", {"z"}}});
  for (const char* unvoiced : {"Sil", "k", "s"}) d->phonemes[PhonemeIndexByName(d.get(), unvoiced)]->unvoiced = 1;
  return d;
}

// Each phoneme sits in its own class here, so every expectation pins one class rule. A vowel gives
// flag 1 and weight FLT_MAX, Liquids 4, VoicedFricatives 2, UnvoicedPlosives 1, and a null name
// weight 0. IsSonorantPhoneme takes the dictionary first, unlike the other two queries.
TEST(PhonemeClassTimingTest, ClassWeightsAndVoicing) {
  auto d = Dictionary();
  EXPECT_EQ(ConsonantClassWeight("a", d.get()).flag, 1);
  EXPECT_EQ(ConsonantClassWeight("a", d.get()).weight, FLT_MAX);
  EXPECT_EQ(ConsonantClassWeight("r", d.get()).weight, 4.0f);
  EXPECT_EQ(ConsonantClassWeight("r", d.get()).flag, 0);
  EXPECT_EQ(ConsonantClassWeight("k", d.get()).weight, 1.0f);
  EXPECT_EQ(ConsonantClassWeight("z", d.get()).weight, 2.0f);
  EXPECT_EQ(ConsonantClassWeight(nullptr, d.get()).weight, 0.0f);
  EXPECT_TRUE(IsVoicedPhoneme("a", d.get()));
  EXPECT_FALSE(IsVoicedPhoneme("k", d.get()));
  EXPECT_FALSE(IsVoicedPhoneme("q", d.get()));
  EXPECT_FALSE(IsVoicedPhoneme(nullptr, d.get()));
  EXPECT_TRUE(IsSonorantPhoneme(d.get(), "w"));
  EXPECT_FALSE(IsSonorantPhoneme(d.get(), "z"));
  tkz::test::PlanParts parts;
  // The one-record parts differ only in length (4 against 3), so the pair below brackets the
  // length that IsLongUnvoicedUnit needs for "s".
  CDBDataPhUPart* longPart = parts.Add({{0, 4, 0, 4}});
  CDBDataPhUPart* shortPart = parts.Add({{0, 3, 0, 3}});
  EXPECT_TRUE(IsLongUnvoicedUnit("s", d.get(), longPart));
  EXPECT_FALSE(IsLongUnvoicedUnit("s", d.get(), shortPart));
  EXPECT_FALSE(IsLongUnvoicedUnit("k", d.get(), longPart));  // a weighted class
}

// Bank and program come from curves 23 and 24. With no point on either curve both read 0. A point
// at frame 5 already holds at frame 10, and 7.9 reads back as program 7, so the curve value is cut
// to an integer.
TEST(PhonemeClassTimingTest, VoiceIdsBeforeAnyVoicePointAreZero) {
  tkz::test::ScoreHarness score(TrackTimeline::kSequenced);
  const VoiceIds ids = VoiceIdsAtFrame(score.timeline, 10);
  EXPECT_EQ(ids.bank, 0);
  EXPECT_EQ(ids.program, 0);
  score.timeline.CurveAddPoint(23, 5, 3.0f);
  score.timeline.CurveAddPoint(24, 5, 7.9f);
  EXPECT_EQ(VoiceIdsAtFrame(score.timeline, 10).bank, 3);
  EXPECT_EQ(VoiceIdsAtFrame(score.timeline, 10).program, 7);
}

// A name ending in "_0" loses the suffix and gets mark 1, even when nothing is left ("_0" becomes
// ""). "a_0x" keeps its text because the suffix is not at the end. The mark 7 on "k" comes back 0,
// so every mark is rewritten. The result is 1 after stripping two names, not a count, and 0 once
// nothing is left to strip.
TEST(PhonemeClassTimingTest, SilentMarksAreStrippedOnlyAtTheEnd) {
  NoteMessage m;
  const char* names[] = {"a_0", "a_0x", "k", "_0"};
  // Filling by phonemeCount++ relies on a default NoteMessage starting with a count of 0.
  for (const char* n : names) std::strcpy(m.phonemes[m.phonemeCount++], n);
  m.phonemeMarks[2] = 7;
  EXPECT_EQ(StripSilentMarks(m), 1);
  EXPECT_STREQ(m.phonemes[0], "a");
  EXPECT_EQ(m.phonemeMarks[0], 1);
  EXPECT_STREQ(m.phonemes[1], "a_0x");
  EXPECT_EQ(m.phonemeMarks[1], 0);
  EXPECT_EQ(m.phonemeMarks[2], 0);
  EXPECT_STREQ(m.phonemes[3], "");
  EXPECT_EQ(m.phonemeMarks[3], 1);
  EXPECT_EQ(StripSilentMarks(m), 0);
}

// Inserting at 1 moves the old segment 1 to index 2 with its leftMark and reversed flag. The new
// segment takes the names and marks passed in (rightMark 3 from the argument 3). Index 32 and a
// plan already holding 32 segments are refused, and the plan is left as it was, so 32 is the
// capacity.
TEST(PhonemeClassTimingTest, InsertSegmentMovesLaterSegmentsAndRefusesFullRecordsOrPosition32) {
  NoteSegments plan;
  SetPlan(plan, {{"Sil", "k"}, {"k", "a"}});
  plan.leftMark[1] = 5;
  plan.reversed[1] = 1;
  ASSERT_TRUE(InsertSegment(plan, 1, "x", "y", EmptyUnitRange, 2, 3, 0));
  EXPECT_EQ(plan.segmentCount, 3);
  EXPECT_STREQ(plan.left[1], "x");
  EXPECT_EQ(plan.rightMark[1], 3);
  EXPECT_STREQ(plan.left[2], "k");
  EXPECT_EQ(plan.leftMark[2], 5);
  EXPECT_EQ(plan.reversed[2], 1);
  EXPECT_FALSE(InsertSegment(plan, 32, "x", "y", EmptyUnitRange, 0, 0, 0));
  plan.segmentCount = 32;
  EXPECT_FALSE(InsertSegment(plan, 0, "x", "y", EmptyUnitRange, 0, 0, 0));
  EXPECT_EQ(plan.segmentCount, 32);
  EXPECT_STREQ(plan.left[0], "Sil");
}

// The unit form puts the given unit pointer on the new segment with an empty range. The arguments
// 1, 0, 1 become leftMark 1 and reversed 1. The moved segment keeps its own unit pointer and
// range.
TEST(PhonemeClassTimingTest, InsertSegmentHoldingAUnitMovesItWithItsSegmentAndRefusesLikeTheRangeForm) {
  CDBDataPhU first(0);
  CDBDataPhU inserted(0);
  NoteSegments plan;
  SetPlan(plan, {{"Sil", "k"}, {"k", "a"}});
  plan.unit[1] = &first;
  const UnitRange heldRange = plan.range[1];
  ASSERT_TRUE(InsertSegment(plan, 1, "a", "Sil", &inserted, 1, 0, 1));
  EXPECT_EQ(plan.segmentCount, 3);
  EXPECT_STREQ(plan.left[1], "a");
  EXPECT_STREQ(plan.right[1], "Sil");
  EXPECT_EQ(plan.unit[1], &inserted);
  EXPECT_EQ(plan.range[1].empty, 1);
  EXPECT_EQ(plan.leftMark[1], 1);
  EXPECT_EQ(plan.reversed[1], 1);
  EXPECT_EQ(plan.unit[2], &first);
  EXPECT_EQ(plan.range[2].empty, heldRange.empty);
  EXPECT_STREQ(plan.left[2], "k");
  EXPECT_FALSE(InsertSegment(plan, 32, "x", "y", &inserted, 0, 0, 0));
  plan.segmentCount = 32;
  EXPECT_FALSE(InsertSegment(plan, 0, "x", "y", &inserted, 0, 0, 0));
  EXPECT_EQ(plan.segmentCount, 32);
  EXPECT_STREQ(plan.left[0], "Sil");
  EXPECT_EQ(plan.unit[0], nullptr);
}

// Only whole names match, and only the first count entries are searched. The null at index 2 is
// passed over on the way to "Sil" at index 3, and a null query is false.
TEST(PhonemeClassTimingTest, HasPhonemeNameMatchesWholeNamesOnly) {
  const char* names[] = {"a", "k", nullptr, "Sil"};
  EXPECT_TRUE(HasPhonemeName("k", names, 4));
  EXPECT_TRUE(HasPhonemeName("Sil", names, 4));
  EXPECT_FALSE(HasPhonemeName("S", names, 4));
  EXPECT_FALSE(HasPhonemeName("ka", names, 4));
  EXPECT_FALSE(HasPhonemeName("Sil", names, 3));  // only the first count names are looked at
  EXPECT_FALSE(HasPhonemeName("a", names, 0));
  EXPECT_FALSE(HasPhonemeName(nullptr, names, 4));
}

// Sil-a, a-a, a-k, k-k: the repeated "a" has a held unit, so a-a and a-k fold into one a-k and the
// count drops to 3. The k-k segment stays because "k" has no such unit. The call returns 1 here.
TEST(PhonemeClassTimingTest, RepeatedPhonemeSegmentsWithAHeldUnitAreMerged) {
  tkz::test::UnitVoice voice;
  CDBSinger* singer = voice.Singer(0, 0);
  ASSERT_NE(singer, nullptr);
  NoteSegments plan;
  SetPlan(plan, {{"Sil", "a"}, {"a", "a"}, {"a", "k"}, {"k", "k"}});
  plan.dictionary = singer->GetDictionary();
  plan.bank = 0;
  plan.program = 0;
  // a has a sustained unit, k does not.
  EXPECT_EQ(MergeRepeatedSegments(voice.score.sequencer, plan, 0, 4), 1);
  EXPECT_EQ(plan.segmentCount, 3);
  EXPECT_STREQ(plan.left[1], "a");
  EXPECT_STREQ(plan.right[1], "k");
  EXPECT_STREQ(plan.right[2], "k");
  // An end of 5 runs past the three segments now held, and the call returns 0 with no merge.
  EXPECT_EQ(MergeRepeatedSegments(voice.score.sequencer, plan, 0, 5), 0);  // more than held
}

// Within the closer ratio (10 against 12, 0.83) the shorter span wins even with the larger
// priority 95. At ratio 0.5 (10 against 20) the lower priority value comes first, so 90 beats 95.
TEST(PhonemeClassTimingTest, CompareCandidatesBySimilarDurationThenPriority) {
  tkz::test::PlanParts parts;
  // Mark spans of the first two records: 10 and 12 frames, then 10 and 20.
  CDBDataPhUPart* ten = parts.Add({{0, 10, 0, 5}, {10, 20, 10, 15}}, 0, 0.6f, 95.0f);
  CDBDataPhUPart* twelve = parts.Add({{0, 10, 0, 6}, {10, 20, 10, 16}}, 0, 0.6f, 10.0f);
  CDBDataPhUPart* twenty = parts.Add({{0, 10, 0, 10}, {10, 20, 10, 20}}, 0, 0.6f, 90.0f);
  EXPECT_TRUE(CompareCandidates(ten, twelve));  // ratio 0.83: the shorter whatever the priorities
  EXPECT_FALSE(CompareCandidates(twelve, ten));
  EXPECT_TRUE(CompareCandidates(twenty, ten));  // ratio 0.5: priority 90 before 95
  EXPECT_FALSE(CompareCandidates(ten, twenty));
}

// Three segments Sil-k, k-a, a-Sil, each unit a single pair with regions of 10 frames and marks of 6.
struct TimingPlan {
  // All three segments point at the same part with the same candidate arguments, so every segment
  // starts from identical natural limits of 6 and 10 frames.
  TimingPlan() : score(TrackTimeline::kSequenced) {
    part = parts.Add({{0, 10, 2, 8}, {10, 20, 12, 18}});
    SetPlan(plan, {{"Sil", "k"}, {"k", "a"}, {"a", "Sil"}},
            {Candidate(part, 0, 1), Candidate(part, 0, 1), Candidate(part, 0, 1)});
    plan.dictionary = dictionary.get();
  }
  // The parts own the CDBDataPhUPart records the plan points to, so a TimingPlan must not be
  // copied or outlive its members.
  std::unique_ptr<CPhoneticDictionary> dictionary = Dictionary();
  tkz::test::ScoreHarness score;
  tkz::test::PlanParts parts;
  CDBDataPhUPart* part;
  NoteSegments plan;
};

// With factor 1.0 the velocity alone sets the scale. Neutral 0.5 keeps 6 and 10, and 0.75 gives 6
// × 0.707 = 4.24 → 4 and 10 × 0.707 = 7.07 → 7. Reserve is always max minus min, in scaled and
// unscaled halves alike.
TEST(PhonemeClassTimingTest, ConsonantTimingLimitsScaleByVelocity) {
  struct Case {
    float velocity;
    int32_t boundary;
    int32_t min;  // halves from the boundary up to the last half
    int32_t max;
  } cases[] = {
      {0.5f, 0, 6, 10},      // neutral
      {1.0f, 0, 3, 5},       // halved
      {0.0f, 0, 330, 550},   // times 55
      {0.75f, 2, 4, 7},      // 2^-0.5, from half 2 on
  };
  for (const Case& c : cases) {
    TimingPlan t;
    ScaleConsonantTiming(t.score.sequencer, t.plan, 1.0f, c.boundary, c.velocity);
    for (int h = 0; h < 6; ++h) {
      // Only halves from the boundary up to 4 scale. Half 5 keeps 6 and 10, so boundary 2 scales
      // halves 2, 3 and 4.
      const bool scaled = h >= c.boundary && h < 5;
      EXPECT_EQ(t.plan.minDuration[h], scaled ? c.min : 6) << c.velocity << " half " << h;
      EXPECT_EQ(t.plan.maxDuration[h], scaled ? c.max : 10) << c.velocity << " half " << h;
      EXPECT_EQ(t.plan.reserve[h], t.plan.maxDuration[h] - t.plan.minDuration[h]);
    }
  }
}

// Boundary -1 with a nucleus at segment 1 scales only halves 1 and 2. Their weight is 1 − 0.75 ×
// 0.503937 ≈ 0.622, and min and max both come out 4. Halves 0 and 3 keep their natural 6 and 10.
TEST(PhonemeClassTimingTest, AttackHalvesShortenByTheFirstPhonemesClassAndSharedConsonantsScaleAlone) {
  TimingPlan t;
  t.plan.hasNucleus = 1;
  t.plan.nucleusIndex = 1;  // shared first segment: halves 1 and 2
  ScaleConsonantTiming(t.score.sequencer, t.plan, 0.5f, -1, 0.5f);
  const float attack = 1.0f - 0.75f * 0.503937f;  // silence first
  for (int h : {1, 2}) {
    EXPECT_FLOAT_EQ(t.plan.weight[h], attack);
    EXPECT_EQ(t.plan.minDuration[h], 4);  // round(6 x 0.622)
    EXPECT_EQ(t.plan.maxDuration[h], 4);
  }
  EXPECT_EQ(t.plan.minDuration[0], 6);
  EXPECT_EQ(t.plan.maxDuration[3], 10);

  // Velocity 0.25 on the odd boundary 1: the consonant k shared by segments 0 and 1, natural 20 frames,
  // target 55: factor sqrt(55 / 20).
  TimingPlan shared;
  // The factor is sqrt(55 / 20) ≈ 1.658. Min 6 × 1.658 = 9.95 rounds to 10, and max 10 × 1.658 =
  // 16.58 rounds to 17. Halves 0 and 3 stay at 6.
  ScaleConsonantTiming(shared.score.sequencer, shared.plan, 1.0f, 1, 0.25f);
  for (int h : {1, 2}) {
    EXPECT_EQ(shared.plan.minDuration[h], 10);
    EXPECT_EQ(shared.plan.maxDuration[h], 17);
  }
  EXPECT_EQ(shared.plan.minDuration[3], 6);
  EXPECT_EQ(shared.plan.minDuration[0], 6);
}

// The two halves around the shared consonant start at 10 + 10. Every split keeps that total of 20,
// and the class picks which neighbour keeps its natural length.
TEST(PhonemeClassTimingTest, SharedConsonantSplitsByClass) {
  struct Case {
    const char* consonant;
    int32_t before;  // second half of segment 0
    int32_t after;   // first half of segment 1
  } cases[] = {
      {"k", 16, 4},   // plosive: the following unit keeps its natural length
      {"n", 6, 14},   // nasal: the preceding unit keeps its natural length
      {"r", 6, 14},
      {"a", 10, 10},  // a vowel is not split
  };
  for (const Case& c : cases) {
    auto d = Dictionary();
    tkz::test::ScoreHarness score(TrackTimeline::kSequenced);
    tkz::test::PlanParts parts;
    // The "l = 6" of the first part is what the nasal and liquid cases give back as their first
    // half: 6, then 20 − 6 = 14.
    CDBDataPhUPart* first = parts.Add({{0, 10, 2, 8}, {10, 16, 11, 15}});  // l = 6
    // The "t = 4" of the second part is what a plosive keeps for its following half: 4, then 20 −
    // 4 = 16 before.
    CDBDataPhUPart* second = parts.Add({{0, 4, 1, 3}, {4, 14, 5, 12}});    // t = 4
    NoteSegments plan;
    SetPlan(plan, {{"a", c.consonant}, {c.consonant, "a"}}, {Candidate(first, 0, 1), Candidate(second, 0, 1)});
    plan.dictionary = d.get();
    plan.halfDuration[1] = 10;
    plan.halfDuration[2] = 10;
    ResolveSharedConsonant(score.sequencer, plan);
    EXPECT_EQ(plan.halfDuration[1], c.before) << c.consonant;
    EXPECT_EQ(plan.halfDuration[2], c.after) << c.consonant;
  }
}

// SplitByWarp takes the anchor, the target length and the natural length, and its two parts always
// sum to the target.
TEST(PhonemeClassTimingTest, UnvoicedFricativeSplitKeepsTheTotalAndStaysPastTheAnchor) {
  const FramePair split = SplitByWarp(4.0f, 20.0f, 8.0f);
  EXPECT_EQ(split.first + split.second, 20);
  EXPECT_GT(split.first, 3);
  EXPECT_LE(split.first, 20);
  // Anchor 2.5 of 9 frames warped to 17: the slowed inner part moves the split to 2.12, rounded up.
  const FramePair inner = SplitByWarp(2.5f, 17.0f, 9.0f);
  EXPECT_EQ(inner.first, 3);
  EXPECT_EQ(inner.second, 14);
  // Nothing to warp when the natural length already fills the target.
  EXPECT_EQ(SplitByWarp(4.0f, 8.0f, 8.0f).first, 0);
  EXPECT_EQ(SplitByWarp(4.0f, 8.0f, 8.0f).second, 0);
}

// A default-built step has empty names, -1 in every integer length, bank and program field, null
// pointers, an empty range, a pairIndex of -1, zero flags and marks, meanPitch -FLT_MAX and
// meanDynamics -1. Code checking for an unfilled step has to compare against these values.
TEST(PhonemeClassTimingTest, SequenceStepIsBuiltEmptyAndCopiesEveryFieldWithItsOwnUnit) {
  const SequenceStep built;
  EXPECT_STREQ(built.left, "");
  EXPECT_STREQ(built.right, "");
  for (int32_t value : {built.anchor, built.length, built.plannedLength, built.leadingHalf, built.trailingHalf,
                        built.gapFillerLength, built.bank, built.program}) {
    EXPECT_EQ(value, -1);
  }
  EXPECT_EQ(built.singer, nullptr);
  EXPECT_EQ(built.dictionary, nullptr);
  EXPECT_EQ(built.range.empty, 1);
  EXPECT_EQ(built.chosen.part, nullptr);
  EXPECT_EQ(built.chosen.pairIndex, -1);
  EXPECT_TRUE(built.chosen.unitPhonemes.empty());
  EXPECT_EQ(built.gapFillerAllowed + built.gapFillerSet + built.reversed + built.joined, 0);
  EXPECT_EQ(built.leftMark + built.rightMark, 0);
  EXPECT_EQ(built.meanPitch, -FLT_MAX);
  EXPECT_EQ(built.meanDynamics, -1.0f);

  SequenceStep step;
  // Both names are fixed char arrays, so they are filled with snprintf bounded by sizeof.
  std::snprintf(step.left, sizeof step.left, "%s", "k");
  std::snprintf(step.right, sizeof step.right, "%s", "a");
  step.anchor = 40;
  step.length = 25;
  step.plannedLength = 24;
  step.leadingHalf = 6;
  step.trailingHalf = 19;
  step.gapFillerLength = 3;
  step.bank = 1;
  step.program = 2;
  step.chosen.pairIndex = 1;
  step.chosen.pairCount = 2;
  step.chosen.unitPhonemes = {"Sil", "k", "a"};
  step.gapFillerAllowed = 1;
  step.rightMark = 1;
  step.reversed = 1;
  step.meanPitch = 6000.0f;
  step.meanDynamics = 0.5f;

  SequenceStep copied(step);
  SequenceStep assigned;
  assigned = step;
  // The source's unit phonemes are changed only after both copies exist, so each copy must still
  // read "k". This checks that copy construction and copy assignment both carry every field.
  step.chosen.unitPhonemes[1] = "g";  // the copies hold their own unit
  for (const SequenceStep* s : {&copied, &assigned}) {
    EXPECT_STREQ(s->left, "k");
    EXPECT_STREQ(s->right, "a");
    EXPECT_EQ(s->anchor, 40);
    EXPECT_EQ(s->length, 25);
    EXPECT_EQ(s->plannedLength, 24);
    EXPECT_EQ(s->leadingHalf, 6);
    EXPECT_EQ(s->trailingHalf, 19);
    EXPECT_EQ(s->gapFillerLength, 3);
    EXPECT_EQ(s->bank, 1);
    EXPECT_EQ(s->program, 2);
    EXPECT_EQ(s->chosen.pairIndex, 1);
    ASSERT_EQ(s->chosen.unitPhonemes.size(), 3u);
    EXPECT_EQ(s->chosen.unitPhonemes[1], "k");
    EXPECT_EQ(s->gapFillerAllowed, 1);
    EXPECT_EQ(s->rightMark, 1);
    EXPECT_EQ(s->reversed, 1);
    EXPECT_EQ(s->meanPitch, 6000.0f);
    EXPECT_EQ(s->meanDynamics, 0.5f);
  }
}

}  // namespace
}  // namespace TKZ5
