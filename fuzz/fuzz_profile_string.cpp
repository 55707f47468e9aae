// Feeds arbitrary bytes to the profile-string reader as the contents of an INI file, asking for
// values, key lists and section lists into buffers of several sizes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/config.h"

namespace {

// One scratch file per process, removed at exit (a plain array: nothing is destroyed before that).
char scratchPath[] = "/tmp/tkz_fuzz_profile_XXXXXX";

const char* ScratchPath() {
  static const bool made = [] {
    const int fd = mkstemp(scratchPath);
    if (fd < 0) return false;
    close(fd);
    std::atexit([] { unlink(scratchPath); });
    return true;
  }();
  return made ? scratchPath : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = ScratchPath();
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
  return 0;
}
