#pragma once

// Where a write must fail, for the tests of every writer:
// - the full device (/dev/full): opening works, every write fails once it reaches the device;
// - a file in a folder that cannot be written: a folder without write permission, or, when the tests
//   run with the power to write there anyway (as root), a path below a regular file, which no one can
//   create. Which of the two is used is detected, never assumed, so the case is never silently skipped.
//
//   tkz::test::FailingPaths paths;
//   EXPECT_NE(writer.Save(paths.full.c_str()), 0);
//   EXPECT_NE(writer.Save(paths.Unwritable("take.sms").c_str()), 0);
//   EXPECT_TRUE(paths.UnwritableLeftEmpty());   // no half file and no temporary left behind

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace tkz::test {

class FailingPaths {
 public:
  FailingPaths() {
    char pattern[] = "/tmp/tkz_failing_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    const std::string locked = root_ + "/locked";
    ::mkdir(locked.c_str(), 0755);
    ::chmod(locked.c_str(), 0555);
    const std::string probe = locked + "/probe";
    FILE* file = std::fopen(probe.c_str(), "wb");
    if (file == nullptr) {
      folder_ = locked;
      return;
    }
    // Permissions do not stop this process: a folder that is really a regular file does.
    std::fclose(file);
    std::remove(probe.c_str());
    const std::string plain = root_ + "/plain";
    if (FILE* f = std::fopen(plain.c_str(), "wb")) std::fclose(f);
    folder_ = plain;
    belowFile_ = true;
  }
  ~FailingPaths() {
    if (root_.empty()) return;
    ::chmod((root_ + "/locked").c_str(), 0755);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FailingPaths(const FailingPaths&) = delete;
  FailingPaths& operator=(const FailingPaths&) = delete;

  // The full device.
  const std::string full = "/dev/full";
  // A name in the folder that cannot be written.
  std::string Unwritable(const std::string& name) const { return folder_ + "/" + name; }
  // The folder itself (for writers that are given a folder).
  const std::string& UnwritableFolder() const { return folder_; }
  // Whether the unwritable folder is a path below a regular file (the tests run as root).
  bool BelowFile() const { return belowFile_; }
  // Nothing was created where nothing could be written (a locked folder stays empty).
  bool UnwritableLeftEmpty() const {
    if (belowFile_) return std::filesystem::is_regular_file(folder_);
    std::error_code error;
    return std::filesystem::is_empty(folder_, error) && !error;
  }

 private:
  std::string root_;
  std::string folder_;
  bool belowFile_ = false;
};

}  // namespace tkz::test
