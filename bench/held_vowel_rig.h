#pragma once

// The benchmarks' engine on the small synthetic voice: the test voices written once per program into a
// temporary folder and loaded into a registry, and a started sequenced instance holding one note on the
// stationary "a" from frame 0, for the benchmark to lay out frame by frame.
//
//   TKZ5::NoteEvent* note = nullptr;
//   auto instance = tkz_bench::HeldVowelInstance("tkz_bench_mine", 12000, &note);
//   note->stationary = 1;   // then the frames' slots and parameters on instance->GetTimeline()
//
// Include it in one source file of a benchmark program.

#include <filesystem>
#include <memory>
#include <string>

#include "synth/instance/synth_instance.h"
#include "tests/support/fake_catalogue.h"
#include "tools/test_voices/test_voice_library.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"
#include "voicedb/voice_registry.h"

namespace tkz_bench {

struct TestVoiceRig {
  explicit TestVoiceRig(const std::string& folderName) {
    const auto folder = std::filesystem::temp_directory_path() / folderName;
    tkz::testvoices::WriteTestVoices(folder.string());
    catalogue.AddVoice(u"testvoice", (folder / "testvoice" / "testvoice.ddi").string(), 0, 0);
    catalogue.AddCommonDatabase((folder / "common" / "common.ddi").string());
    registry.SetVoiceCatalogue(&catalogue);
    registry.Initialize();
    registry.GetOrLoadSinger(0, 0);
  }
  tkz::test::FakeCatalogue catalogue;
  TKZ5::VoiceRegistry registry;
};

// The program's rig, made on the first call (with that call's folder name) and kept to the end.
inline TestVoiceRig& TheTestVoiceRig(const std::string& folderName) {
  static TestVoiceRig* rig = new TestVoiceRig(folderName);
  return *rig;
}

// A started sequenced instance with one note of `length` frames on part 4 of the stationary "a".
inline std::unique_ptr<TKZ5::SynthInstance> HeldVowelInstance(const std::string& folderName, int length,
                                                              TKZ5::NoteEvent** note) {
  using namespace TKZ5;
  TestVoiceRig& rig = TheTestVoiceRig(folderName);
  auto instance = std::make_unique<SynthInstance>(&rig.registry, nullptr);
  VoiceSetup setup;
  setup.mode = 1;
  instance->LoadVoice(setup);
  instance->Start();
  CDBSinger* singer = rig.registry.FindSingerById(0, 0);
  auto* voice = dynamic_cast<CDBVoice*>(singer->FindChild("voice"));
  auto* normal = dynamic_cast<CDBData*>(voice->stationary->FindChild("normal"));
  const int a = singer->GetDictionary()->FindPhoneme("a");
  NoteEvent& event = *instance->GetTimeline()->PushNoteEvent(length);
  event.candidate.part = normal->FindPhU(a)->PartAt(4);
  event.leftPhoneme = a;
  event.rightPhoneme = -1;
  event.bank = 0;
  event.program = 0;
  if (note != nullptr) *note = &event;
  return instance;
}

}  // namespace tkz_bench
