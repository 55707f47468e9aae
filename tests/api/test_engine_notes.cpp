// A host's NRPN notes reach the engine's note planner: an engine configured in the sequenced mode on
// the synthetic voice plans a note sent with its render calls into unit events and a note record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "score/track_timeline.h"
#include "started_test_engine.h"
#include "support/nrpn_encoder.h"
#include "synth/synth_instance.h"
#include "tkz/tkz.h"

namespace TKZ5 {
namespace {

TEST(EngineNotes, ASequencedEnginePlansTheNotesItIsSent) {
  StartedTestEngine started;
  ASSERT_NO_FATAL_FAILURE(started.Start(1));
  IEngine* engine = started.engine;

  tkz::test::NrpnEncoder nrpn;
  nrpn.Note(tkz::test::NoteSpec().Key(60).Ms(500).Lyric({"k", "a"}));
  std::vector<int16_t> samples(256);
  PcmBuffer out{256, samples.data()};
  ASSERT_EQ(engine->Render(nrpn.List(), &out), 0);

  SynthInstance* instance = started.Instance();
  ASSERT_NE(instance, nullptr);
  TrackTimeline* timeline = instance->GetTimeline();
  ASSERT_NE(timeline, nullptr);
  EXPECT_EQ(timeline->NoteRecordCount(), 1);
  bool unitEvent = false;
  for (int32_t i = 0; i < timeline->Events().Count(); ++i) unitEvent = unitEvent || timeline->Events().At(i).candidate.part != nullptr;
  EXPECT_TRUE(unitEvent);
  for (int frame = 0; frame < 40; ++frame) ASSERT_EQ(engine->Render(MidiEventList{0, nullptr}, &out), 0);

}

}  // namespace
}  // namespace TKZ5
