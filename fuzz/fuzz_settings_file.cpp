// Feeds arbitrary bytes to the settings reader as the contents of a settings file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer; an empty file reads nothing anyway
  std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (file == nullptr) return 0;
  TKZ5::SettingsFile settings;
  char* name = nullptr;
  char* language = nullptr;
  int32_t flag = 0;
  int32_t count = 0;
  float rate = 0.0f;
  settings.RegisterString("Name", &name, "Undefined");
  settings.RegisterFloat("SamplingRate", &rate, 44100.0f);
  settings.RegisterString("Language", &language, nullptr);
  settings.RegisterBool("Flag", &flag, 0);
  settings.RegisterInt("Count", &count, 0);
  settings.ReadFrom(file);  // the same path Read takes after opening its file
  std::fclose(file);
  std::free(name);
  std::free(language);
  return 0;
}
