/*
 * Checks how SingerDefinitionReader turns definition texts and files into CDBParamsArray entries.
 * The top-level text yields kind 3 entries from its [SingerDB] lines and kind 4 or 5 entries from
 * the MusicalDB and OrvelDB keys of [Common]. Each named singer file then fills its entry's name
 * and folder, and each musical file adds kind 9, 6 and 7 entries. Text-only tests call the parse
 * methods directly. The fixture tests read real files from a temporary folder that is made
 * current, so that relative names are looked up in the wrong place if the reader ignores the
 * top-level file's folder.
 */
#include "voicedb/singer_definition.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using TKZ5::CDBParams;
using TKZ5::CDBParamsArray;
using TKZ5::SingerDefinitionReader;

// One expected entry; a null text means the entry must have no text there.
struct Expected {
  int kind;
  int id;
  int bank;
  int program;
  const char* name;
  const char* second;
  const char* third;
};

void ExpectEntries(const CDBParamsArray& index, std::initializer_list<Expected> expected) {
  ASSERT_EQ(index.GetCount(), static_cast<int>(expected.size()));
  int i = 0;
  for (const Expected& e : expected) {
    const CDBParams* entry = index.GetEntry(i);
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(entry->kind, e.kind);
    EXPECT_EQ(entry->id, e.id);
    EXPECT_EQ(entry->bank, e.bank);
    EXPECT_EQ(entry->program, e.program);
    EXPECT_EQ(entry->Name() ? std::string(entry->Name()) : "<none>", e.name ? e.name : "<none>");
    EXPECT_EQ(entry->SecondText() ? std::string(entry->SecondText()) : "<none>", e.second ? e.second : "<none>");
    EXPECT_EQ(entry->ThirdText() ? std::string(entry->ThirdText()) : "<none>", e.third ? e.third : "<none>");
    ++i;
  }
}

// "0, 1, N" gives bank 0, program 1 and file "N.def", because the reader appends ".def". A lone
// "4" gives bank 4, program 0 and no file. A blank line or "\r\n" ends a section, so "0, 9,
// outside" is ignored. "[Common] " with a trailing space is not a header, so its MusicalDB line is
// dropped. The line carrying both OrvelDB and MusicalDB yields only one kind 4 entry, M2.def.
TEST(SingerDefinitionText, TopLevelSections) {
  SingerDefinitionReader reader;
  CDBParamsArray index;
  reader.ParseSingerDefinitionText(
      "; installation\n"
      "[SingerDB]\n"
      "0, 1, N\n"
      "2 3 alto.def\n"
      "4\n"
      "\n"
      "[Common]\n"
      "MusicalDB = M\n"
      "OrvelDB O MusicalDB M2\n"
      "Nothing here\n"
      "\r\n"
      "0, 9, outside\n"
      "[Common] \n"
      "MusicalDB = ignored\n",
      &index);
  ExpectEntries(index, {{3, 0, 0, 1, nullptr, nullptr, "N.def"},
                        {3, 0, 2, 3, nullptr, nullptr, "alto.def"},
                        {3, 0, 4, 0, nullptr, nullptr, nullptr},
                        {4, 0, 0, 0, nullptr, nullptr, "M.def"},
                        {4, 0, 0, 0, nullptr, nullptr, "M2.def"}});
}

// The results are 0 when an entry is recorded, 3 for an unknown key or a key with no name, and 4
// for a null index or a null line. Only the OrvelDB line appends anything, and it appends kind 5.
TEST(SingerDefinitionText, CommonLineResults) {
  SingerDefinitionReader reader;
  CDBParamsArray index;
  EXPECT_EQ(reader.ParseMusicalDBLine(&index, 1, "OrvelDB=X"), 0);
  EXPECT_EQ(reader.ParseMusicalDBLine(&index, 1, "MusicalDB"), 3);  // a key without a name
  EXPECT_EQ(reader.ParseMusicalDBLine(&index, 1, "other"), 3);
  EXPECT_EQ(reader.ParseMusicalDBLine(nullptr, 1, "MusicalDB M"), 4);
  EXPECT_EQ(reader.ParseMusicalDBLine(&index, 3, nullptr), 4);
  ExpectEntries(index, {{5, 0, 0, 0, nullptr, nullptr, "X.def"}});
}

// Numbers come back as signed bytes: 200 becomes 200−256 = −56 and 300 becomes 300−256 = 44. A
// header line inside an open section is parsed as a data line with no fields, so it gives an
// all-zero entry of that section's kind.
TEST(SingerDefinitionText, MusicalDatabaseSections) {
  SingerDefinitionReader reader;
  CDBParamsArray index;
  reader.ParseMusicalDBText(
      "[Vibrato]\n"
      "3, 0, 0, deep\n"
      "200, 1, 300, wide_and_slow\n"
      "\n"
      "[NoteAttack]\n"
      "1,2,3,soft\n"
      "[NoteRelease]\n"  // still inside the attack section: read as a line of it
      "\n"
      "[NoteTransition]\n"
      "-1 -2 -3\n"
      "[NoteRelease]\n"
      "7 0 0 r\n",  // a section ends only at an empty line; this line belongs to the transitions
      &index);
  ExpectEntries(index, {{9, 3, 0, 0, "deep", nullptr, nullptr},
                        {9, -56, 1, 44, "wide_and_slow", nullptr, nullptr},
                        {6, 1, 2, 3, "soft", nullptr, nullptr},
                        {6, 0, 0, 0, nullptr, nullptr, nullptr},
                        {7, -1, -2, -3, nullptr, nullptr, nullptr},
                        {7, 0, 0, 0, nullptr, nullptr, nullptr},
                        {7, 7, 0, 0, "r", nullptr, nullptr}});
  // ParseSectionLine is static and rejects a null index with 4.
  EXPECT_EQ(SingerDefinitionReader::ParseSectionLine(nullptr, 6, "1"), 4);
}

// The long line is 6 + 250 = 256 characters. It stops the whole parse, so "2 0 0 b" after it is
// never read either.
TEST(SingerDefinitionText, LineRules) {
  SingerDefinitionReader reader;
  const std::string longLine = "1 0 0 " + std::string(250, 'n') + "\n";
  CDBParamsArray index;
  reader.ParseMusicalDBText(("[Vibrato]\n1 0 0 a\n" + longLine + "2 0 0 b\n").c_str(), &index);
  EXPECT_EQ(index.GetCount(), 1);  // the long line ends the text

  CDBParamsArray lastLine;
  reader.ParseMusicalDBText("[Vibrato]\n1 0 0 a\n2 0 0 b", &lastLine);
  EXPECT_EQ(lastLine.GetCount(), 1);  // a last line without line feed is not used

  // DefinitionNumber accepts a sign and exponent notation and wraps the result like the section
  // numbers: 1e3 gives 1000−1024 = −24. A value far out of range, or text that is not a number,
  // gives 0.
  EXPECT_EQ(TKZ5::DefinitionNumber("12"), 12);
  EXPECT_EQ(TKZ5::DefinitionNumber("-3"), -3);
  EXPECT_EQ(TKZ5::DefinitionNumber("+5"), 5);
  EXPECT_EQ(TKZ5::DefinitionNumber("300"), 44);
  EXPECT_EQ(TKZ5::DefinitionNumber("1e3"), -24);
  EXPECT_EQ(TKZ5::DefinitionNumber("1e99"), 0);
  EXPECT_EQ(TKZ5::DefinitionNumber("x"), 0);
  // Spaces, commas, semicolons, '=', '.' and CR all separate fields, and empty fields are dropped.
  EXPECT_EQ(TKZ5::SplitDefinitionLine(" a,,b;c=d.e\r"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// Only entry 1, the index passed, is filled; entry 0 stays all zero. A bare "SingerName" with no
// value leaves "Alto" in place.
TEST(SingerDefinitionText, SingerCommonSection) {
  SingerDefinitionReader reader;
  CDBParamsArray index;
  index.Append();
  index.Append();
  reader.ParseSingerCommon(
      "[Common]\n"
      "SingerName = Alto FolderName = first\n"
      "FolderName = voices\\alto\n"
      "SingerName\n",
      &index, 1);
  ExpectEntries(index, {{0, 0, 0, 0, nullptr, nullptr, nullptr}, {0, 0, 0, 0, "Alto", "voices\\alto", nullptr}});
  // An entry index past the array's count still returns 0.
  EXPECT_EQ(reader.ParseSingerCommon("[Common]\nSingerName x\n", &index, 5), 0);
}

// A folder of definition files, made current for the test (relative names are relative to it).
class SingerDefinitionFiles : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in pattern in place, which is why pattern is copied to folder_
  // only after the call. The old current folder is saved so that TearDown can return to it.
  void SetUp() override {
    char pattern[] = "/tmp/tkz_defs_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_);
  }
  void TearDown() override {
    // Leaves the folder before deleting it, so the process never keeps a removed folder as its
    // current one.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(folder_);
  }
  void Write(const std::string& name, const std::string& text) {
    // Binary mode keeps "\r\n" and embedded zero bytes exactly as written.
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  std::filesystem::path folder_;
  std::filesystem::path previous_;
};

// "tenor" becomes tenor.def. Because that file has no [Common], its name and folder stay null. The
// musical file's vibrato entry follows the kind 4 entry that named it.
TEST_F(SingerDefinitionFiles, ReadsTheWholeInstallation) {
  Write("install.txt", "[SingerDB]\n0, 1, alto.def\n5 6 tenor\n\n[Common]\nMusicalDB = music\n");
  Write("alto.def", "[Common]\nSingerName = Alto\nFolderName = voices\n");
  Write("tenor.def", "; no common section\n");
  Write("music.def", "[Vibrato]\n3, 0, 0, deep\n");
  SingerDefinitionReader reader(Path("install.txt").c_str());
  CDBParamsArray index;
  ASSERT_EQ(reader.ReadSingerDefinition(&index), 0);
  ExpectEntries(index, {{3, 0, 0, 1, "Alto", "voices", "alto.def"},
                        {3, 0, 5, 6, nullptr, nullptr, "tenor.def"},
                        {4, 0, 0, 0, nullptr, nullptr, "music.def"},
                        {9, 3, 0, 0, "deep", nullptr, nullptr}});
  // singerEntryIndex lists the positions of the kind 3 entries and is terminated by −1.
  EXPECT_EQ(index.singerEntryCount, 2);
  EXPECT_EQ(index.singerEntryIndex[0], 0);
  EXPECT_EQ(index.singerEntryIndex[1], 1);
  EXPECT_EQ(index.singerEntryIndex[2], -1);
}

// Texts written with CRLF line breaks read exactly like LF texts: the CR belongs to the line break.
TEST_F(SingerDefinitionFiles, CrLfTextsReadLikeLfTexts) {
  // The results match the LF expectations entry for entry, including the blank "\r\n" line that
  // ends the vibrato section.
  Write("install.txt", "[SingerDB]\r\n0, 1, alto\r\n\r\n[Common]\r\nMusicalDB = music\r\n");
  Write("alto.def", "[Common]\r\nSingerName = Alto\r\nFolderName = voices\r\n");
  Write("music.def", "[Vibrato]\r\n3, 0, 0, deep\r\n\r\n[NoteAttack]\r\n1 2 3 soft\r\n");
  SingerDefinitionReader reader(Path("install.txt").c_str());
  CDBParamsArray index;
  ASSERT_EQ(reader.ReadSingerDefinition(&index), 0);
  ExpectEntries(index, {{3, 0, 0, 1, "Alto", "voices", "alto.def"},
                        {4, 0, 0, 0, nullptr, nullptr, "music.def"},
                        {9, 3, 0, 0, "deep", nullptr, nullptr},
                        {6, 1, 2, 3, "soft", nullptr, nullptr}});
}

// 6 + 249 = 255 characters. The CR before the LF is not counted, so the line stays under the limit
// and both entries are kept.
TEST(SingerDefinitionText, LineLimitCountsNoLineBreakCr) {
  SingerDefinitionReader reader;
  const std::string longest = "1 0 0 " + std::string(249, 'n');  // 255 characters
  CDBParamsArray index;
  reader.ParseMusicalDBText(("[Vibrato]\r\n" + longest + "\r\n2 0 0 b\r\n").c_str(), &index);
  EXPECT_EQ(index.GetCount(), 2);
}

// Every case returns 1: no MusicalDB key, a singer file that does not exist, a singer line with no
// file, a musical file that does not exist, or no entries at all.
TEST_F(SingerDefinitionFiles, Failures) {
  Write("alto.def", "[Common]\nSingerName = Alto\n");
  Write("music.def", "[Vibrato]\n");
  const struct {
    const char* what;
    const char* top;
  } cases[] = {
      {"no musical database", "[SingerDB]\n0 1 alto\n\n"},
      {"singer file missing", "[SingerDB]\n0 1 bass\n\n[Common]\nMusicalDB music\n"},
      {"singer entry without a file", "[SingerDB]\n0 1\n\n[Common]\nMusicalDB music\n"},
      {"musical file missing", "[Common]\nMusicalDB nothing\n"},
      {"no entries", "; empty\n"},
  };
  for (const auto& c : cases) {
    Write("top.txt", c.top);
    SingerDefinitionReader reader(Path("top.txt").c_str());
    CDBParamsArray index;
    EXPECT_EQ(reader.ReadSingerDefinition(&index), 1) << c.what;
  }
  // A reader built without a path cannot read anything and reports 1, as does a path to a file
  // that does not exist.
  SingerDefinitionReader notReady;
  CDBParamsArray index;
  EXPECT_EQ(notReady.ReadSingerDefinition(&index), 1);
  SingerDefinitionReader missing(Path("absent.txt").c_str());
  EXPECT_EQ(missing.ReadSingerDefinition(&index), 1);

  // A musical database file read without singers is success.
  Write("top.txt", "[Common]\nMusicalDB music\n");
  // Having no [SingerDB] section is not a failure on its own.
  SingerDefinitionReader musicOnly(Path("top.txt").c_str());
  EXPECT_EQ(musicOnly.ReadSingerDefinition(&index), 0);
}

// 60000 bytes are cut to kBufferSize, and the text ends at the first zero byte, so only "ab"
// remains.
TEST_F(SingerDefinitionFiles, FilesAreReadUpToTheBufferSizeOrTheFirstZeroByte) {
  Write("big.txt", std::string(60000, 'a'));
  Write("zero.txt", std::string("ab\0cd", 5));
  SingerDefinitionReader reader;
  const char* text = nullptr;
  ASSERT_EQ(reader.ReadDefinitionFile(Path("big.txt").c_str(), &text), 0);
  EXPECT_EQ(std::strlen(text), SingerDefinitionReader::kBufferSize);
  ASSERT_EQ(reader.ReadDefinitionFile(Path("zero.txt").c_str(), &text), 0);
  EXPECT_STREQ(text, "ab");
  EXPECT_EQ(reader.ReadDefinitionFile(Path("none.txt").c_str(), &text), 1);
}

// Names in the top-level file are found beside it, whatever the current folder is.
TEST_F(SingerDefinitionFiles, NamedFilesAreReadFromTheTopLevelFilesFolder) {
  // The decoy alto.def in the current folder has name "Wrong". Reading "Alto" proves the name was
  // resolved beside top.txt. With no FolderName line, the second text stays null.
  std::filesystem::create_directory(folder_ / "install");
  Write("install/top.txt", "[SingerDB]\n0, 1, alto\n\n[Common]\nMusicalDB = music\n");
  Write("install/alto.def", "[Common]\nSingerName = Alto\n");
  Write("install/music.def", "[Vibrato]\n3, 0, 0, deep\n");
  Write("alto.def", "[Common]\nSingerName = Wrong\n");  // in the current folder: not the one named
  SingerDefinitionReader reader(Path("install/top.txt").c_str());
  CDBParamsArray index;
  ASSERT_EQ(reader.ReadSingerDefinition(&index), 0);
  ExpectEntries(index, {{3, 0, 0, 1, "Alto", nullptr, "alto.def"},
                        {4, 0, 0, 0, nullptr, nullptr, "music.def"},
                        {9, 3, 0, 0, "deep", nullptr, nullptr}});
}

// A name that is absolute or leaves the top-level file's folder is refused with one line on stderr,
// even when the file it names exists.
TEST_F(SingerDefinitionFiles, NamesOutsideTheFolderAreRefused) {
  std::filesystem::create_directory(folder_ / "install");
  Write("install/music.def", "[Vibrato]\n3, 0, 0, deep\n");
  Write("outside.def", "[Common]\nSingerName = Outside\n[Vibrato]\n1, 0, 0, x\n");
  const std::string top = Path("install/top.txt");
  // Path returns a name under folder_, which is an absolute path, one level above install/.
  const std::string absolute = Path("outside");  // the reader adds ".def"

  Write("install/top.txt", "[SingerDB]\n0, 1, " + absolute + "\n\n[Common]\nMusicalDB = music\n");
  {
    SingerDefinitionReader reader(top.c_str());
    CDBParamsArray index;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.ReadSingerDefinition(&index), 1);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find(absolute + ".def"), std::string::npos) << message;
    // Exactly one line is printed, and it names the refused file.
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    // The refused singer entry keeps no name; the outside file's "Outside" is never read in.
    EXPECT_EQ(index.GetEntry(0)->Name(), nullptr);
  }

  // Definition tokens cannot hold "..", but an index filled elsewhere can.
  const struct {
    int kind;
    const char* name;
  } cases[] = {{3, "../outside.def"}, {3, "sub/../../outside.def"}, {4, "..\\outside.def"}, {4, "/dev/zero"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SingerDefinitionReader reader(top.c_str());
    CDBParamsArray index;
    // Append returns 0 on success. The single entry is then made into a singer or musical entry by
    // its kind.
    ASSERT_EQ(index.Append(), 0);
    index.GetLastEntry()->kind = c.kind;
    index.GetLastEntry()->SetThirdText(c.name);
    testing::internal::CaptureStderr();
    // Kind 3 is checked by ReadSingerEntries and kind 4 by ReadMusicalEntries, matching how each
    // kind names a file.
    const int result = c.kind == 3 ? reader.ReadSingerEntries(&index) : reader.ReadMusicalEntries(&index);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 1);
    EXPECT_NE(message.find(c.name), std::string::npos) << message;
    // A refused musical name must not append entries from the file it names, so the count stays 1.
    EXPECT_EQ(index.GetCount(), 1);
    EXPECT_EQ(index.GetEntry(0)->Name(), nullptr);
  }
}

}  // namespace
