/*
 * Tests for the phonetic dictionary chunk and the group table it owns. The body is a flags word, a
 * phoneme count and fixed 31-byte records. Then, as the flags ask, come per-phoneme model and
 * envelope chunks, a codebook chunk and a group chunk, and last a table of resonance templates.
 * Fixtures are laid out with ByteBuilder, read with ReadChunk, and written back to compare bytes.
 * Further tests cover building from a groups text, lookup with the "#" and "*#" name forms,
 * silence rules that depend on a "Silence" group, and the limit of 255 phonemes.
 */
#include "voicedb/phonetic_dictionary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "voicedb/chunk_bytes.h"

namespace {

using TKZ5::CPhoneticDictionary;
using TKZ5::CPhoneticUnitGroup;
using TKZ5::EprTemplateMap;
using tkz::test::BodyOf;
using tkz::test::ByteBuilder;
using tkz::test::ChunkImage;
using tkz::test::MemoryFile;
using tkz::test::ReadChunk;
using tkz::test::WriteChunk;

// One 31-byte phoneme record.
void Record(ByteBuilder& body, const std::string& name, int32_t value, int32_t hasA, int32_t hasB, uint8_t unvoiced) {
  // Names longer than 17 characters are cut, and the 18-byte field is padded with zeros, so a
  // stored name always has a terminator.
  std::string stored = name.substr(0, 17);
  body.Chars(stored).Zeros(18 - stored.size()).I32(value).I32(hasA).I32(hasB).U8(unvoiced);
}

// A template is a 32-byte name field, a 32-bit pair count, and then the pairs as two doubles each.
void Template(ByteBuilder& body, const std::string& name, const std::vector<std::pair<double, double>>& pairs) {
  body.Chars(name.substr(0, 32)).Zeros(32 - std::min<size_t>(name.size(), 32)).I32(static_cast<int32_t>(pairs.size()));
  for (const auto& [a, b] : pairs) body.F64(a).F64(b);
}

// A text with a signed length, as group bodies store them.
void Text(ByteBuilder& body, const std::string& text) { body.I32(static_cast<int32_t>(text.size())).Chars(text); }

// A model with the given number of states and no streams: every transition is zero except the
// first, and all starting probability is on state 0.
std::vector<uint8_t> HmmChunk(int32_t states) {
  ByteBuilder body;
  body.I32(states).I32(0);
  for (int i = 0; i < states * states; ++i) body.F64(i == 0 ? 1.0 : 0.0);
  for (int i = 0; i < states; ++i) body.F64(i == 0 ? 1.0 : 0.0);
  return ChunkImage("HMM ", body);
}

// Five tables, each with zero dimension and zero classes.
std::vector<uint8_t> EmptyCodebookChunk() {
  ByteBuilder body;
  for (int t = 0; t < 5; ++t) body.I32(0).I32(0);
  return ChunkImage("CODB", body);
}

// A curve of the sine-envelope kind (one that reads back to the same bytes).
std::vector<uint8_t> EnvelopeChunk() {
  TKZ5::CEnvelope envelope(0);
  return WriteChunk(envelope);
}

// A dictionary built by hand: three phonemes with names, voicing and models.
std::unique_ptr<CPhoneticDictionary> MakeDictionary(const std::vector<std::string>& names) {
  auto dictionary = std::make_unique<CPhoneticDictionary>();
  for (const std::string& name : names) {
    auto record = std::make_unique<TKZ5::PhonemeRecord>();
    record->SetName(name.c_str());
    dictionary->AddPhoneme(std::move(record));
  }
  return dictionary;
}

// The first call creates the group table and sets the flag that makes the dictionary write it;
// members go to the group just appended.
void AddGroup(CPhoneticDictionary& dictionary, const char* name, const std::vector<std::string>& members) {
  if (dictionary.groups == nullptr) {
    dictionary.groups = std::make_unique<CPhoneticUnitGroup>(&dictionary);
    dictionary.flags |= CPhoneticDictionary::kHasGroups;
  }
  dictionary.groups->AddGroup(name);
  for (const std::string& member : members) {
    dictionary.groups->AddMember(dictionary.groups->GetGroupCount() - 1, member.c_str());
  }
}

// Flags 0 means no models, codebook or groups follow the records. The two templates come next, and
// the whole image must write back byte for byte.
TEST(PhoneticDictionary, ReadsAPlainBodyLaidOutByHandAndWritesItBack) {
  ByteBuilder body;
  body.U32(0).I32(3);
  Record(body, "a", 7, 0, 0, 0);
  Record(body, "Sil", -1, 0, 0, 1);
  // A 17-character name fills the field except for its last zero byte.
  Record(body, "exactly17chars_xy", 0, 0, 0, 1);
  body.U32(2);  // names in byte order: upper case first
  Template(body, "Sil", {});
  Template(body, "a", {{650, 80}, {1100, 90}});
  const std::vector<uint8_t> image = ChunkImage("PHDC", body);

  CPhoneticDictionary dictionary;
  ASSERT_EQ(ReadChunk(dictionary, image), 0);
  ASSERT_EQ(dictionary.GetPhonemeCount(), 3);
  EXPECT_STREQ(dictionary.GetPhoneme(0), "a");
  EXPECT_EQ(dictionary.GetRecord(0)->value, 7);
  EXPECT_EQ(dictionary.GetRecord(1)->unvoiced, 1);
  EXPECT_STREQ(dictionary.GetPhoneme(2), "exactly17chars_xy");
  EXPECT_EQ(dictionary.GetCodebook(), nullptr);
  EXPECT_EQ(dictionary.GetGroups(), nullptr);
  EXPECT_EQ(dictionary.GetEprTemplates(), (EprTemplateMap{{"a", {{650, 80}, {1100, 90}}}, {"Sil", {}}}));
  EXPECT_EQ(WriteChunk(dictionary), image);
}

TEST(PhoneticDictionary, ReadsModelsCodebookAndGroups) {
  ByteBuilder body;
  // Flags 7 asks for per-phoneme models, a codebook and a group chunk, in that order. The third
  // record field marks "a" as having an envelope chunk after its model.
  body.U32(7).I32(2);
  Record(body, "a", 0, 1, 0, 0);
  Record(body, "k", 0, 0, 0, 1);
  body.Bytes(HmmChunk(3)).Bytes(EnvelopeChunk());  // "a": model and envelope A
  body.Bytes(HmmChunk(2));                         // "k": model only
  body.Bytes(EmptyCodebookChunk());
  // A group body is a group count, then for each group a length-prefixed name, a member count, a
  // stored index and name for each member, and a flags word; a flags value of 1 is followed by an
  // envelope chunk.
  ByteBuilder groups;
  groups.I32(3);
  Text(groups, "Vowels");
  groups.I32(1).I32(0);
  Text(groups, "a");
  groups.I32(0);
  Text(groups, "UnvoicedPlosives");
  groups.I32(2).I32(1);
  Text(groups, "k");
  groups.I32(9);  // a stored index stands even where it disagrees with the name
  Text(groups, "x");
  groups.I32(1).Bytes(EnvelopeChunk());
  groups.I32(0);  // a group without a name
  groups.I32(0).I32(0);
  body.Bytes(ChunkImage("PHG2", groups));
  body.U32(1);
  Template(body, "a", {{1, 2}});
  const std::vector<uint8_t> image = ChunkImage("PHDC", body);

  CPhoneticDictionary dictionary;
  ASSERT_EQ(ReadChunk(dictionary, image), 0);
  ASSERT_EQ(dictionary.GetPhonemeCount(), 2);
  ASSERT_NE(dictionary.GetRecord(0)->model, nullptr);
  EXPECT_EQ(dictionary.GetRecord(0)->model->stateCount, 3);
  EXPECT_NE(dictionary.GetRecord(0)->envelopeA, nullptr);
  EXPECT_EQ(dictionary.GetRecord(0)->envelopeB, nullptr);
  EXPECT_EQ(dictionary.GetRecord(1)->model->stateCount, 2);
  ASSERT_NE(dictionary.GetCodebook(), nullptr);
  const CPhoneticUnitGroup* table = dictionary.GetGroups();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->tag, CPhoneticUnitGroup::kTag2);
  // stateTotal sums the model states of the members whose names are found: 3 for "a", and 2 for
  // "k", while "x" adds nothing.
  ASSERT_EQ(table->GetGroupCount(), 3);
  EXPECT_EQ(table->GetGroup(0)->stateTotal, 3);
  EXPECT_EQ(table->GetGroup(1)->stateTotal, 2);  // "k" found with two states; "x" not found
  EXPECT_EQ(table->GetGroup(1)->memberIndexes, (std::vector<int32_t>{1, 9}));
  EXPECT_NE(table->GetGroup(1)->envelope, nullptr);
  // A name of length 0 reads back as no name at all.
  EXPECT_FALSE(table->GetGroup(2)->name.has_value());
  EXPECT_TRUE(dictionary.IsInGroup(0, "Vowels"));
  // Contains checks the stored indexes, so 9 matches; ContainsName checks the member names
  // instead.
  EXPECT_TRUE(table->Contains(9, "UnvoicedPlosives"));
  EXPECT_TRUE(table->ContainsName("x", "UnvoicedPlosives"));
  EXPECT_FALSE(table->Contains(0, "UnvoicedPlosives"));
  EXPECT_EQ(WriteChunk(dictionary), image);
}

// The older "PHG " body has no per-group flags word. Reading it replaces the "stale" group, and
// writing uses the "PHG2" tag with flags 0 after each group.
TEST(PhoneticDictionary, OlderGroupBodiesReadWithoutFlagsAndAreWrittenInTheNewerLayout) {
  auto dictionary = MakeDictionary({"a", "i"});
  ByteBuilder groups;
  groups.I32(1);
  Text(groups, "Vowels");
  groups.I32(2).I32(0);
  Text(groups, "a");
  groups.I32(1);
  Text(groups, "i");
  CPhoneticUnitGroup table(dictionary.get());
  table.AddGroup("stale");
  ASSERT_EQ(ReadChunk(table, ChunkImage("PHG ", groups)), 0);
  ASSERT_EQ(table.GetGroupCount(), 1);
  EXPECT_EQ(table.GetGroup(0)->flags, 0);
  EXPECT_EQ(table.GetGroup(0)->envelope, nullptr);
  EXPECT_TRUE(table.ContainsIndexInGroup(1, 0));
  EXPECT_FALSE(table.ContainsIndexInGroup(1, 1));

  groups.I32(0);  // the newer layout adds the flags
  EXPECT_EQ(WriteChunk(table), ChunkImage("PHG2", groups));
}

// With legacyForm set on the stream, the body ends after the records, and any templates held
// before the read are dropped.
TEST(PhoneticDictionary, LegacyLayoutHasNoTemplates) {
  ByteBuilder body;
  body.U32(0).I32(1);
  Record(body, "a", 0, 0, 0, 0);
  const std::vector<uint8_t> image = ChunkImage("PHDC", body);
  MemoryFile file(image);
  TKZ5::ChunkStream stream(file.get(), 0);
  stream.legacyForm = 1;
  CPhoneticDictionary dictionary;
  dictionary.eprTemplates["old"] = {{1, 2}};
  ASSERT_EQ(dictionary.Read(stream), 0);
  EXPECT_TRUE(dictionary.GetEprTemplates().empty());
  EXPECT_EQ(dictionary.GetPhonemeCount(), 1);

  // Written in the legacy layout, templates are left out too.
  dictionary.eprTemplates["a"] = {{1, 2}};
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    TKZ5::ChunkStream writer(out, 0);
    writer.legacyForm = 1;
    dictionary.Write(writer);
  }
  EXPECT_EQ(tkz::test::ReadAll(out), image);
  std::fclose(out);
}

// The dictionary holds none of the objects that flags 7 names, so the writer puts empty ones in
// their place. The reader then finds a model with no states, a codebook and an empty group table.
TEST(PhoneticDictionary, MissingObjectsUnderSetFlagsAreWrittenEmptySoTheBodyReadsBack) {
  auto dictionary = MakeDictionary({"a"});
  dictionary->flags = 7;
  const std::vector<uint8_t> image = WriteChunk(*dictionary);
  CPhoneticDictionary read;
  ASSERT_EQ(ReadChunk(read, image), 0);
  EXPECT_EQ(read.GetRecord(0)->model->stateCount, 0);
  EXPECT_NE(read.GetCodebook(), nullptr);
  ASSERT_NE(read.GetGroups(), nullptr);
  EXPECT_EQ(read.GetGroups()->GetGroupCount(), 0);
}

// Each body announces more than it holds, gives a negative count, or has flags that promise
// objects which never follow. Reading must return 1, leave no group table, and keep the dictionary
// writable.
TEST(PhoneticDictionary, CorruptBodiesAreRefusedWithoutReadingPastTheChunk) {
  auto records = [](int32_t count) {
    ByteBuilder body;
    body.U32(0).I32(count);
    return body;
  };
  ByteBuilder hugeCount = records(0x7fffffff);
  ByteBuilder negativeCount = records(-1);
  ByteBuilder shortRecords = records(2);
  Record(shortRecords, "a", 0, 0, 0, 0);
  ByteBuilder hugeTemplates = records(0);
  hugeTemplates.U32(0xffffffffu);
  ByteBuilder hugePairs = records(0);
  hugePairs.U32(1);
  Template(hugePairs, "a", {});
  // The last four bytes are the pair count of template "a", raised here to 0x10000000.
  hugePairs.PatchU32(hugePairs.Size() - 4, 0x10000000u);
  ByteBuilder missingModel = records(1);
  // The first word is the flags, and 2 asks for models that the body does not hold.
  missingModel.PatchU32(0, 2);
  Record(missingModel, "a", 0, 0, 0, 0);
  ByteBuilder hugeGroups = records(0);
  // Flags 4 makes a group chunk follow the records.
  hugeGroups.PatchU32(0, 4);
  hugeGroups.Bytes(ChunkImage("PHG2", ByteBuilder().I32(0x20000000)));
  ByteBuilder hugeMembers = records(0);
  hugeMembers.PatchU32(0, 4);
  {
    ByteBuilder groups;
    groups.I32(1);
    Text(groups, "g");
    groups.I32(0x7ffffff0);
    hugeMembers.Bytes(ChunkImage("PHG2", groups));
  }
  ByteBuilder hugeName = records(0);
  hugeName.PatchU32(0, 4);
  hugeName.Bytes(ChunkImage("PHG2", ByteBuilder().I32(1).I32(0x7fffffff).Zeros(8)));

  const struct {
    const char* what;
    std::vector<uint8_t> body;
  } cases[] = {
      {"huge phoneme count", hugeCount.Get()},     {"negative phoneme count", negativeCount.Get()},
      {"records cut short", shortRecords.Get()},   {"huge template count", hugeTemplates.Get()},
      {"huge pair count", hugePairs.Get()},        {"model flag without models", missingModel.Get()},
      {"huge group count", hugeGroups.Get()},      {"huge member count", hugeMembers.Get()},
      {"huge group name length", hugeName.Get()},
  };
  for (const auto& c : cases) {
    CPhoneticDictionary dictionary;
    EXPECT_EQ(ReadChunk(dictionary, ChunkImage("PHDC", c.body)), 1) << c.what;
    EXPECT_EQ(dictionary.GetGroups(), nullptr) << c.what;
    // Whatever was kept still writes.
    EXPECT_FALSE(WriteChunk(dictionary).empty()) << c.what;
  }
}

// Records read before the template table stay, even though the read returns 1.
TEST(PhoneticDictionary, RecordsReadBeforeAFailedTemplateTableAreKept) {
  ByteBuilder body;
  body.U32(0).I32(1);
  Record(body, "a", 0, 0, 0, 0);
  // The name field here is 1 + 31 = 32 bytes, the size a template name needs.
  body.U32(1).Chars("b").Zeros(31).I32(3).F64(1);  // three pairs announced, half of one present
  CPhoneticDictionary dictionary;
  EXPECT_EQ(ReadChunk(dictionary, ChunkImage("PHDC", body)), 1);
  EXPECT_EQ(dictionary.GetPhonemeCount(), 1);
  EXPECT_TRUE(dictionary.GetEprTemplates().empty());
}

// Running out of body right after the records is not an error.
TEST(PhoneticDictionary, ABodyEndingBeforeTheTemplateCountHasNoTemplates) {
  ByteBuilder body;
  body.U32(0).I32(1);
  Record(body, "a", 0, 0, 0, 0);
  CPhoneticDictionary dictionary;
  EXPECT_EQ(ReadChunk(dictionary, ChunkImage("PHDC", body)), 0);
  EXPECT_TRUE(dictionary.GetEprTemplates().empty());
}

// A read clears the codebook, the groups and the templates, even when the new body does not
// mention them.
TEST(PhoneticDictionary, ALaterReadReplacesTheWholeContent) {
  auto dictionary = MakeDictionary({"x", "y"});
  AddGroup(*dictionary, "Vowels", {"x"});
  dictionary->codebook = std::make_unique<TKZ5::CCodebook>();
  dictionary->eprTemplates["x"] = {{1, 2}};
  ByteBuilder body;
  body.U32(0).I32(1);
  Record(body, "a", 0, 0, 0, 0);
  body.U32(0);
  ASSERT_EQ(ReadChunk(*dictionary, ChunkImage("PHDC", body)), 0);
  EXPECT_EQ(dictionary->GetPhonemeCount(), 1);
  EXPECT_EQ(dictionary->GetCodebook(), nullptr);
  EXPECT_EQ(dictionary->GetGroups(), nullptr);  // its members named phonemes of the old list
  EXPECT_TRUE(dictionary->GetEprTemplates().empty());
}

// A default stream has no file. The dictionary returns 1 both ways, while the group table returns
// 0.
TEST(PhoneticDictionary, StreamWithoutFile) {
  TKZ5::ChunkStream stream;
  CPhoneticDictionary dictionary;
  EXPECT_EQ(dictionary.WriteBody(stream), 1);
  EXPECT_EQ(dictionary.ReadBody(stream), 1);
  CPhoneticUnitGroup table(&dictionary);
  EXPECT_EQ(table.WriteBody(stream), 0);
  EXPECT_EQ(table.ReadBody(stream), 0);
}

TEST(PhoneticDictionary, RegisteredUnderItsTag) {
  std::unique_ptr<TKZ5::CChunk> chunk(TKZ5::CreateChunkByTag(CPhoneticDictionary::kTag));
  EXPECT_NE(dynamic_cast<CPhoneticDictionary*>(chunk.get()), nullptr);
}

// Text after the first '#' is ignored and case matters. Any name that holds "*#" resolves to the
// silence phoneme, here "SIL" through the "Silence" group.
TEST(PhoneticDictionary, FindPhoneme) {
  auto dictionary = MakeDictionary({"a", "SIL", "N", "sil"});
  AddGroup(*dictionary, "Silence", {"SIL"});
  const struct {
    const char* name;
    int index;
  } cases[] = {
      {"a", 0}, {"N", 2},    {"a#2", 0},   {"N#x#y", 2}, {"#a", -1},  {"b#1", -1},
      {"*#", 1}, {"x*#y", 1}, {"a*#", 1},   {"", -1},     {"Sil", -1}, {"sil", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dictionary->FindPhoneme(c.name), c.index) << c.name;
  }
  EXPECT_EQ(dictionary->FindPhoneme(nullptr), -1);
  // GetPhonemeName does the same lookup and returns the stored name.
  EXPECT_STREQ(dictionary->GetPhonemeName("N#1"), "N");
  EXPECT_EQ(dictionary->GetPhonemeName("zz"), nullptr);
  EXPECT_EQ(CPhoneticDictionary().FindPhoneme("a"), -1);
}

TEST(PhoneticDictionary, PhonemeByIndex) {
  auto dictionary = MakeDictionary({"a", "i"});
  EXPECT_STREQ(dictionary->GetPhoneme(1), "i");
  EXPECT_EQ(dictionary->GetPhoneme(2), nullptr);
  EXPECT_EQ(dictionary->GetPhoneme(255), nullptr);
  EXPECT_TRUE(dictionary->IsPhonemeName(0, "a"));
  EXPECT_FALSE(dictionary->IsPhonemeName(0, "i"));
  EXPECT_FALSE(dictionary->IsPhonemeName(255, "a"));
  EXPECT_FALSE(dictionary->IsPhonemeName(0, nullptr));
}

// With no "Silence" group, or an empty one, the name "Sil" is used. Otherwise a member starting
// with "SIL", such as "SILx", is preferred even when it is not first, and failing that the first
// member is used.
TEST(PhoneticDictionary, SilencePhoneme) {
  const struct {
    const char* what;
    std::vector<std::string> members;  // empty: no "Silence" group
    bool withGroup;
    const char* silence;
  } cases[] = {
      {"no group table", {}, false, "Sil"},
      {"no silence group", {}, false, "Sil"},
      {"empty silence group", {}, true, "Sil"},
      {"one member", {"pau"}, true, "pau"},
      {"second member starts with sil", {"pau", "SILx"}, true, "SILx"},
      {"no member starts with sil", {"pau", "br"}, true, "pau"},
  };
  for (const auto& c : cases) {
    auto dictionary = MakeDictionary({"pau", "SILx", "br"});
    if (std::string(c.what) == "no silence group") AddGroup(*dictionary, "Vowels", {"pau"});
    if (c.withGroup) AddGroup(*dictionary, "Silence", c.members);
    EXPECT_STREQ(dictionary->GetSilencePhoneme(), c.silence) << c.what;
  }
  auto dictionary = MakeDictionary({"pau", "SILx"});
  AddGroup(*dictionary, "Silence", {"pau", "SILx"});
  // The index is that of "SILx"; a dictionary without the default "Sil" gives -1.
  EXPECT_EQ(dictionary->GetSilencePhonemeIndex(), 1);
  EXPECT_EQ(MakeDictionary({"a"})->GetSilencePhonemeIndex(), -1);
}

// The names "Sil" and "SILENCE" count as silence by themselves, and so does "pau", the "Silence"
// group's phoneme; indexes past the end give false.
TEST(PhoneticDictionary, IsSilence) {
  auto dictionary = MakeDictionary({"Sil", "SILENCE", "sil", "pau", "a"});
  AddGroup(*dictionary, "Silence", {"pau"});
  EXPECT_TRUE(dictionary->IsSilence(0));
  EXPECT_TRUE(dictionary->IsSilence(1));
  EXPECT_FALSE(dictionary->IsSilence(2));  // lower case is silence only as the group's phoneme
  EXPECT_TRUE(dictionary->IsSilence(3));
  EXPECT_FALSE(dictionary->IsSilence(4));
  EXPECT_FALSE(dictionary->IsSilence(5));
  EXPECT_FALSE(dictionary->IsSilence(255));
  EXPECT_TRUE(dictionary->IsSilenceName("Sil"));
  EXPECT_FALSE(dictionary->IsSilenceName(nullptr));

  auto lower = MakeDictionary({"sil"});
  AddGroup(*lower, "Silence", {"sil"});
  EXPECT_TRUE(lower->IsSilence(0));
}

// stateTotal is 3 + 5 = 8. "k" is found but has no model, and "zz" is not found and is stored as
// index -1. Adding to group 1 or -1 does nothing, because only group 0 exists.
TEST(PhoneticUnitGroup, MembersAndStateTotals) {
  auto dictionary = MakeDictionary({"a", "i", "k"});
  dictionary->phonemes[0]->model = std::make_unique<TKZ5::CHMM>(3, 0, nullptr);
  dictionary->phonemes[1]->model = std::make_unique<TKZ5::CHMM>(5, 0, nullptr);
  CPhoneticUnitGroup table(dictionary.get());
  table.AddGroup("Vowels");
  table.AddMember(0, "a");
  table.AddMember(0, "i");
  table.AddMember(0, "k");   // found, no model
  table.AddMember(0, "zz");  // not found
  table.AddMember(1, "a");   // no such group
  table.AddMember(-1, "a");
  ASSERT_EQ(table.GetGroupCount(), 1);
  EXPECT_EQ(table.GetGroup(0)->stateTotal, 8);
  EXPECT_EQ(table.GetGroup(0)->memberIndexes, (std::vector<int32_t>{0, 1, 2, -1}));
  // The -1 stored for "zz" makes index -1 count as a member.
  EXPECT_TRUE(table.Contains(-1, "Vowels"));
  EXPECT_FALSE(table.Contains(0, nullptr));
  EXPECT_FALSE(table.Contains(0, "Nasals"));
  EXPECT_TRUE(table.ContainsNameInGroup("zz", 0));
  EXPECT_FALSE(table.ContainsNameInGroup("zz", 1));
  EXPECT_FALSE(table.ContainsName(nullptr, "Vowels"));
  EXPECT_EQ(table.FindPhonemeIndex("k"), 2);
  // Phoneme lookup through the group table is case-sensitive.
  EXPECT_EQ(table.FindPhonemeIndex("K"), -1);
  table.Clear();
  EXPECT_EQ(table.GetGroupCount(), 0);
  EXPECT_FALSE(table.Contains(0, "Vowels"));
}

// When two groups share a name, only the first is consulted, so "i", listed in the second "Vowels"
// group, is not found.
TEST(PhoneticUnitGroup, FirstGroupOfANameAnswers) {
  auto dictionary = MakeDictionary({"a", "i"});
  AddGroup(*dictionary, "Vowels", {"a"});
  AddGroup(*dictionary, "Vowels", {"i"});
  EXPECT_TRUE(dictionary->IsInGroup(0, "Vowels"));
  EXPECT_FALSE(dictionary->IsInGroup(1, "Vowels"));
  EXPECT_FALSE(MakeDictionary({"a"})->IsInGroup(0, "Vowels"));
}

// BuildFromGroupsText is expected to return 0 on success.
std::unique_ptr<CPhoneticDictionary> BuildFromText(const std::string& text) {
  auto dictionary = std::make_unique<CPhoneticDictionary>();
  MemoryFile file(std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(dictionary->BuildFromGroupsText(file.get()), 0);
  return dictionary;
}

// Phonemes are added in order of first appearance, with names cut to 17 characters and voicing
// taken from the first group that names them. The "Orphan" header has no voicing, so it makes no
// group and its member is not added. Templates come from the default section under the
// first-template rule.
TEST(PhoneticGroupsText, BuildsPhonemesGroupsAndTemplates) {
  auto dictionary = BuildFromText(
      "# groups of a singer\n"
      "phonetic_group(name=\"Vowels\", voiced=true):\n"
      "\ta\n"
      "\ti   # close\n"
      "phonetic_group(name=\"UnvoicedPlosives\", voiced=false):\r\n"
      "\tk\r\n"
      "\ta\n"
      "\tphoneme_with_a_long_name\n"
      "phonetic_group(name=\"Orphan\"):\n"
      "\tz\n"
      "default_epr_resonances_templates:\n"
      "\ttemplate(phoneme=\"a\"):\n"
      "\t\t650, 80\n"
      "\ttemplate(phoneme=\"a\"):\n"
      "\t\t1, 1\n");
  ASSERT_EQ(dictionary->GetPhonemeCount(), 4);
  EXPECT_STREQ(dictionary->GetPhoneme(0), "a");
  EXPECT_STREQ(dictionary->GetPhoneme(1), "i");
  EXPECT_STREQ(dictionary->GetPhoneme(2), "k");
  EXPECT_STREQ(dictionary->GetPhoneme(3), "phoneme_with_a_lo");
  EXPECT_EQ(dictionary->GetRecord(0)->unvoiced, 0);  // voicing of the group it first occurs in
  EXPECT_EQ(dictionary->GetRecord(2)->unvoiced, 1);
  EXPECT_EQ(dictionary->GetRecord(0)->model, nullptr);
  // Only the group flag is set, since no models or codebook are made from text.
  EXPECT_EQ(dictionary->flags, CPhoneticDictionary::kHasGroups);
  const CPhoneticUnitGroup* table = dictionary->GetGroups();
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->GetGroupCount(), 2);
  EXPECT_EQ(*table->GetGroup(1)->name, "UnvoicedPlosives");
  EXPECT_TRUE(dictionary->IsInGroup(0, "UnvoicedPlosives"));
  EXPECT_TRUE(dictionary->IsInGroup(2, "UnvoicedPlosives"));
  // The full member name does not match the cut phoneme name.
  EXPECT_EQ(table->GetGroup(1)->memberIndexes.back(), -1);
  EXPECT_FALSE(table->ContainsName("z", "Orphan"));
  EXPECT_EQ(dictionary->FindPhoneme("z"), -1);
  EXPECT_EQ(dictionary->GetEprTemplates(), (EprTemplateMap{{"a", {{650, 80}}}}));

  // The dictionary writes and reads back as a body.
  CPhoneticDictionary read;
  ASSERT_EQ(ReadChunk(read, WriteChunk(*dictionary)), 0);
  EXPECT_EQ(read.GetPhonemeCount(), 4);
  EXPECT_TRUE(read.IsInGroup(2, "UnvoicedPlosives"));
  EXPECT_EQ(read.GetEprTemplates(), dictionary->GetEprTemplates());
}

// The first header finds three key/value pairs, and the third finds only one because "maybe" is
// not a voicing, so both are skipped along with their members. The second header finds two, the
// later name wins, and its member "y" becomes the only phoneme.
TEST(PhoneticGroupsText, HeadersNeedExactlyTwoFindings) {
  auto dictionary = BuildFromText(
      "phonetic_group(name=\"A\", voiced=true, name=\"B\"):\n\tx\n"
      "phonetic_group(name=\"C\", name=\"D\"):\n\ty\n"
      "phonetic_group(voiced=maybe, name=\"E\"):\n\tw\n");
  ASSERT_EQ(dictionary->GetGroups()->GetGroupCount(), 1);
  EXPECT_EQ(*dictionary->GetGroups()->GetGroup(0)->name, "D");
  ASSERT_EQ(dictionary->GetPhonemeCount(), 1);
  EXPECT_STREQ(dictionary->GetPhoneme(0), "y");
}

// A line with deeper indentation ends a member list, so "b" and "c" are lost. An empty line does
// the same, so "e" is lost.
TEST(PhoneticGroupsText, MembersEndAtAnotherIndentation) {
  auto dictionary = BuildFromText(
      "phonetic_group(name=\"V\", voiced=true):\n\ta\n\t\tb\n\tc\n"
      "phonetic_group(name=\"W\", voiced=true):\n\td\n\n\te\n");
  ASSERT_EQ(dictionary->GetPhonemeCount(), 2);
  EXPECT_STREQ(dictionary->GetPhoneme(0), "a");
  EXPECT_STREQ(dictionary->GetPhoneme(1), "d");
}

// Phoneme indexes are bytes with 255 meaning "none": 255 phonemes fit, a 256th is refused by the body
// reader, by the groups-text builder and by AddPhoneme.
TEST(PhoneticDictionary, HoldsAtMost255Phonemes) {
  for (int32_t count : {255, 256, 300}) {
    SCOPED_TRACE(count);
    ByteBuilder body;
    body.U32(0).I32(count);
    for (int32_t p = 0; p < count; ++p) Record(body, "p" + std::to_string(p), 0, 0, 0, 0);
    body.U32(0);
    CPhoneticDictionary dictionary;
    const int result = ReadChunk(dictionary, ChunkImage("PHDC", body));
    if (count <= CPhoneticDictionary::kMaxPhonemes) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(dictionary.GetPhonemeCount(), count);
      EXPECT_STREQ(dictionary.GetPhoneme(254), "p254");
    } else {
      // A refused count leaves no phonemes at all.
      EXPECT_NE(result, 0);
      EXPECT_EQ(dictionary.GetPhonemeCount(), 0);
    }
  }

  // AddPhoneme returns false once 255 phonemes are held, and the rejected name cannot then be
  // found.
  auto full = MakeDictionary({});
  for (int p = 0; p < 255; ++p) {
    auto record = std::make_unique<TKZ5::PhonemeRecord>();
    record->SetName(("p" + std::to_string(p)).c_str());
    EXPECT_TRUE(full->AddPhoneme(std::move(record)));
  }
  auto extra = std::make_unique<TKZ5::PhonemeRecord>();
  extra->SetName("q");
  EXPECT_FALSE(full->AddPhoneme(std::move(extra)));
  EXPECT_EQ(full->GetPhonemeCount(), 255);
  EXPECT_EQ(full->FindPhoneme("q"), -1);
}

// A groups text of `distinct` phonemes (each named twice, in two groups) and one template.
std::string GroupsTextOf(int distinct) {
  std::string text;
  for (const char* group : {"Vowels", "Nasals"}) {
    text += "phonetic_group(name=\"" + std::string(group) + "\", voiced=true):\n";
    for (int p = 0; p < distinct; ++p) text += "\tp" + std::to_string(p) + "\n";
  }
  return text + "default_epr_resonances_templates:\n\ttemplate(phoneme=\"p0\"):\n\t\t1, 2\n";
}

// 255 phonemes, each named in two groups, build without error. At 256 the builder returns 2 and
// leaves the phonemes, groups, flags and earlier templates as they were.
TEST(PhoneticGroupsText, MoreThan255PhonemesAreRefusedAndChangeNothing) {
  CPhoneticDictionary dictionary;
  {
    const std::string text = GroupsTextOf(255);
    MemoryFile file(std::vector<uint8_t>(text.begin(), text.end()));
    ASSERT_EQ(dictionary.BuildFromGroupsText(file.get()), 0);
  }
  ASSERT_EQ(dictionary.GetPhonemeCount(), 255);
  EXPECT_TRUE(dictionary.IsInGroup(254, "Nasals"));

  CPhoneticDictionary refused;
  refused.eprTemplates["x"] = {{5, 6}};
  const std::string text = GroupsTextOf(256);
  MemoryFile file(std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(refused.BuildFromGroupsText(file.get()), 2);
  EXPECT_EQ(refused.GetPhonemeCount(), 0);
  EXPECT_EQ(refused.GetGroups(), nullptr);
  EXPECT_EQ(refused.flags, 0u);
  EXPECT_EQ(refused.GetEprTemplates(), (EprTemplateMap{{"x", {{5, 6}}}}));
}

// An unreadable path and a null FILE pointer both give 1.
TEST(PhoneticGroupsText, MissingFile) {
  CPhoneticDictionary dictionary;
  EXPECT_EQ(dictionary.BuildFromGroupsText("/nonexistent/groups.txt"), 1);
  EXPECT_EQ(dictionary.BuildFromGroupsText(static_cast<FILE*>(nullptr)), 1);
}

}  // namespace
