// Writes settings files made by our own writer as fuzz seeds into <folder>/fuzz_settings_file/.
#include <string>

#include "tools/seed_files.h"
#include "tools/settings_fuzz_keys.h"

int main(int argc, char** argv) {
  std::string folder;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_settings_file", &folder)) return status;
  int failures = 0;
  // Each key set is written to its own file in the target folder, and whatever Error() reports
  // afterwards is added to failures, so every file is attempted and any nonzero error count makes
  // main return 1.
  const auto write = [&](SettingsFuzzKeys& keys, const char* fileName) {
    keys.settings.Write((folder + "/" + fileName).c_str());
    failures += keys.settings.Error();
  };

  SettingsFuzzKeys defaults;
  write(defaults, "defaults.inf");

  SettingsFuzzKeys multiLine;
  multiLine.settings.SetValue("Name", "two\nlines");
  multiLine.settings.SetValue("SamplingRate", "22050.5");
  multiLine.settings.SetValue("Language", "C:\\voices\\\"quoted\"");  // written with escapes
  multiLine.settings.SetValue("Flag", "false");
  write(multiLine, "multiline.inf");

  SettingsFuzzKeys longValue;
  // Seven hundred 'a' characters make one long value, written next to an empty Language and a
  // Count of INT32_MAX.
  longValue.settings.SetValue("Name", std::string(700, 'a').c_str());
  longValue.settings.SetValue("Language", "");
  longValue.settings.SetValue("Count", "2147483647");
  write(longValue, "long.inf");

  return failures == 0 ? 0 : 1;
}
