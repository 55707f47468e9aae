#pragma once

#include <cstdint>
#include <cstdlib>

#include "base/text/settings_file.h"

// The keys that the settings fuzz target reads with and its seed writer writes with, so that every
// seed names keys the target knows: each of the four value types, two strings among them.
struct SettingsFuzzKeys {
  SettingsFuzzKeys() {
    settings.RegisterString("Name", &name, "Undefined");
    settings.RegisterFloat("SamplingRate", &rate, 44100.0f);
    settings.RegisterString("Language", &language, "japanese");
    settings.RegisterBool("Flag", &flag, 1);
    settings.RegisterInt("Count", &count, -3);
  }
  ~SettingsFuzzKeys() {
    std::free(name);
    std::free(language);
  }
  SettingsFuzzKeys(const SettingsFuzzKeys&) = delete;
  SettingsFuzzKeys& operator=(const SettingsFuzzKeys&) = delete;

  TKZ5::SettingsFile settings;
  char* name = nullptr;
  char* language = nullptr;
  int32_t flag = 0;
  int32_t count = 0;
  float rate = 0.0f;
};
