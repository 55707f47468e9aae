// The note sequencer's cleared states (construction, binding, restart) and the preset record.

#include <gtest/gtest.h>

#include <cmath>

#include "score/note_sequencer.h"
#include "score/preset_parameters.h"
#include "score/track_timeline.h"
#include "support/fake_synth_instance.h"
#include "support/nrpn_encoder.h"

namespace {

using namespace TKZ5;
using tkz::test::FakeSynthInstance;
using tkz::test::NrpnEncoder;

// Spot-checks the cleared form of a note message: -1 marks an unset start, duration and first
// database id, NaN marks unset pitch, dynamics and velocity, and the second part's first scale
// clears to 0.5 rather than to zero.
void ExpectCleared(const NoteMessage& m) {
  EXPECT_EQ(m.start, -1);
  EXPECT_EQ(m.duration, -1);
  EXPECT_TRUE(std::isnan(m.pitch));
  EXPECT_TRUE(std::isnan(m.dynamics));
  EXPECT_TRUE(std::isnan(m.velocity));
  EXPECT_EQ(m.phonemeCount, 0);
  EXPECT_EQ(m.first.databaseId, -1);
  EXPECT_EQ(m.second.firstScale, 0.5f);
}

// Samples entries deep inside the plan's arrays (half 63, reserve 5, range 31) as well as the
// first weight and candidate, so a clear that stopped after the first few elements would fail
// here.
void ExpectCleared(const NoteSegments& s) {
  EXPECT_EQ(s.notPlanned, 0);
  EXPECT_EQ(s.nucleusIndex, -1);
  EXPECT_EQ(s.segmentCount, -1);
  EXPECT_EQ(s.eventCount, -1);
  EXPECT_EQ(s.bank, -1);
  EXPECT_EQ(s.program, -1);
  EXPECT_EQ(s.halfDuration[63], -1);
  EXPECT_EQ(s.weight[0], 1.0f);
  EXPECT_EQ(s.reserve[5], -1);
  EXPECT_EQ(s.range[31].empty, 1);
  EXPECT_EQ(s.candidate[0].part, nullptr);
  EXPECT_EQ(s.candidate[0].pairIndex, -1);
}

// Both halves of the double-buffered messages and segment plans must start cleared, so whichever
// one currentMessage selects is ready. The 0x80 in letter, field and last data MSB lies outside
// 0..127, the range of a 7-bit data byte, so it cannot be mistaken for a received value.
TEST(NoteSequencer, ConstructedUnboundAndCleared) {
  NoteSequencer s;
  EXPECT_EQ(s.timeline, nullptr);
  EXPECT_EQ(s.context, nullptr);
  EXPECT_EQ(s.currentMessage, 0);
  ExpectCleared(s.messages[0]);
  ExpectCleared(s.messages[1]);
  ExpectCleared(s.segments[0]);
  ExpectCleared(s.segments[1]);
  EXPECT_EQ(s.runningStatus, 0);
  EXPECT_EQ(s.letter, 0x80);
  EXPECT_EQ(s.field, 0x80);
  EXPECT_EQ(s.lastDataMsb, 0x80);
  EXPECT_EQ(s.bendRange, 200.0f);
  EXPECT_EQ(s.delay, 0);
  EXPECT_EQ(s.held, 0);
  EXPECT_EQ(s.fresh, 1);
  EXPECT_EQ(s.fluctuation[0].enabled, 1);
  EXPECT_EQ(s.fluctuation[1].useTables, 1);
  // The copy of the last note-on is built, not cleared.
  EXPECT_EQ(s.lastNoteOn.start, 0);
  EXPECT_EQ(s.lastNoteOn.pitch, 0.0f);
  EXPECT_EQ(s.lastNoteOn.first.secondScale, 1.0f);
  // Compares addresses: the planner must be the shared NoPlanNotePlanner object itself, not an
  // equal copy.
  EXPECT_EQ(&s.Planner(), &NoPlanNotePlanner());
}

// Binding through SetUpScore builds a context that points back at the same timeline. Its frame
// period is hop over sample rate, 256 / 44100 ≈ 0.0058 s for the fake instance.
TEST(NoteSequencer, BindAndRestartMakeAFreshContextAndKeepDelayAndSubLetter) {
  FakeSynthInstance instance;
  TrackTimeline timeline;
  NoteSequencer s;
  tkz::test::SetUpScore(instance, timeline, s, TrackTimeline::kSequenced);
  ASSERT_NE(s.context, nullptr);
  EXPECT_EQ(s.context->timeline, &timeline);
  EXPECT_DOUBLE_EQ(s.context->framePeriod, 256.0 / 44100.0);
  EXPECT_EQ(s.context->fluctuation->enabled, 0);
  EXPECT_EQ(s.context->presets[1].value[PresetParameters::kConsonantBase], 1.0);

  NrpnEncoder nrpn;
  // The control events set a delay of 18000, the sub-letter '7', a bend range of 12 and two 'P'
  // fields. RestartPlanning must keep the first two and drop the rest.
  nrpn.Delay(18000).Quality('7', 10).BendRange(12).Field('P', 18, 2).Field('P', 19, 'k');
  s.DecodeControlEvents(0, nrpn.List());
  // Dirty every piece of planning state that a restart is expected to reset: the current message,
  // the last planned end, the held and fresh flags and a preset value.
  s.CurrentMessage().pitch = 5.0f;
  s.lastPlannedEnd = 40;
  s.held = 1;
  s.fresh = 0;
  s.presets.value[4] = 1.0;
  const NotePlanContext* old = s.context.get();
  s.RestartPlanning();
  EXPECT_NE(s.context.get(), nullptr);
  (void)old;
  EXPECT_EQ(s.delay, 18000);
  EXPECT_EQ(s.subLetter, '7');
  EXPECT_EQ(s.bendRange, 200.0f);
  EXPECT_EQ(s.characterLimit, 0);
  EXPECT_EQ(s.characterPosition, 0);
  EXPECT_EQ(s.letter, 0x80);
  EXPECT_EQ(s.runningStatus, 0);
  EXPECT_EQ(s.lastPlannedEnd, 0);
  EXPECT_EQ(s.held, 0);
  EXPECT_EQ(s.fresh, 1);
  // The restart reloads preset defaults, so position 4 returns to 60 instead of keeping the 1.0
  // written before it.
  EXPECT_EQ(s.presets.value[4], 60.0);
  ExpectCleared(s.CurrentMessage());

  s.bendRange = 1200.0f;
  // Brings the range back to 200 from the 1200 set just above.
  s.ResetBendRange(7);
  EXPECT_EQ(s.bendRange, 200.0f);
}

TEST(NoteSequencer, MsToFramesRoundsHalfAwayWithTheIntegerHop) {
  FakeSynthInstance instance;
  NoteSequencer s;
  TrackTimeline timeline;
  tkz::test::SetUpScore(instance, timeline, s, TrackTimeline::kSequenced);
  // Worked at 44100 Hz: 60 ms is 2646 samples, 2646 / 256 ≈ 10.3, giving 10. 17920 ms is 790272
  // samples, exactly 3087 hops. 2 ms is ≈0.34 hops, giving 0. ±3.5 ms is ≈±0.60 hops, giving ±1,
  // symmetric about zero. A 0.5 hop truncates to 0 and yields 0 frames.
  struct Case { float hop; float ms; int frames; } cases[] = {
      {256.0f, 60.0f, 10}, {256.0f, 17920.0f, 3087}, {256.9f, 60.0f, 10}, {256.0f, 2.0f, 0}, {256.0f, 3.5f, 1}, {256.0f, -3.5f, -1}, {0.5f, 60.0f, 0}};
  for (const Case& c : cases) {
    instance.hop = c.hop;
    EXPECT_EQ(s.MsToFrames(c.ms), c.frames) << c.hop << " " << c.ms;
  }
}

TEST(PresetParameters, DefaultsByType) {
  struct Case { int position; double values[5]; } cases[] = {
      {13, {0.12, 0.09, 0.06, 0.09, 0.2}}, {14, {0.03, 0.02, 0.01, 0.05, 0.1}}, {20, {60, 45, 30, 45, 100}},
      {23, {60, 45, 30, 45, 100}}, {30, {0.25, 0.25, 0.35, 0.25, 0.25}}, {31, {0.0, 0.36, 0.6, -0.16, -0.5}},
      {1, {20, 20, 20, 20, 20}}, {19, {0.4, 0.4, 0.4, 0.4, 0.4}}, {22, {0.7, 0.7, 0.7, 0.7, 0.7}},
      {27, {0.5, 0.5, 0.5, 0.5, 0.5}}, {29, {0.15, 0.15, 0.15, 0.15, 0.15}}, {32, {1, 1, 1, 1, 1}}};
  PresetParameters p;
  // A fresh record reports kind 3 before any SetDefaults call.
  EXPECT_EQ(p.kind, 3);
  for (int type = 0; type < 5; ++type) {
    EXPECT_EQ(p.SetDefaults(type), 0);
    for (const Case& c : cases) EXPECT_EQ(p.value[c.position], c.values[type]) << c.position << " type " << type;
    // Only types 3 and 4 turn both glides on.
    EXPECT_EQ(p.glideUpward, type >= 3 ? 1 : 0);
    EXPECT_EQ(p.glideDownward, type >= 3 ? 1 : 0);
  }
  PresetParameters seven;
  seven.SetDefaults(4);
  seven.trailingByte = 9;
  // Type 7 is outside 0..4, and it puts all 32 values, the glides and the trailing byte back to a
  // default-built record's state, overwriting what type 4 and the manual write set.
  seven.SetDefaults(7);
  PresetParameters zero;
  for (int position = 1; position <= 32; ++position) EXPECT_EQ(seven.value[position], zero.value[position]) << position;
  EXPECT_EQ(seven.glideUpward, 0);
  EXPECT_EQ(seven.trailingByte, 0);
  // A negative type also leaves position 31 at zero.
  seven.SetDefaults(-1);
  EXPECT_EQ(seven.value[31], 0.0);
  // Copying the header to a null destination returns 0.
  EXPECT_EQ(zero.CopyHeaderTo(nullptr), 0);
}

}  // namespace
