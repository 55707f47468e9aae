#pragma once

// An engine of the library's manager on the synthetic test voice, configured and started in one mode
// (1 sequenced, 2 real-time), and the synthesis instance behind it. Everything is torn down again when
// the object goes, whether or not the test got to its end.
//
//   StartedTestEngine e;
//   ASSERT_NO_FATAL_FAILURE(e.Start(1));
//   e.engine->Render(...);  e.Instance()->GetTimeline() ...

#include <gtest/gtest.h>

#include <string>

#include "api/engine_globals.h"
#include "api/engine_slots.h"
#include "api/manager.h"
#include "support/fake_catalogue.h"
#include "synth/instance/synth_instance.h"
#include "tkz/tkz.h"

namespace TKZ5 {

// Everything a test's engines and manager leave behind, gone: every engine still in a slot, the
// manager (when given) and the engine's initialisation.
inline void TearDownEngineManager(IManager* manager) {
  for (int32_t slot = 0; slot < kEngineSlotCount; ++slot) {
    if (EngineSlotInstance(slot) != nullptr) DestroyEngineSlot(slot);
  }
  if (manager != nullptr) {
    GLN_TKZ_TerminateManager(manager);
    GLN_TKZ_DestroyManager(manager);
  }
  TerminateSynthesis();
}

struct StartedTestEngine {
  tkz::test::FakeCatalogue catalogue;
  IManager* manager = nullptr;
  IEngine* engine = nullptr;

  void Start(int32_t mode) {
    const std::string root = TKZ_TEST_VOICES_DIR;
    catalogue.AddVoice(u"testvoice", root + "/testvoice/testvoice.ddi", 0, 0);
    catalogue.AddCommonDatabase(root + "/common/common.ddi");
    manager = GLN_TKZ_CreateManager();
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(GLN_TKZ_InitializeManager(manager, &catalogue), 0);
    engine = manager->CreateEngine();
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->Configure(EngineConfig{44100, 256, "testvoice", 0, 0, mode, 0}), 0);
    ASSERT_EQ(engine->Start(), 0);
  }

  // The synthesis instance of the engine (the only one in the slot table); null before Start.
  SynthInstance* Instance() const {
    SynthInstance* instance = nullptr;
    for (int32_t slot = 0; slot < kEngineSlotCount && instance == nullptr; ++slot) instance = EngineSlotInstance(slot);
    return instance;
  }

  ~StartedTestEngine() { TearDownEngineManager(manager); }
};

}  // namespace TKZ5
