// Joining adjacent steps of a unit sequence: shared phonemes split by their regions, different phonemes
// squeezed by voicing, consonants bridged through silence, the clean-up of step names, and the frame
// arithmetic the joins hand over to (distribute, split, spread evenly).

#include "score/step_joining.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "score/plan_fixtures.h"
#include "score/unit_voice_fixture.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {
namespace {

using tkz::test::Candidate;
using tkz::test::PlanParts;

SequenceStep Step(const char* left, const char* right, int32_t anchor, const UnitCandidate& unit,
                  const CPhoneticDictionary* dictionary = nullptr) {
  SequenceStep step;
  SetStepName(step.left, left);
  SetStepName(step.right, right);
  step.anchor = anchor;
  step.length = 10;
  step.chosen = unit;
  step.dictionary = const_cast<CPhoneticDictionary*>(dictionary);
  step.leadingHalf = 5;
  return step;
}

struct Joining : ::testing::Test {
  tkz::test::UnitVoice voice;
  NoteSequencer& sequencer = voice.score.sequencer;
  CDBSinger* singer = voice.Singer(0, 0);
  const CPhoneticDictionary* dictionary = singer->GetDictionary();
  PlanParts parts;
};

TEST_F(Joining, SharedVowelLongerThanBothCoresTakesTheCoresThenSplitsTheRestByRoom) {
  // A's trailing record: 20 frames with a 10-frame core; B's leading record the same; anchors 30 apart.
  CDBDataPhUPart* part = parts.Add({{0, 20, 5, 15}, {20, 40, 25, 35}});
  SequenceStep a = Step("k", "a", 100, Candidate(part, 0, 1));
  SequenceStep b = Step("a", "k", 130, Candidate(part, 0, 1));
  const JoinResult join = JoinSteps(sequencer, a, b);
  EXPECT_EQ(join.value, 0.0f);
  // 10 + 10, then the 10 frames left split by equal room (10 and 10).
  EXPECT_EQ(a.trailingHalf, 15);
  EXPECT_EQ(b.leadingHalf, 15);
  EXPECT_EQ(a.joined, 1);
}

TEST_F(Joining, SharedPhonemeRulesByTheSpanBetweenAnchors) {
  CDBDataPhUPart* part = parts.Add({{0, 20, 5, 15}, {20, 40, 25, 35}});
  const struct {
    const char* shared;
    int32_t span;
    bool gapFiller;
    int32_t trailing, leading, gapFillerLength;
  } cases[] = {
      {"a", 12, false, 6, 6, -1},    // cores share the span by their sizes
      {"a", 7, false, 3, 4, -1},     // 3.5 each rounds to 4 + 4, one taken back from A first
      {"a", 80, true, 10, 10, 60},   // long: a stationary unit fills the rest
      {"Sil", 80, false, 20, 20, -1},  // silence: both whole regions
  };
  for (const auto& c : cases) {
    SequenceStep a = Step("k", c.shared, 100, Candidate(part, 0, 1), dictionary);
    SequenceStep b = Step(c.shared, "k", 100 + c.span, Candidate(part, 0, 1), dictionary);
    a.gapFillerAllowed = c.gapFiller ? 1 : 0;
    JoinSteps(sequencer, a, b);
    EXPECT_EQ(a.trailingHalf, c.trailing) << c.shared << " " << c.span;
    EXPECT_EQ(b.leadingHalf, c.leading) << c.shared << " " << c.span;
    EXPECT_EQ(a.gapFillerLength, c.gapFillerLength);
    EXPECT_EQ(a.gapFillerSet, c.gapFillerLength > 0 ? 1 : 0);
  }
}

TEST_F(Joining, AStepEndingInSilenceLastsItsTrailingHalf) {
  CDBDataPhUPart* part = parts.Add({{0, 20, 5, 15}, {20, 40, 25, 35}});
  SequenceStep a = Step("a", "Sil", 100, Candidate(part, 0, 1), dictionary);
  SequenceStep b = Step("Sil", "k", 112, Candidate(part, 0, 1), dictionary);
  JoinSteps(sequencer, a, b);
  EXPECT_EQ(a.trailingHalf, 6);
  EXPECT_EQ(a.length, 6);
  EXPECT_EQ(a.joined, 1);
  // Both already joined: nothing changes.
  b.joined = 1;
  a.trailingHalf = 99;
  JoinSteps(sequencer, a, b);
  EXPECT_EQ(a.trailingHalf, 99);
}

TEST_F(Joining, DifferentPhonemesScaleVoicedHalvesByFourFifthsOfTheUnvoicedFactor) {
  // Both records hold 10-frame cores in 20-frame regions.
  CDBDataPhUPart* part = parts.Add({{0, 20, 5, 15}, {20, 40, 25, 35}});
  const struct {
    const char* aRight;
    const char* bLeft;
    int32_t span;
    int32_t trailing, leading;
  } cases[] = {
      {"a", "i", 16, 8, 8},   // both voiced, unvoiced factor 1: voiced ones take the shortfall, 0.8
      {"s", "a", 16, 9, 7},   // l = 16 / 18, k = 0.8 l
      {"s", "k", 16, 8, 8},   // none voiced: l = 0.8
      {"a", "i", 30, 15, 15}, // longer than both cores: cores, then split by room
      {"a", "i", 50, 20, 20}, // longer than both regions: whole regions
  };
  for (const auto& c : cases) {
    SequenceStep a = Step("k", c.aRight, 100, Candidate(part, 0, 1), dictionary);
    SequenceStep b = Step(c.bLeft, "k", 100 + c.span, Candidate(part, 0, 1), dictionary);
    JoinSteps(sequencer, a, b);
    EXPECT_EQ(a.trailingHalf, c.trailing) << c.aRight << c.bLeft << c.span;
    EXPECT_EQ(b.leadingHalf, c.leading) << c.aRight << c.bLeft << c.span;
    EXPECT_EQ(a.joined, 1);
  }
}

TEST_F(Joining, AConsonantThatCannotBeHeldStartsFromSilenceThroughABridge) {
  const ArticulationIndex& index = singer->GetArticulationIndex();
  const UnitCandidate ak = FindArticulationKey(index, "a", "k").first->second;
  const UnitCandidate ka = FindArticulationKey(index, "k", "a").first->second;
  for (int32_t span : {60, 25}) {
    SequenceStep a = Step("a", "k", 100, ak, dictionary);
    SequenceStep b = Step("k", "a", 100 + span, ka, dictionary);
    a.singer = b.singer = singer;
    a.meanPitch = b.meanPitch = 0.0f;
    a.meanDynamics = b.meanDynamics = 0.6f;
    const JoinResult join = JoinSteps(sequencer, a, b);
    ASSERT_EQ(join.value, 1.0f) << span;
    const SequenceStep& bridge = join.step;
    // (a, k), (k, a) became (a, Sil), (Sil, k), (k, a).
    EXPECT_STREQ(a.right, "Sil");
    EXPECT_STREQ(bridge.left, "Sil");
    EXPECT_STREQ(bridge.right, "k");
    EXPECT_EQ(RangeCount(a.range), RangeCount(FindArticulationKey(index, "a", "Sil")));
    EXPECT_NE(a.chosen.part, nullptr);
    EXPECT_NE(bridge.chosen.part, nullptr);
    EXPECT_EQ(bridge.joined, 1);
    EXPECT_EQ(a.joined, 1);
    EXPECT_EQ(a.length, a.trailingHalf);
    // The bridge sits between the two and ends where B's leading half begins.
    EXPECT_EQ(bridge.anchor, b.anchor - b.leadingHalf - bridge.trailingHalf);
    EXPECT_EQ(bridge.length, b.leadingHalf + bridge.trailingHalf);
    for (int32_t half : {a.trailingHalf, b.leadingHalf, bridge.leadingHalf, bridge.trailingHalf}) EXPECT_GE(half, 1);
    if (span == 25) {
      // The weighted parts exceed a short gap: they are scaled to fill it exactly.
      EXPECT_EQ(a.trailingHalf + bridge.leadingHalf + bridge.trailingHalf + b.leadingHalf, span);
    }
  }
}

TEST_F(Joining, ShortGapsAreSharedWithoutABridge) {
  const ArticulationIndex& index = singer->GetArticulationIndex();
  SequenceStep a = Step("a", "k", 100, FindArticulationKey(index, "a", "k").first->second, dictionary);
  SequenceStep b = Step("k", "a", 103, FindArticulationKey(index, "k", "a").first->second, dictionary);
  a.singer = b.singer = singer;
  const JoinResult join = BridgeThroughSilence(sequencer, 3, 1.0f, 10, 20, a, b);
  EXPECT_EQ(join.value, 0.0f);
  EXPECT_EQ(a.trailingHalf + b.leadingHalf, 3);
  EXPECT_EQ(a.trailingHalf, 1);
}

TEST_F(Joining, UnknownNamesBecomeSilenceAndSilentStepsDisappear) {
  StepList steps;
  auto add = [&](const char* left, const char* right) {
    SequenceStep step = Step(left, right, 10, DefaultUnitCandidate, dictionary);
    step.singer = singer;
    step.length = 30;
    steps.push_back(step);
  };
  add("Sil", "a");
  add("a", "xx");   // right unknown: silence, 1 frame
  add("yy", "Sil");  // both silence: removed
  add("zz", "k");
  NormaliseStepNames(sequencer, steps);
  ASSERT_EQ(steps.size(), 3u);
  auto it = steps.begin();
  EXPECT_STREQ(it->right, "a");
  EXPECT_EQ(it->length, 30);
  EXPECT_EQ(it->gapFillerAllowed, 1);  // a vowel with a stationary unit
  ++it;
  EXPECT_STREQ(it->right, "Sil");
  EXPECT_EQ(it->length, 1);
  ++it;
  EXPECT_STREQ(it->left, "Sil");
  EXPECT_STREQ(it->right, "k");
  EXPECT_EQ(it->gapFillerAllowed, 0);  // no stationary unit of k
}

TEST_F(Joining, NamesAreCutTo15Characters) {
  SequenceStep step;
  SetStepName(step.left, "abcdefghijklmnopqrst");
  EXPECT_EQ(std::string(step.left), "abcdefghijklmno");
}

TEST_F(Joining, DistributeAndSplitStopWhenNoRoomIsLeft) {
  CDBDataPhUPart* part = parts.Add({{0, 20, 5, 15}, {20, 26, 21, 25}});  // A's outgoing: 6 frames
  const struct {
    int32_t trailing, leading, total;
    int32_t wantTrailing, wantLeading;
  } distribute[] = {
      {3, 3, 9, 5, 4},   // earlier first, then alternately
      {5, 5, 6, 3, 3},   // alternately taken away
      {1, 4, 2, 1, 1},   // never below 1
      {1, 1, 0, 1, 1},   // both at 1: the excess stays
  };
  for (const auto& c : distribute) {
    SequenceStep a = Step("a", "i", 0, Candidate(part, 0, 1));
    SequenceStep b = Step("a", "i", 0, Candidate(part, 0, 1));
    a.trailingHalf = c.trailing;
    b.leadingHalf = c.leading;
    DistributeJoinFrames(sequencer, c.total, a, b);
    EXPECT_EQ(a.trailingHalf, c.wantTrailing);
    EXPECT_EQ(b.leadingHalf, c.wantLeading);
  }
  // Split: room 6 - 2 = 4 (earlier) and 20 - 4 = 16 (later). The proportional shares of 30 extra frames
  // (6 and 24) are given whole; only the frames left over wait for room.
  SequenceStep a = Step("a", "i", 0, Candidate(part, 0, 1));
  SequenceStep b = Step("a", "i", 0, Candidate(part, 0, 1));
  a.trailingHalf = 2;
  b.leadingHalf = 4;
  SplitJoinFrames(sequencer, 30, a, b);
  EXPECT_EQ(a.trailingHalf, 8);
  EXPECT_EQ(b.leadingHalf, 28);
  // 7 extra over rooms 1 and 2: shares 2 and 4, and the last frame finds no room.
  a.trailingHalf = 5;
  b.leadingHalf = 18;
  SplitJoinFrames(sequencer, 7, a, b);
  EXPECT_EQ(a.trailingHalf, 7);
  EXPECT_EQ(b.leadingHalf, 22);
  // 5 extra: 1 and 4 by proportion.
  a.trailingHalf = 2;
  b.leadingHalf = 4;
  SplitJoinFrames(sequencer, 5, a, b);
  EXPECT_EQ(a.trailingHalf, 3);
  EXPECT_EQ(b.leadingHalf, 8);
}

TEST_F(Joining, FramesSpreadEvenlyOverAList) {
  const struct {
    std::vector<int32_t> values;
    int32_t total;
    std::vector<int32_t> want;
  } cases[] = {
      {{1, 1, 1}, 7, {3, 2, 2}},
      {{4, 1, 3}, 5, {2, 1, 2}},
      {{1, 1}, 0, {1, 1}},
  };
  for (auto c : cases) {
    DistributeFramesEvenly(sequencer, c.total, c.values.data(), static_cast<int32_t>(c.values.size()));
    EXPECT_EQ(c.values, c.want);
  }
}

}  // namespace
}  // namespace TKZ5
