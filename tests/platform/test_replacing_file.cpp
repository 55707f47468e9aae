#include "platform/replacing_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/byte_builder.h"
#include "support/failing_paths.h"

namespace {

using tkz::platform::ReplacingFile;
using tkz::test::TempFile;

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

// A new file reaches its name only at Commit; until then the old file stays whole under it, and an
// abandoned file leaves neither a temporary nor a change behind.
TEST(ReplacingFile, TheNameChangesOnlyWhenTheFileIsWhole) {
  const std::string folder = std::filesystem::temp_directory_path() / ("tkz_replacing_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/take.bin";
  {
    FILE* old = std::fopen(path.c_str(), "wb");
    ASSERT_NE(old, nullptr);
    std::fputs("old", old);
    std::fclose(old);
  }
  {
    ReplacingFile file(path, "wb");
    ASSERT_NE(file.get(), nullptr);
    EXPECT_FALSE(file.InPlace());
    std::fputs("half", file.get());
    std::fflush(file.get());
    EXPECT_EQ(TempFile::ReadFile(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(FolderEntries(folder).size(), 2u);  // the old file and the one beside it
  }  // abandoned
  EXPECT_EQ(TempFile::ReadFile(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"take.bin"});
  {
    ReplacingFile file(path, "wb");
    std::fputs("new", file.get());
    EXPECT_TRUE(file.Commit());
  }
  EXPECT_EQ(TempFile::ReadFile(path), (std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"take.bin"});
  // Kept open: the file is under its name and still readable through the handle.
  FILE* kept = nullptr;
  {
    ReplacingFile file(path, "wb+");
    std::fputs("kept", file.get());
    EXPECT_TRUE(file.KeepOpen(&kept));
  }
  ASSERT_NE(kept, nullptr);
  std::rewind(kept);
  char text[5] = {};
  EXPECT_EQ(std::fread(text, 1, 4, kept), 4u);
  EXPECT_STREQ(text, "kept");
  std::fclose(kept);
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"take.bin"});
  std::filesystem::remove_all(folder);
}

// What cannot be written is reported: a device that takes nothing (written in place, it cannot be
// replaced), and a folder that cannot be written (nothing is opened, nothing is left there).
TEST(ReplacingFile, FailuresAreReported) {
  tkz::test::FailingPaths paths;
  {
    ReplacingFile file(paths.full, "wb");
    ASSERT_NE(file.get(), nullptr);
    EXPECT_TRUE(file.InPlace());
    const std::vector<char> block(100000, 'x');
    std::fwrite(block.data(), 1, block.size(), file.get());
    EXPECT_FALSE(file.Commit());
  }
  {
    ReplacingFile file(paths.full, "wb");
    std::fputs("small", file.get());  // buffered: only the flush meets the full device
    FILE* out = nullptr;
    EXPECT_FALSE(file.KeepOpen(&out));
    ASSERT_NE(out, nullptr);
    std::fclose(out);
  }
  {
    ReplacingFile file(paths.Unwritable("take.bin"), "wb");
    EXPECT_EQ(file.get(), nullptr);
    EXPECT_FALSE(file.Commit());
  }
  EXPECT_TRUE(paths.UnwritableLeftEmpty());
}

}  // namespace
