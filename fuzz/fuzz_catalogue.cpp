// Drives the engine's initialisation and termination with a host catalogue built from the input:
// voices, common databases and multiphone folders with null objects, negative and out-of-range ids,
// long, empty and null texts, and counts that disagree with what the catalogue returns.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/engine_lock.h"
#include "tkz/tkz.h"
#include "tools/engine_fuzz_script.h"
#include "voicedb/voice_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tkz_fuzz::ByteReader reader(data, size);
  tkz_fuzz::CatalogueSpec spec;
  tkz_fuzz::Fields(reader, spec);
  tkz::test::FakeCatalogue catalogue;
  tkz_fuzz::BuildCatalogue(spec, catalogue);

  TKZ5::IManager* manager = GLN_TKZ_CreateManager();
  if (manager == nullptr) return 0;
  if (GLN_TKZ_InitializeManager(manager, &catalogue) == 0) {
    TKZ5::VoiceRegistry& registry = TKZ5::GlobalVoiceRegistry();
    for (const auto& [bank, program] : spec.lookups) {
      if (registry.FindSingerById(bank, program) == nullptr) registry.GetOrLoadSinger(bank, program);
      TKZ5::VoiceRequest request;
      registry.GetVoiceInfo(bank, program, &request);
      registry.FindTimbreShaper(bank, program);
      registry.FindKlivDatabase(bank);
    }
    if (TKZ5::IEngine* engine = manager->CreateEngine()) {
      engine->Configure(TKZ5::EngineConfig{44100, 256, "fuzz", 0, 0, 1, 0});
      engine->Release();
    }
  }
  GLN_TKZ_TerminateManager(manager);
  GLN_TKZ_DestroyManager(manager);
  return 0;
}
