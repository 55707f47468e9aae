/*
 * Exercises the family classes built on the unit chunks: the tag registry, constructor defaults,
 * each family's extra body fields, vibrato sections whose stored fields are chosen by a flag word,
 * and vibrato parts that keep their sections ordered by type. It also covers the numbering and key
 * sorting of parts in stationary, articulation and VQM units, note-to-note second keys, and
 * rewriting a category's head in a file. ArrayImage prepends the two array flags and appends a
 * zero child count before ChunkImage adds the header, and ArrayBody strips that framing from a
 * written image, so bodies can be compared with ones laid out by hand.
 */
#include "voicedb/unit_families.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "sms/generic_track.h"
#include "sms/region.h"
#include "voicedb/chunk_bytes.h"
#include "voicedb/unit_fixtures.h"
#include "voicedb/voice.h"

namespace {

using namespace TKZ5;
using tkz::test::BodyOf;
using tkz::test::ByteBuilder;
using tkz::test::ChunkImage;
using tkz::test::ReadChunk;
using tkz::test::WriteChunk;

// The array flags and body of a streamed array, then no children.
std::vector<uint8_t> ArrayImage(const char* tag, const ByteBuilder& body, int32_t separate = 0, int32_t placeholder = 0) {
  ByteBuilder bytes;
  // Defaults 0 and 0 suit units and categories; part images pass placeholder 1, as parts write it.
  bytes.I32(separate).I32(placeholder).Bytes(body.Get()).U32(0);
  return ChunkImage(tag, bytes);
}

// The body of a written array without its flags and child count.
std::vector<uint8_t> ArrayBody(CChunk& chunk) {
  std::vector<uint8_t> body = BodyOf(WriteChunk(chunk));
  // Drops the leading separate and placeholder flags (8 bytes) and the trailing child count (4
  // bytes), so the written body must be at least 12 bytes.
  return std::vector<uint8_t>(body.begin() + 8, body.end() - 4);
}

TEST(UnitFamilies, RegistryMakesEveryFamilyClassByItsTag) {
  struct Case {
    const char* tag;
    const std::type_info& type;
  } cases[] = {
      {"DBV ", typeid(CDBVoice)},
      {"STA ", typeid(CDBVStationary)}, {"STAu", typeid(CDBVStationaryPhU)}, {"STAp", typeid(CDBVStationaryPhUPart)},
      {"ART ", typeid(CDBVArticulation)}, {"ARTu", typeid(CDBVArticulationTargetPhU)},
      {"ARTp", typeid(CDBVArticulationTargetPhUPart)}, {"ARTx", typeid(CDBVArticulationTargetPhUPart)},
      {"NAT ", typeid(CDBVNoteAttack)}, {"NATu", typeid(CDBVNoteAttackPhU)}, {"NATp", typeid(CDBVNoteAttackPhUPart)},
      {"NRL ", typeid(CDBVNoteRelease)}, {"NRLu", typeid(CDBVNoteReleasePhU)}, {"NRLp", typeid(CDBVNoteReleasePhUPart)},
      {"NTN ", typeid(CDBVNoteToNote)}, {"NTNu", typeid(CDBVNoteToNotePhU)}, {"NTNp", typeid(CDBVNoteToNotePhUPart)},
      {"VIB ", typeid(CDBVVibrato)}, {"VIBu", typeid(CDBVVibratoPhU)}, {"VIBp", typeid(CDBVVibratoPhUPart)},
      {"VIs ", typeid(CDBVVibratoSection)}, {"VQM ", typeid(CDBVVQM)}, {"VQMu", typeid(CDBVVQMPhU)},
      {"VQMp", typeid(CDBVVQMPhUPart)}, {"VQMs", typeid(CDBVVQMSample)},
  };
  // Keeps the table at its 25 tags, so a dropped entry shows up.
  EXPECT_EQ(std::size(cases), 25u);
  for (const Case& c : cases) {
    // MakeTag takes a five-char array; each literal is four characters plus its terminator.
    const uint32_t tag = tkz::chunk::MakeTag(*reinterpret_cast<const char(*)[5]>(c.tag));
    std::unique_ptr<CChunk> chunk(CreateChunkByTag(tag));
    ASSERT_NE(chunk, nullptr) << c.tag;
    EXPECT_EQ(typeid(*chunk), c.type) << c.tag;
    // ARTp and ARTx build the same class, and each chunk keeps the tag it was made from.
    EXPECT_EQ(chunk->tag, tag) << c.tag;
  }
}

TEST(UnitFamilies, ConstructionDefaults) {
  // Stationary and VQM units and the vibrato category start with separate 1, note-attack units
  // with 0.
  EXPECT_EQ(CDBVStationaryPhU().separate, 1);
  EXPECT_EQ(CDBVVQMPhU().separate, 1);
  EXPECT_EQ(CDBVNoteAttackPhU().separate, 0);
  EXPECT_EQ(CDBVVibrato().separate, 1);
  CDBVArticulationTargetPhU target;
  EXPECT_EQ(target.aliasPhonemeIndex, -1);
  EXPECT_EQ(target.aliasPhuId, -1);
  CDBVArticulationTargetPhUPart pair;
  EXPECT_EQ(pair.pairValues[1], 1);
  CDBVVibratoPhUPart vibrato;
  EXPECT_EQ(vibrato.fieldFlags, 15);
  CDBVVibratoSection section;
  // A fresh section has type 4, all 14 field bits set (0x3fff) and an envelope of its own.
  EXPECT_EQ(section.type, 4);
  EXPECT_EQ(section.fieldFlags, 0x3fff);
  EXPECT_NE(section.envelope, nullptr);
  CDBVVQMSample sample;
  EXPECT_STREQ(sample.GetName(), "");
  EXPECT_EQ(sample.placeholder, 0);
}

TEST(UnitFamilies, BodiesLaidOutByHand) {
  // Stationary unit: id, value B, value A.
  ByteBuilder sta;
  // The stationary unit stores the id, then value B, then value A, and writing gives back exactly
  // these 12 bytes.
  sta.I32(5).I32(-7).I32(9);
  CDBVStationaryPhU stationary;
  ASSERT_EQ(ReadChunk(stationary, ArrayImage("STAu", sta)), 0);
  EXPECT_EQ(stationary.phuId, 5);
  EXPECT_EQ(stationary.storedValueB, -7);
  EXPECT_EQ(stationary.storedValueA, 9);
  EXPECT_EQ(ArrayBody(stationary), sta.Get());

  ByteBuilder art;
  // Five I32 values: the first two are not checked here, and the third, fourth and fifth are
  // aliasFlag, aliasPhonemeIndex and aliasPhuId; all 20 bytes round trip.
  art.I32(3).I32(8).I32(1).I32(4).I32(6);
  CDBVArticulationTargetPhU target;
  ASSERT_EQ(ReadChunk(target, ArrayImage("ARTu", art)), 0);
  EXPECT_EQ(target.aliasFlag, 1);
  EXPECT_EQ(target.aliasPhonemeIndex, 4);
  EXPECT_EQ(target.aliasPhuId, 6);
  EXPECT_EQ(ArrayBody(target), art.Get());

  ByteBuilder category;
  // The articulation category body is the phoneme index alone.
  category.I32(12);
  CDBVArticulation articulation;
  ASSERT_EQ(ReadChunk(articulation, ArrayImage("ART ", category)), 0);
  EXPECT_EQ(articulation.phonemeIndex, 12);
  EXPECT_EQ(ArrayBody(articulation), category.Get());

  ByteBuilder ntn;
  // 30 bytes of part body, then an I32 not checked here, secondKeyPitch and storedValue2: 30 + 12
  // = 42 bytes.
  tkz::test::PartBody(ntn, 0.0, 1, 6000.0f, 0.0f, 0, 0.6f, 90.0f).I32(3).F32(6700.0f).I32(4);
  CDBVNoteToNotePhUPart transition;
  ASSERT_EQ(ReadChunk(transition, ArrayImage("NTNp", ntn, 0, 1)), 0);
  EXPECT_FLOAT_EQ(transition.secondKeyPitch, 6700.0f);
  EXPECT_EQ(transition.storedValue2, 4);
  EXPECT_EQ(ArrayBody(transition).size(), 42u);
  EXPECT_EQ(ArrayBody(transition), ntn.Get());

  ByteBuilder stap;
  // The stationary part adds one I32 to the part body: 30 + 4 = 34 bytes.
  tkz::test::PartBody(stap, 0.0, 1, 6000.0f, 0.0f, 0, 0.6f, 90.0f).I32(77);
  CDBVStationaryPhUPart stationaryPart;
  ASSERT_EQ(ReadChunk(stationaryPart, ArrayImage("STAp", stap, 0, 1)), 0);
  EXPECT_EQ(stationaryPart.storedValue, 77);
  EXPECT_EQ(ArrayBody(stationaryPart).size(), 34u);

  ByteBuilder vqms;
  // Two I32, a U64, an I16 and an I32 make 22 bytes, written back unchanged.
  vqms.I32(1).I32(2).U64(0x0102030405060708ULL).I16(-3).I32(4);
  CDBVVQMSample sample;
  ASSERT_EQ(ReadChunk(sample, ArrayImage("VQMs", vqms)), 0);
  EXPECT_EQ(sample.value8, 0x0102030405060708ULL);
  EXPECT_EQ(sample.value16, -3);
  EXPECT_EQ(ArrayBody(sample), vqms.Get());
}

TEST(UnitFamilies, BodiesWithoutAFile) {
  ChunkStream none;
  // Without a file most bodies fail with 1, but the articulation category's read and the VQM
  // sample's write report 0.
  EXPECT_EQ(CDBVStationaryPhU().ReadBody(none), 1);
  EXPECT_EQ(CDBVArticulationTargetPhU().WriteBody(none), 1);
  EXPECT_EQ(CDBVNoteToNotePhUPart().ReadBody(none), 1);
  EXPECT_EQ(CDBVVibratoSection().ReadBody(none), 1);
  EXPECT_EQ(CDBVVibratoSection().WriteBody(none), 1);
  EXPECT_EQ(CDBVArticulation().ReadBody(none), 0);
  EXPECT_EQ(CDBVVQMSample().WriteBody(none), 0);
}

TEST(VibratoSection, StoresOnlyTheFieldsOfItsFlags) {
  CDBVVibratoSection section;
  // Flags 0x12 set bits 0x2 and 0x10: type as one byte, then position as a float, in bit order;
  // regionIndex, bit 0x1, is skipped.
  section.fieldFlags = 0x12;
  section.type = CDBVVibratoSection::kBody;
  section.position = 0.75f;
  section.regionIndex = 9;  // not stored
  ByteBuilder expected;
  expected.I32(0x12).U8(1).F32(0.75f);
  EXPECT_EQ(BodyOf(WriteChunk(section)), expected.Get());

  // Reading sets only the flagged fields; the others keep their values.
  ByteBuilder body;
  // Bits 0x1, 0x4 and 0x40 bring regionIndex as I32, startTime as F64 and values[1] as I32, in
  // that order.
  body.I32(0x1 | 0x4 | 0x40).I32(3).F64(1.5).I32(-8);
  CDBVVibratoSection read;
  read.position = 2.0f;
  ASSERT_EQ(ReadChunk(read, ChunkImage("VIs ", body)), 0);
  EXPECT_EQ(read.regionIndex, 3);
  EXPECT_EQ(read.startTime, 1.5);
  EXPECT_EQ(read.values[1], -8);
  // Type and position had no bit, so they keep the default 4 and the preset 2.0.
  EXPECT_EQ(read.type, 4);
  EXPECT_EQ(read.position, 2.0f);

  // Every field, the envelope included, round trips.
  CDBVVibratoSection full;
  full.type = 2;
  full.timeValueB = 0.125;
  for (int i = 0; i < 8; ++i) full.values[i] = 10 * i;
  CDBVVibratoSection back;
  // The default flags 0x3fff cover every field, so writing and reading back restores the type, the
  // times and all eight values.
  ASSERT_EQ(ReadChunk(back, WriteChunk(full)), 0);
  EXPECT_EQ(back.type, 2);
  EXPECT_EQ(back.timeValueB, 0.125);
  EXPECT_EQ(back.values[7], 70);
}

TEST(VibratoSection, BuiltFromADescription) {
  CEnvelope curve;
  curve.SetupByKind(0);
  VibratoSectionDescription description;
  description.type = 1;
  description.regionIndex = 2;
  description.startTime = 0.5;
  description.position = 0.3f;
  description.values3To6[0] = 33;
  description.values3To6[3] = 66;
  description.envelope = &curve;
  description.value1 = 11;
  description.value7 = 77;
  description.value8 = 88;
  // values[0] takes value1, values[2] to [5] take values3To6, values[6] and [7] take value7 and
  // value8, and values[1] stays 0. The section gets all 14 field bits and an envelope object other
  // than the description's.
  CDBVVibratoSection section(description);
  EXPECT_EQ(section.values[0], 11);
  EXPECT_EQ(section.values[1], 0);
  EXPECT_EQ(section.values[2], 33);
  EXPECT_EQ(section.values[5], 66);
  EXPECT_EQ(section.values[6], 77);
  EXPECT_EQ(section.values[7], 88);
  EXPECT_EQ(section.fieldFlags, 0x3fff);
  ASSERT_NE(section.envelope, nullptr);
  EXPECT_NE(section.envelope.get(), &curve);
}

TEST(VibratoPart, OptionalValuesAndSectionsInTheBody) {
  CDBVVibratoPhUPart part;
  // Flags 5 keep optionalValues[0] and [2] (bits 0x1 and 0x4), so 200 is not written.
  part.fieldFlags = 5;
  part.optionalValues[0] = 100;
  part.optionalValues[1] = 200;  // not stored
  part.optionalValues[2] = 300;
  auto* section = new CDBVVibratoSection();
  section->fieldFlags = 0x2;
  section->type = 1;
  section->SetName("s");
  part.AddSection(section);
  ByteBuilder expected;
  // The default part body (mark -1, key 0), then the flag word and the two flagged values.
  tkz::test::PartBody(expected, 0.0, -1, 0.0f, 0.0f, 0, 0.6f, 90.0f).I32(5).I32(100).I32(300);
  ByteBuilder sections;
  // The sections follow in an "ARR " chunk: flags 0 and 0, a count of 1, each section's name, then
  // its image, here flags 0x2 and type 1.
  sections.I32(0).I32(0).U32(1).String("s").Bytes(ChunkImage("VIs ", ByteBuilder().I32(2).U8(1)));
  expected.Bytes(ChunkImage("ARR ", sections));
  EXPECT_EQ(ArrayBody(part), expected.Get());

  CDBVVibratoPhUPart back;
  ASSERT_EQ(ReadChunk(back, WriteChunk(part)), 0);
  EXPECT_EQ(back.optionalValues[0], 100);
  // The unflagged value reads back as 0.
  EXPECT_EQ(back.optionalValues[1], 0);
  EXPECT_EQ(back.optionalValues[2], 300);
  ASSERT_EQ(back.SectionCount(), 1);
  EXPECT_EQ(back.SectionAt(0)->type, 1);
}

CDBVVibratoSection* Section(uint8_t type, float position, int32_t region = -1, double start = 0.0) {
  auto* section = new CDBVVibratoSection();
  section->type = type;
  section->position = position;
  section->regionIndex = region;
  section->startTime = start;
  return section;
}

TEST(VibratoPart, SectionQueries) {
  CDBVVibratoPhUPart part;
  // With no sections the mean position is 1, the first region is 1 and FindSectionByRegion returns
  // 1; the type text fails with 1, as does adding null.
  EXPECT_EQ(part.MeanSectionPosition(), 1.0f);
  EXPECT_EQ(part.FirstSectionRegion(), 1);
  EXPECT_EQ(part.FindSectionByRegion(3), 1);
  std::string text;
  EXPECT_EQ(part.SectionTypeText(text), 1);
  EXPECT_EQ(part.AddSection(nullptr), 1);
  part.AddSection(Section(2, 0.9f, 5, 0.75));
  part.AddSection(Section(0, 0.1f, 3, 0.25));
  part.AddSection(Section(1, 0.5f, 4, 0.5));
  part.AddSection(Section(7, 0.5f));
  // Sections are kept ordered by type: added as 2, 0, 1 and 7, they sit as 0, 1, 2 and 7.
  EXPECT_EQ(part.SectionAt(0)->type, 0);
  EXPECT_EQ(part.SectionAt(2)->type, 2);
  // The mean of 0.1, 0.5, 0.9 and 0.5 is 2.0 / 4 = 0.5.
  EXPECT_FLOAT_EQ(part.MeanSectionPosition(), 2.0f / 4.0f);
  // The first region is that of section 0, the type-0 section with region 3.
  EXPECT_EQ(part.FirstSectionRegion(), 3);
  EXPECT_EQ(part.FindSectionByRegion(5), 2);
  EXPECT_EQ(part.FindSectionByRegion(9), -1);
  EXPECT_EQ(part.SectionTypeText(text), 0);
  // Types 0, 1 and 2 are named attack, body and release, each followed by a space; type 7 adds
  // nothing.
  EXPECT_EQ(text, "attack body release ");

  CSMSGenericTrack track;
  for (double d : {0.25, 0.25, 0.5}) {
    auto* region = new CSMSRegion();
    region->duration = d;
    // Regions of 0.25, 0.25 and 0.5 start at 0, 0.25 and 0.5.
    track.AddRegion(region, -1);
  }
  EXPECT_EQ(part.ResolveSectionRegions(nullptr), 1);
  // Each section's startTime is matched to the region starting at that time; without a track the
  // call fails with 1.
  EXPECT_EQ(part.ResolveSectionRegions(&track), 0);
  EXPECT_EQ(part.SectionAt(0)->regionIndex, 1);  // starts at 0.25
  EXPECT_EQ(part.SectionAt(1)->regionIndex, 2);  // 0.5
  EXPECT_EQ(part.SectionAt(2)->regionIndex, 5);  // 0.75: no region starts there
}

TEST(VibratoUnit, FindSectionTakesTheNearestAndTheFirstOnTies) {
  CDBVVibratoPhU phu;
  CDBVVibratoPhUPart* part = nullptr;
  int section = -1;
  // An empty unit finds nothing and returns 1.
  EXPECT_EQ(phu.FindSection(1, 0.5f, &part, &section), 1);
  auto* first = new CDBVVibratoPhUPart();
  first->AddSection(Section(1, 0.25f));
  first->AddSection(Section(0, 0.5f));  // sorted in front of the type-1 section
  auto* second = new CDBVVibratoPhUPart();
  // In the second part the type-1 section at 0.75 stays first, ahead of the type-2 one.
  second->AddSection(Section(1, 0.75f));
  second->AddSection(Section(2, 0.5f));
  phu.AddChild(first);
  phu.AddChild(second);
  struct Case {
    uint8_t type;
    float position;
    CDBVVibratoPhUPart* part;  // null: not found
    int section;
  } cases[] = {{1, 0.5f, first, 1}, {1, 0.7f, second, 0}, {2, 0.0f, second, 1}, {0, 9.0f, first, 0}, {3, 0.5f, nullptr, -1}};
  // For type 1 at 0.5, the first part's section at 0.25 and the second part's at 0.75 are both
  // 0.25 away, and the tie goes to the first part; at 0.7 the second part's distance of 0.05 wins.
  // A type with one section is found however far off, and a type with none gives 1.
  for (const Case& c : cases) {
    part = nullptr;
    section = -1;
    EXPECT_EQ(phu.FindSection(c.type, c.position, &part, &section), c.part != nullptr ? 0 : 1) << c.position;
    EXPECT_EQ(part, c.part) << c.position;
    EXPECT_EQ(section, c.section) << c.position;
  }
  EXPECT_EQ(phu.CountSectionsOfType(1), 2);
  int parts[2] = {};
  int sections[2] = {};
  // Lists the part and section index of each type-1 section in part order: part 0 section 1, then
  // part 1 section 0.
  EXPECT_EQ(phu.ListSectionsOfType(1, parts, sections), 2);
  EXPECT_EQ(std::vector<int>(parts, parts + 2), (std::vector<int>{0, 1}));
  EXPECT_EQ(std::vector<int>(sections, sections + 2), (std::vector<int>{1, 0}));
  float position = 0.0f;
  // The arguments are a part index and a section index: part 1 section 0 is the type-1 section at
  // 0.75, while section 2 of part 1 or any section of part 2 does not exist and gives 1.
  EXPECT_EQ(phu.GetSectionPosition(1, 0, &position), 0);
  EXPECT_FLOAT_EQ(position, 0.75f);
  EXPECT_EQ(phu.GetSectionPosition(1, 2, &position), 1);
  EXPECT_EQ(phu.GetSectionPosition(2, 0, &position), 1);
}

TEST(NumberedUnits, NewPartsTakeTheSmallestFreeNumber) {
  struct Case {
    std::vector<const char*> names;
    const char* expected;
  } cases[] = {{{"0", "1", "3"}, "2"}, {{"1", "2"}, "0"}, {{}, "0"}, {{"0", "x"}, "1"}};
  for (const Case& c : cases) {
    for (int family = 0; family < 2; ++family) {
      std::unique_ptr<CDBDataPhU> phu(family == 0 ? static_cast<CDBDataPhU*>(new CDBVStationaryPhU())
                                                  : static_cast<CDBDataPhU*>(new CDBVVQMPhU()));
      for (const char* name : c.names) {
        auto* part = new CDBVStationaryPhUPart();
        // The base-class AddChild puts parts in without numbering them, so the names set here
        // stand.
        phu->CChunkArray::AddChild(part);
        part->SetName(name);
      }
      auto* added = new CDBVStationaryPhUPart();
      // AddChild returns the new part's index, which is the old count, and names it with the
      // smallest non-negative number not yet used: 0, 1 and 3 leave 2, 1 and 2 leave 0, and a
      // non-number such as "x" takes no number.
      EXPECT_EQ(phu->AddChild(added), static_cast<int>(c.names.size()));
      EXPECT_STREQ(added->GetName(), c.expected);
    }
  }
}

TEST(NumberedUnits, SortByKeyPutsNumbersThatAreNotNumbersLast) {
  for (int family = 0; family < 3; ++family) {
    std::unique_ptr<CDBDataPhU> phu;
    if (family == 0) phu.reset(new CDBVStationaryPhU());
    if (family == 1) phu.reset(new CDBVArticulationTargetPhU());
    if (family == 2) phu.reset(new CDBVVQMPhU());
    for (float key : {6400.0f, std::numeric_limits<float>::quiet_NaN(), 5800.0f, 6000.0f}) {
      auto* part = new CDBVStationaryPhUPart();
      part->keyPitch = key;
      phu->AddChild(part);
    }
    // In each of the three unit kinds, sorting by key puts 5800, 6000 and 6400 first and the NaN
    // key last.
    EXPECT_EQ(phu->SortChildren(), 0);
    EXPECT_FLOAT_EQ(phu->PartAt(0)->keyPitch, 5800.0f);
    EXPECT_FLOAT_EQ(phu->PartAt(2)->keyPitch, 6400.0f);
    EXPECT_TRUE(std::isnan(phu->PartAt(3)->keyPitch));
  }
  CDBVStationaryPhU phu;
  float first = 0.0f;
  float last = 0.0f;
  // With no parts the first and last keys fail with 1; a single part gives its own key as the last
  // key.
  EXPECT_EQ(phu.GetFirstLastKey(&first, &last), 1);
  auto* only = new CDBVStationaryPhUPart();
  only->keyPitch = 6100.0f;
  phu.AddChild(only);
  EXPECT_EQ(phu.GetFirstLastKey(&first, &last), 0);
  EXPECT_FLOAT_EQ(last, 6100.0f);
}

TEST(NoteToNoteUnit, SecondKeysAndRange) {
  CDBVNoteToNotePhU phu;
  auto* up = new CDBVNoteToNotePhUPart();
  up->keyPitch = 6000.0f;
  up->secondKeyPitch = 6700.0f;
  auto* down = new CDBVNoteToNotePhUPart();
  down->keyPitch = 6200.0f;
  down->secondKeyPitch = 5500.0f;
  phu.AddChild(up);
  phu.AddChild(down);
  float key = 0.0f;
  // GetSecondKey reads the part's secondKeyPitch; index 2 is past both parts.
  EXPECT_EQ(phu.GetSecondKey(1, &key), 0);
  EXPECT_FLOAT_EQ(key, 5500.0f);
  EXPECT_EQ(phu.GetSecondKey(2, &key), 1);
  float low = 0.0f;
  float high = 0.0f;
  // The range takes second keys into account: low 5500 and high 6700 both come from second keys,
  // not from the keys 6000 and 6200.
  EXPECT_EQ(phu.GetKeyRange(&low, &high), 0);
  EXPECT_FLOAT_EQ(low, 5500.0f);
  EXPECT_FLOAT_EQ(high, 6700.0f);
}

}  // namespace

namespace {

TEST(UnitFamilies, RewriteHeadWritesHeaderFlagsAndBodyAtTheFileStart) {
  tkz::test::TempFile file(".dat");
  // 32 bytes of 0xee show which bytes the rewrite touches.
  file.Write(std::vector<uint8_t>(32, 0xee));
  TKZ5::CDBVArticulation category;
  category.SetName(file.path().c_str());  // a root's path is its name and a separator
  category.size = 123;
  category.phonemeIndex = 6;
  // The head is the tag, the size, the separate flag 1, the placeholder 0 and the body (the
  // phoneme index), 20 bytes from the start of the file, with the rest of the file and its length
  // left as they were.
  EXPECT_EQ(category.RewriteHead(), 0);
  ByteBuilder expected;
  expected.Tag("ART ").U32(123).I32(1).I32(0).I32(6);
  std::vector<uint8_t> bytes = file.Read();
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20), expected.Get());
  EXPECT_EQ(bytes[20], 0xee);
  TKZ5::CDBVStationary missing;
  missing.SetName("/nonexistent/folder/file");
  // A path in a folder that does not exist still returns 0.
  EXPECT_EQ(missing.RewriteHead(), 0);
}

}  // namespace
