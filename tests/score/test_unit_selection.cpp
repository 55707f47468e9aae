// Resolving a note's segments to articulation units, gathering candidates by neighbours, pitch and
// loudness, choosing the cheapest combination, and pairing pushed events.

#include "score/unit_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/random.h"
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

// ---- the choice on a table of legato cases, against the choices recorded before the search remembered
// scored plans ----

// Two legato notes on a hand-built index: the previous note "Sil k a k a ..." and the current one
// continuing it (sharing its last segment, or owning its first), every pair recorded at several keys
// with regions of different lengths, sung at a pitch between the keys over the frames of both notes.
struct LegatoSelectionCase {
  const char* name = "";
  int previousSegments = 0;
  int currentSegments = 0;
  bool sharedFirst = false;
  int keys = 0;               // recordings per phoneme pair
  int32_t start = 0;          // the first position chosen (those before keep their candidates)
  int64_t budget = kSelectionCombinationBudget;
  int32_t previousFrames = 0;  // Fs - Fp
  int32_t currentFrames = 0;   // Fe - Fs
  bool allUnvoiced = false;    // "Sil k" and "k Sil" only: stretches that cannot be made
  bool currentFilled = false;  // the current note's durations fill its frames before the search
  uint32_t seed = 0;           // not 0: keys, loudness and region lengths drawn from this seed
};

struct SelectionOutcome {
  bool chosen = false;
  std::vector<std::pair<int32_t, int32_t>> candidates;  // the recording (its place in the index) and pair
  std::vector<int32_t> durations;  // halfDuration, minDuration, maxDuration of both notes
};

SelectionOutcome SelectLegato(const LegatoSelectionCase& c) {
  HandIndex h;
  const char* chain[] = {"k", "a"};
  auto pairsOf = [&](int count, bool fromSilence, int phase) {
    std::vector<std::pair<const char*, const char*>> names;
    if (c.allUnvoiced) {
      for (int i = 0; i < count; ++i) names.push_back(i % 2 == 0 ? std::pair{"Sil", "k"} : std::pair{"k", "Sil"});
      return names;
    }
    if (fromSilence) names.push_back({"Sil", "k"});
    for (int i = static_cast<int>(names.size()); i < count; ++i) names.push_back({chain[(i + phase) % 2], chain[(i + phase + 1) % 2]});
    return names;
  };
  const auto previousNames = pairsOf(c.previousSegments, true, 1);
  std::vector<std::pair<const char*, const char*>> currentNames;
  if (c.sharedFirst && !c.allUnvoiced) {
    // The shared segment, then the chain going on from its right phoneme.
    currentNames.push_back(previousNames.back());
    const char* from = currentNames[0].second;
    for (int i = 1; i < c.currentSegments; ++i) {
      const char* to = std::strcmp(from, "k") == 0 ? "a" : "k";
      currentNames.push_back({from, to});
      from = to;
    }
  } else if (c.sharedFirst) {
    currentNames.push_back(previousNames.back());
    const auto more = pairsOf(c.currentSegments, false, c.previousSegments % 2);
    currentNames.insert(currentNames.end(), more.begin(), more.begin() + (c.currentSegments - 1));
  } else {
    currentNames = pairsOf(c.currentSegments, true, 0);
  }
  // Every distinct pair at `keys` keys, 100 cents apart, with region lengths that differ by key. The
  // unvoiced pairs have long regions with short marks, the second key's too short to stretch to the
  // note: their fits cannot be made and keep the durations the last fit left.
  std::vector<std::pair<std::string, std::string>> seen;
  tkz::platform::RandomSequence random(c.seed);
  auto draw = [&](int low, int high) { return low + random.Next() % (high - low + 1); };
  for (const auto& names : {previousNames, currentNames}) {
    for (const auto& [left, right] : names) {
      const std::pair<std::string, std::string> pair{left, right};
      if (std::find(seen.begin(), seen.end(), pair) != seen.end()) continue;
      seen.push_back(pair);
      for (int k = 0; k < c.keys; ++k) {
        std::vector<UnitRegionRecord> regions;
        if (c.allUnvoiced) {
          const int32_t a = 50 - 10 * k;
          regions = {{0, a, 15, 25}, {a, 2 * a, a + 15, a + 25}};
        } else if (c.seed != 0) {
          const int32_t a = draw(4, 20);
          const int32_t b = draw(4, 20);
          regions = {{0, a, 0, a}, {a, a + b, a, a + b}};
        } else {
          const int32_t a = 8 + 3 * k;
          const int32_t b = 10 + 2 * ((k + static_cast<int>(seen.size())) % 3);
          regions = {{0, a, 0, a}, {a, a + b, a, a + b}};
        }
        const float key = c.seed != 0 ? static_cast<float>(draw(-3000, 3000)) : 100.0f * static_cast<float>(k);
        const float loudness = c.seed != 0 ? 0.4f + 0.05f * static_cast<float>(draw(0, 8))
                                           : 0.5f + 0.1f * static_cast<float>(k % 2);
        CDBDataPhUPart* part = h.parts.Add(regions, key, loudness);
        h.index.emplace(ArticulationKey(left, right), Candidate(part, 0, 1, {left, right}));
      }
    }
  }
  // Recordings of three phonemes ("k a k" and "a k a"), whose pairs continue one another: choosing both
  // saves the continuity cost, so a plan's score depends on its neighbours across the notes' join.
  if (!c.allUnvoiced) {
    for (const auto& phonemes : {std::vector<std::string>{"k", "a", "k"}, std::vector<std::string>{"a", "k", "a"}}) {
      const float key = c.seed != 0 ? static_cast<float>(draw(-3000, 3000)) : -50.0f;
      CDBDataPhUPart* part = h.parts.Add({{0, 9, 0, 9}, {9, 20, 9, 20}, {20, 30, 20, 30}, {30, 41, 30, 41}}, key, 0.6f);
      h.index.emplace(ArticulationKey(phonemes[0].c_str(), phonemes[1].c_str()), Candidate(part, 0, 2, phonemes));
      h.index.emplace(ArticulationKey(phonemes[1].c_str(), phonemes[2].c_str()), Candidate(part, 1, 2, phonemes));
    }
  }
  NoteSegments previous;
  NoteSegments current;
  h.Plan(previous, previousNames);
  h.Plan(current, currentNames);
  current.ownFirstSegment = c.sharedFirst ? 0 : 1;
  for (NoteSegments* record : {&previous, &current}) std::fill(std::begin(record->halfDuration), std::end(record->halfDuration), 0);
  if (c.currentFilled) {
    // The frames of the current note's halves shared out among them (a shared first segment's first half
    // belongs to the previous note).
    const int32_t from = c.sharedFirst ? 1 : 0;
    const int32_t halves = 2 * c.currentSegments - from;
    for (int32_t i = 0; i < halves; ++i) {
      current.halfDuration[from + i] = c.currentFrames / halves + (i < c.currentFrames % halves ? 1 : 0);
    }
  }
  // Positions before the start keep a candidate of their own.
  for (int i = 0; i < previous.segmentCount; ++i) previous.candidate[i] = previous.range[i].first->second;
  for (int i = 0; i < current.segmentCount; ++i) current.candidate[i] = current.range[i].first->second;
  const int32_t fs = c.previousFrames;
  const int32_t fe = fs + c.currentFrames;
  for (int f = 0; f < fe; ++f) {
    h.score.timeline.FrameParamsAt(f)->pitch = 30.0f + 170.0f * static_cast<float>(f % 37) / 37.0f;
    h.score.timeline.FrameParamsAt(f)->dynamics = 0.55f + 0.1f * static_cast<float>(f % 5) / 5.0f;
  }
  SelectionOutcome out;
  out.chosen = SelectSegmentUnits(h.score.sequencer, 0, fs, fe, previous, current, c.start, 0, true, true, false, false,
                                  20, c.budget);
  for (const NoteSegments* record : {&previous, &current}) {
    for (int i = 0; i < record->segmentCount; ++i) {
      const auto& parts = h.parts.parts;
      const auto found = std::find_if(parts.begin(), parts.end(),
                                      [&](const auto& part) { return part.get() == record->candidate[i].part; });
      out.candidates.push_back({static_cast<int32_t>(found - parts.begin()), record->candidate[i].pairIndex});
    }
    for (int i = 0; i < 2 * record->segmentCount; ++i) {
      out.durations.push_back(record->halfDuration[i]);
      out.durations.push_back(record->minDuration[i]);
      out.durations.push_back(record->maxDuration[i]);
    }
  }
  return out;
}

// FNV-1a over 32-bit values.
uint32_t Fingerprint(const std::vector<int32_t>& values, uint32_t hash = 2166136261u) {
  for (int32_t value : values) {
    for (int byte = 0; byte < 4; ++byte) {
      hash = (hash ^ ((static_cast<uint32_t>(value) >> (8 * byte)) & 0xFFu)) * 16777619u;
    }
  }
  return hash;
}

// "chosen" or "none", each position's recording and pair ("3/0"), and a fingerprint of every duration.
std::string Summary(const SelectionOutcome& outcome) {
  std::string text = outcome.chosen ? "chosen" : "none";
  for (const auto& [recording, pair] : outcome.candidates) {
    text += " " + std::to_string(recording) + "/" + std::to_string(pair);
  }
  char durations[16];
  std::snprintf(durations, sizeof(durations), " %08x", Fingerprint(outcome.durations));
  return text + durations;
}

// One fingerprint of a whole outcome, for the drawn cases.
uint32_t Fingerprint(const SelectionOutcome& outcome) {
  std::vector<int32_t> values = {outcome.chosen ? 1 : 0};
  for (const auto& [recording, pair] : outcome.candidates) values.insert(values.end(), {recording, pair});
  values.insert(values.end(), outcome.durations.begin(), outcome.durations.end());
  return Fingerprint(values);
}

// The drawn cases: small legato pairs with keys, loudness and lengths drawn from the seed, so that the
// join's continuity, pitch and timing trade against each other in every way.
LegatoSelectionCase DrawnCase(uint32_t seed) {
  return {.name = "drawn",
          .previousSegments = 3 + static_cast<int>(seed % 2),
          .currentSegments = 2 + static_cast<int>(seed % 3),
          .sharedFirst = seed % 3 != 0,
          .keys = 2 + static_cast<int>(seed % 4 == 0),
          .previousFrames = 40 + static_cast<int32_t>(seed % 7) * 5,
          .currentFrames = 40 + static_cast<int32_t>(seed % 5) * 6,
          .seed = seed};
}

TEST(UnitSelectionTest, TheChoiceOfEveryLegatoCaseIsTheOneRecordedBeforePlansWereRemembered) {
  // Searches within the cap, cut by it (the rows reaching into both notes or into one), starting inside
  // a note, and of stretches that cannot be made (whose scores depend on what was scored before): the
  // result, the candidates and the durations the records are left with are those the search gave when it
  // fitted and scored every combination in turn (recorded from it).
  struct Recorded {
    LegatoSelectionCase selection;
    const char* outcome;
  };
  const Recorded cases[] = {
      {{"small legato", 3, 3, true, 2, 0, kSelectionCombinationBudget, 60, 60},
       "chosen 1/0 6/0 6/1 6/1 6/0 6/1 982f6f17"},
      {{"own first segment", 3, 3, false, 3, 0, kSelectionCombinationBudget, 60, 70},
       "chosen 0/0 9/0 9/1 1/0 10/0 10/1 fa458f5d"},
      {{"cut across both notes", 9, 9, true, 2, 0, kSelectionCombinationBudget, 150, 150},
       "chosen 0/0 6/0 6/1 6/0 6/1 6/0 6/1 6/0 6/1 6/1 6/0 6/1 6/0 6/1 6/0 6/1 6/0 6/1 72fcfa5f"},
      {{"cut by a small budget", 5, 5, true, 3, 0, 200, 90, 90},
       "chosen 0/0 9/0 9/1 9/0 9/1 9/1 9/0 9/1 9/0 9/1 d0ba33fb"},
      {{"cut inside the current note", 2, 16, true, 2, 0, 3000, 30, 260},
       "chosen 0/0 6/0 6/0 6/1 6/0 6/1 6/0 6/1 6/0 6/1 6/0 6/1 6/0 6/1 6/0 6/1 6/0 6/1 cfa57d13"},
      {{"starting inside the previous note", 8, 8, true, 2, 5, kSelectionCombinationBudget, 50, 120},
       "chosen 0/0 2/0 4/0 2/0 4/0 6/0 6/1 7/1 7/1 7/0 7/1 7/0 7/1 7/0 6/0 6/1 9541e925"},
      {{"starting inside the current note", 4, 8, true, 3, 6, kSelectionCombinationBudget, 70, 110},
       "chosen 0/0 3/0 6/0 3/0 3/0 6/0 3/0 10/0 10/1 10/0 10/1 7/0 746fbe2f"},
      {{"three keys, both notes", 6, 6, false, 3, 0, kSelectionCombinationBudget, 100, 100},
       "chosen 0/0 9/0 9/1 9/0 9/1 4/0 1/0 7/0 9/0 9/1 9/0 9/1 742d0169"},
      {{"impossible stretches", 2, 2, false, 2, 0, kSelectionCombinationBudget, 175, 175, true},
       "chosen 0/0 3/0 0/0 3/0 9db2a725"},
      {{"impossible stretches, shared", 2, 3, true, 2, 0, kSelectionCombinationBudget, 175, 210, true},
       "chosen 0/0 2/0 2/0 1/0 3/0 35d4ba15"},
      // The current note's first recording cannot be stretched to its 110 frames and keeps the durations
      // it came with, which fill them; its second takes the reserve. Under the previous note's second
      // recording the first is fitted again and keeps the second's durations, which do not fill the
      // frames: no combination is chosen, though the first fit of that plan scored.
      {{"an impossible stretch after a reserve", 1, 1, false, 2, 0, kSelectionCombinationBudget, 60, 110, true, true},
       "none 1/0 0/0 ff218245"},
      // Of the current note's three recordings the first fits its 90 frames, the second cannot be
      // stretched to them and keeps the durations fitted before it, the third takes the reserve. Under
      // the previous note's second and third recordings the second keeps the first's durations again,
      // which fill the frames, not the third's, which do not.
      {{"an impossible stretch between fitted ones", 1, 1, false, 3, 0, kSelectionCombinationBudget, 50, 90, true},
       "chosen 1/0 0/0 5cd19035"},
  };
  for (const Recorded& c : cases) {
    SCOPED_TRACE(c.selection.name);
    EXPECT_EQ(Summary(SelectLegato(c.selection)), c.outcome);
  }
}

TEST(UnitSelectionTest, TheChoiceOfDrawnLegatoCasesIsTheOneRecordedBeforePlansWereRemembered) {
  // Fingerprints (Fingerprint above) of the outcomes of seeds 1 .. 200, recorded as for the table above.
  constexpr uint32_t kRecorded[200] = {
      0x8dbde8b2, 0xd7135af7, 0xcc2b2ec9, 0x4cf1cb91, 0x4fa80646, 0x2f94d0e5,
      0xda2cf6e6, 0xee5d53e6, 0xf3c164e8, 0xdb3b20db, 0x66d76ba1, 0x1bcd6f16,
      0xf9c8ff6d, 0x66fc7fa6, 0x3fab8c8b, 0x42cc0600, 0x259f2313, 0xb9ed9f6f,
      0xd3486f88, 0x64824d54, 0x27fe0ade, 0x1133f33f, 0x72499522, 0xf6df2463,
      0x1621f4ae, 0x5c300d72, 0x57ac00b8, 0x561883d8, 0xb9f93b37, 0x72d3bf56,
      0x1d318d6d, 0xaeab25a1, 0x2caaae02, 0x52766398, 0xa3f6cf8a, 0xc0f0e244,
      0x04c9e234, 0x90fab3f7, 0xf44b8d30, 0xc152b87b, 0xd988d938, 0x9bfe8a17,
      0xc60b1e3f, 0xe5fa3c31, 0x58bf07a1, 0x0fd2f540, 0x9032f3f7, 0xd85e3649,
      0xb7852e52, 0xeefed5d1, 0xb3b64b0e, 0xcbea3c23, 0x5f9a26e3, 0x19d87360,
      0x4ef3bcea, 0x5cac0a44, 0xab337192, 0xa112f54f, 0x372553e0, 0x60305685,
      0xf89204f9, 0x58ecbd45, 0x0979413c, 0xdb3b115a, 0xfda846a4, 0x5f9597f6,
      0x4cf58311, 0x6ffe68c0, 0x7a8d14c2, 0x337499b9, 0x84167e20, 0xc7b1941d,
      0xd267e631, 0xf964f44f, 0xf8a19936, 0xb0cfef8a, 0xe65265b3, 0x3103fc04,
      0xee18c96b, 0xbafc2f2a, 0x232d7cb9, 0xd0daef29, 0x2bdd5f79, 0xcd288998,
      0x30bc4b2b, 0xa098c916, 0xaf9045f6, 0x9b1d0af6, 0x29f5db6b, 0x12cb3281,
      0x2c91a49f, 0x76ef85d5, 0x19109db1, 0x38c1d0fe, 0x0f1d0708, 0xa34b3112,
      0x207cab23, 0x15c6b71a, 0xd32328a7, 0xbc6f037d, 0xe6d22847, 0x4a78c96b,
      0xdf587e6f, 0x74ebf056, 0xfd68c461, 0x9efaee4a, 0xc58aeacd, 0x8a9dfe1b,
      0xbac659bd, 0x31452fbb, 0x262c890c, 0xa4dcc12e, 0x7451d9d5, 0x8e9238e1,
      0x9e47bfcb, 0x6fe368ec, 0x15b9c67d, 0x2310ae92, 0x32ce70c5, 0xa7bc6507,
      0x13c5e470, 0xdb36885f, 0x985c9071, 0xa40d8689, 0x9ac60c7a, 0x3b968b1b,
      0x5d70a95b, 0x40fa7a2c, 0x0c9a22fe, 0x392a9a28, 0x44cbb156, 0x7f397707,
      0x6d36bf22, 0x15001dff, 0x270d1c92, 0x9b7a8711, 0x4044205e, 0x908104b4,
      0x12590509, 0x5cd3a6ab, 0x9871c1a4, 0x495fd0fd, 0xe8ef91b5, 0x358436ba,
      0x43f2ad7a, 0x48b2d408, 0x0b75215e, 0x73915c5c, 0xc3da76d3, 0xe150ee5e,
      0x37943238, 0x38cd8a2a, 0x47065359, 0x086987c7, 0xe42cad01, 0x82204ba7,
      0xcf1adb1d, 0xe11e1c04, 0x8f5ae567, 0xed5acc38, 0x53411cb2, 0xebd07284,
      0x7e1e79f8, 0x1b8683a9, 0xb399c908, 0x91ce5d46, 0x387812ee, 0x740f2cd8,
      0x93e8bd97, 0x80b084ed, 0xcdcccfa3, 0x67739575, 0x92352214, 0x5a4d3435,
      0x60095e38, 0x9c1bbc9f, 0xddbd49be, 0xf6e3c320, 0x633e4290, 0x372a9cae,
      0xc2bb72f1, 0xbb039c2b, 0xd27f9614, 0x39892090, 0x271f1411, 0x3a876d80,
      0x8a9b0a2c, 0x864b3e1e, 0xd1595074, 0x00c4f77d, 0xd203e3e2, 0xf3de655b,
      0x9ca8ad76, 0x8d250c6d, 0xcfc2fad1, 0x64268afe, 0xb958e6d8, 0xf40d5046,
      0x856d75b3, 0xbd573fc2,
  };
  int chosen = 0;
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    const SelectionOutcome outcome = SelectLegato(DrawnCase(seed));
    chosen += outcome.chosen ? 1 : 0;
    EXPECT_EQ(Fingerprint(outcome), kRecorded[seed - 1]) << "seed " << seed << ": " << Summary(outcome);
  }
  EXPECT_GT(chosen, 100);  // most of them choose (one that fitted nowhere would choose nothing)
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
