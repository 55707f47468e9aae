// Feeds arbitrary bytes to the settings reader as the contents of a settings file.
#include <cstdint>
#include <cstdio>

#include "tools/settings_fuzz_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer; an empty file reads nothing anyway
  std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (file == nullptr) return 0;
  SettingsFuzzKeys keys;
  keys.settings.ReadFrom(file);  // the same path Read takes after opening its file
  std::fclose(file);
  return 0;
}
