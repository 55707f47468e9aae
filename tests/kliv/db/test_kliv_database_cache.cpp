// The process-wide KLIV database cache: the label records of each side (sub-labels first), one entry
// per folder however its separator is written, the label descriptions and the text helpers.

#include "kliv/db/kliv_database_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kliv/db/kliv_folder.h"
#include "kliv/db/kliv_images.h"

namespace kliv_test {
namespace {

// Builds a 49-float label configuration, the length of the key-name table, with only slot 37
// (ignoreDurationCtrl in that table) and slot 48 (useOrigF0InAttackPre) set. BuildVibrato reads
// them back: 0.4 in slot 37 rounds to 0 and gives durationControlled 1, and slot 48 is copied into
// values.
Bytes LabelConfig(float ignoreDuration, float useOrigF0) {
  std::vector<float> values(49, 0.0f);
  values[37] = ignoreDuration;
  values[48] = useOrigF0;
  return ConfigChunk(values);
}

// A sample whose only child is a segment configuration; a label needs at least one sample to get a
// record of its own in the cache.
Bytes OneSample() {
  return SampleChunk({{"config", ConfigChunk(SegmentConfig(0.0f, 0.1f, 0.2f, 0.3f))}});
}

// attack: A (samples, "Soft VIBRATO", 0.4) holding B (samples, "plain", 0.5); C (no samples) holding
// D (samples); release: R.
Bytes CacheDatabase(const std::string& keywordsOfD = "d") {
  // B is a level-1 sub-label of A with its own sample, so it gets its own record and is listed
  // before A.
  const Bytes b = LabelChunk(1, {{"keywords", KeywordsChunk("plain")}, {"config", LabelConfig(0.5f, 2.0f)},
                                 {"s", OneSample()}});
  const Bytes a = LabelChunk(0, {{"keywords", KeywordsChunk("Soft VIBRATO")}, {"config", LabelConfig(0.4f, 0.75f)},
                                 {"B", b}, {"s", OneSample()}});
  // The keywords leaf is put first only when keywordsOfD is non-empty. CacheDatabase("") therefore
  // gives a D without keywords, and a 300-character text tests the row's length limit.
  std::vector<Child> dChildren = {{"config", LabelConfig(0.0f, 1.0f)}, {"x", OneSample()}};
  if (!keywordsOfD.empty()) dChildren.insert(dChildren.begin(), {"keywords", KeywordsChunk(keywordsOfD)});
  const Bytes d = LabelChunk(1, dChildren);
  const Bytes c = LabelChunk(0, {{"D", d}});
  const Bytes r = LabelChunk(0, {{"keywords", KeywordsChunk("r")}, {"config", LabelConfig(1.0f, 0.0f)},
                                 {"s", OneSample()}});
  // The release side holds R alone, so side 1 counts one label.
  return Root({{"attack", Placement({{"A", a}, {"C", c}})}, {"release", Placement({{"R", r}})}});
}

// Each test makes its own cache with Create rather than using Process, so entries indexed in one
// test never reach another. Destroy frees it afterwards.
struct CacheFixture : ::testing::Test {
  CacheFixture() : cache(KLIVDatabaseCache::Create()) {}
  ~CacheFixture() override { KLIVDatabaseCache::Destroy(cache); }

  KlivLabelQuery Query(const std::string& folder, int side, uint16_t id = 0) {
    KlivLabelQuery query{};
    // The query is value-initialised and at most size minus one bytes are copied, so the folder
    // field keeps a terminating zero even for long paths.
    std::strncpy(query.folder, folder.c_str(), sizeof query.folder - 1);
    query.side = side;
    query.labelId = id;
    return query;
  }

  KLIVDatabaseCache* cache;
};

// Renders a path as "depth:name\name". It reads at most four names whatever depth says, so a depth
// like -7 prints as "-7:" with no names.
std::string Names(const KlivLabelPath& path) {
  std::string text = std::to_string(path.depth) + ":";
  for (int i = 0; i < path.depth && i < 4; ++i) text += std::string(i ? "\\" : "") + path.names[i];
  return text;
}

// Records are listed with sub-labels before their parent, so A\B is id 0 and A is id 1. C has no
// samples and gets no record, so its child D follows as id 2. Asking an entry for side 2 counts 0
// rather than failing.
TEST_F(CacheFixture, SidesListLabelsWithSamplesSubLabelsFirst) {
  KlivFolder folder(CacheDatabase());
  ASSERT_EQ(KLIVDatabaseCache::Open(cache, folder.WithSeparator().c_str()), 0);
  const auto& entry = *cache->Entries()[0];
  ASSERT_EQ(entry.labels[0].size(), 3u);
  EXPECT_EQ(Names(entry.labels[0][0].path), "2:A\\B");
  EXPECT_EQ(Names(entry.labels[0][1].path), "1:A");
  EXPECT_EQ(Names(entry.labels[0][2].path), "2:C\\D");  // C has no samples: no record of its own
  // Ids are positions in the side's record list: D is third, so 2.
  EXPECT_EQ(entry.labels[0][2].id, 2);
  ASSERT_EQ(entry.labels[1].size(), 1u);
  EXPECT_EQ(Names(entry.labels[1][0].path), "1:R");
  EXPECT_EQ(entry.GetLabelCount(0), 3);
  EXPECT_EQ(entry.GetLabelCount(2), 0);
}

// The bare folder path and the one with a trailing separator reach the same entry. After queries
// on two sides through both spellings, exactly one entry exists.
TEST_F(CacheFixture, CountsShareOneEntryPerFolder) {
  KlivFolder folder(CacheDatabase());
  uint16_t count = 99;
  KlivLabelQuery bare = Query(folder.Path(), 0);
  ASSERT_EQ(KLIVDatabaseCache::GetLabelCount(cache, &bare, &count), 0);
  EXPECT_EQ(count, 3);
  KlivLabelQuery slash = Query(folder.WithSeparator(), 1);
  ASSERT_EQ(KLIVDatabaseCache::GetLabelCount(cache, &slash, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cache->Entries().size(), 1u);
  // Opening an already cached folder succeeds. The rewrite to an empty root that follows shows the
  // indexed records are kept, not reread.
  EXPECT_EQ(KLIVDatabaseCache::Open(cache, folder.WithSeparator().c_str()), 0);
  // The database is indexed once: changing the file changes nothing.
  folder.Write(Root({}));
  ASSERT_EQ(KLIVDatabaseCache::GetLabelCount(cache, &bare, &count), 0);
  EXPECT_EQ(count, 3);

  // Every failing query returns -1 and leaves count alone. It stays 77 through side 2, side -1 and
  // an empty folder.
  count = 77;
  KlivLabelQuery wrongSide = Query(folder.Path(), 2);
  EXPECT_EQ(KLIVDatabaseCache::GetLabelCount(cache, &wrongSide, &count), -1);
  KlivLabelQuery negative = Query(folder.Path(), -1);
  EXPECT_EQ(KLIVDatabaseCache::GetLabelCount(cache, &negative, &count), -1);
  KlivLabelQuery empty = Query("", 0);
  EXPECT_EQ(KLIVDatabaseCache::GetLabelCount(cache, &empty, &count), -1);
  EXPECT_EQ(count, 77);
}

TEST_F(CacheFixture, FoldersWithoutUsableDatabasesAreNotCached) {
  // Three unusable folders: one whose only label has no samples and so yields no records, one cut
  // to 40 bytes, and one that does not exist. None is cached, and count keeps 5.
  KlivFolder noLabels(Root({{"attack", Placement({{"C", LabelChunk(0, {})}})}}));
  const Bytes whole = CacheDatabase();
  KlivFolder truncated(Bytes(whole.begin(), whole.begin() + 40));
  uint16_t count = 5;
  for (const std::string& folder : {noLabels.Path(), truncated.Path(), std::string("/nonexistent/voice")}) {
    KlivLabelQuery query = Query(folder, 0);
    EXPECT_EQ(KLIVDatabaseCache::GetLabelCount(cache, &query, &count), -1) << folder;
  }
  EXPECT_EQ(count, 5);
  EXPECT_TRUE(cache->Entries().empty());
  // A folder that failed is tried again.
  noLabels.Write(CacheDatabase());
  KlivLabelQuery query = Query(noLabels.Path(), 0);
  EXPECT_EQ(KLIVDatabaseCache::GetLabelCount(cache, &query, &count), 0);
}

TEST_F(CacheFixture, GetLabelsCopiesThePathOfAnId) {
  KlivFolder folder(CacheDatabase());
  KlivLabelPath path{};
  // GetLabels takes the address of a caller-owned path pointer and copies the path of
  // query.labelId into the path it points to.
  KlivLabelPath* out = &path;
  KlivLabelQuery query = Query(folder.Path(), 0, 0);
  ASSERT_EQ(KLIVDatabaseCache::GetLabels(cache, &query, &out), 0);
  EXPECT_EQ(Names(path), "2:A\\B");
  query.labelId = 2;
  ASSERT_EQ(KLIVDatabaseCache::GetLabels(cache, &query, &out), 0);
  EXPECT_EQ(Names(path), "2:C\\D");
  // Id 3 equals side 0's count, one past its last id. It is refused with -1, and the caller's path
  // is not written: depth stays -7.
  query.labelId = 3;  // the side's count
  path.depth = -7;
  EXPECT_EQ(KLIVDatabaseCache::GetLabels(cache, &query, &out), -1);
  EXPECT_EQ(path.depth, -7);
}

struct InfoRows {
  explicit InfoRows(size_t n) : paths(n), ids(n), texts(n), durationControlled(n), vibrato(n), values(n) {
    list.count = static_cast<uint16_t>(n);
    list.paths = paths.data();
    list.ids = ids.data();
    list.keywordTexts = reinterpret_cast<char (*)[kKlivKeywordCapacity]>(texts.data());
    list.durationControlled = durationControlled.data();
    list.vibrato = vibrato.data();
    list.values = values.data();
  }
  std::vector<KlivLabelPath> paths;
  std::vector<uint16_t> ids;
  std::vector<std::array<char, kKlivKeywordCapacity>> texts;
  std::vector<uint8_t> durationControlled;
  std::vector<uint8_t> vibrato;
  std::vector<float> values;
  KlivLabelInfoList list{};
};

// Counts and label numbers are 16 bits: a side of 65,536 labels would be counted as none (and one of
// 65,537 as one, with every row written past arrays sized for that), so such a database is refused
// whole, with one line naming its file; the largest countable side is used.
TEST_F(CacheFixture, ASideOfMoreLabelsThanSixteenBitsCountIsRefused) {
  // A side of 65,536 labels makes the whole database refused, so side 1 fails too, although it
  // would be countable alone.
  KlivFolder folder(ManyLabelsDatabase(65536));
  uint16_t count = 5;
  for (int side : {0, 1}) {
    KlivLabelQuery query = Query(folder.Path(), side);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(KLIVDatabaseCache::GetLabelCount(cache, &query, &count), -1) << side;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(folder.File()), std::string::npos) << said;
  }
  EXPECT_EQ(count, 5);
  EXPECT_TRUE(cache->Entries().empty());
  // BuildVibrato on the same refused folder also fails and leaves list.count at the 1 it was
  // given.
  InfoRows rows(1);
  KlivSideQuery sideQuery{};
  std::strcpy(sideQuery.folder, folder.WithSeparator().c_str());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(KLIVDatabaseCache::BuildVibrato(cache, &sideQuery, &rows.list), -1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rows.list.count, 1);

  // 65,535 labels is the largest countable side; id 65534 is its last label and resolves to a
  // two-name path.
  folder.Write(ManyLabelsDatabase(65535));
  KlivLabelQuery query = Query(folder.Path(), 0, 65534);
  ASSERT_EQ(KLIVDatabaseCache::GetLabelCount(cache, &query, &count), 0);
  EXPECT_EQ(count, 65535);
  KlivLabelPath path{};
  KlivLabelPath* out = &path;
  ASSERT_EQ(KLIVDatabaseCache::GetLabels(cache, &query, &out), 0);
  EXPECT_EQ(Names(path), "2:G255\\L254");
}

// BuildVibrato writes no more rows than the caller's arrays hold.
TEST_F(CacheFixture, BuildVibratoRefusesArraysShorterThanTheSide) {
  KlivFolder folder(CacheDatabase());
  // Two rows for a side of three labels: refused before any row is written, so vibrato keeps its 9
  // markers and count stays 2.
  InfoRows rows(2);
  rows.vibrato.assign(2, 9);
  KlivSideQuery query{};
  std::strcpy(query.folder, folder.WithSeparator().c_str());
  query.side = 0;
  EXPECT_EQ(KLIVDatabaseCache::BuildVibrato(cache, &query, &rows.list), -1);
  EXPECT_EQ(rows.list.count, 2);
  EXPECT_EQ(rows.vibrato, std::vector<uint8_t>(2, 9));
}

TEST_F(CacheFixture, BuildVibratoDescribesEveryLabelOfASide) {
  // D's keywords are 300 characters, longer than a row, to check that the text is cut to fit.
  const std::string longText(300, 'k');
  KlivFolder folder(CacheDatabase(longText));
  InfoRows rows(3);
  KlivSideQuery query{};
  // Without the trailing separator: the same entry as with it.
  std::strncpy(query.folder, folder.Path().c_str(), sizeof query.folder - 1);
  query.side = 0;
  ASSERT_EQ(KLIVDatabaseCache::BuildVibrato(cache, &query, &rows.list), 0);
  EXPECT_EQ(rows.list.count, 3);
  EXPECT_EQ(rows.ids[1], 1);
  EXPECT_EQ(Names(rows.paths[0]), "2:A\\B");
  EXPECT_EQ(rows.vibrato[0], 0);
  // B's "plain" gives 0 and A's "Soft VIBRATO" gives 1, so the match ignores case.
  EXPECT_EQ(rows.vibrato[1], 1);               // "Soft VIBRATO", any case
  EXPECT_EQ(rows.durationControlled[0], 0);    // 0.5 rounds to 1: ignores the duration control
  EXPECT_EQ(rows.durationControlled[1], 1);    // 0.4 rounds to 0
  // The values rows carry slot 48 of each label's configuration: 2.0 for B and 0.75 for A.
  EXPECT_EQ(rows.values[0], 2.0f);
  EXPECT_EQ(rows.values[1], 0.75f);
  EXPECT_STREQ(rows.texts[1].data(), "Soft VIBRATO");
  // A text of 256 characters or more keeps 255 and its terminator.
  EXPECT_EQ(std::string(rows.texts[2].data()), longText.substr(0, 255));
  // The BuildVibrato query without a separator and the count query with one share the single
  // entry.
  EXPECT_EQ(cache->Entries().size(), 1u);
  uint16_t count = 0;
  KlivLabelQuery countQuery{};
  std::strcpy(countQuery.folder, folder.WithSeparator().c_str());
  ASSERT_EQ(KLIVDatabaseCache::GetLabelCount(cache, &countQuery, &count), 0);
  EXPECT_EQ(cache->Entries().size(), 1u);

  query.side = 2;
  EXPECT_EQ(KLIVDatabaseCache::BuildVibrato(cache, &query, &rows.list), -1);
}

TEST_F(CacheFixture, BuildVibratoStopsAtALabelWithoutKeywords) {
  // Rows follow record order, so D is row 2. BuildVibrato fails there after rows 0 and 1 are
  // filled, and row 2 keeps its 9.
  KlivFolder folder(CacheDatabase(""));  // D has no keywords
  InfoRows rows(3);
  rows.vibrato.assign(3, 9);
  KlivSideQuery query{};
  std::strcpy(query.folder, folder.WithSeparator().c_str());
  query.side = 0;
  EXPECT_EQ(KLIVDatabaseCache::BuildVibrato(cache, &query, &rows.list), -1);
  EXPECT_EQ(rows.vibrato[1], 1);  // rows before the failing one are filled
  EXPECT_EQ(rows.vibrato[2], 9);
}

TEST(KlivCacheHelpers, SplitStringAndPathTexts) {
  // Consecutive separators give an empty field, and empty input gives one empty field. An empty
  // separator leaves the text whole, and a trailing separator gives a trailing empty field.
  // Multi-character separators work.
  EXPECT_EQ(SplitString("a\\\\b", "\\"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitString("", "\\"), (std::vector<std::string>{""}));
  EXPECT_EQ(SplitString("a\\b", ""), (std::vector<std::string>{"a\\b"}));
  EXPECT_EQ(SplitString("a::b::", "::"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_TRUE(CheckKlivLabelPathText("a"));
  // Paths of up to four backslash-separated names are accepted; a fifth name is refused.
  EXPECT_TRUE(CheckKlivLabelPathText("a\\b\\c\\d"));
  EXPECT_FALSE(CheckKlivLabelPathText("a\\b\\c\\d\\e"));

  KlivLabelRecord record;
  record.path.depth = 2;
  std::strcpy(record.path.names[0], "A");
  std::strcpy(record.path.names[1], "B");
  std::strcpy(record.path.names[2], "ignored");
  // Only the first depth names are compared, so names[2] is ignored. The text must have exactly
  // depth components: "A" and "A\B\ignored" both miss.
  EXPECT_TRUE(ContainsKlivLabelPath({record}, "A\\B"));
  EXPECT_FALSE(ContainsKlivLabelPath({record}, "A"));
  EXPECT_FALSE(ContainsKlivLabelPath({record}, "A\\B\\ignored"));
  KlivLabelPath other = record.path;
  std::strcpy(other.names[2], "different");
  // Equality looks at depth and at the names within it only; a different name past the depth does
  // not matter.
  EXPECT_TRUE(KlivLabelPathEquals(record.path, other));
  other.depth = 3;
  EXPECT_FALSE(KlivLabelPathEquals(record.path, other));

  KlivLabelQuery query{};
  char folder[kQueryFolderRoom];
  // An empty folder gives false and an empty output string. A folder ending in a backslash is kept
  // as is; otherwise '/' is appended.
  EXPECT_FALSE(GetQueryFolder(query, folder));
  EXPECT_STREQ(folder, "");
  std::strcpy(query.folder, "dir\\");
  ASSERT_TRUE(GetQueryFolder(query, folder));
  EXPECT_STREQ(folder, "dir\\");
  std::strcpy(query.folder, "dir");
  ASSERT_TRUE(GetQueryFolder(query, folder));
  EXPECT_STREQ(folder, "dir/");
  // A folder that fills the query's field (no terminator in it) keeps all of it and its separator.
  std::memset(query.folder, 'x', sizeof query.folder);
  ASSERT_TRUE(GetQueryFolder(query, folder));
  EXPECT_EQ(std::string(folder), std::string(sizeof query.folder, 'x') + "/");
}

TEST(KlivCacheHelpers, ProcessCacheIsOneObject) {
  EXPECT_NE(KLIVDatabaseCache::Process(), nullptr);
  // Process returns the same object on every call, and its default levels match KlivLevelValues,
  // with speed 50.
  EXPECT_EQ(KLIVDatabaseCache::Process(), KLIVDatabaseCache::Process());
  EXPECT_EQ(KLIVDatabaseCache::Process()->DefaultLevels().speed, 50);
}

}  // namespace
}  // namespace kliv_test
