/*
 * Tests a key/value settings store that binds named keys of four types to an owner's variables.
 * Registration sets each variable to its default. Write emits one "Key = value" line per
 * registration, in registration order. Read parses a file line by line, converts each value by its
 * key's type, and reports unknown keys and unterminated strings on standard error with line
 * numbers. Error reflects the last open or write, while ParseErrors gathers conversion failures
 * and is never reset. Each test works in its own temporary folder, created in SetUp and removed in
 * TearDown.
 */
#include "base/text/settings_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace TKZ5 {
namespace {

// A settings object with one key of each type, as an owner registers them.
struct Owner {
  // Registration writes each default into its variable, so a fresh owner reads "Undefined", 0, 7
  // and 44100 before any file is read.
  Owner() {
    settings.RegisterString("Name", &name, "Undefined");
    settings.RegisterBool("Flag", &flag, 0);
    settings.RegisterInt("Count", &count, 7);
    settings.RegisterFloat("Rate", &rate, 44100.0f);
  }
  // The string the settings store in name is released here with std::free.
  ~Owner() { std::free(name); }
  SettingsFile settings;
  char* name = nullptr;
  int32_t flag = 0;
  int32_t count = 0;
  float rate = 0.0f;
};

class SettingsFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tkz_settings_XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the folder name is taken from pattern only after
    // the call succeeds.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/singer.inf";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Binary mode keeps "\r\n" exactly as written, so the tests can feed Windows line breaks to the
  // reader.
  void WriteText(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string ReadText() {
    std::ifstream file(path_, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
  }
  // Reads the file into owner and returns what went to standard error.
  std::string ReadInto(Owner& owner) {
    testing::internal::CaptureStderr();
    owner.settings.Read(path_.c_str());
    return testing::internal::GetCapturedStderr();
  }

  std::string folder_;
  std::string path_;
};

TEST_F(SettingsFileTest, WritesEveryKeyInRegistrationOrderAndReadsItBack) {
  Owner written;
  written.settings.ParseString(&written.name, "alto voice");
  written.flag = 1;
  written.count = -42;
  written.rate = 22050.123f;
  written.settings.Write(path_.c_str());
  EXPECT_EQ(written.settings.Error(), 0);
  // Floats are written with six decimals, so 22050.123f appears as its nearest float,
  // 22050.123047. Flags are written as true or false.
  EXPECT_EQ(ReadText(), "Name = \"alto voice\"\nFlag = true\nCount = -42\nRate = 22050.123047\n");

  Owner read;
  EXPECT_EQ(ReadInto(read), "");
  EXPECT_EQ(read.settings.Error(), 0);
  EXPECT_STREQ(read.name, "alto voice");
  EXPECT_EQ(read.flag, 1);
  EXPECT_EQ(read.count, -42);
  EXPECT_FLOAT_EQ(read.rate, 22050.123f);
}

TEST_F(SettingsFileTest, QuotesAndBackslashesInStringsReadBackUnchanged) {
  Owner written;
  written.settings.ParseString(&written.name, "C:\\voices\\\"alto\"\nline two");
  written.settings.Write(path_.c_str());
  const std::string text = ReadText();
  // Backslashes and quotes are escaped inside the quotes, while the newline is written raw, so the
  // value spans two lines in the file.
  EXPECT_EQ(text.substr(0, text.find("\nFlag")), "Name = \"C:\\\\voices\\\\\\\"alto\\\"\nline two\"");
  Owner read;
  EXPECT_EQ(ReadInto(read), "");
  EXPECT_STREQ(read.name, written.name);
}

TEST_F(SettingsFileTest, ConvertsValuesByTheKeysType) {
  struct Case {
    const char* line;
    int32_t flag;
    int32_t count;
    float rate;
    uint32_t parseErrors;
  } const cases[] = {
      {"Flag = true", 1, 7, 44100.0f, 0},
      {"Flag=1", 1, 7, 44100.0f, 0},
      {"Flag 1", 1, 7, 44100.0f, 0},
      {"\t  Flag\t=\tfalse", 0, 7, 44100.0f, 0},
      {"Flag = yes", 5, 7, 44100.0f, SettingsFile::kBadBoolean},
      {"Flag = TRUE", 5, 7, 44100.0f, SettingsFile::kBadBoolean},
      {"Count = 12abc", 5, 12, 44100.0f, 0},
      {"Count = abc", 5, 0, 44100.0f, 0},
      {"Count = 99999999999", 5, INT32_MAX, 44100.0f, 0},
      {"Rate = 1.5e3", 5, 7, 1500.0f, 0},
      {"Rate = none", 5, 7, 0.0f, 0},
  };
  for (const auto& c : cases) {
    Owner owner;
    owner.flag = 5;  // a bad boolean must leave this
    WriteText(std::string(c.line) + "\n");
    ReadInto(owner);
    EXPECT_EQ(owner.flag, c.flag) << c.line;
    EXPECT_EQ(owner.count, c.count) << c.line;
    EXPECT_EQ(owner.rate, c.rate) << c.line;
    EXPECT_EQ(owner.settings.ParseErrors(), c.parseErrors) << c.line;
    EXPECT_EQ(owner.settings.Error(), 0) << c.line;
  }
}

TEST_F(SettingsFileTest, ReadsStringValues) {
  struct Case {
    const char* text;
    const char* name;
  } const cases[] = {
      {"Name = \"a\\\"b\"\n", "a\"b"},              // a, backslash, quote, b
      {"Name = \"a\\\\b\" ignored\n", "a\\b"},      // escaped backslash; text after the quote ignored
      {"Name=plain text  \n", "plain text  "},      // unquoted: rest of the line
      {"Name = \"crlf\"\r\nCount = 3\r\n", "crlf"},
      {"Name = bare\r\n", "bare"},
      {"Name\n", ""},
  };
  for (const auto& c : cases) {
    Owner owner;
    WriteText(c.text);
    ReadInto(owner);
    EXPECT_STREQ(owner.name, c.name) << c.text;
  }
}

TEST_F(SettingsFileTest, AQuotedValueSpansLinesAndLaterLinesKeepTheirNumbers) {
  Owner owner;
  WriteText("# singer settings\n\nName = \"first\nsecond\"\nUnknown = 1\nCount = 3\n");
  EXPECT_EQ(ReadInto(owner), "Line 5: error: unknown keyword 'Unknown'\n");
  EXPECT_STREQ(owner.name, "first\nsecond");
  EXPECT_EQ(owner.settings.Error(), 1);
  EXPECT_EQ(owner.count, 3) << "the other lines are still applied";
}

TEST_F(SettingsFileTest, CommentAndEmptyLinesAreIgnored) {
  Owner owner;
  // Lines whose first non-blank character is # or / are skipped, so a single / also starts a
  // comment.
  WriteText("# Count = 1\n/Count = 2\n   // Count = 3\n\t#Flag = 1\n\n   \n");
  EXPECT_EQ(ReadInto(owner), "");
  EXPECT_EQ(owner.count, 7);
  EXPECT_EQ(owner.flag, 0);

  // An empty file is not an error and leaves every default in place.
  WriteText("");
  Owner fresh;
  EXPECT_EQ(ReadInto(fresh), "");
  EXPECT_STREQ(fresh.name, "Undefined");
  EXPECT_EQ(fresh.count, 7);
  EXPECT_EQ(fresh.rate, 44100.0f);
  EXPECT_EQ(fresh.settings.Error(), 0);
}

TEST_F(SettingsFileTest, AnUnterminatedStringIsReportedAndUsed) {
  Owner owner;
  WriteText("Count = 1\nName = \"open\nstill open\n");
  // Without a closing quote, the rest of the file becomes the value, final newline included, and
  // the report names the line where the string started.
  EXPECT_EQ(ReadInto(owner), "Unterminated string starting at line 2\n");
  EXPECT_STREQ(owner.name, "open\nstill open\n");
  EXPECT_EQ(owner.count, 1);
}

TEST_F(SettingsFileTest, LongQuotedValuesAreKeptWholeUpToTheirCapacity) {
  // A value longer than one read piece (255 characters) on a single line reads back unchanged: the
  // piece boundary is not a line break.
  Owner written;
  const std::string longName(600, 'x');
  written.settings.ParseString(&written.name, (longName + "y").c_str());
  written.settings.Write(path_.c_str());
  Owner read;
  EXPECT_EQ(ReadInto(read), "");
  EXPECT_EQ(std::string(read.name), longName + "y");

  // Beyond 1,023 characters the value is cut and the file stays in step after it.
  WriteText("Name = \"" + std::string(1500, 'z') + "\"\nCount = 9\n");
  Owner cut;
  EXPECT_EQ(ReadInto(cut), "");
  EXPECT_EQ(std::string(cut.name), std::string(SettingsFile::kMaxQuotedLength, 'z'));
  EXPECT_EQ(cut.count, 9);
}

TEST_F(SettingsFileTest, AKeyRegisteredTwiceIsSetOnceAndWrittenTwice) {
  SettingsFile settings;
  int32_t first = 0;
  int32_t second = 0;
  // Read and SetValue set only the first registration of a key. Found reports whether the last
  // SetValue matched a key, and Write emits both registrations.
  settings.RegisterInt("Count", &first, 1);
  settings.RegisterInt("Count", &second, 2);
  WriteText("Count = 5\n");
  settings.Read(path_.c_str());
  EXPECT_EQ(first, 5);
  EXPECT_EQ(second, 2);
  settings.SetValue("Count", "6");
  EXPECT_EQ(settings.Found(), 1);
  EXPECT_EQ(first, 6);
  EXPECT_EQ(second, 2);
  settings.SetValue("Missing", "6");
  EXPECT_EQ(settings.Found(), 0);
  settings.Write(path_.c_str());
  EXPECT_EQ(ReadText(), "Count = 6\nCount = 2\n");
}

TEST_F(SettingsFileTest, SetValueConvertsAsTheReaderDoes) {
  Owner owner;
  owner.settings.SetValue("Flag", "true");
  // SetValue stores a string value as given, quotes included, unlike Read.
  owner.settings.SetValue("Name", "\"kept quotes\"");
  owner.settings.SetValue("Rate", "48000");
  EXPECT_EQ(owner.flag, 1);
  EXPECT_STREQ(owner.name, "\"kept quotes\"");
  EXPECT_EQ(owner.rate, 48000.0f);
  // A rejected boolean leaves the variable at its previous value and sets the kBadBoolean bit.
  owner.settings.SetValue("Flag", "maybe");
  EXPECT_EQ(owner.flag, 1);
  EXPECT_EQ(owner.settings.ParseErrors(), SettingsFile::kBadBoolean);
  WriteText("Flag = 0\n");
  ReadInto(owner);
  EXPECT_EQ(owner.settings.ParseErrors(), SettingsFile::kBadBoolean) << "never cleared";
}

TEST_F(SettingsFileTest, AWindowsLineBreakCutByThePieceLengthIsStillOneLineFeed) {
  // The first piece of 255 characters ends with the carriage return of the line break.
  const std::string opening = "Name = \"";
  const std::string firstLine = opening + std::string(SettingsFile::kMaxLinePiece - opening.size() - 1, 'x');
  Owner owner;
  WriteText(firstLine + "\r\nmore\"\r\nUnknown = 1\r\n");
  EXPECT_EQ(ReadInto(owner), "Line 3: error: unknown keyword 'Unknown'\n");
  EXPECT_EQ(std::string(owner.name), firstLine.substr(opening.size()) + "\nmore");
}

TEST_F(SettingsFileTest, ANullStringIsWrittenAsAnEmptyQuotedValue) {
  SettingsFile settings;
  // The non-null sentinel shows that registering with a null default overwrites the pointer with
  // null.
  char* language = reinterpret_cast<char*>(0x1);
  settings.RegisterString("Language", &language, nullptr);
  EXPECT_EQ(language, nullptr);
  settings.Write(path_.c_str());
  EXPECT_EQ(ReadText(), "Language = \"\"\n");
  settings.Read(path_.c_str());
  EXPECT_STREQ(language, "");
  std::free(language);
}

TEST_F(SettingsFileTest, FilesThatCannotBeOpenedOrWrittenSetTheErrorFlag) {
  Owner owner;
  owner.count = 11;
  const std::string missing = folder_ + "/missing.inf";
  testing::internal::CaptureStderr();
  owner.settings.Read(missing.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error opening file " + missing + "\n");
  EXPECT_EQ(owner.settings.Error(), 1);
  EXPECT_EQ(owner.count, 11);

  testing::internal::CaptureStderr();
  // A folder cannot be opened as a settings file, and trying gives the same message as a missing
  // file.
  owner.settings.Read(folder_.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error opening file " + folder_ + "\n") << "a folder";
  EXPECT_EQ(owner.settings.Error(), 1);

  // Error tracks only the latest write: a path in a missing folder sets it, a good path clears it,
  // and /dev/full sets it because the bytes cannot be written.
  owner.settings.Write((folder_ + "/no/such/folder/singer.inf").c_str());
  EXPECT_EQ(owner.settings.Error(), 1);
  owner.settings.Write(path_.c_str());
  EXPECT_EQ(owner.settings.Error(), 0) << "cleared by the next write";
  if (std::filesystem::exists("/dev/full")) {
    owner.settings.Write("/dev/full");  // opens, but every byte fails to land
    EXPECT_EQ(owner.settings.Error(), 1);
  }
}

}  // namespace
}  // namespace TKZ5
