#include "voicedb/voice_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_catalogue.h"
#include "support/fake_kliv_service.h"
#include "synth/timbre/timbre_shaper.h"
#include "voicedb/params_array.h"
#include "voicedb/singer_database.h"

namespace TKZ5 {
namespace {

using tkz::test::FakeCatalogue;
using tkz::test::FakeKlivService;

// Paths of singers that do not exist: the registry keeps them as empty singers, which is all that
// binding, sharing and the shaper fallback need.
std::string Missing(const std::string& name) { return "/nonexistent-tkz-voices/" + name + "/" + name + ".ddi"; }

class VoiceRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.SetVoiceCatalogue(&catalogue);
    registry.SetKlivService(&kliv);
    catalogue.AddCommonDatabase(Missing("common"));
    ::testing::internal::CaptureStderr();  // the empty singers are reported; keep the test log quiet
  }
  void TearDown() override {
    registry.Unload();
    ::testing::internal::GetCapturedStderr();
  }

  FakeCatalogue catalogue;
  FakeKlivService kliv;
  VoiceRegistry registry;
};

TEST(SplitSingerPathTest, SplitsFolderAndFileAndRefusesOutOfRangeLengths) {
  SingerPathParts parts;
  ASSERT_TRUE(SplitSingerPath("C:\\voices\\alto\\alto.ddi", parts));
  EXPECT_EQ(parts.folder, "C:/voices/alto");
  EXPECT_EQ(parts.file, "alto");
  ASSERT_TRUE(SplitSingerPath("/v/alto.x.ddb", parts));
  EXPECT_EQ(parts.folder, "/v");
  EXPECT_EQ(parts.file, "alto.x");
  ASSERT_TRUE(SplitSingerPath("alto", parts));
  EXPECT_EQ(parts.folder, "");
  EXPECT_EQ(parts.file, "alto");
  // 260 characters split; 261 and 0 clear the outputs instead of leaving the previous voice's parts.
  const std::string longest = "/" + std::string(255, 'f') + "/a.ddi";
  ASSERT_EQ(longest.size(), 262u);
  EXPECT_TRUE(SplitSingerPath(longest.substr(2), parts));  // 260
  EXPECT_FALSE(SplitSingerPath(longest.substr(1), parts));  // 261
  EXPECT_TRUE(parts.folder.empty() && parts.file.empty());
  ASSERT_TRUE(SplitSingerPath("/v/alto.ddi", parts));
  EXPECT_FALSE(SplitSingerPath("", parts));
  EXPECT_TRUE(parts.folder.empty() && parts.file.empty());
}

TEST_F(VoiceRegistryTest, InitialisesWithoutSingerVoicesWhenASecondKindIsCounted) {
  catalogue.secondKindCount = 1;
  ASSERT_TRUE(registry.Initialize());
  EXPECT_TRUE(registry.IsInitialised());
  EXPECT_EQ(registry.GetCatalogueSingers(), nullptr);
  EXPECT_NE(registry.GetCommonSinger(), nullptr);
  EXPECT_EQ(registry.FindCommonSingerById(0, 0), registry.GetCommonSinger());
}

TEST_F(VoiceRegistryTest, FailsWithNeitherKindOrWithoutACommonSinger) {
  EXPECT_FALSE(registry.Initialize());  // no voices of either kind

  catalogue.secondKindCount = 1;
  catalogue.commonDatabases.clear();
  EXPECT_FALSE(registry.Initialize());  // no common database

  catalogue.commonDatabases.emplace_back(nullptr);
  catalogue.commonCountOverride = 3;  // every common database the catalogue counts answers null
  EXPECT_FALSE(registry.Initialize());
  EXPECT_FALSE(registry.IsInitialised());
}

TEST_F(VoiceRegistryTest, LastNonNullCommonDatabaseWinsAndStylesNameTheirEntries) {
  catalogue.secondKindCount = 1;
  catalogue.commonDatabases.clear();
  catalogue.AddCommonDatabase(Missing("first"), {1});
  catalogue.commonDatabases.emplace_back(nullptr);
  auto& last = catalogue.AddCommonDatabase(Missing("last"), {1, 4, 5, 8, 9, 12, 13, 16, 0, 17});
  last.styles.emplace_back(nullptr);
  ASSERT_TRUE(registry.Initialize());
  const std::string path(registry.GetCommonSinger()->FilePath(""));
  EXPECT_THAT(path, ::testing::EndsWith("last/last"));

  const CDBParamsArray* index = registry.GetParameterIndex();
  ASSERT_NE(index, nullptr);
  // Entry 0: the common singer (kind 3, path as third text); then the first database's style, then
  // the last one's eleven styles; ids 0 and 17 and the null item leave empty entries.
  ASSERT_EQ(index->GetCount(), 1 + 1 + 11);
  EXPECT_EQ(index->GetEntry(0)->kind, 3);
  EXPECT_STREQ(index->GetEntry(0)->ThirdText(), "/nonexistent-tkz-voices/last/last.ddi");
  const char* expected[] = {"normal", "normal", "normal", "extreme", "extreme", "fast",
                            "fast",   "slight", "slight", nullptr,   nullptr,   nullptr};
  for (int i = 0; i < 12; ++i) {
    const CDBParams* entry = index->GetEntry(1 + i);
    if (expected[i] == nullptr) {
      EXPECT_EQ(entry->kind, 0) << i;
      EXPECT_EQ(entry->Name(), nullptr) << i;
    } else {
      EXPECT_EQ(entry->kind, 9) << i;
      EXPECT_STREQ(entry->Name(), expected[i]) << i;
    }
  }
  EXPECT_EQ(index->GetEntry(2)->id, 1);
  EXPECT_EQ(index->GetEntry(9)->id, 16);
}

TEST_F(VoiceRegistryTest, BindsOnDemandToTheFirstVoiceWithTheSameFolderAndFile) {
  catalogue.AddVoice(u"alto", Missing("alto"), 0, 1);
  catalogue.AddVoice(u"alto2", "/nonexistent-tkz-voices/alto/alto.ddb", 0, 2);  // same folder and file
  catalogue.AddVoice(u"bass", Missing("bass"), 1, 1);
  ASSERT_TRUE(registry.Initialize());
  ASSERT_EQ(registry.GetCatalogueSingers()->GetCount(), 3);
  EXPECT_EQ(registry.FindSingerById(0, 2), nullptr);

  CDBSinger* bound = registry.GetOrLoadSinger(0, 2);
  EXPECT_EQ(bound, registry.GetSingerAt(0));
  EXPECT_EQ(registry.FindSingerById(0, 2), bound);
  EXPECT_EQ(registry.IsSharedById(0, 2), 1);
  VoiceRequest info;
  ASSERT_TRUE(registry.GetVoiceInfo(0, 2, &info));
  EXPECT_EQ(std::u16string(info.name), u"alto");  // the matched slot's name, settings zero
  EXPECT_EQ(info.bre, 0);

  EXPECT_EQ(registry.GetOrLoadSinger(1, 1), registry.GetSingerAt(2));
  EXPECT_EQ(registry.GetOrLoadSinger(9, 9), nullptr);    // not in the catalogue
  EXPECT_EQ(registry.GetOrLoadSinger(-1, 0), nullptr);
  EXPECT_EQ(registry.GetOrLoadSinger(200, 0), nullptr);
}

TEST_F(VoiceRegistryTest, VoicesAfterASkippedOneStillLoadAndBind) {
  catalogue.voices.emplace_back(nullptr);                                  // no object
  catalogue.AddVoice(u"neg", Missing("neg"), -1, 0);                       // negative id
  catalogue.AddVoice(u"long", "/" + std::string(300, 'x') + "/l.ddi", 0, 5);  // path over 260
  catalogue.AddVoice(u"nopath", "", 0, 6).nullPath = true;
  catalogue.AddVoice(u"tenor", Missing("tenor"), 2, 3);
  // The singers alone, before a bind compacts the table: the skipped voices leave empty slots, and a
  // bind passes over them to the voice behind.
  ASSERT_TRUE(registry.LoadCatalogueSingers());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(registry.GetSingerAt(i), nullptr) << i;
  ASSERT_NE(registry.GetSingerAt(4), nullptr);
  EXPECT_EQ(registry.GetOrLoadSinger(2, 3), registry.GetSingerAt(4));
  EXPECT_EQ(registry.GetOrLoadSinger(0, 5), nullptr);
  EXPECT_EQ(registry.GetOrLoadSinger(0, 6), nullptr);
}

TEST_F(VoiceRegistryTest, OneShaperPerSingerSharedByEveryBinding) {
  catalogue.AddVoice(u"alto", Missing("alto"), 0, 1);
  catalogue.AddVoice(u"alto-soft", Missing("alto"), 0, 2);
  catalogue.AddVoice(u"bass", Missing("bass"), 1, 1);
  ASSERT_TRUE(registry.Initialize());
  registry.GetOrLoadSinger(0, 2);
  registry.GetOrLoadSinger(0, 1);
  registry.GetOrLoadSinger(1, 1);
  const auto& shapers = registry.GetTimbreShapers();
  ASSERT_EQ(shapers.size(), 3u);
  const TimbreShaperEntry& first = shapers.at({0, 2});
  const TimbreShaperEntry& second = shapers.at({0, 1});
  EXPECT_EQ(first.shared, 0);
  EXPECT_EQ(second.shared, 1);
  EXPECT_EQ(first.shaper, second.shaper);
  EXPECT_NE(shapers.at({1, 1}).shaper, first.shaper);
  // Empty singers have no vowels, so their shapers defer to the common singer's.
  EXPECT_TRUE(first.shaper->IsDeferring());
  EXPECT_EQ(registry.FindTimbreShaper(0, 1), registry.GetCommonTimbreShaper());
  EXPECT_EQ(registry.FindTimbreShaper(5, 5), registry.GetCommonTimbreShaper());
  // Unload destroys each shaper once (the sanitizer build catches a second delete).
  registry.Unload();
  EXPECT_TRUE(registry.GetTimbreShapers().empty());
  EXPECT_EQ(registry.FindTimbreShaper(0, 1), nullptr);
}

TEST_F(VoiceRegistryTest, RequestsHandedOverBindByNameOnTheNextInitialise) {
  catalogue.AddVoice(u"alto", Missing("alto"), 0, 1);
  catalogue.AddVoice(u"bass", Missing("bass"), 1, 1);
  ASSERT_TRUE(registry.Initialize());
  std::vector<VoiceRequest> requests(4, EmptyVoiceRequest());
  const char16_t* names[] = {u"bass", u"alto", u"nobody", u"alto"};
  const int ids[][2] = {{1, 7}, {0, 7}, {3, 3}, {200, 1}};
  for (int i = 0; i < 4; ++i) {
    std::u16string(names[i]).copy(requests[i].name, 16);
    requests[i].bank = ids[i][0];
    requests[i].program = ids[i][1];
    requests[i].bre = 10 + i;
  }
  VoiceRequestList list{4, requests.data()};
  registry.SetVoiceRequestListRaw(&list);
  ASSERT_TRUE(registry.Initialize());  // a later call only binds
  EXPECT_EQ(registry.FindSingerById(1, 7), registry.GetSingerAt(1));
  EXPECT_EQ(registry.FindSingerById(0, 7), registry.GetSingerAt(0));
  EXPECT_EQ(registry.FindSingerById(3, 3), nullptr);
  VoiceRequest info;
  ASSERT_TRUE(registry.GetVoiceInfo(0, 7, &info));
  EXPECT_EQ(info.bre, 11);
  EXPECT_EQ(registry.FindSingerIndexByName(u"bass"), 1);
  EXPECT_EQ(registry.FindSingerIndexByName(u"nobody"), -1);
  EXPECT_EQ(registry.FindSingerIndexByName(nullptr), -1);
  // Binding again drops the earlier bindings first, so the table does not grow with every call.
  ASSERT_TRUE(registry.Initialize());
  EXPECT_EQ(registry.GetCatalogueSingers()->GetCount(), 4);

  registry.SetVoiceRequestListRaw(nullptr);
  EXPECT_TRUE(registry.GetVoiceRequests().empty());
  VoiceInterfaceRecord record{2, 9, {1, 2, 3, 4, 5}, u"x", 0};
  VoiceInterfaceRecordList records{1, &record};
  registry.SetVoiceRequestList(&records);
  ASSERT_EQ(registry.GetVoiceRequests().size(), 1u);
  EXPECT_EQ(registry.GetVoiceRequests()[0].ope, 5);
  EXPECT_EQ(registry.GetVoiceRequests()[0].secondBre, 0);
}

TEST_F(VoiceRegistryTest, UnreadableDatabaseStaysAnEmptySingerAndIsNamedOnce) {
  catalogue.AddVoice(u"alto", Missing("alto"), 0, 1);
  catalogue.secondKindCount = 0;
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(registry.Initialize());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(log, ::testing::HasSubstr("/nonexistent-tkz-voices/alto/alto.ddi"));
  EXPECT_THAT(log, ::testing::HasSubstr("/nonexistent-tkz-voices/common/common.ddi"));
  // One line per singer.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  EXPECT_NE(registry.GetSingerAt(0), nullptr);
}

TEST_F(VoiceRegistryTest, CountsThatDisagreeWithTheObjectsLeaveEmptySlots) {
  catalogue.AddVoice(u"alto", Missing("alto"), 0, 1).nullName = true;
  catalogue.voiceCountOverride = 5;  // four more than it can return
  ASSERT_TRUE(registry.LoadCatalogueSingers());
  EXPECT_EQ(registry.GetCatalogueSingers()->GetCount(), 5);
  EXPECT_NE(registry.GetSingerAt(0), nullptr);
  EXPECT_EQ(registry.GetSingerAt(3), nullptr);
  ASSERT_TRUE(registry.Initialize());
  EXPECT_NE(registry.GetOrLoadSinger(0, 1), nullptr);
  registry.Unload();

  registry.SetVoiceCatalogue(&catalogue);
  catalogue.voiceCountOverride = 0x7fffffff;  // more voices than ids: refused, not walked
  EXPECT_FALSE(registry.Initialize());
}

// A nameless voice and a list of many zero records (what a catalogue that claims voices it does not
// hand out reads as), handed over and bound by a later initialisation: every zero record asks for ids
// 0 and 0 under no name, so (0, 0) sings the nameless voice, and the records around them bind as
// their names say. The zero records are bound once: the table grows by one slot for all of them, not
// one per record, and the later initialisation takes no longer than one walk of the list.
TEST_F(VoiceRegistryTest, ManyZeroRecordsBindTheirIdsOnceInTheirPlace) {
  catalogue.AddVoice(u"", Missing("nameless"), 0, 1);
  catalogue.AddVoice(u"alto", Missing("alto"), 0, 2);
  ASSERT_TRUE(registry.Initialize());
  constexpr int kRecords = 5000;
  std::vector<VoiceRequest> requests(kRecords, EmptyVoiceRequest());
  std::u16string(u"alto").copy(requests[kRecords - 1].name, 16);
  requests[kRecords - 1].bank = 5;
  requests[kRecords - 1].program = 6;
  VoiceRequestList list{kRecords, requests.data()};
  registry.SetVoiceRequestListRaw(&list);
  ASSERT_EQ(registry.GetVoiceRequests().size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(registry.GetVoiceRequests()[kRecords - 1].program, 6);
  EXPECT_EQ(registry.GetVoiceRequests()[3].program, 0);
  ASSERT_TRUE(registry.Initialize());
  EXPECT_EQ(registry.FindSingerById(0, 0), registry.GetSingerAt(0));
  EXPECT_EQ(registry.FindSingerById(5, 6), registry.GetSingerAt(1));
  EXPECT_EQ(registry.GetCatalogueSingers()->GetCount(), 4);

  // A zero record before a record of the same ids binds first: (0, 0) keeps the nameless voice.
  requests.assign(3, EmptyVoiceRequest());
  std::u16string(u"alto").copy(requests[2].name, 16);
  VoiceRequestList three{3, requests.data()};
  registry.SetVoiceRequestListRaw(&three);
  ASSERT_TRUE(registry.Initialize());
  EXPECT_EQ(registry.FindSingerById(0, 0), registry.GetSingerAt(0));
  // After it, the named record has (0, 0) first.
  std::swap(requests[0], requests[2]);
  registry.SetVoiceRequestListRaw(&three);
  ASSERT_TRUE(registry.Initialize());
  EXPECT_EQ(registry.FindSingerById(0, 0), registry.GetSingerAt(1));
}

// ---- multiphone databases ----

class KlivRegistryTest : public VoiceRegistryTest {
 protected:
  void AddFolder(const std::string& folder, std::vector<KlivDatabaseService::Label> attack,
                 std::vector<KlivDatabaseService::Label> release) {
    FakeKlivService::Folder entry;
    entry.sides[0] = std::move(attack);
    entry.sides[1] = std::move(release);
    kliv.folders[folder] = std::move(entry);
  }
  void SetUp() override {
    VoiceRegistryTest::SetUp();
    catalogue.secondKindCount = 1;
  }
};

TEST_F(KlivRegistryTest, FolderLimitAndOneSidedDatabases) {
  const std::string folder254 = "/" + std::string(253, 'k');
  const std::string folder255 = "/" + std::string(254, 'k');
  AddFolder(folder254 + "/", {FakeKlivService::MakeLabel(3, "a vibrato", {"x", "y"})}, {});
  AddFolder(folder255 + "/", {FakeKlivService::MakeLabel(1, "b")}, {});
  AddFolder("/k/release/", {}, {FakeKlivService::MakeLabel(7, "rel")});
  AddFolder("/k/empty/", {}, {});
  auto& db254 = catalogue.AddKlivDatabase(u"db254", folder254, 10);
  catalogue.AddKlivDatabase(u"db255", folder255, 11);
  auto& release = catalogue.AddKlivDatabase(u"release-only-database-name", "/k/release/", 12);
  catalogue.AddKlivDatabase(u"empty", "/k/empty/", 13);
  catalogue.AddKlivDatabase(u"missing", "/k/missing", 14);
  catalogue.AddKlivDatabase(u"nofolder", "", 15);
  ASSERT_TRUE(registry.Initialize());

  ASSERT_EQ(registry.GetKlivDatabases().size(), 2u);
  const KlivDatabaseEntry* first = registry.FindKlivDatabase(10);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first->folder), folder254 + "/");
  EXPECT_NE(first->database, nullptr);
  const KlivDatabaseEntry* second = registry.FindKlivDatabase(12);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->name, "release-only-dat");  // first 16 characters
  EXPECT_EQ(registry.FindKlivDatabase(11), nullptr);
  EXPECT_EQ(registry.FindKlivDatabase(-1), nullptr);

  ASSERT_EQ(db254.labels.size(), 1u);
  EXPECT_EQ(db254.labels[0].attack, 1);
  EXPECT_EQ(db254.labels[0].index, 3);
  EXPECT_EQ(db254.labels[0].text, "a vibrato");
  EXPECT_EQ(db254.labels[0].vibrato, 1);
  EXPECT_THAT(db254.labels[0].pathNames, ::testing::ElementsAre("x", "y"));
  ASSERT_EQ(release.labels.size(), 1u);
  EXPECT_EQ(release.labels[0].attack, 0);

  registry.Unload();
  EXPECT_EQ(kliv.freed, 2);
  EXPECT_TRUE(registry.GetKlivDatabases().empty());
}

TEST_F(KlivRegistryTest, AFailedListingMakesNoEntryAndAFailedCountCountsZero) {
  // Folders without a separator get one.
  AddFolder("/k/a/", {FakeKlivService::MakeLabel(1, "a")}, {FakeKlivService::MakeLabel(2, "b")});
  kliv.folders["/k/a/"].listFails[1] = true;
  AddFolder("/k/b/", {FakeKlivService::MakeLabel(1, "a")}, {FakeKlivService::MakeLabel(2, "b")});
  kliv.folders["/k/b/"].countFails[1] = true;
  auto& a = catalogue.AddKlivDatabase(u"a", "/k/a", 1);
  catalogue.AddKlivDatabase(u"b", "/k/b", 2);
  ASSERT_TRUE(registry.Initialize());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();  // as the fixture left it
  EXPECT_EQ(registry.FindKlivDatabase(1), nullptr);
  EXPECT_NE(registry.FindKlivDatabase(2), nullptr);
  // The database whose release side cannot be listed is named, and its host learns none of its labels,
  // its readable attack side's included.
  EXPECT_TRUE(a.labels.empty());
  EXPECT_NE(log.find("tkz: multiphone database \"/k/a/kliv.dat\" cannot be used: its labels cannot be read\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("/k/b/"), std::string::npos) << log;
}

TEST_F(KlivRegistryTest, AliasesMapExtraIdsInIdOrder) {
  AddFolder("/k/a/", {FakeKlivService::MakeLabel(1, "a")}, {});
  AddFolder("/k/b/", {FakeKlivService::MakeLabel(1, "b")}, {});
  AddFolder("/k/c/", {FakeKlivService::MakeLabel(1, "c")}, {});
  catalogue.AddKlivDatabase(u"b", "/k/b/", 20).wantsAlias = true;
  catalogue.AddKlivDatabase(u"a", "/k/a/", 5).wantsAlias = true;
  catalogue.AddKlivDatabase(u"c", "/k/c/", 7);
  ASSERT_TRUE(registry.Initialize());
  // Proposed ids start at the catalogue's database count and go to the databases by ascending id.
  ASSERT_EQ(catalogue.aliasRequests.size(), 2u);
  EXPECT_EQ(catalogue.aliasRequests[0], std::make_pair(std::u16string(u"a"), 3));
  EXPECT_EQ(catalogue.aliasRequests[1], std::make_pair(std::u16string(u"b"), 4));
  EXPECT_EQ(registry.FindKlivDatabase(3), registry.FindKlivDatabase(5));
  EXPECT_EQ(registry.FindKlivDatabase(4), registry.FindKlivDatabase(20));
  EXPECT_EQ(registry.FindKlivDatabase(4)->id, 20);
}

TEST_F(KlivRegistryTest, WithoutAServiceEveryDatabaseIsPassedOver) {
  registry.SetKlivService(nullptr);
  catalogue.AddKlivDatabase(u"a", "/k/a", 1);
  ASSERT_TRUE(registry.Initialize());
  EXPECT_TRUE(registry.GetKlivDatabases().empty());
}

}  // namespace
}  // namespace TKZ5
