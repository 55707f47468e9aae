// Feeds arbitrary bytes to the settings reader as the contents of a settings file.
#include <cstdint>
#include <cstdio>

#include "fuzz/memory_file.h"
#include "tools/settings_fuzz_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // an empty file reads nothing
  const fuzz_memory::InputFile file(data, size);
  if (file.get() == nullptr) return 0;
  SettingsFuzzKeys keys;
  keys.settings.ReadFrom(file.get());  // the same path Read takes after opening its file
  return 0;
}
