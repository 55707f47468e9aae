#pragma once

// The synthetic test voices behind a registry, for benchmarks that plan notes: written into a
// temporary folder of their own, catalogued with the common database, and the voice (bank 0,
// program 0) loaded before the constructor returns. The destructor unloads it and removes the folder.
//
//   tkz_bench::TestVoiceRegistry voice("rt");
//   instance.registry = &voice.registry;
//
// Guarantees: one folder per tag and process, so benchmarks running side by side do not share files.

#include <filesystem>
#include <string>

#include <unistd.h>

#include "tests/support/fake_catalogue.h"
#include "tools/test_voices/test_voice_library.h"
#include "voicedb/voice_registry.h"

namespace tkz_bench {

// Writes the test voices into a temporary folder named for `tag` and this process, and returns its path.
inline std::string WriteTestVoicesFolder(const char* tag) {
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("tkz-bench-" + std::string(tag) + "-" + std::to_string(::getpid())))
          .string();
  tkz::testvoices::WriteTestVoices(folder);
  return folder;
}

struct TestVoiceRegistry {
  explicit TestVoiceRegistry(const char* tag) {
    folder = WriteTestVoicesFolder(tag);
    catalogue.AddVoice(u"testvoice", folder + "/testvoice/testvoice.ddi", 0, 0);
    catalogue.AddCommonDatabase(folder + "/common/common.ddi");
    registry.SetVoiceCatalogue(&catalogue);
    registry.Initialize();
    registry.GetOrLoadSinger(0, 0);
  }
  ~TestVoiceRegistry() {
    registry.Unload();
    std::filesystem::remove_all(folder);
  }
  TestVoiceRegistry(const TestVoiceRegistry&) = delete;
  TestVoiceRegistry& operator=(const TestVoiceRegistry&) = delete;

  std::string folder;
  tkz::test::FakeCatalogue catalogue;
  TKZ5::VoiceRegistry registry;
};

}  // namespace tkz_bench
