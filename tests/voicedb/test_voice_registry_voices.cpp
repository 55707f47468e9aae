// The voice registry over the synthetic test voices: real singer databases, their vowel timbre and
// the common singer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/fake_catalogue.h"
#include "synth/timbre/timbre_shaper.h"
#include "test_voices/test_voice_library.h"
#include "voicedb/params_array.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {
namespace {

const std::string kVoices = TKZ_TEST_VOICES_DIR;

class RegistryVoicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue.AddCommonDatabase(kVoices + "/common/common.ddi", {1, 9});
    registry.SetVoiceCatalogue(&catalogue);
  }
  void TearDown() override {
    registry.Unload();
    if (!scratch.empty()) std::filesystem::remove_all(scratch);
  }
  // A folder of its own for a voice variant.
  std::string Scratch() {
    char pattern[] = "/tmp/tkz_registry_XXXXXX";
    if (mkdtemp(pattern) != nullptr) scratch = pattern;
    return scratch;
  }

  tkz::test::FakeCatalogue catalogue;
  VoiceRegistry registry;
  std::string scratch;
};

TEST_F(RegistryVoicesTest, CataloguedVoicesOpenAndBindWithTheirOwnShaper) {
  catalogue.AddVoice(u"testvoice", kVoices + "/testvoice/testvoice.ddi", 1, 10);
  catalogue.AddVoice(u"again", kVoices + "/testvoice/testvoice", 1, 11);  // same folder and file
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(registry.Initialize());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // every database read

  CDBSinger* singer = registry.GetSingerAt(0);
  ASSERT_NE(singer, nullptr);
  ASSERT_NE(singer->GetDictionary(), nullptr);
  EXPECT_EQ(singer->GetLanguage(), 1);  // the bank doubles as the language code
  EXPECT_FALSE(singer->GetArticulationIndex().empty());
  ASSERT_NE(registry.GetCommonSinger(), nullptr);
  EXPECT_NE(registry.GetCommonSinger()->GetDictionary(), nullptr);

  EXPECT_EQ(registry.GetOrLoadSinger(1, 11), singer);  // binds to the first of the two
  EXPECT_EQ(registry.GetOrLoadSinger(1, 10), singer);
  TimbreShaper* shaper = registry.FindTimbreShaper(1, 10);
  ASSERT_NE(shaper, nullptr);
  EXPECT_EQ(shaper, registry.FindTimbreShaper(1, 11));  // one shaper per singer
  EXPECT_EQ(shaper->GetSinger(), singer);
  EXPECT_FALSE(shaper->IsDeferring());
  ASSERT_EQ(shaper->GetTableCount(), 5);  // a i u e o
  // Timbre frames at three pitches and two dynamics per vowel.
  const VowelTimbreTable& a = shaper->GetTable(0);
  EXPECT_EQ(a.PitchCount(), 3);
  EXPECT_EQ(a.DynamicsCount(), 2);
  TimbreLookup lookup;
  // Halfway between the two highest pitches and halfway between the dynamics.
  const float high = tkz::testvoices::kStationaryKeys[2];
  const float middle = tkz::testvoices::kStationaryKeys[1];
  shaper->LocateCells(lookup, a, 0.5f * (middle + high), 0.6f);
  ASSERT_NE(lookup.base, nullptr);
  EXPECT_NEAR(lookup.pitchWeight, 0.5f, 1e-6);
  EXPECT_NEAR(lookup.dynamicsWeight, 0.5f, 1e-6);
  EXPECT_TRUE(std::isfinite(shaper->EnvelopeValueAt(lookup, 1000.0f)));
  // A (bank, program) without an entry gets the smallest key's shaper; the answer says whether it is
  // the voice's own entry (which an engine may keep) or that fallback (which a later bind may change).
  bool own = true;
  EXPECT_EQ(registry.FindTimbreShaper(100, 100, &own), shaper);
  EXPECT_FALSE(own);
  EXPECT_EQ(registry.FindTimbreShaper(1, 11, &own), shaper);
  EXPECT_TRUE(own);

  // The common singer's shaper holds one table and defers.
  TimbreShaper* common = registry.GetCommonTimbreShaper();
  ASSERT_NE(common, nullptr);
  EXPECT_EQ(common->GetTableCount(), 1);
  EXPECT_TRUE(common->IsDeferring());
  // Styles 1 and 9: "normal" and "fast" entries after the common singer's.
  const CDBParamsArray* index = registry.GetParameterIndex();
  ASSERT_EQ(index->GetCount(), 3);
  EXPECT_STREQ(index->GetEntry(1)->Name(), "normal");
  EXPECT_STREQ(index->GetEntry(2)->Name(), "fast");
}

TEST_F(RegistryVoicesTest, AVoiceWithoutTimbreGetsTheCommonShaper) {
  const std::string folder = Scratch();
  tkz::testvoices::VoiceOptions options;
  options.withTimbre = false;
  ASSERT_EQ(tkz::testvoices::WriteTestVoice(folder, options), 0);
  catalogue.AddVoice(u"plain", folder + "/testvoice.ddi", 0, 3);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(registry.Initialize());
  ::testing::internal::GetCapturedStderr();
  ASSERT_NE(registry.GetOrLoadSinger(0, 3), nullptr);
  const TimbreShaperEntry& entry = registry.GetTimbreShapers().at({0, 3});
  ASSERT_NE(entry.shaper, nullptr);
  EXPECT_TRUE(entry.shaper->IsDeferring());
  EXPECT_EQ(registry.FindTimbreShaper(0, 3), registry.GetCommonTimbreShaper());
}

TEST_F(RegistryVoicesTest, ACorruptIndexStaysAnEmptySingerNamedOnStderr) {
  const std::string folder = Scratch();
  ASSERT_EQ(tkz::testvoices::WriteTestVoice(folder), 0);
  // Cut the index short: the singer is stored empty (no unit of the half-read tree is used).
  std::filesystem::resize_file(folder + "/testvoice.ddi", 40);
  catalogue.AddVoice(u"cut", folder + "/testvoice.ddi", 0, 4);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(registry.Initialize());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "tkz: singer database \"" + folder + "/testvoice.ddi\" cannot be used: its index is corrupt\n");
  CDBSinger* singer = registry.GetSingerAt(0);
  ASSERT_NE(singer, nullptr);
  EXPECT_EQ(singer->GetDictionary(), nullptr);
  EXPECT_TRUE(singer->GetArticulationIndex().empty());
  EXPECT_EQ(registry.FindVoiceSinger(0, 4), singer);
  EXPECT_TRUE(registry.IsSingerUnusable("testvoice"));
  EXPECT_EQ(registry.GetOrLoadSinger(0, 4), singer);
}

// A voice is unusable by its singer name only when no catalogued singer of that name opened: another
// copy that opened keeps the name usable, and a name the catalogue does not hold is no verdict.
TEST_F(RegistryVoicesTest, UnusableSingersAreToldByName) {
  const std::string folder = Scratch();
  ASSERT_EQ(tkz::testvoices::WriteTestVoice(folder), 0);
  std::filesystem::resize_file(folder + "/testvoice.ddb", 1000);
  catalogue.AddVoice(u"cut", folder + "/testvoice.ddi", 0, 4);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(registry.Initialize());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("its data file is shorter than its index says"),
            std::string::npos);
  EXPECT_TRUE(registry.IsSingerUnusable("testvoice"));
  EXPECT_FALSE(registry.IsSingerUnusable("nobody"));
  EXPECT_FALSE(registry.IsSingerUnusable(nullptr));
  registry.Unload();

  catalogue.AddVoice(u"whole", kVoices + "/testvoice/testvoice.ddi", 0, 5);
  registry.SetVoiceCatalogue(&catalogue);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(registry.Initialize());
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(registry.IsSingerUnusable("testvoice"));
  const CDBSinger* cut = registry.FindVoiceSinger(0, 4);
  const CDBSinger* whole = registry.FindVoiceSinger(0, 5);
  ASSERT_NE(cut, nullptr);
  ASSERT_NE(whole, nullptr);
  EXPECT_NE(cut->OpenFailure(), nullptr);
  EXPECT_EQ(whole->OpenFailure(), nullptr);
}

}  // namespace
}  // namespace TKZ5
