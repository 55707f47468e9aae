// Stationary units, nucleus phonemes, preferred parts, voiced halves, spare frames and quietest frames.

#include "score/stationary_unit_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "score/plan_fixtures.h"
#include "support/score_harness.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_fixtures.h"
#include "voicedb/voice.h"

namespace TKZ5 {
namespace {

using tkz::test::MakeDictionary;

// Six phonemes, each in its own class. Sil, k, s and t are flagged unvoiced, so a and n are the
// only phonemes the voiced-half searches below can stop on.
std::unique_ptr<CPhoneticDictionary> Dictionary() {
  auto d = MakeDictionary({"Sil", "a", "n", "k", "s", "t"},
                          {{"Silence", {"Sil"}}, {"Vowels", {"a"}}, {"Nasals", {"n"}},
                           {"UnvoicedPlosives", {"k", "t"}}, {"UnvoicedFricatives", {"s"}}});
  for (const char* unvoiced : {"Sil", "k", "s", "t"}) d->phonemes[PhonemeIndexByName(d.get(), unvoiced)]->unvoiced = 1;
  return d;
}

// A "stationary" array whose "normal" category holds, per phoneme, parts of the given frame counts
// and preferences.
struct Stationary {
  // A chunk array holding a single stationary category named "normal". The raw pointer is kept so
  // that units can be added to the category after it is attached.
  explicit Stationary(const CPhoneticDictionary* d) : dictionary(d) {
    array = std::make_unique<CChunkArray>();
    normal = CDBVoice::CreateCategory(CDBVoice::kStationary);
    normal->SetName("normal");
    array->AddChild(normal);
  }
  // Each (frame count, preference) pair becomes one part, added in the given order. The tests
  // later pick parts by that position through PartAt.
  void Add(const char* phoneme, std::vector<std::pair<int32_t, float>> parts) {
    CDBDataPhU* unit = CDBVoice::CreatePhU(CDBVoice::kStationary);
    unit->phuId = PhonemeIndexByName(dictionary, phoneme);
    for (const auto& [frames, preference] : parts) {
      CDBDataPhUPart* part = CDBVoice::CreatePart(CDBVoice::kStationary);
      part->frameCount = frames;
      part->preference = preference;
      unit->AddChild(part);
    }
    normal->AddChild(unit);
  }
  const CPhoneticDictionary* dictionary;
  std::unique_ptr<CChunkArray> array;
  CDBData* normal;
};

// strncpy copies at most kNameBytes - 1 characters, so longer names are cut and one byte is left
// for a terminator. phonemeCount both indexes the slot and counts the names.
NoteMessage Message(std::initializer_list<const char*> phonemes) {
  NoteMessage m;
  for (const char* p : phonemes) std::strncpy(m.phonemes[m.phonemeCount++], p, NoteMessage::kNameBytes - 1);
  return m;
}

TEST(StationaryUnitHelpersTest, MinimumLengthIsTwentyFramesAndDecidesWhichUnitsHold) {
  // The minimum is a fixed length of time: halving the frame period from 256/44100 s to 128/44100
  // s doubles the count from 20 to 40.
  EXPECT_EQ(MinStationaryFrames(256.0 / 44100.0), 20);
  EXPECT_EQ(MinStationaryFrames(128.0 / 44100.0), 40);
  auto d = Dictionary();
  Stationary st(d.get());
  st.Add("a", {{19, 0.0f}, {19, 0.0f}});
  st.Add("n", {{19, 0.0f}, {20, 0.0f}});
  // With the long-part requirement on, 'a' (parts of 19 and 19) is rejected but 'n' (19 and 20)
  // passes, because a single part reaching 20 frames is enough. With the requirement off, 'a' is
  // found.
  EXPECT_EQ(FindStationaryPhU("normal", "a", st.array.get(), d.get(), true, 20), nullptr);
  EXPECT_NE(FindStationaryPhU("normal", "a", st.array.get(), d.get(), false, 20), nullptr);
  EXPECT_NE(FindStationaryPhU("normal", "n", st.array.get(), d.get(), true, 20), nullptr);
  // An unknown category, a phoneme with no unit and a null array each give null.
  EXPECT_EQ(FindStationaryPhU("other", "a", st.array.get(), d.get(), false, 20), nullptr);
  EXPECT_EQ(FindStationaryPhU("normal", "k", st.array.get(), d.get(), false, 20), nullptr);
  EXPECT_EQ(FindStationaryPhU("normal", "a", nullptr, d.get(), false, 20), nullptr);
}

TEST(StationaryUnitHelpersTest, NucleusIsTheFirstHeldVowelThenSonorantThenAnyHeldPhoneme) {
  auto d = Dictionary();
  Stationary st(d.get());
  st.Add("a", {{40, 0.0f}});
  st.Add("n", {{40, 0.0f}});
  st.Add("t", {{40, 0.0f}});
  // a, n and t each have a 40-frame part, long enough for the 20-frame minimum. k and s have no
  // unit, so a message holding only those finds nothing and reports index 0.
  struct Case {
    NoteMessage message;
    uint8_t found;
    int32_t index;
  } cases[] = {
      {Message({"k", "a"}), 1, 1},
      {Message({"n", "k", "a"}), 1, 2},   // a vowel before a nasal
      {Message({"k", "n", "t"}), 1, 1},   // no vowel: the nasal
      {Message({"s", "t"}), 1, 1},        // no class: the first with a long part
      {Message({"s", "k"}), 0, 0},
      {Message({}), 0, 0},
  };
  for (const Case& c : cases) {
    const NucleusResult r = FindNucleusPhoneme(c.message, st.array.get(), d.get(), 20);
    EXPECT_EQ(r.found, c.found) << c.message.phonemes[0];
    EXPECT_EQ(r.index, c.index) << c.message.phonemes[0];
  }
}

TEST(StationaryUnitHelpersTest, BestPartHasTheLowestPreferenceAmongLongPartsAndSiblingsIgnoreLength) {
  auto d = Dictionary();
  Stationary st(d.get());
  st.Add("a", {{40, 5.0f}, {10, 1.0f}, {40, 3.0f}, {40, 3.0f}});
  auto* unit = dynamic_cast<CDBDataPhU*>(st.normal->GetChild(0));
  // The long parts are those of 40 frames, with preferences 5, 3 and 3. The lowest is 3, and the
  // tie goes to the earlier one, PartAt(2). The 10-frame part at preference 1 is excluded for
  // being short.
  EXPECT_EQ(FindBestStationaryPart("a", st.array.get(), d.get(), 20), unit->PartAt(2));
  // The sibling search ignores length, so from either end it returns the 10-frame part with
  // preference 1.
  EXPECT_EQ(FindPreferredSiblingPart(unit->PartAt(0)), unit->PartAt(1));
  EXPECT_EQ(FindPreferredSiblingPart(unit->PartAt(3)), unit->PartAt(1));
  EXPECT_EQ(FindBestStationaryPart("n", st.array.get(), d.get(), 20), nullptr);
  // The preference is only read.
  EXPECT_EQ(unit->PartAt(0)->preference, 5.0f);
}

TEST(StationaryUnitHelpersTest, ExtraFramesGoInPassesUpToEachHalfsNaturalLength) {
  NoteSegments plan;
  plan.segmentCount = 2;
  const int32_t room[] = {1, 10, 10};
  for (int h = 0; h < 3; ++h) {
    plan.halfDuration[h] = 4;
    plan.maxDuration[h] = 4 + room[h];
  }
  // The halves have room for 1, 10 and 10 extra frames, and extra frames are handed out one per
  // half per pass. Pass 1 gives 5, 5, 5 and uses 3 frames. Half 0 is then full, so pass 2 gives
  // the remaining 2 to halves 1 and 2, reaching 6 and 6.
  DistributeExtraFrames(plan, 5, 0, 3);
  EXPECT_EQ(plan.halfDuration[0], 5);
  EXPECT_EQ(plan.halfDuration[1], 6);
  EXPECT_EQ(plan.halfDuration[2], 6);
  // More frames than room: every half reaches its maximum and the rest is not given.
  DistributeExtraFrames(plan, 100, 0, 3);
  // Half 0 stays at its maximum of 5, halves 1 and 2 stop at 4 + 10, and the remaining frames are
  // dropped.
  EXPECT_EQ(plan.halfDuration[1], 14);
  EXPECT_EQ(plan.halfDuration[2], 14);
  // Nothing (and no endless loop) for no or negative frames.
  DistributeExtraFrames(plan, -3, 0, 3);
  EXPECT_EQ(plan.halfDuration[0], 5);
}

TEST(StationaryUnitHelpersTest, VoicedHalfSearchesSkipUnvoicedAndNegativeHalves) {
  auto d = Dictionary();
  NoteSegments plan;
  // The three segments give halves Sil, k, k, a, a, s. Every half gets 3 frames, so only the
  // negative durations set later exclude a half.
  tkz::test::SetPlan(plan, {{"Sil", "k"}, {"k", "a"}, {"a", "s"}});
  plan.dictionary = d.get();
  for (int h = 0; h < 6; ++h) plan.halfDuration[h] = 3;
  // Half 3 is the first 'a', the first voiced half. Making its duration negative moves the answer
  // to half 4.
  EXPECT_EQ(FindVoicedHalf(plan, 0, 6, 0, d.get(), false).half, 3);
  plan.halfDuration[3] = -5;
  EXPECT_EQ(FindVoicedHalf(plan, 0, 6, 0, d.get(), false).half, 4);
  // Halves 0 to 2 are Sil, k and k, all unvoiced: the search reports not found, with the half set
  // to the range's end.
  const HalfSearch none = FindVoicedHalf(plan, 0, 3, 0, d.get(), false);
  EXPECT_EQ(none.found, 0);
  EXPECT_EQ(none.half, 3);
  EXPECT_EQ(FindVoicedHalf(plan, 0, 3, 0, d.get(), true).half, 0);
  // Near half 4: voiced after it (none: half 5 is s), voiced before it (4 itself), ...
  EXPECT_EQ(FindVoicedHalfNear(4, plan, 0, 6, 0, d.get()), 4);
  EXPECT_EQ(FindVoicedHalfNear(0, plan, 0, 6, 0, d.get()), 4);
  plan.halfDuration[4] = -5;
  EXPECT_EQ(FindVoicedHalfNear(4, plan, 0, 6, 0, d.get()), 5);  // any phoneme after it
}

TEST(StationaryUnitHelpersTest, QuietestFrameIsTheFirstLowestAndTheLastFrameWhenNothingMeasuresBelowOne) {
  tkz::test::ScoreHarness score(TrackTimeline::kSequenced);
  tkz::test::PlanParts parts;
  CDBDataPhUPart* part = parts.Add({{0, 10, 2, 8}, {10, 20, 12, 18}});
  CDBSinger singer(MakeDictionary({"a"}).release(), "/v", "alto", 44100.0f, 0);
  CDBSinger* anySinger = &singer;
  const UnitCandidate c = tkz::test::Candidate(part, 0, 1);
  score.instance.powerAt = [](const CDBDataPhUPart*, float position) {
    // Power dips to 0.01 at positions 13 and 15. The reported offset 3 shows offsets count from
    // position 10 and that the earlier of two equal minima wins.
    return position == 13.0f || position == 15.0f ? 0.01f : 0.5f;
  };
  QuietestFrame q = FindQuietestFrame(score.sequencer, c, anySinger, 1);
  EXPECT_EQ(q.offset, 3);
  EXPECT_FLOAT_EQ(q.power, 0.01f);
  score.instance.powerAt = [](const CDBDataPhUPart*, float) { return 1.0f; };
  q = FindQuietestFrame(score.sequencer, c, anySinger, 0);
  EXPECT_EQ(q.offset, 9);  // the region's last frame
  EXPECT_EQ(q.power, 1.0f);
  // A region the part does not hold.
  q = FindQuietestFrame(score.sequencer, tkz::test::Candidate(part, 1, 2), anySinger, 0);
  EXPECT_EQ(q.offset, 0);
  EXPECT_EQ(q.power, 1.0f);
}

TEST(StationaryUnitHelpersTest, ShapeFactorAndSmallConversions) {
  EXPECT_FLOAT_EQ(ShapeFactor(0.5f, 7.0f, 3.0f), 1.0f);
  EXPECT_FLOAT_EQ(ShapeFactor(0.25f, 4.0f, 1.0f), 2.0f);
  EXPECT_FLOAT_EQ(ShapeFactor(1.0f, 7.0f, 3.0f), 0.5f);
  EXPECT_FLOAT_EQ(ShapeFactor(0.0f, 8.0f, 0.0f), 8.0f);  // natural below 1 counts as 1
  // The hop is truncated to whole samples: 441 frames × 100 samples / 44100 Hz = 1 s, even though
  // the hop passed is 100.9.
  EXPECT_DOUBLE_EQ(FramesToSeconds(441, 100.9f, 44100.0f), 1.0);
  EXPECT_DOUBLE_EQ(FramesToMilliseconds(441, 100.0f, 44100.0f), 1000.0);
  NoteSegments plan;
  // Without a nucleus the first nucleus half is -1. With nucleus segment 1 it is half 2, two
  // halves per segment, and with ownFirstSegment set it becomes half 0.
  EXPECT_EQ(FirstNucleusHalf(plan), -1);
  EXPECT_EQ(NucleusHalfValue(3.0f, plan, -2), 3.0f);
  plan.hasNucleus = 1;
  plan.nucleusIndex = 1;
  EXPECT_EQ(FirstNucleusHalf(plan), 2);
  EXPECT_EQ(NucleusHalfValue(3.0f, plan, 2), 3.0f);
  EXPECT_EQ(NucleusHalfValue(3.0f, plan, 0), 1.0f);
  plan.ownFirstSegment = 1;
  EXPECT_EQ(FirstNucleusHalf(plan), 0);
  EXPECT_EQ(NucleusHalfValue(3.0f, plan, -1), 3.0f);
  // The product is raised to at least one: 0.2 × 3 = 0.6 becomes 1, while 0.5 × 4 = 2 is kept.
  EXPECT_EQ(AtLeastOne(0.2f, 3.0f), 1.0f);
  EXPECT_EQ(AtLeastOne(0.5f, 4.0f), 2.0f);
}

TEST(StationaryUnitHelpersTest, AdvanceListNodeWalksNPlusOneLinksAndReportsTheLastTwoPayloads) {
  // head -> 10 -> 20 -> 30
  ListNode<int> nodes[4];
  // nodes[0] is a head with no payload of its own. Payloads 10, 20 and 30 sit on the three nodes
  // after it.
  for (int i = 0; i < 3; ++i) nodes[i].next = &nodes[i + 1];
  for (int i = 1; i < 4; ++i) nodes[i].payload = 10 * i;
  struct Case {
    int32_t n;
    ListNode<int>* reached;
    int previous;
    int current;
  };
  const Case cases[] = {
      {0, &nodes[1], -1, 10},  // one link: only one payload passed, previous untouched
      {1, &nodes[2], 10, 20},
      {2, &nodes[3], 20, 30},
      {3, nullptr, 20, 30},    // past the end: null, the last two payloads passed
  };
  for (const Case& c : cases) {
    int previous = -1;
    int current = -1;
    EXPECT_EQ(AdvanceListNode(&nodes[0], c.n, previous, current), c.reached) << c.n;
    EXPECT_EQ(previous, c.previous) << c.n;
    EXPECT_EQ(current, c.current) << c.n;
  }
  int previous = -1;
  int current = -1;
  // A null start returns null and leaves current as it was.
  EXPECT_EQ(AdvanceListNode<int>(nullptr, 0, previous, current), nullptr);
  EXPECT_EQ(current, -1);
}

}  // namespace
}  // namespace TKZ5
