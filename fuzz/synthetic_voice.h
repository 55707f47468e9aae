#pragma once

// The small synthetic voice (Sil, a, k; tools/test_voices) behind a registry, for fuzz targets that
// plan notes: written once into a temporary folder of its own and bound as (bank 0, program 0); and a
// score on it (instance double, timeline, sequencer) with the planner an engine installs. A target
// keeps both in function-local statics:
//
//   static tkz_fuzz::SyntheticVoice voice("rt");
//   static tkz_fuzz::PlanningEngine engine(TKZ5::TrackTimeline::kRealtime, &voice.registry);
//
// Guarantees: the voice is loaded before the constructor returns; any failure traps (the target
// cannot run without it). The folder is removed when the voice is destroyed (at the target's normal
// exit).

#include <filesystem>
#include <string>

#include <unistd.h>

#include "score/note_sequencer.h"
#include "score/track_timeline.h"
#include "score/unit_note_planner.h"
#include "tests/support/fake_catalogue.h"
#include "tests/support/fake_synth_instance.h"
#include "tools/test_voices/test_voice_library.h"
#include "voicedb/voice_registry.h"

namespace tkz_fuzz {

struct SyntheticVoice {
  explicit SyntheticVoice(const char* tag) {
    folder = (std::filesystem::temp_directory_path() /
              ("tkz-fuzz-" + std::string(tag) + "-" + std::to_string(::getpid())))
                 .string();
    tkz::testvoices::VoiceOptions options;
    options.minimal = true;
    options.withTimbre = false;
    options.withGrowl = false;
    std::string error;
    if (tkz::testvoices::WriteTestVoice(folder, options, &error) != 0) __builtin_trap();
    catalogue.AddVoice(u"testvoice", folder + "/testvoice.ddi", 0, 0);
    registry.SetVoiceCatalogue(&catalogue);
    registry.Initialize();
    if (registry.GetOrLoadSinger(0, 0) == nullptr) __builtin_trap();
  }
  ~SyntheticVoice() {
    registry.Unload();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::string folder;
  tkz::test::FakeCatalogue catalogue;
  TKZ5::VoiceRegistry registry;
};

struct PlanningEngine {
  PlanningEngine(TKZ5::TrackTimeline::Mode mode, TKZ5::VoiceRegistry* registry) {
    instance.registry = registry;
    tkz::test::SetUpScore(instance, timeline, sequencer, mode);
    sequencer.SetPlanner(&TKZ5::UnitNotePlanner::Instance());
  }
  tkz::test::FakeSynthInstance instance;
  TKZ5::TrackTimeline timeline;
  TKZ5::NoteSequencer sequencer;
};

}  // namespace tkz_fuzz
