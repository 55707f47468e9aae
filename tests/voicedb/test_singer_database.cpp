// The singer database root: its name and file paths, the root body against byte-built index files,
// the tree and data copies and side texts it writes, and opening a database that our writer made.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/byte_builder.h"
#include "support/failing_paths.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/timbre_database.h"
#include "voicedb/unit_families.h"
#include "voicedb/unit_fixtures.h"
#include "voicedb/voice.h"

namespace {

using namespace TKZ5;
using tkz::test::ByteBuilder;
using tkz::test::MakeDictionary;
using tkz::test::MemoryFile;
using tkz::test::TempFile;
using tkz::test::TempFolder;


// The identity of the file now at a path: device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return {};
  return {status.st_dev, status.st_ino};
}

// How many of this process's open descriptors refer to that file.
int OpenDescriptorsOn(const FileIdentity& file) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    if (IdentityOf(entry.path().string()) == file) ++count;
  }
  return count;
}

std::string ReadText(const std::string& path) {
  const std::vector<uint8_t> bytes = TempFile::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// The bytes our writer gives a dictionary chunk in streamed framing.
std::vector<uint8_t> DictionaryBytes(CPhoneticDictionary& dictionary) {
  TempFile file;
  FILE* out = std::fopen(file.path().c_str(), "wb+");
  {
    ChunkStream stream(out, 0);
    dictionary.Write(stream);
  }
  std::fclose(out);
  return file.Read();
}

TEST(SingerDatabase, RootNameJoinsFolderAndSingerWithOneSeparator) {
  struct Case {
    const char* folder;
    const char* expectedName;
  };
  const Case cases[] = {
      {"C:/voices", "C:/voices/alto"},
      {"C:/voices/", "C:/voices/alto"},
      {"C:\\voices\\", "C:\\voices\\alto"},
      {"", "alto"},
  };
  for (const Case& c : cases) {
    CDBSinger singer(nullptr, c.folder, "alto", 44100.0f, 0);
    EXPECT_STREQ(singer.GetName(), c.expectedName) << c.folder;
    EXPECT_EQ(singer.BuildPathText(), std::string(c.expectedName) + "/");
    EXPECT_EQ(singer.FilePath(".ddi"), std::string(c.expectedName) + ".ddi");
    EXPECT_STREQ(singer.GetSingerName(), "alto");
  }
}

TEST(SingerDatabase, ConstructionDefaults) {
  CDBSinger singer(MakeDictionary({"a", "k"}).release(), "/voices", "alto", 22050.0f, 1);
  EXPECT_EQ(singer.tag, MakeTag("DBS "));
  EXPECT_EQ(singer.separate, 1);
  EXPECT_EQ(singer.GetVersion(), 3);
  EXPECT_EQ(singer.GetDataStream(), nullptr);
  EXPECT_TRUE(singer.GetArticulationIndex().empty());
  EXPECT_TRUE(singer.GetVQMSampleSets().empty());
  EXPECT_STREQ(singer.GetDisplayName(), "Undefined");
  EXPECT_STREQ(singer.GetLanguageName(), "english");
  EXPECT_EQ(singer.GetSamplingRate(), 22050.0f);
  EXPECT_EQ(singer.GetLanguage(), 1);
  ASSERT_NE(singer.GetDictionary(), nullptr);
  EXPECT_EQ(singer.GetDictionary()->GetPhonemeCount(), 2);
  EXPECT_EQ(singer.GetChildCount(), 0);

  const char* languages[] = {"japanese", "english", "spanish", "catalan"};
  for (uint8_t code = 0; code < 4; ++code) {
    CDBSinger other(nullptr, "/v", "s", 44100.0f, code);
    EXPECT_STREQ(other.GetLanguageName(), languages[code]);
  }
  CDBSinger unknown(nullptr, "/v", "s", 44100.0f, 5);
  EXPECT_EQ(unknown.GetLanguageName(), nullptr);
}

TEST(SingerDatabase, NamesThatDoNotFitAreRefusedNotCut) {
  const std::string longFolder(300, 'f');
  const std::string longSinger(260, 's');
  CDBSinger tooLongPath(nullptr, longFolder.c_str(), "alto", 44100.0f, 0);
  CDBSinger tooLongSinger(nullptr, "/v", longSinger.c_str(), 44100.0f, 0);
  for (CDBSinger* singer : {&tooLongPath, &tooLongSinger}) {
    EXPECT_FALSE(singer->IsNamed());
    EXPECT_EQ(singer->FilePath(".ddi"), "");
    EXPECT_EQ(singer->Open(), 1);
    EXPECT_EQ(singer->WriteTreeFile(), 1);
    EXPECT_EQ(singer->WriteDataFile(), 1);
    EXPECT_EQ(singer->WriteSideFiles(), 1);
    EXPECT_EQ(singer->Save(), 1);
  }
}

// A singer saved where nothing can be written reports it (each of its files is attempted) and leaves
// nothing there.
TEST(SingerDatabase, ASaveThatCannotWriteIsReported) {
  tkz::test::FailingPaths paths;
  CDBSinger singer(MakeDictionary({"a"}).release(), paths.UnwritableFolder().c_str(), "alto", 44100.0f, 0);
  ASSERT_TRUE(singer.IsNamed());
  singer.BuildChildren();
  singer.SetModified(1);
  EXPECT_EQ(singer.WriteTreeFile(), 1);
  EXPECT_EQ(singer.WriteDataFile(), 1);
  EXPECT_EQ(singer.Save(), 1);
  EXPECT_TRUE(paths.UnwritableLeftEmpty());
}

TEST(SingerDatabase, SideFilesGoIntoTheSingerFolder) {
  TempFolder folder;
  std::filesystem::create_directory(folder.path() + "/alto");
  auto dictionary = MakeDictionary({"a"});
  dictionary->eprTemplates["a"] = {{650.0, 80.0}};
  CDBSinger singer(dictionary.release(), folder.path().c_str(), "alto", 44100.0f, 1);
  EXPECT_EQ(singer.WriteSideFiles(), 0);
  EXPECT_EQ(ReadText(folder.path() + "/alto/singer.inf"),
            "Name = \"Undefined\"\nSamplingRate = 44100.000000\nLanguage = \"english\"\n");
  EXPECT_NE(ReadText(folder.path() + "/alto/epr_templates.txt").find("650.000000, 80.000000"), std::string::npos);

  // Without a language name only two keys are written.
  std::filesystem::create_directory(folder.path() + "/bass");
  CDBSinger bass(nullptr, folder.path().c_str(), "bass", 48000.0f, 5);
  EXPECT_EQ(bass.WriteSideFiles(), 0);
  EXPECT_EQ(ReadText(folder.path() + "/bass/singer.inf"), "Name = \"Undefined\"\nSamplingRate = 48000.000000\n");

  // A singer folder that does not exist: the settings cannot be written, which is reported.
  CDBSinger missing(nullptr, folder.path().c_str(), "nobody", 44100.0f, 0);
  EXPECT_EQ(missing.WriteSideFiles(), 1);
}

// The index framing of a root: offset, tag, size, the array's two flags, then the given body and no
// name.
struct RootCase {
  const char* tag;
  bool versionWord;
  bool opaqueBlock;
  int32_t expectedVersion;
};

TEST(SingerDatabase, RootBodyOfByteBuiltIndexFiles) {
  const RootCase cases[] = {
      {"DBS ", true, false, 7},
      {"DBSe", true, true, 7},
      {"ARR2", false, true, 2},
      {"ARR4", false, true, 2},
      {"ARR ", false, false, 2},
      {"XYZW", false, false, 2},
  };
  auto dictionary = MakeDictionary({"a", "k"});
  const std::vector<uint8_t> phdc = DictionaryBytes(*dictionary);
  for (const RootCase& c : cases) {
    ByteBuilder b;
    b.I64(-1).Tag(c.tag).U32(0).I32(0).I32(0);
    if (c.versionWord) b.I32(7);
    b.Bytes(phdc);
    if (c.opaqueBlock) b.Zeros(260);
    // One child: an empty array named "voice".
    b.U32(1).I64(-1).Tag("ARR ").U32(0).I32(0).I32(0).U32(0).String("voice");
    MemoryFile file(b.Take());
    CDBSinger singer(nullptr, "/v", "alto", 44100.0f, 0);
    EXPECT_EQ(singer.ReadIndex(file.get()), 0) << c.tag;
    EXPECT_EQ(singer.GetVersion(), c.expectedVersion) << c.tag;
    EXPECT_EQ(tkz::chunk::TagText(singer.tag), c.tag);
    EXPECT_EQ(singer.separate, 0);
    ASSERT_NE(singer.GetDictionary(), nullptr) << c.tag;
    EXPECT_EQ(singer.GetDictionary()->GetPhonemeCount(), 2) << c.tag;
    ASSERT_EQ(singer.GetChildCount(), 1) << c.tag;
    EXPECT_STREQ(singer.GetChild(0)->GetName(), "voice");
    EXPECT_STREQ(singer.GetName(), "/v/alto");  // the root stores no name
  }
}

TEST(SingerDatabase, TruncatedAndOversizedIndexesAreRefusedWithoutCrash) {
  auto dictionary = MakeDictionary({"a"});
  const std::vector<uint8_t> phdc = DictionaryBytes(*dictionary);
  ByteBuilder whole;
  whole.I64(-1).Tag("DBSe").U32(0).I32(0).I32(0).I32(3).Bytes(phdc).Zeros(260).U32(0);
  const std::vector<uint8_t> bytes = whole.Take();
  for (size_t cut : {size_t{3}, size_t{20}, size_t{30}, bytes.size() - 10}) {
    MemoryFile file(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
    CDBSinger singer(nullptr, "/v", "alto", 44100.0f, 0);
    EXPECT_EQ(singer.ReadIndex(file.get()), 1) << cut;
    EXPECT_EQ(singer.GetChildCount(), 0);
  }
  // A child count far beyond what the file holds.
  ByteBuilder huge;
  huge.I64(-1).Tag("DBS ").U32(0).I32(0).I32(0).I32(3).Bytes(phdc).U32(0x7fffffff);
  MemoryFile file(huge.Take());
  CDBSinger singer(nullptr, "/v", "alto", 44100.0f, 0);
  EXPECT_EQ(singer.ReadIndex(file.get()), 1);
}

// An articulation part as a database building tool writes it into an index: after its children comes
// the index data of the current layout (frame offsets, sound fields, sample positions, region records).
class IndexedArticulationPart : public CDBVArticulationTargetPhUPart {
 public:
  int PostWrite(ChunkStream& stream) override {
    if (!stream.IsIndexed()) return 0;
    ByteBuilder b;
    b.I32(2).I64(1000).I64(2000);             // two frame offsets
    b.I32(44100).I16(1).I32(512);             // rate, channels, sample count
    b.I64(3000).I64(3100);                    // sample data start, sample position
    b.I32(1).I32(0).I32(2).I32(0).I32(1);     // one region record
    const std::vector<uint8_t> bytes = b.Take();
    stream.WriteBytes(bytes.data(), bytes.size());
    return 0;
  }
};

// A singer with a dictionary of a, k, o and articulation units a-k (two parts) and a-k-o (one part).
std::unique_ptr<CDBSinger> MakeSinger(const std::string& folder, const char* name) {
  auto singer = std::make_unique<CDBSinger>(MakeDictionary({"a", "k", "o"}).release(), folder.c_str(), name,
                                            44100.0f, 0);
  singer->BuildChildren();
  auto* voice = dynamic_cast<CDBVoice*>(singer->FindChild("voice"));
  auto* category = dynamic_cast<CChunkArray*>(voice->articulation->FindChild("a"));
  auto* unit = CDBVoice::CreatePhU(CDBVoice::kArticulation);
  unit->SetName("k");
  unit->phuId = 1;
  for (float key : {100.0f, 200.0f}) {
    auto* part = new IndexedArticulationPart();
    part->keyPitch = key;
    unit->AddChild(part);
  }
  category->AddChild(unit);
  auto* nested = new CChunkArray();
  nested->SetName("^k");
  auto* longer = CDBVoice::CreatePhU(CDBVoice::kArticulation);
  longer->SetName("o");
  longer->phuId = 2;
  longer->AddChild(new IndexedArticulationPart());
  nested->AddChild(longer);
  category->AddChild(nested);
  return singer;
}

TEST(SingerDatabase, FreshSingerWithoutFilesGetsAStreamAndTwoChildren) {
  TempFolder folder;
  CDBSinger singer(nullptr, folder.path().c_str(), "alto", 44100.0f, 0);
  // No files: the open says so, and the singer is still usable as an empty one.
  EXPECT_EQ(singer.Open(), 1);
  ASSERT_NE(singer.OpenFailure(), nullptr);
  EXPECT_STREQ(singer.OpenFailure(), "its index does not open");
  ASSERT_NE(singer.GetDataStream(), nullptr);
  EXPECT_FALSE(singer.GetDataStream()->IsOpen());
  EXPECT_EQ(singer.GetChildCount(), 0);
  EXPECT_EQ(singer.BuildChildren(), 0);
  EXPECT_EQ(singer.BuildChildren(), 0);  // a second call adds nothing
  ASSERT_EQ(singer.GetChildCount(), 2);
  EXPECT_NE(dynamic_cast<CDBTimbre*>(singer.FindChild("timbre")), nullptr);
  EXPECT_NE(dynamic_cast<CDBVoice*>(singer.FindChild("voice")), nullptr);
}

TEST(SingerDatabase, TreeWrittenByOurWriterOpensAsAnIndex) {
  TempFolder folder;
  std::filesystem::create_directory(folder.path() + "/alto");
  auto written = MakeSinger(folder.path(), "alto");
  ASSERT_EQ(written->WriteTreeFile(), 0);
  const std::vector<uint8_t> tree = TempFile::ReadFile(folder.path() + "/alto.tree");
  ASSERT_GE(tree.size(), 28u);
  // Header (offset, tag, size), the array's flags and the version word.
  ByteBuilder head;
  head.I64(-1).Tag("DBS ").U32(0).I32(1).I32(0).I32(3);
  const std::vector<uint8_t> expected = head.Take();
  EXPECT_EQ(std::vector<uint8_t>(tree.begin(), tree.begin() + 28), expected);
  // The tree write also wrote the side texts.
  EXPECT_FALSE(ReadText(folder.path() + "/alto/singer.inf").empty());

  std::filesystem::rename(folder.path() + "/alto.tree", folder.path() + "/alto.ddi");
  // The parts' frames and samples lie at 2000 and 3100: a data file that ends before them is not this
  // index's, one that holds them is (a tree file's root names no copy of its own to compare).
  TempFile data;
  data.Write({1, 2, 3, 4});
  std::filesystem::copy_file(data.path(), folder.path() + "/alto.ddb");
  {
    CDBSinger shortData(nullptr, folder.path().c_str(), "alto", 44100.0f, 0);
    EXPECT_EQ(shortData.Open(), 1);
    ASSERT_NE(shortData.OpenFailure(), nullptr);
    EXPECT_STREQ(shortData.OpenFailure(), "its index points outside its data file");
    EXPECT_EQ(shortData.GetDictionary(), nullptr);
  }
  std::vector<uint8_t> longer(4096, 0);
  longer[0] = 1, longer[1] = 2, longer[2] = 3, longer[3] = 4;
  data.Write(longer);
  std::filesystem::copy_file(data.path(), folder.path() + "/alto.ddb",
                             std::filesystem::copy_options::overwrite_existing);

  CDBSinger singer(nullptr, folder.path().c_str(), "alto", 44100.0f, 0);
  ASSERT_EQ(singer.Open(), 0);
  ASSERT_NE(singer.GetDictionary(), nullptr);
  EXPECT_EQ(singer.GetDictionary()->GetPhonemeCount(), 3);
  EXPECT_EQ(singer.GetVersion(), 3);
  ASSERT_NE(singer.GetDataStream(), nullptr);
  EXPECT_TRUE(singer.GetDataStream()->IsOpen());
  EXPECT_EQ(singer.GetChildCount(), 2);
  singer.BuildChildren();
  EXPECT_EQ(singer.GetChildCount(), 2);
  BuildArticulationIndex(&singer);
  const ArticulationIndex& index = singer.GetArticulationIndex();
  EXPECT_EQ(RangeCount(FindArticulationKey(index, "a", "k")), 3);
  EXPECT_EQ(RangeCount(FindArticulationKey(index, "k", "o")), 1);
  const UnitRange ak = FindArticulationKey(index, "a", "k");
  const CDBDataPhUPart* part = ak.first->second.part;
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->keyPitch, 100.0f);
  EXPECT_EQ(part->frameCount, 2);
  EXPECT_EQ(part->FrameOffsetAt(1), 2000);
  EXPECT_EQ(part->samplePosition, 3100);

  // Opening again re-reads the tree and replaces the data stream: the old data file is closed and
  // the new stream reads the file now at the path (here a new file moved over the old one, which a
  // stream left open would still see). The index, which pointed into the old tree, is emptied for the
  // caller to rebuild.
  const std::string dataPath = folder.path() + "/alto.ddb";
  const FileIdentity oldData = IdentityOf(dataPath);
  EXPECT_EQ(OpenDescriptorsOn(oldData), 1);
  longer[0] = 9, longer[1] = 8, longer[2] = 7, longer[3] = 6;
  data.Write(longer);
  std::filesystem::rename(data.path(), dataPath);
  const FileIdentity newData = IdentityOf(dataPath);
  ASSERT_FALSE(newData == oldData);
  ASSERT_EQ(singer.Open(), 0);
  EXPECT_EQ(OpenDescriptorsOn(oldData), 0);
  EXPECT_EQ(OpenDescriptorsOn(newData), 1);
  ChunkStream* reopened = singer.GetDataStream();
  ASSERT_NE(reopened, nullptr);
  ASSERT_TRUE(reopened->IsOpen());
  uint8_t head4[4] = {};
  reopened->Seek(0);
  ASSERT_EQ(reopened->ReadBytes(head4, sizeof head4), sizeof head4);
  EXPECT_EQ(std::vector<uint8_t>(head4, head4 + 4), (std::vector<uint8_t>{9, 8, 7, 6}));
  EXPECT_TRUE(singer.GetArticulationIndex().empty());
  EXPECT_EQ(singer.GetChildCount(), 2);
}

// Phoneme indexes are bytes: an index file whose dictionary lists 256 phonemes is refused rather
// than opened with phonemes that no byte-wide table can reach.
TEST(SingerDatabase, IndexWithMoreThan255PhonemesIsRefused) {
  for (int phonemes : {255, 256}) {
    SCOPED_TRACE(phonemes);
    TempFolder folder;
    std::filesystem::create_directory(folder.path() + "/alto");
    auto written = MakeSinger(folder.path(), "alto");
    CPhoneticDictionary* dictionary = written->GetDictionary();
    while (dictionary->GetPhonemeCount() < phonemes) {
      // Straight into the list: the writer must be able to produce what the reader refuses.
      auto record = std::make_unique<PhonemeRecord>();
      record->SetName(("p" + std::to_string(dictionary->GetPhonemeCount())).c_str());
      dictionary->phonemes.push_back(std::move(record));
    }
    ASSERT_EQ(written->WriteTreeFile(), 0);
    FILE* index = std::fopen((folder.path() + "/alto.tree").c_str(), "rb");
    ASSERT_NE(index, nullptr);
    CDBSinger singer(nullptr, folder.path().c_str(), "alto", 44100.0f, 0);
    const int result = singer.ReadIndex(index);
    std::fclose(index);
    if (phonemes == 255) {
      EXPECT_EQ(result, 0);
      ASSERT_NE(singer.GetDictionary(), nullptr);
      EXPECT_EQ(singer.GetDictionary()->GetPhonemeCount(), 255);
    } else {
      EXPECT_EQ(result, 1);
      EXPECT_TRUE(singer.GetDictionary() == nullptr || singer.GetDictionary()->GetPhonemeCount() == 0);
    }
  }
}

TEST(SingerDatabase, SaveRaisesAnOldVersionAndWritesTheDataCopy) {
  TempFolder folder;
  std::filesystem::create_directory(folder.path() + "/alto");
  auto singer = MakeSinger(folder.path(), "alto");
  singer->SetVersion(2);
  singer->tag = MakeTag("ARR2");
  EXPECT_EQ(singer->Save(), 0);
  EXPECT_EQ(singer->GetVersion(), 3);
  EXPECT_EQ(singer->tag, MakeTag("DBS "));
  const std::vector<uint8_t> tree = TempFile::ReadFile(folder.path() + "/alto.tree");
  ASSERT_GE(tree.size(), 28u);
  EXPECT_EQ(std::string(tree.begin() + 8, tree.begin() + 12), "DBS ");
  EXPECT_EQ(tree[24], 3);

  // The data copy is streamed with database version 0: header, flags, then the dictionary at once.
  const std::vector<uint8_t> data = TempFile::ReadFile(folder.path() + "/alto.dat");
  ASSERT_GE(data.size(), 20u);
  EXPECT_EQ(std::string(data.begin(), data.begin() + 4), "DBS ");
  uint32_t size = 0;
  std::memcpy(&size, data.data() + 4, 4);
  EXPECT_EQ(size, data.size());
  // The copy holds the children inline, so it says separate flag 0 (the singer keeps its own 1).
  EXPECT_EQ(data[8], 0);
  EXPECT_EQ(singer->separate, 1);
  EXPECT_EQ(std::string(data.begin() + 16, data.begin() + 20), "PHDC");
  const std::string text(data.begin(), data.end());
  EXPECT_NE(text.find("timbre"), std::string::npos);
  EXPECT_NE(text.find("voice"), std::string::npos);
}

TEST(SingerDatabase, SingerWithoutDictionaryReadsBackWithoutOne) {
  TempFolder folder;
  std::filesystem::create_directory(folder.path() + "/alto");
  CDBSinger written(nullptr, folder.path().c_str(), "alto", 44100.0f, 0);
  written.BuildChildren();
  ASSERT_EQ(written.WriteTreeFile(), 0);
  std::filesystem::rename(folder.path() + "/alto.tree", folder.path() + "/alto.ddi");
  ASSERT_EQ(written.WriteDataFile(), 0);
  std::filesystem::rename(folder.path() + "/alto.dat", folder.path() + "/alto.ddb");
  CDBSinger singer(MakeDictionary({"a"}).release(), folder.path().c_str(), "alto", 44100.0f, 0);
  EXPECT_EQ(singer.Open(), 0);
  EXPECT_EQ(singer.GetDictionary(), nullptr);
  EXPECT_EQ(singer.GetChildCount(), 2);
}

TEST(SingerDatabase, ExtendedRootIsWrittenBackWithThePlainTag) {
  TempFolder folder;
  std::filesystem::create_directory(folder.path() + "/alto");
  CDBSinger singer(nullptr, folder.path().c_str(), "alto", 44100.0f, 0);
  singer.tag = MakeTag("DBSe");
  EXPECT_EQ(singer.WriteTreeFile(), 0);
  EXPECT_EQ(singer.tag, MakeTag("DBS "));
  // The written tree reads back whole: no opaque block is announced that is not there.
  std::filesystem::rename(folder.path() + "/alto.tree", folder.path() + "/alto.ddi");
  CDBSinger reader(nullptr, folder.path().c_str(), "alto", 44100.0f, 0);
  FILE* index = std::fopen((folder.path() + "/alto.ddi").c_str(), "rb");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(reader.ReadIndex(index), 0);
  std::fclose(index);
}

TEST(SingerDatabase, WritersReportFilesThatCannotBeCreated) {
  CDBSinger singer(MakeDictionary({"a"}).release(), "/nonexistent/folder", "alto", 44100.0f, 0);
  EXPECT_EQ(singer.WriteTreeFile(), 1);
  EXPECT_EQ(singer.WriteDataFile(), 1);
  // The save that writes these files reports them too, rather than success whatever became of them.
  EXPECT_EQ(singer.Save(), 1);
}

TEST(SingerDatabase, ReadOpensItsOwnFiles) {
  TempFolder folder;
  CDBSinger singer(nullptr, folder.path().c_str(), "alto", 44100.0f, 0);
  ChunkStream unused;
  // There are none: the read says so as Open does.
  EXPECT_EQ(singer.Read(unused), 1);
  EXPECT_NE(singer.GetDataStream(), nullptr);
}

}  // namespace
