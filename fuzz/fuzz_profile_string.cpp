// Feeds arbitrary bytes to the profile-string reader as the contents of an INI file, asking for
// values, key lists and section lists into buffers of several sizes, and to the converter's reader of
// "resampling_conf.ini", whose settings must come out in 0 .. 2 whatever the file holds.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "api/resample.h"
#include "platform/config.h"

namespace {

// One scratch folder per process in the temporary folder (TMPDIR, else /tmp) holding the file, removed
// at exit (plain arrays: nothing is destroyed before that).
char scratchFolder[PATH_MAX];
char scratchFile[sizeof(scratchFolder) + 32];

const char* ScratchFile() {
  static const bool made = [] {
    const std::string pattern = (std::filesystem::temp_directory_path() / "tkz_fuzz_profile_XXXXXX").string();
    if (pattern.size() >= sizeof(scratchFolder)) return false;
    std::memcpy(scratchFolder, pattern.c_str(), pattern.size() + 1);
    if (mkdtemp(scratchFolder) == nullptr) return false;
    std::snprintf(scratchFile, sizeof(scratchFile), "%s/resampling_conf.ini", scratchFolder);
    std::atexit([] {
      unlink(scratchFile);
      rmdir(scratchFolder);
    });
    return true;
  }();
  return made ? scratchFile : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = ScratchFile();
  if (path == nullptr) return 0;
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);

  using tkz::platform::GetPrivateProfileStringA;
  char buffer[300];
  for (uint32_t capacity : {1u, 2u, 3u, 16u, 300u}) {
    const uint32_t count = GetPrivateProfileStringA("Resampling", "quality", "0", buffer, capacity, path);
    if (count >= capacity || buffer[count] != '\0') std::abort();
    GetPrivateProfileStringA("Resampling", nullptr, "", buffer, capacity, path);
    GetPrivateProfileStringA(nullptr, nullptr, "", buffer, capacity, path);
  }

  int32_t revision = 2, quality = 0;
  if (TKZ5::ReadResamplingConfiguration(scratchFolder, &revision, &quality) != 0) std::abort();
  if (revision < 0 || revision > 2 || quality < 0 || quality > 2) std::abort();
  if (revision < 2 && quality != 0) std::abort();  // quality is read only with revision 2
  const TKZ5::CReSample converter{std::string(scratchFolder)};
  if (converter.GetRevision() != revision || converter.GetQuality() != quality) std::abort();
  return 0;
}
