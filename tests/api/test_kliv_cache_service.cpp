/*
 * Builds small databases in folders, registers them through a fake catalogue and checks that the
 * voice registry lists and opens them through the process-wide KlivCacheService. A database with
 * no labels and one with too many labels are left out, while the others still load. Direct calls
 * on the service with unusable folders are checked to fail and leave their outputs untouched.
 */
#include "api/kliv_cache_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "kliv/db/kliv_folder.h"
#include "support/fake_catalogue.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {
namespace {

using namespace kliv_test;

// A config chunk of 49 floats, all zero except index 37, which carries the ignoreDuration value.
Bytes Config(float ignoreDuration) {
  std::vector<float> values(49, 0.0f);
  values[37] = ignoreDuration;
  return ConfigChunk(values);
}

Bytes OneSample() { return SampleChunk({{"config", ConfigChunk(SegmentConfig(0.0f, 0.1f, 0.2f, 0.3f))}}); }

// attack: A ("Soft vibrato", holding B "plain"), release: R.
Bytes Database() {
  // b is built first because a embeds it as its child chunk "B".
  const Bytes b = LabelChunk(1, {{"keywords", KeywordsChunk("plain")}, {"config", Config(0.0f)}, {"s", OneSample()}});
  const Bytes a = LabelChunk(0, {{"keywords", KeywordsChunk("Soft vibrato")}, {"config", Config(1.0f)},
                                 {"B", b}, {"s", OneSample()}});
  const Bytes r = LabelChunk(0, {{"keywords", KeywordsChunk("r")}, {"config", Config(0.0f)}, {"s", OneSample()}});
  return Root({{"attack", Placement({{"A", a}})}, {"release", Placement({{"R", r}})}});
}

// Database 4 has three labels. Database 5 has an attack placement but no labels, so it is expected
// to be left unregistered.
TEST(KlivCacheServiceTest, TheRegistryListsAndOpensARealDatabaseThroughTheCache) {
  KlivFolder folder(Database());
  KlivFolder empty(Root({{"attack", Placement({})}}));
  tkz::test::FakeCatalogue catalogue;
  catalogue.secondKindCount = 1;
  catalogue.AddCommonDatabase("/nonexistent-tkz-voices/common/common.ddi");
  auto& database = catalogue.AddKlivDatabase(u"multi", folder.Path(), 4);
  catalogue.AddKlivDatabase(u"empty", empty.Path(), 5);
  VoiceRegistry registry;
  registry.SetVoiceCatalogue(&catalogue);
  registry.SetKlivService(&KlivCacheService::Process());
  ::testing::internal::CaptureStderr();  // the missing common singer is reported
  // Initialize runs under stderr capture, and the report about the unreachable common database is
  // discarded.
  const bool initialised = registry.Initialize();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(initialised);

  // Lookup is by the id given to AddKlivDatabase.
  const KlivDatabaseEntry* entry = registry.FindKlivDatabase(4);
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry->database, nullptr);
  // The stored folder carries a trailing separator.
  EXPECT_EQ(std::string(entry->folder), folder.WithSeparator());
  EXPECT_EQ(registry.FindKlivDatabase(5), nullptr);
  // Sub-labels first on the attack side, then the release side.
  ASSERT_EQ(database.labels.size(), 3u);
  // The child label B, "plain", comes before its parent A, and its path lists both names from the
  // top.
  EXPECT_EQ(database.labels[0].attack, 1);
  EXPECT_EQ(database.labels[0].text, "plain");
  EXPECT_THAT(database.labels[0].pathNames, ::testing::ElementsAre("A", "B"));
  EXPECT_EQ(database.labels[1].text, "Soft vibrato");
  // The label whose keywords are "Soft vibrato" is the one with the vibrato flag set.
  EXPECT_EQ(database.labels[1].vibrato, 1);
  EXPECT_EQ(database.labels[2].attack, 0);
  registry.Unload();
}

// 65,537 attack labels counted in 16 bits came back as one, and listing them wrote every row past the
// arrays sized for that one: such a database is passed over with one line, the others still load.
TEST(KlivCacheServiceTest, TheRegistryPassesOverADatabaseWithMoreLabelsThanItCanCount) {
  KlivFolder folder(Database());
  KlivFolder many(ManyLabelsDatabase(65537));
  tkz::test::FakeCatalogue catalogue;
  catalogue.secondKindCount = 1;
  catalogue.AddCommonDatabase("/nonexistent-tkz-voices/common/common.ddi");
  auto& tooMany = catalogue.AddKlivDatabase(u"many", many.Path(), 4);
  auto& usable = catalogue.AddKlivDatabase(u"multi", folder.Path(), 5);
  VoiceRegistry registry;
  registry.SetVoiceCatalogue(&catalogue);
  registry.SetKlivService(&KlivCacheService::Process());
  ::testing::internal::CaptureStderr();
  const bool initialised = registry.Initialize();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(initialised);
  // The stderr report names the file of the oversized database.
  EXPECT_NE(said.find(many.File()), std::string::npos) << said;
  EXPECT_EQ(registry.FindKlivDatabase(4), nullptr);
  // The passed-over database gets no label rows.
  EXPECT_TRUE(tooMany.labels.empty());
  EXPECT_NE(registry.FindKlivDatabase(5), nullptr);
  EXPECT_EQ(usable.labels.size(), 3u);
}

// A 300-character folder, a null folder and a missing folder all fail with -1. The count keeps its
// prior 9, so failure does not write the output. FreeDatabase(nullptr) must simply return.
TEST(KlivCacheServiceTest, RefusesFoldersThatDoNotFitAndMissingDatabases) {
  KlivCacheService& service = KlivCacheService::Process();
  uint16_t count = 9;
  const std::string tooLong(300, 'x');
  EXPECT_EQ(service.GetLabelCount(tooLong.c_str(), 0, &count), -1);
  EXPECT_EQ(service.GetLabelCount(nullptr, 0, &count), -1);
  EXPECT_EQ(service.GetLabelCount("/nonexistent-tkz-kliv/", 0, &count), -1);
  EXPECT_EQ(count, 9);
  EXPECT_NE(service.ListLabels(tooLong.c_str(), 0, nullptr, 0), 0);
  EXPECT_EQ(service.OpenDatabase("/nonexistent-tkz-kliv/"), nullptr);
  service.FreeDatabase(nullptr);
}

}  // namespace
}  // namespace TKZ5
