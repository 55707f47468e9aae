/*
 * Tests GetPrivateProfileStringA on INI files and the registry lookup that answers with the folder
 * of the loaded code. The fixture makes a fresh temporary folder in SetUp and removes it in
 * TearDown, so each test starts with no profile file until WriteFile writes one. Get reads into a
 * buffer filled with '#' and builds the value from the returned count, so a wrong count shows up
 * as filler or as missing characters. The last test starts this same program again under a false
 * argument zero and runs the root-path test in the child.
 */
#include "platform/config.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace tkz::platform {
namespace {

class ProfileFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so after the call pattern holds the name of the folder it
    // made.
    char pattern[] = "/tmp/tkz_profile_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // Only the path is set here: the file exists only after WriteFile, which is what the
    // missing-file test relies on.
    path_ = folder_ + "/resampling_conf.ini";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void WriteFile(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  // The value read with a roomy buffer, and the count returned.
  std::pair<std::string, uint32_t> Get(const char* section, const char* key, const char* fallback) {
    char buffer[256];
    std::memset(buffer, '#', sizeof buffer);
    const uint32_t count = GetPrivateProfileStringA(section, key, fallback, buffer, sizeof buffer, path_.c_str());
    return {std::string(buffer, count), count};
  }

  std::string folder_;
  std::string path_;
};

TEST_F(ProfileFile, FindsValuesAsTheWindowsCallDoes) {
  // The file mixes a byte-order mark, a comment, CRLF endings, a padded section name, a padded key
  // and value, quotes, a repeated key, a commented-out key and a second section of the same name.
  WriteFile(
      "\xEF\xBB\xBF; resampling settings\r\n"
      "[Other]\r\n"
      "revision=9\r\n"
      "[ Resampling ]\r\n"
      "  Revision =  2  \r\n"
      "quality=\"1\"\r\n"
      "revision=0\r\n"
      "quoted = 'a b' \r\n"
      "; quality=2\r\n"
      "empty=\r\n"
      "[resampling]\r\n"
      "late=1\r\n");
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } const cases[] = {
      {"Resampling", "revision", "2"},   // case-insensitive key; first of repeated keys
      {"RESAMPLING", "REVISION", "2"},   // case-insensitive section
      {"Resampling", "quality", "1"},    // quotes removed
      {"Resampling", "quoted", "a b"},
      {"Resampling", "empty", ""},
      {"Resampling", "late", "dflt"},    // only the first section of a name counts
      {"Resampling", "missing", "dflt"},
      {"Missing", "revision", "dflt"},
      {"Other", "revision", "9"},
  };
  for (const auto& c : cases) {
    const auto [value, count] = Get(c.section, c.key, "dflt");
    EXPECT_EQ(value, c.expected) << c.section << "/" << c.key;
    // The count excludes the terminator and matches the default too: "dflt" gives 4.
    EXPECT_EQ(count, std::strlen(c.expected));
  }
}

TEST_F(ProfileFile, AMissingFileGivesTheDefaultWithoutTrailingBlanks) {
  // Trailing blanks are cut from the default ("2  " gives "2"), and a null default gives an empty
  // value.
  EXPECT_EQ(Get("Resampling", "revision", "2  ").first, "2");
  EXPECT_EQ(Get("Resampling", "revision", nullptr).first, "");
}

TEST_F(ProfileFile, CopiesAtMostSizeMinusOneCharacters) {
  WriteFile("[s]\nkey=abcdef\n");
  char buffer[6] = {'#', '#', '#', '#', '#', '#'};
  // With size 4 three characters and a terminator fit, so 3 is returned. The element after the
  // given size keeps its filler. A zero size or a null buffer returns zero.
  EXPECT_EQ(GetPrivateProfileStringA("s", "key", "", buffer, 4, path_.c_str()), 3u);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(buffer[4], '#');
  EXPECT_EQ(GetPrivateProfileStringA("s", "key", "", buffer, 0, path_.c_str()), 0u);
  EXPECT_EQ(GetPrivateProfileStringA("s", "key", "", nullptr, 4, path_.c_str()), 0u);
}

TEST_F(ProfileFile, ListsKeysAndSectionsForNullNames) {
  WriteFile("[a]\nx=1\ny=2\n[b]\n");
  char buffer[16];
  uint32_t count = GetPrivateProfileStringA("a", nullptr, "", buffer, sizeof buffer, path_.c_str());
  // A null key lists the section's keys, each ending in a zero, plus one extra zero at the end.
  // The count leaves out that last zero, so count + 1 bytes are compared. A null section lists the
  // section names in the same way.
  EXPECT_EQ(std::string(buffer, count + 1), std::string("x\0y\0\0", 5));
  count = GetPrivateProfileStringA(nullptr, nullptr, "", buffer, sizeof buffer, path_.c_str());
  EXPECT_EQ(std::string(buffer, count + 1), std::string("a\0b\0\0", 5));
  // With room for 4 only "x" fits with both final zeros, so 2 is returned and the rest is zero.
  count = GetPrivateProfileStringA("a", nullptr, "", buffer, 4, path_.c_str());
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::string(buffer, 4), std::string("x\0\0\0", 4)) << "a cut list still ends in two zeros";
}

TEST(Registry, RootPathIsTheFolderOfTheLoadedCode) {
  // The tests link the library's objects into the test program, so that is the loaded code here.
  const std::string folder = LibraryDirectory();
  ASSERT_FALSE(folder.empty());
  // canonical resolves the /proc link to the real path of the running program.
  EXPECT_EQ(folder, std::filesystem::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(ExecutableDirectory(), folder);
  EXPECT_EQ(ReadRegistryString(kCommonRegistryKey, kRootPathValue), folder);
  // This differently spelled key path, with a lowercase value name, must still find the root path.
  EXPECT_EQ(ReadRegistryString("software/wow6432node/tarnelix3/common/", "root_path"), folder);
  // Any other value name, or any other key, gives no value.
  EXPECT_EQ(ReadRegistryString(kCommonRegistryKey, "OTHER"), std::nullopt);
  EXPECT_EQ(ReadRegistryString("SOFTWARE\\Other", kRootPathValue), std::nullopt);
}

TEST(Registry, RootPathDoesNotTrustTheProgramsArgumentZero) {
  // A program may be started under any argument zero (launchers and login shells do so). Run the
  // test above again in this program started as "/usr/bin/env": it must still find its own folder.
  char arg0[] = "/usr/bin/env";
  // The filter makes the child run only the root-path test, so the child's exit status is that
  // test's result.
  char filter[] = "--gtest_filter=Registry.RootPathIsTheFolderOfTheLoadedCode";
  char* const arguments[] = {arg0, filter, nullptr};
  pid_t child = 0;
  // The child runs this same program with argument zero set to /usr/bin/env and inherits the
  // current environment.
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, arguments, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has not exited, so this must hold before its exit code can be read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tkz::platform
