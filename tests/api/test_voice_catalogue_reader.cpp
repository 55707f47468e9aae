/*
 * Checks that ReadVoiceCatalogue turns each voice of a FakeCatalogue into one VoiceRequest record,
 * in catalogue order. One test traces which named parameters land in which fields. Another shows
 * that each unusable entry leaves an all-zero record at its own index, so later records keep their
 * positions. The last covers the refusals for a null catalogue and for unusable voice counts.
 */
#include "api/voice_catalogue_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fake_catalogue.h"

namespace TKZ5 {
namespace {

using tkz::test::FakeCatalogue;

// Compares every byte of the record, padding included, with the value EmptyVoiceRequest returns,
// so a stray byte anywhere makes the record count as non-zero.
bool AllZero(const VoiceRequest& record) {
  const VoiceRequest zero = EmptyVoiceRequest();
  return std::memcmp(&record, &zero, sizeof record) == 0;
}

TEST(VoiceCatalogueReaderTest, NamedParametersFillTheirFieldsAndOthersAreIgnored) {
  FakeCatalogue catalogue;
  catalogue.AddVoice(u"alto", "/v/alto.ddi", 3, 17, {{u"ope", 64}, {u"bre", 10}});
  catalogue.AddVoice(u"bass", "/v/bass.ddi", 1, 2,
                     {{u"Bre", 90}, {u"bree", 91}, {u"br", 92}, {u"gen", 5}, {u"gen", 6}, {u"cle", 7}});
  // A 20-character name, longer than the 16 characters a record keeps.
  catalogue.AddVoice(u"twenty-characters-xx", "/v/t.ddi", 0, 0, {{u"bri", 1}});
  VoiceRequestTable requests;
  ASSERT_TRUE(ReadVoiceCatalogue(&catalogue, requests));
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].bank, 3);
  EXPECT_EQ(requests[0].program, 17);
  EXPECT_EQ(requests[0].bre, 10);
  EXPECT_EQ(requests[0].ope, 64);
  EXPECT_EQ(requests[0].bri, 0);
  EXPECT_EQ(requests[0].cle, 0);
  EXPECT_EQ(requests[0].gen, 0);
  EXPECT_EQ(std::u16string(requests[0].name), u"alto");
  // Other letter case or other lengths are ignored; a later parameter of the same name overwrites.
  EXPECT_EQ(requests[1].bre, 0);
  EXPECT_EQ(requests[1].gen, 6);
  EXPECT_EQ(requests[1].cle, 7);
  // 16 characters kept, then the terminator.
  EXPECT_EQ(std::u16string(requests[2].name, 16), u"twenty-character");
  // The field after the 16 kept characters holds the terminator, and secondBre stays 0.
  EXPECT_EQ(requests[2].nameEnd, 0);
  EXPECT_EQ(requests[2].secondBre, 0);
}

TEST(VoiceCatalogueReaderTest, BadEntriesGiveZeroRecordsInTheirPlace) {
  FakeCatalogue catalogue;
  catalogue.AddVoice(u"a", "/v/a.ddi", 0, 1, {{u"bre", 1}});
  // Voices b and d carry a negative id, e has no parameter list and the next entry is a null
  // voice, so records 1, 3, 4 and 5 are all zero.
  catalogue.AddVoice(u"b", "/v/b.ddi", -1, 2, {{u"bre", 2}});  // negative id
  catalogue.AddVoice(u"c", "/v/c.ddi", 0, 3, {{u"bre", 3}});
  catalogue.AddVoice(u"d", "/v/d.ddi", 0, -4, {{u"bre", 4}});
  catalogue.AddVoice(u"e", "/v/e.ddi", 0, 5).hasParameters = false;
  catalogue.voices.emplace_back(nullptr);
  auto& onlyNull = catalogue.AddVoice(u"g", "/v/g.ddi", 1, 7);
  onlyNull.parameters.parameters.emplace_back(nullptr);
  auto& nullName = catalogue.AddVoice(u"h", "/v/h.ddi", 1, 8, {{u"cle", 9}});
  nullName.nullName = true;
  catalogue.voiceCountOverride = 9;  // one more than it returns
  VoiceRequestTable requests;
  ASSERT_TRUE(ReadVoiceCatalogue(&catalogue, requests));
  // Eight voices were added, but the count of 9 still yields a ninth record, and that record reads
  // as all zero.
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests[0].bre, 1);
  EXPECT_TRUE(AllZero(requests[1]));
  EXPECT_EQ(requests[2].bre, 3);
  EXPECT_TRUE(AllZero(requests[3]));
  EXPECT_TRUE(AllZero(requests[4]));
  EXPECT_TRUE(AllZero(requests[5]));
  // Only null parameters: the ids stay, the name stays empty.
  EXPECT_EQ(requests[6].bank, 1);
  EXPECT_EQ(requests[6].program, 7);
  EXPECT_EQ(requests[6].name[0], 0);
  EXPECT_EQ(requests[7].cle, 9);
  EXPECT_EQ(requests[7].name[0], 0);
  EXPECT_TRUE(AllZero(requests[8]));
}

TEST(VoiceCatalogueReaderTest, RefusesNullCatalogueAndUnusableCounts) {
  VoiceRequestTable requests;
  EXPECT_FALSE(ReadVoiceCatalogue(nullptr, requests));
  FakeCatalogue catalogue;
  // An empty catalogue reports zero voices, which is refused just as a negative or a huge count
  // is.
  EXPECT_FALSE(ReadVoiceCatalogue(&catalogue, requests));
  catalogue.voiceCountOverride = -3;
  EXPECT_FALSE(ReadVoiceCatalogue(&catalogue, requests));
  catalogue.voiceCountOverride = 0x7fffffff;
  EXPECT_FALSE(ReadVoiceCatalogue(&catalogue, requests));
  // A parameter list that claims far more entries than it holds is read a bounded distance.
  catalogue.voiceCountOverride.reset();
  catalogue.AddVoice(u"a", "/v/a.ddi", 0, 1, {{u"bre", 1}}).parameters.countOverride = ~uint64_t{0};
  ASSERT_TRUE(ReadVoiceCatalogue(&catalogue, requests));
  EXPECT_EQ(requests[0].bre, 1);
}

}  // namespace
}  // namespace TKZ5
