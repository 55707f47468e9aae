// The articulation index: which occurrences of a phoneme pair it lists, in what order and with which
// fields, and the lookups and helpers the planners use on it.

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "voicedb/articulation_index.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_families.h"
#include "voicedb/unit_fixtures.h"
#include "voicedb/voice.h"

namespace {

using namespace TKZ5;
using tkz::test::MakeDictionary;

// A singer with the phonemes a, k, o, x and its voice arrays built (one empty category per phoneme).
std::unique_ptr<CDBSinger> MakeSinger() {
  auto singer = std::make_unique<CDBSinger>(MakeDictionary({"a", "k", "o", "x"}).release(), "/v", "alto",
                                            44100.0f, 0);
  singer->BuildChildren();
  return singer;
}

CChunkArray* Category(CDBSinger& singer, const char* name) {
  auto* voice = dynamic_cast<CDBVoice*>(singer.FindChild("voice"));
  return dynamic_cast<CChunkArray*>(voice->articulation->FindChild(name));
}

// Adds an articulation unit with that name, id and number of parts (keys 100, 200, ...) to the array.
CDBDataPhU* AddUnit(CChunkArray* array, const char* name, int32_t phuId, int parts) {
  CDBDataPhU* unit = CDBVoice::CreatePhU(CDBVoice::kArticulation);
  unit->SetName(name);
  unit->phuId = phuId;
  for (int i = 0; i < parts; ++i) {
    CDBDataPhUPart* part = CDBVoice::CreatePart(CDBVoice::kArticulation);
    part->keyPitch = 100.0f * static_cast<float>(i + 1);
    unit->AddChild(part);
  }
  array->AddChild(unit);
  return unit;
}

CChunkArray* AddNested(CChunkArray* array, const char* name) {
  auto* nested = new CChunkArray();
  nested->SetName(name);
  array->AddChild(nested);
  return nested;
}

std::vector<const UnitCandidate*> Entries(const ArticulationIndex& index, const char* a, const char* b) {
  std::vector<const UnitCandidate*> entries;
  const UnitRange range = FindArticulationKey(index, a, b);
  for (auto it = range.first; it != range.last; ++it) entries.push_back(&it->second);
  return entries;
}

TEST(ArticulationIndex, EveryPartOfATwoPhonemeUnitIsOneEntryInPartOrder) {
  auto singer = MakeSinger();
  CDBDataPhU* unit = AddUnit(Category(*singer, "a"), "k", 1, 2);
  BuildArticulationIndex(singer.get());
  const ArticulationIndex& index = singer->GetArticulationIndex();
  ASSERT_EQ(index.size(), 2u);
  const auto entries = Entries(index, "a", "k");
  ASSERT_EQ(entries.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const UnitCandidate& c = *entries[static_cast<size_t>(i)];
    EXPECT_EQ(c.part, unit->PartAt(i));
    EXPECT_EQ(c.pairIndex, 0);
    EXPECT_EQ(c.pairCount, 1);
    EXPECT_EQ(c.leftPhoneme, "a");
    EXPECT_EQ(c.rightPhoneme, "k");
    EXPECT_EQ(c.unitPhonemes, (std::vector<std::string>{"a", "k"}));
    EXPECT_EQ(c.derived, 0);
  }
  EXPECT_EQ(index.begin()->first, "[a k]");
}

TEST(ArticulationIndex, ALongerUnitServesEachOfItsPairs) {
  auto singer = MakeSinger();
  CDBDataPhU* unit = AddUnit(AddNested(Category(*singer, "a"), "^k"), "o", 2, 1);
  BuildArticulationIndex(singer.get());
  const ArticulationIndex& index = singer->GetArticulationIndex();
  const auto first = Entries(index, "a", "k");
  const auto second = Entries(index, "k", "o");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0]->pairIndex, 0);
  EXPECT_EQ(second[0]->pairIndex, 1);
  for (const UnitCandidate* c : {first[0], second[0]}) {
    EXPECT_EQ(c->part, unit->PartAt(0));
    EXPECT_EQ(c->pairCount, 2);
    EXPECT_EQ(c->unitPhonemes, (std::vector<std::string>{"a", "k", "o"}));
  }
  EXPECT_EQ(second[0]->leftPhoneme, "k");
  EXPECT_EQ(second[0]->rightPhoneme, "o");
  EXPECT_TRUE(DBUnitRef::Precedes(*first[0], *second[0]));
  EXPECT_FALSE(DBUnitRef::Precedes(*second[0], *first[0]));
  UnitCandidate elsewhere = *second[0];
  elsewhere.part = nullptr;
  EXPECT_FALSE(DBUnitRef::Precedes(*first[0], elsewhere));
}

TEST(ArticulationIndex, UnitsThatDoNotQualifyAreLeftOut) {
  auto singer = MakeSinger();
  CChunkArray* a = Category(*singer, "a");
  AddUnit(a, "k", 3, 1);   // named k, but the id is that of x
  AddUnit(a, "o", 2, 0);   // no parts
  AddUnit(a, "zz", 9, 1);  // not a phoneme of the dictionary
  AddUnit(AddNested(a, "k"), "o", 2, 1);  // a nested array without "^" is not a longer unit
  BuildArticulationIndex(singer.get());
  EXPECT_TRUE(singer->GetArticulationIndex().empty());
  EXPECT_EQ(singer->GetArticulationIndex().MaxEntriesPerKey(), 0);
}

TEST(ArticulationIndex, LookupOfAMissingPairIsAnEmptyButUnmarkedRange) {
  auto singer = MakeSinger();
  AddUnit(Category(*singer, "a"), "k", 1, 1);
  BuildArticulationIndex(singer.get());
  const UnitRange range = FindArticulationKey(singer->GetArticulationIndex(), "k", "a");
  EXPECT_TRUE(range.first == range.last);
  EXPECT_EQ(range.empty, 0);
  EXPECT_EQ(RangeCount(range), 0);
  EXPECT_EQ(RangeCount(FindArticulationKey(singer->GetArticulationIndex(), "a", "k")), 1);

  EXPECT_EQ(EmptyUnitRange.empty, 1);
  EXPECT_EQ(RangeCount(EmptyUnitRange), 0);
  UnitRange marked = FindArticulationKey(singer->GetArticulationIndex(), "a", "k");
  marked.empty = 1;
  EXPECT_EQ(RangeCount(marked), 0);
  EXPECT_EQ(UnitRange{}.empty, 1);
}

TEST(ArticulationIndex, BuildStopsWithoutVoiceArticulationOrDictionaryAndAlwaysEmptiesFirst) {
  auto singer = MakeSinger();
  AddUnit(Category(*singer, "a"), "k", 1, 1);
  ArticulationIndex index;
  BuildArticulationIndex(index, singer.get());
  ASSERT_EQ(index.size(), 1u);
  BuildArticulationIndex(index, nullptr);
  EXPECT_TRUE(index.empty());

  BuildArticulationIndex(index, singer.get());
  auto* voice = dynamic_cast<CDBVoice*>(singer->FindChild("voice"));
  voice->RemoveChild(voice->IndexOfChild(voice->articulation));
  voice->articulation = nullptr;
  BuildArticulationIndex(index, singer.get());
  EXPECT_TRUE(index.empty());

  CDBSinger withoutVoice(MakeDictionary({"a"}).release(), "/v", "s", 44100.0f, 0);
  BuildArticulationIndex(index, &withoutVoice);
  EXPECT_TRUE(index.empty());

  CDBSinger withoutDictionary(nullptr, "/v", "s", 44100.0f, 0);
  withoutDictionary.BuildChildren();
  BuildArticulationIndex(index, &withoutDictionary);
  EXPECT_TRUE(index.empty());
}

TEST(ArticulationIndex, MaxEntriesPerKeyCountsTheLargestRunOfOneKey) {
  auto singer = MakeSinger();
  AddUnit(Category(*singer, "a"), "k", 1, 3);
  AddUnit(Category(*singer, "k"), "o", 2, 1);
  AddUnit(AddNested(Category(*singer, "x"), "^a"), "k", 1, 2);  // (x a k): [x a] and [a k]
  BuildArticulationIndex(singer.get());
  const ArticulationIndex& index = singer->GetArticulationIndex();
  EXPECT_EQ(index.MaxEntriesPerKey(), 5);
  EXPECT_EQ(RangeCount(FindArticulationKey(index, "a", "k")), 5);
  EXPECT_EQ(RangeCount(FindArticulationKey(index, "x", "a")), 2);
  // Same key: the categories are visited in dictionary order, so a's unit comes before x's.
  const auto entries = Entries(index, "a", "k");
  EXPECT_EQ(entries[0]->pairCount, 1);
  EXPECT_EQ(entries[3]->pairCount, 2);
  EXPECT_EQ(entries[3]->pairIndex, 1);
}

// A dictionary read from a file may name a phoneme twice. Visiting a level once per name occurrence
// would list every unit again for each repeat and, through nested "^" arrays, multiply the visits at
// every depth; each name is taken once, at its first place in the dictionary.
TEST(ArticulationIndex, RepeatedDictionaryNamesIndexEachUnitOnce) {
  auto singer = std::make_unique<CDBSinger>(MakeDictionary({"a", "k", "a"}).release(), "/v", "alto", 44100.0f, 0);
  singer->BuildChildren();
  auto* voice = dynamic_cast<CDBVoice*>(singer->FindChild("voice"));
  CChunkArray* a = dynamic_cast<CChunkArray*>(voice->articulation->FindChild("a"));
  ASSERT_NE(a, nullptr);
  AddUnit(a, "k", 1, 1);                    // (a k)
  AddUnit(a, "a", 0, 1);                    // (a a)
  CChunkArray* nested = AddNested(a, "^a");
  AddUnit(nested, "a", 0, 1);               // (a a a): [a a] twice
  CChunkArray* deeper = AddNested(nested, "^a");
  AddUnit(deeper, "k", 1, 1);               // (a a a k): [a a] twice and [a k]
  BuildArticulationIndex(singer.get());
  const ArticulationIndex& index = singer->GetArticulationIndex();
  EXPECT_EQ(RangeCount(FindArticulationKey(index, "a", "k")), 2);
  EXPECT_EQ(RangeCount(FindArticulationKey(index, "a", "a")), 5);
  EXPECT_EQ(index.size(), 7u);
  // First places of the names: the (a a) unit comes before the longer ones under [a a].
  const auto entries = Entries(index, "a", "a");
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0]->pairCount, 1);
}

TEST(ArticulationIndex, CandidatesCopyDeeplyAndCompareByPartAndPair) {
  EXPECT_EQ(DefaultUnitCandidate.part, nullptr);
  EXPECT_EQ(DefaultUnitCandidate.pairIndex, -1);
  EXPECT_EQ(DefaultUnitCandidate.pairCount, -1);
  EXPECT_TRUE(DefaultUnitCandidate.unitPhonemes.empty());
  EXPECT_EQ(DefaultUnitCandidate.derived, 0);
  EXPECT_EQ(ArticulationKey("a", "k"), "[a k]");

  CDBDataPhUPart* part = CDBVoice::CreatePart(CDBVoice::kArticulation);
  UnitCandidate original;
  original.part = part;
  original.pairIndex = 1;
  original.pairCount = 2;
  original.unitPhonemes = {"a", "k", "o"};
  UnitCandidate copy = original;
  copy.unitPhonemes[0] = "changed";
  EXPECT_EQ(original.unitPhonemes[0], "a");
  EXPECT_TRUE(copy == original);
  copy.derived = 1;
  copy.leftPhoneme = "other";
  EXPECT_TRUE(copy == original);
  copy.pairIndex = 0;
  EXPECT_FALSE(copy == original);
  delete part;
}

TEST(ArticulationIndex, AssignStringArrayCopiesEveryStringAndTheCount) {
  struct Case {
    std::vector<std::string> target;
    std::vector<std::string> source;
  };
  const std::vector<Case> cases = {
      {{"x", "y", "z"}, {"a", "k"}},       // shorter source: the extra strings are gone
      {{"x"}, {"Sil", "k", "a", "t"}},     // longer source
      {{"a", "k"}, {}},                    // empty source empties the target
      {{}, {"a"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> target = c.target;
    std::vector<std::string> source = c.source;
    AssignStringArray(target, source);
    EXPECT_EQ(target, c.source);
    // Copies, not shared storage: changing the source later leaves the target alone.
    for (std::string& s : source) s += "!";
    EXPECT_EQ(target, c.source);
  }
  std::vector<std::string> self = {"a", "k", "o"};
  AssignStringArray(self, self);
  EXPECT_EQ(self, (std::vector<std::string>{"a", "k", "o"}));
}

}  // namespace
