#pragma once

// The synthetic test voice behind a registry, as the planners find it: a score harness whose instance
// answers the registry, with the main test voice as (bank 0, program 0) and, when asked, a variant
// written by the voice library (more phoneme classes, the three-phoneme unit a k o, short stationary
// parts) as (0, 1) or the program given.
//
//   UnitVoice voice;                            // main voice only
//   UnitVoice variant(VariantVoice());          // and the variant as program 1
//   UnitVoice apart(VariantVoice(), 2);         // the variant as program 2, none as program 1
//   CDBSinger* singer = voice.Singer(0, 0);

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "support/fake_catalogue.h"
#include "support/score_harness.h"
#include "test_voices/test_voice_library.h"
#include "voicedb/singer_database.h"
#include "voicedb/voice.h"
#include "voicedb/voice_registry.h"

namespace tkz::test {

inline testvoices::VoiceOptions VariantVoice() {
  testvoices::VoiceOptions options;
  options.name = "variant";
  options.vowels = {"a", "o"};
  options.withTimbre = false;
  options.withGrowl = false;
  options.extraPhonemeClasses = true;
  options.threePhonemeUnit = true;
  return options;
}

struct UnitVoice {
  explicit UnitVoice(std::optional<testvoices::VoiceOptions> variant = std::nullopt, int variantProgram = 1) {
    const std::string root = TKZ_TEST_VOICES_DIR;
    catalogue.AddVoice(u"testvoice", root + "/testvoice/testvoice.ddi", 0, 0);
    if (variant) {
      const std::string folder = (std::filesystem::temp_directory_path() /
                                  ("tkz-unitsel-" + variant->name + "-" + std::to_string(::getpid())))
                                     .string();
      std::string error;
      EXPECT_EQ(testvoices::WriteTestVoice(folder, *variant, &error), 0) << error;
      variantFolder = folder;
      catalogue.AddVoice(u"variant", folder + "/" + variant->name + ".ddi", 0, variantProgram);
    }
    catalogue.AddCommonDatabase(root + "/common/common.ddi");
    registry.SetVoiceCatalogue(&catalogue);
    EXPECT_TRUE(registry.Initialize());
    score.instance.registry = &registry;
  }
  ~UnitVoice() {
    registry.Unload();
    if (!variantFolder.empty()) std::filesystem::remove_all(variantFolder);
  }

  TKZ5::CDBSinger* Singer(int bank, int program) {
    TKZ5::CDBSinger* singer = registry.FindSingerById(bank, program);
    return singer != nullptr ? singer : registry.GetOrLoadSinger(bank, program);
  }
  TKZ5::CDBVoice* Voice(int bank, int program) {
    TKZ5::CDBSinger* singer = Singer(bank, program);
    return singer != nullptr ? dynamic_cast<TKZ5::CDBVoice*>(singer->FindChild("voice")) : nullptr;
  }

  FakeCatalogue catalogue;
  TKZ5::VoiceRegistry registry;
  ScoreHarness score{TKZ5::TrackTimeline::kSequenced};
  std::string variantFolder;
};

}  // namespace tkz::test
