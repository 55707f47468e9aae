// A host's NRPN notes reach the engine's note planner: an engine configured in the sequenced mode on
// the synthetic voice plans a note sent with its render calls into unit events and a note record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/engine_globals.h"
#include "api/engine_slots.h"
#include "api/manager.h"
#include "score/track_timeline.h"
#include "support/fake_catalogue.h"
#include "support/nrpn_encoder.h"
#include "synth/synth_instance.h"
#include "tkz/tkz.h"

namespace TKZ5 {
namespace {

TEST(EngineNotes, ASequencedEnginePlansTheNotesItIsSent) {
  const std::string root = TKZ_TEST_VOICES_DIR;
  tkz::test::FakeCatalogue catalogue;
  catalogue.AddVoice(u"testvoice", root + "/testvoice/testvoice.ddi", 0, 0);
  catalogue.AddCommonDatabase(root + "/common/common.ddi");
  IManager* manager = GLN_TKZ_CreateManager();
  ASSERT_NE(manager, nullptr);
  ASSERT_EQ(GLN_TKZ_InitializeManager(manager, &catalogue), 0);
  IEngine* engine = manager->CreateEngine();
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->Configure(EngineConfig{44100, 256, "testvoice", 0, 0, 1, 0}), 0);
  ASSERT_EQ(engine->Start(), 0);

  tkz::test::NrpnEncoder nrpn;
  nrpn.Note(tkz::test::NoteSpec().Key(60).Ms(500).Lyric({"k", "a"}));
  std::vector<int16_t> samples(256);
  PcmBuffer out{256, samples.data()};
  ASSERT_EQ(engine->Render(nrpn.List(), &out), 0);

  SynthInstance* instance = nullptr;
  for (int32_t slot = 0; slot < kEngineSlotCount && instance == nullptr; ++slot) instance = EngineSlotInstance(slot);
  ASSERT_NE(instance, nullptr);
  TrackTimeline* timeline = instance->GetTimeline();
  ASSERT_NE(timeline, nullptr);
  EXPECT_EQ(timeline->NoteRecordCount(), 1);
  bool unitEvent = false;
  for (int32_t i = 0; i < timeline->Events().Count(); ++i) unitEvent = unitEvent || timeline->Events().At(i).candidate.part != nullptr;
  EXPECT_TRUE(unitEvent);
  for (int frame = 0; frame < 40; ++frame) ASSERT_EQ(engine->Render(MidiEventList{0, nullptr}, &out), 0);

  for (int32_t slot = 0; slot < kEngineSlotCount; ++slot) {
    if (EngineSlotInstance(slot) != nullptr) DestroyEngineSlot(slot);
  }
  GLN_TKZ_TerminateManager(manager);
  GLN_TKZ_DestroyManager(manager);
  TerminateSynthesis();
}

}  // namespace
}  // namespace TKZ5
