/*
 * Tests path helpers that treat slash and backslash alike as separators. They add a separator only
 * when one is missing, join and split paths, and take a path apart into folder and file name. They
 * also confine a stored name to a folder by refusing empty, absolute, drive-qualified or escaping
 * names.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

namespace tkz::platform {
namespace {

TEST(Path, AppendsASeparatorOnlyWhenMissing) {
  struct Case {
    const char* path;
    const char* expected;
  } const cases[] = {
      {"/voices", "/voices/"}, {"/voices/", "/voices/"}, {"C:\\voices\\", "C:\\voices\\"}, {"", ""},
  };
  // An empty path stays empty rather than gaining a separator.
  for (const auto& c : cases) EXPECT_EQ(WithTrailingSeparator(c.path), c.expected) << c.path;
  // A missing separator is added as "/", while an existing backslash is kept.
  EXPECT_EQ(JoinPath("/voices", "kliv.dat"), "/voices/kliv.dat");
  EXPECT_EQ(JoinPath("C:\\voices\\", "kliv.dat"), "C:\\voices\\kliv.dat");
  EXPECT_TRUE(EndsWithSeparator("a\\"));
  EXPECT_FALSE(EndsWithSeparator(""));
}

TEST(Path, TakesPathsApartAtEitherSeparator) {
  // Repeated and trailing separators yield no empty components, and "C:" stays a component of its
  // own.
  EXPECT_EQ(SplitPath("C:\\voices/alto//x\\"), (std::vector<std::string>{"C:", "voices", "alto", "x"}));
  EXPECT_TRUE(SplitPath("").empty());
  struct Case {
    const char* path;
    const char* directory;
    const char* file;
  } const cases[] = {
      {"/voices/alto.ddi", "/voices", "alto.ddi"},
      {"C:\\voices\\alto.ddi", "C:\\voices", "alto.ddi"},
      {"mixed\\dir/name", "mixed\\dir", "name"},
      {"/name", "/", "name"},
      {"name", "", "name"},
      {"/voices/", "/voices", ""},
  };
  // For "/name" the root "/" is kept as the folder, and a trailing separator gives an empty file
  // name.
  for (const auto& c : cases) {
    EXPECT_EQ(DirectoryOf(c.path), c.directory) << c.path;
    EXPECT_EQ(FileNameOf(c.path), c.file) << c.path;
  }
}

TEST(Path, ConfinedPathKeepsStoredNamesInsideTheirFolder) {
  struct Case {
    const char* folder;
    const char* name;
    const char* expected;  // "" = refused
  } const cases[] = {
      {"/voices", "alto.def", "/voices/alto.def"},
      {"/voices/", "sub/alto.def", "/voices/sub/alto.def"},
      {"/voices", "sub\\alto.def", "/voices/sub\\alto.def"},
      {"", "alto.def", "alto.def"},
      {"/voices", "a..b.def", "/voices/a..b.def"},  // ".." inside a name is no component
      {"/voices", "", ""},
      {"/voices", "/etc/passwd", ""},
      {"/voices", "\\server\\share.def", ""},
      {"/voices", "C:\\alto.def", ""},
      {"/voices", "c:alto.def", ""},
      {"/voices", "../alto.def", ""},
      {"/voices", "sub/../../alto.def", ""},
      {"/voices", "sub\\..\\alto.def", ""},
      {"/voices", "sub/..", ""},
  };
  // An expected "" means refused. Any ".." component is refused, even "sub/.." that stays within
  // the folder. An empty folder returns the name unchanged.
  for (const auto& c : cases) EXPECT_EQ(ConfinedPath(c.folder, c.name), c.expected) << c.folder << " + " << c.name;
}

}  // namespace
}  // namespace tkz::platform
