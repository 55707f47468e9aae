// Opening a singer database whose files are damaged: the index empty, cut short or partly overwritten,
// the data file cut short, its header damaged, or another voice's. Each open reports the failure, with
// the reason, and leaves the singer empty, so that no note finds a unit in it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/byte_builder.h"
#include "support/damaged_files.h"
#include "test_voices/test_voice_library.h"
#include "voicedb/articulation_index.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"

namespace TKZ5 {
namespace {

using tkz::test::Damage;
using tkz::test::TempFolder;

// A small voice of our builder in a folder of its own.
struct SmallVoice {
  SmallVoice() {
    tkz::testvoices::VoiceOptions options;
    options.minimal = true;
    ok = tkz::testvoices::WriteTestVoice(folder.path(), options) == 0;
  }
  std::string Path(const char* extension) const { return folder.path() + "/testvoice" + extension; }
  TempFolder folder;
  bool ok = false;
};

void ExpectEmpty(CDBSinger& singer) {
  EXPECT_EQ(singer.GetChildCount(), 0);
  EXPECT_EQ(singer.GetDictionary(), nullptr);
  ASSERT_NE(singer.GetDataStream(), nullptr);
  EXPECT_FALSE(singer.GetDataStream()->IsOpen());
  // Built as the registry builds every singer: two empty children, no unit to find.
  singer.BuildChildren();
  BuildArticulationIndex(&singer);
  EXPECT_EQ(singer.GetChildCount(), 2);
  EXPECT_TRUE(singer.GetArticulationIndex().empty());
}

TEST(SingerDatabaseChecks, AnIntactDatabaseOpensWithoutComplaint) {
  SmallVoice voice;
  ASSERT_TRUE(voice.ok);
  CDBSinger singer(nullptr, voice.folder.path().c_str(), "testvoice", 44100.0f, 0);
  EXPECT_EQ(singer.Open(), 0);
  EXPECT_EQ(singer.OpenFailure(), nullptr);
  ASSERT_NE(singer.GetDictionary(), nullptr);
  EXPECT_GT(singer.GetDictionary()->GetPhonemeCount(), 0);
  EXPECT_TRUE(singer.GetDataStream()->IsOpen());
}

TEST(SingerDatabaseChecks, DamagedFilesAreRefusedAndLeaveTheSingerEmpty) {
  struct Case {
    const char* file;
    Damage damage;
    const char* reason;  // a part of what OpenFailure says
  };
  const Case cases[] = {
      {".ddi", {Damage::kEmptied, 0.0, 0, "index emptied"}, "index is corrupt"},
      {".ddi", {Damage::kCutAt, 0.5, 0, "index cut to half"}, "index is corrupt"},
      {".ddi", {Damage::kZeroedStretch, 0.1, 64, "index with 64 bytes zeroed at 10 %"}, "index"},
      {".ddi", {Damage::kZeroedStretch, 0.2, 64, "index with 64 bytes zeroed at 20 %"}, "index"},
      {".ddi", {Damage::kZeroedStretch, 0.3, 64, "index with 64 bytes zeroed at 30 %"}, "index"},
      {".ddi", {Damage::kZeroedStretch, 0.4, 64, "index with 64 bytes zeroed at 40 %"}, "index"},
      {".ddi", {Damage::kZeroedStretch, 0.5, 64, "index with 64 bytes zeroed at 50 %"}, "index"},
      {".ddi", {Damage::kZeroedStretch, 0.6, 64, "index with 64 bytes zeroed at 60 %"}, "index"},
      {".ddi", {Damage::kZeroedStretch, 0.7, 64, "index with 64 bytes zeroed at 70 %"}, "index"},
      {".ddi", {Damage::kZeroedStretch, 0.8, 64, "index with 64 bytes zeroed at 80 %"}, "index"},
      {".ddi", {Damage::kZeroedStretch, 0.9, 64, "index with 64 bytes zeroed at 90 %"}, "index"},
      {".ddb", {Damage::kEmptied, 0.0, 0, "data emptied"}, "data file"},
      {".ddb", {Damage::kCutAt, 0.5, 0, "data cut to half"}, "shorter than its index says"},
      {".ddb", {Damage::kKeepBytes, 0.0, 16, "data cut to its first 16 bytes"}, "shorter than its index says"},
      {".ddb", {Damage::kCutAt, 0.999, 0, "data missing its last bytes"}, "shorter than its index says"},
      {".ddb", {Damage::kFlippedByte, 0.0, 0, "data header's tag byte flipped"}, "not the one its index describes"},
      {".ddb", {Damage::kFlippedByte, 0.0, 4, "data header's size changed"}, "not the one its index describes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage.name);
    SmallVoice voice;
    ASSERT_TRUE(voice.ok);
    ASSERT_TRUE(tkz::test::DamageFile(voice.Path(c.file), c.damage));
    CDBSinger singer(nullptr, voice.folder.path().c_str(), "testvoice", 44100.0f, 0);
    EXPECT_EQ(singer.Open(), 1);
    ASSERT_NE(singer.OpenFailure(), nullptr);
    EXPECT_NE(std::string(singer.OpenFailure()).find(c.reason), std::string::npos) << singer.OpenFailure();
    ExpectEmpty(singer);
  }
}

TEST(SingerDatabaseChecks, AnotherVoicesDataFileIsRefused) {
  SmallVoice voice;
  ASSERT_TRUE(voice.ok);
  // Another voice of our builder, with units of other lengths: a data file with the right header tag,
  // but not this index's. (The header tells files apart by their size; a data file of exactly the same
  // layout and length is not told apart.)
  TempFolder other;
  tkz::testvoices::VoiceOptions options;
  options.minimal = true;
  options.shortStationary = true;
  ASSERT_EQ(tkz::testvoices::WriteTestVoice(other.path(), options), 0);
  std::filesystem::copy_file(other.path() + "/testvoice.ddb", voice.Path(".ddb"),
                             std::filesystem::copy_options::overwrite_existing);
  CDBSinger singer(nullptr, voice.folder.path().c_str(), "testvoice", 44100.0f, 0);
  EXPECT_EQ(singer.Open(), 1);
  ASSERT_NE(singer.OpenFailure(), nullptr);
  ExpectEmpty(singer);
}

TEST(SingerDatabaseChecks, MissingFilesAreReported) {
  for (const char* missing : {".ddi", ".ddb"}) {
    SCOPED_TRACE(missing);
    SmallVoice voice;
    ASSERT_TRUE(voice.ok);
    std::filesystem::remove(voice.Path(missing));
    CDBSinger singer(nullptr, voice.folder.path().c_str(), "testvoice", 44100.0f, 0);
    EXPECT_EQ(singer.Open(), 1);
    ASSERT_NE(singer.OpenFailure(), nullptr);
    EXPECT_NE(std::string(singer.OpenFailure()).find("does not open"), std::string::npos) << singer.OpenFailure();
    ExpectEmpty(singer);
  }
}

// Opening again after a failure reads the repaired files afresh; opening damaged files after a good
// open drops what the good one read.
TEST(SingerDatabaseChecks, OpeningAgainFollowsTheFilesAsTheyAreNow) {
  SmallVoice voice;
  ASSERT_TRUE(voice.ok);
  const std::vector<uint8_t> data = tkz::test::FileBytes(voice.Path(".ddb"));
  CDBSinger singer(nullptr, voice.folder.path().c_str(), "testvoice", 44100.0f, 0);
  ASSERT_EQ(singer.Open(), 0);
  ASSERT_TRUE(tkz::test::DamageFile(voice.Path(".ddb"), Damage{Damage::kCutAt, 0.5}));
  EXPECT_EQ(singer.Open(), 1);
  ExpectEmpty(singer);
  ASSERT_TRUE(tkz::test::WriteFileBytes(voice.Path(".ddb"), data));
  EXPECT_EQ(singer.Open(), 0);
  EXPECT_EQ(singer.OpenFailure(), nullptr);
  EXPECT_NE(singer.GetDictionary(), nullptr);
}

}  // namespace
}  // namespace TKZ5
