// The control-change decoder: running status, NRPN selection, curve letters with their conversions and
// delays, "U" sub-letters, pitch bend, fade-out shapes, and input it must ignore.

#include <gtest/gtest.h>

#include <vector>

#include "score/note_sequencer.h"
#include "score/track_timeline.h"
#include "support/fake_synth_instance.h"
#include "support/nrpn_encoder.h"

namespace {

using namespace TKZ5;
using tkz::test::FakeSynthInstance;
using tkz::test::NrpnEncoder;

// Shared bench for the decoder tests: one fake synth, timeline and sequencer, plus an encoder that
// queues controller messages. Each test calls SetUpMode first, which hands all three objects and
// the chosen mode to SetUpScore.
struct DecoderFixture : ::testing::Test {
  void SetUpMode(TrackTimeline::Mode mode) { tkz::test::SetUpScore(instance, timeline, sequencer, mode); }
  // Decodes everything queued so far at one frame, then clears the encoder so the next batch holds
  // only its own messages.
  void Decode(int frame) {
    sequencer.DecodeControlEvents(frame, nrpn.List());
    nrpn.Clear();
  }
  // Copies a curve's points in index order. Curve numbers follow the decoder's mapping as these
  // tests show it: 'a' 0, 'b' 1, 'c' 2, 'e' 3, 'd' 4, bend 9, 'h' 10, 'i' 11.
  std::vector<ControlPoint> Points(int curve) const {
    std::vector<ControlPoint> points;
    const ControlCurve* c = timeline.Curve(curve);
    for (int32_t i = 0; i < c->Count(); ++i) points.push_back(c->At(i));
    return points;
  }
  FakeSynthInstance instance;
  TrackTimeline timeline;
  NoteSequencer sequencer;
  NrpnEncoder nrpn;
};

// Each converter maps 0 to 0 and half its range (64, 8192, 16384) to 0.5, yet the top value gives
// exactly 1. A 7-bit 1 gives 1/128. Inputs above the range are not clamped: 200 gives about 1.57.
TEST(ValueConversions, ScaleSoThatTheTopGivesOne) {
  struct Case { float (*convert)(int); int value; float expected; } cases[] = {
      {Convert7BitValue, 0, 0.0f},      {Convert7BitValue, 64, 0.5f},       {Convert7BitValue, 127, 1.0f},
      {Convert7BitValue, 1, 1.0f / 128}, {Convert14BitValue, 8192, 0.5f},   {Convert14BitValue, 16383, 1.0f},
      {Convert14BitValue, 0, 0.0f},     {Convert15BitValue, 32767, 1.0f},   {Convert15BitValue, 16384, 0.5f}};
  for (const Case& c : cases) EXPECT_EQ(c.convert(c.value), c.expected) << c.value;
  EXPECT_NEAR(Convert7BitValue(200), 1.57, 0.01);
}

// In the realtime mode the point lands on the decode frame even though a delay is queued first.
// Letter 'a' doubles the 7-bit value, so 64 stores 1.0.
TEST_F(DecoderFixture, LetterAInTheRealtimeModeIgnoresTheDelay) {
  SetUpMode(TrackTimeline::kRealtime);
  nrpn.Delay(17920).Field('a', 2, 64);
  Decode(100);
  auto points = Points(0);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].frame, 100);
  EXPECT_EQ(points[0].value, 1.0f);
}

// Sequenced points are shifted by the current delay, so the point decoded at frame 5, before any
// delay, stays at 5. With the delay at 17920, points decoded at 10 land 3087 frames later, at
// 3097, for 'a' and 'c' alike.
TEST_F(DecoderFixture, TheDelayMovesSequencedPoints) {
  SetUpMode(TrackTimeline::kSequenced);
  nrpn.Field('a', 2, 0);  // before any delay message the delay is 0
  Decode(5);
  nrpn.Select('P', 1).Msb(0).Lsb(0);
  Decode(6);
  EXPECT_EQ(sequencer.delay, 17920);
  // Per letter: 'a' 127 gives 2.0, 'b' 0 gives -1.0, and 'c' 64 gives 0.5 with no doubling.
  nrpn.Field('a', 2, 127).Field('b', 2, 0).Field('c', 2, 64);
  Decode(10);
  auto a = Points(0);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].frame, 5);
  EXPECT_EQ(a[1].frame, 10 + 3087);
  EXPECT_EQ(a[1].value, 2.0f);
  EXPECT_EQ(Points(1).at(0).value, -1.0f);
  EXPECT_EQ(Points(2).at(0).value, 0.5f);
  EXPECT_EQ(Points(2).at(0).frame, 3097);
  // The delay is 16 bits of W + 17920 whatever the letter selected.
  nrpn.Select('z', 1).Word(16383);
  Decode(11);
  EXPECT_EQ(sequencer.delay, 16383 + 17920);
}

// Controller 99 picks the letter and 98 the field. A data MSB writes only when both are set.
TEST_F(DecoderFixture, DataEntryNeedsAFieldAfterEveryLetter) {
  SetUpMode(TrackTimeline::kSequenced);
  nrpn.Control(99, 'a').Msb(64).Lsb(3);  // no controller 98 yet
  Decode(0);
  EXPECT_EQ(Points(0).size(), 0u);
  // 0x80 marks "none": with no field selected, the MSB is not even recorded.
  EXPECT_EQ(sequencer.lastDataMsb, 0x80);
  nrpn.Select('a', 2).Msb(64).Control(99, 'c').Msb(127);  // 99 clears the field
  Decode(1);
  // Only the MSB sent while 'a' field 2 was selected wrote a point. The later 127 for 'c' found no
  // field and wrote nothing.
  EXPECT_EQ(Points(0).size(), 1u);
  EXPECT_EQ(Points(2).size(), 0u);
  // Controller 98 without a letter does nothing; the field stays none.
  nrpn.Control(99, 0x80).Control(98, 2).Msb(10);
  Decode(2);
  EXPECT_EQ(sequencer.field, 0x80);
}

// At frame 1 the bend of 8192 replaced the bend of 0, so one point remains there, with value 0.
TEST_F(DecoderFixture, BendRangeAndBend) {
  SetUpMode(TrackTimeline::kRealtime);
  nrpn.Bend(0).Bend(8192);
  Decode(1);
  nrpn.Select('g', 2).Msb(12).Lsb(99);  // the LSB does not count
  Decode(2);
  // The bend range is 100 times the MSB of 'g' field 2, so 12 gives 1200. The full word 16383 then
  // bends by the whole range.
  EXPECT_EQ(sequencer.bendRange, 1200.0f);
  nrpn.Bend(16383);
  Decode(3);
  auto bend = Points(9);
  ASSERT_EQ(bend.size(), 2u);
  EXPECT_EQ(bend[0].value, 0.0f);  // frame 1: the point of 8192 replaced the one of 0
  EXPECT_EQ(bend[0].frame, 1);
  EXPECT_EQ(bend[1].value, 1200.0f);
  (void)bend;
}

TEST_F(DecoderFixture, BendWordHalfwayIsNoBend) {
  SetUpMode(TrackTimeline::kRealtime);
  nrpn.Bend(8192);
  Decode(1);
  EXPECT_EQ(Points(9).at(0).value, 0.0f);
  // 'h' stores the raw 14-bit word minus 8192, so 0 gives -8192. 'i' uses the 14-bit conversion,
  // so 8192 gives 0.5.
  nrpn.FieldWord('h', 2, 0).FieldWord('i', 2, 8192);
  Decode(2);
  EXPECT_EQ(Points(10).at(0).value, -8192.0f);
  EXPECT_EQ(Points(11).at(0).value, 0.5f);
}

TEST_F(DecoderFixture, QualitySubLetters) {
  SetUpMode(TrackTimeline::kSequenced);
  // Sub-letters '1' to '7' fill curves 13 to 19 in order, but '8' goes to 21 and '9' to 20. Each
  // decodes at its own frame so that points never replace one another.
  struct Case { char sub; int curve; } cases[] = {{'1', 13}, {'2', 14}, {'3', 15}, {'4', 16}, {'5', 17},
                                                   {'6', 18}, {'7', 19}, {'8', 21}, {'9', 20}};
  for (const Case& c : cases) {
    nrpn.Quality(c.sub, 64);
    Decode(c.curve);
    ASSERT_EQ(Points(c.curve).size(), 1u) << c.sub;
    EXPECT_EQ(Points(c.curve)[0].value, 0.5f);
  }
  // "p" on its own stores 0 even at 127. Its value comes from the U field, not from the data byte.
  nrpn.Quality('p', 127);
  Decode(30);
  EXPECT_EQ(Points(22).at(0).value, 0.0f);
  nrpn.Field('U', 7, 99);  // fields 4..127 write 0, so "p" stores 1
  Decode(31);
  EXPECT_EQ(Points(22).at(1).value, 1.0f);
  // An unknown sub-letter writes neither curve 5 nor curve 12.
  nrpn.Quality('x', 64);
  Decode(32);
  for (int curve : {5, 12}) EXPECT_EQ(Points(curve).size(), 0u);
}

TEST_F(DecoderFixture, SequencedOnlySubLettersAreIgnoredInTheRealtimeMode) {
  SetUpMode(TrackTimeline::kRealtime);
  // The realtime mode drops sub-letters '4' and '5' but still writes '6'.
  nrpn.Quality('4', 100).Quality('5', 100).Quality('6', 100);
  Decode(3);
  EXPECT_EQ(Points(16).size(), 0u);
  EXPECT_EQ(Points(17).size(), 0u);
  EXPECT_EQ(Points(18).size(), 1u);
}

TEST_F(DecoderFixture, VoiceIdsAndTheBlendVoiceSetting) {
  SetUpMode(TrackTimeline::kSequenced);
  // 'S' field 2 feeds curve 24 and letter 0x60 field 2 feeds curve 23. 'S' field 3 goes to the
  // synth's blend-voice list, which receives 9, 2 and 300 in that order.
  nrpn.Field('S', 2, 5).Field(0x60, 2, 7).Field('S', 3, 9).Select('S', 3).Word(300).Select('S', 2).Word(200);
  Decode(4);
  auto program = Points(24);
  ASSERT_EQ(program.size(), 1u);  // same frame: the word replaced the byte
  EXPECT_EQ(program[0].value, 200.0f);
  EXPECT_EQ(Points(23).at(0).value, 7.0f);
  EXPECT_EQ(instance.blendVoicePrograms, (std::vector<int32_t>{9, 2, 300}));
}

TEST_F(DecoderFixture, LetterDMapsItsLevelAndFadesWithTheNoteStyle) {
  SetUpMode(TrackTimeline::kSequenced);
  // No note record: only the main point.
  nrpn.Field('d', 2, 32);
  Decode(0);
  // With no note record, 'd' writes a single point. Its level for 32 is the 7-bit value plus 0.5,
  // that is 0.75.
  EXPECT_NEAR(Points(4).at(0).value, Convert7BitValue(32) + 0.5f, 1e-6);
  EXPECT_EQ(Points(4).size(), 1u);

  timeline.PushNoteRecord(100, 10100, 100, 10000, 0);  // long enough for 57 distinct frames
  timeline.CurveAddPoint(TrackTimeline::kCurveStyle, 100, 8.0f);
  nrpn.Field('d', 2, 0);
  Decode(100);
  auto points = Points(4);
  // The main point, one more point and 57 fade points. All the points after the first are 0
  // because the level itself is 0.
  ASSERT_EQ(points.size(), 1u + 1u + 57u);
  for (size_t i = 1; i < points.size(); ++i) EXPECT_EQ(points[i].value, 0.0f);

  // Style 4 selects shape A for "d": 50/64 of the level at 60 % of the span, 0 from 90 %.
  TrackTimeline other;
  NoteSequencer s2;
  tkz::test::SetUpScore(instance, other, s2, TrackTimeline::kSequenced);
  other.PushNoteRecord(0, 1000, 0, 1000, 0);
  other.CurveAddPoint(TrackTimeline::kCurveStyle, 0, 4.0f);
  nrpn.Field('d', 2, 127);
  // Decoded directly because the fixture's Decode drives the fixture's sequencer, not s2. The
  // queue is cleared by hand for the same reason.
  s2.DecodeControlEvents(0, nrpn.List());
  nrpn.Clear();
  const ControlCurve* d = other.Curve(4);
  ASSERT_EQ(d->Count(), 53);
  EXPECT_EQ(d->At(0).value, 2.0f);
  EXPECT_EQ(d->At(1).frame, 600);
  EXPECT_EQ(d->At(1).value, 2.0f * 50 / 64);
  EXPECT_EQ(d->At(51).frame, 900);
  EXPECT_EQ(d->At(51).value, 0.0f);
  EXPECT_EQ(d->At(52).frame, 1000);
  // The level is still 2.0 at frame 599, one frame before the second point at 600. A lookup
  // between points therefore keeps the earlier point's value.
  EXPECT_EQ(other.CurveValueAt(4, 599), 2.0f);

  // "e" uses shape B for every style; a style of 5 adds nothing.
  other.CurveAddPoint(TrackTimeline::kCurveStyle, 0, 5.0f);  // same frame: replaces 4
  nrpn.Field('e', 2, 64);
  s2.DecodeControlEvents(0, nrpn.List());
  // 'e' writes curve 3. With style 5, no fade points follow the main one.
  EXPECT_EQ(other.Curve(3)->Count(), 1);
}

TEST_F(DecoderFixture, LetterDLevels) {
  SetUpMode(TrackTimeline::kRealtime);
  // The 'd' levels are not linear: 0, 32, 64 and 127 map to 0, 0.75, 1 and 2.
  struct Case { uint8_t v; float level; } cases[] = {{0, 0.0f}, {32, 0.25f + 0.5f}, {64, 1.0f}, {127, 2.0f}};
  int frame = 0;
  for (const Case& c : cases) {
    nrpn.Field('d', 2, c.v);
    Decode(frame);
    EXPECT_NEAR(timeline.CurveValueAt(4, frame), c.level, 0.01) << int(c.v);
    frame += 10;
  }
}

TEST_F(DecoderFixture, RunningStatusAndMessagesThatAreNotControlChanges) {
  SetUpMode(TrackTimeline::kSequenced);
  // Data bytes before any status are ignored; then 0xB3 becomes the running status.
  nrpn.Event(0x63, 99, 'a').Event(0xB3, 99, 'a').Event(0x62, 98, 2).Event(0x06, 6, 64);
  Decode(0);
  // After 0xB3 the 98/2 and 6/64 events still act as control changes under the running status,
  // completing one 'a' point.
  EXPECT_EQ(Points(0).size(), 1u);
  // Note on, a real-time clock and 0xF0+ statuses change nothing, and become the running status.
  nrpn.Event(0x90, 99, 'c').Event(0xF8, 98, 2).Event(0x06, 6, 64).Event(0xF0, 6, 1).Event(0xFF, 6, 1);
  Decode(1);
  // The 99/'c' pair arrived under a note-on status, so the letter stays 'a'.
  EXPECT_EQ(sequencer.letter, 'a');
  EXPECT_EQ(Points(0).size(), 1u);
  EXPECT_EQ(Points(2).size(), 0u);
  EXPECT_EQ(sequencer.runningStatus, 0xFF);
}

TEST_F(DecoderFixture, EventListsWithoutEventsStillKeepThePlanAhead) {
  SetUpMode(TrackTimeline::kSequenced);
  MidiEvent one{0, 0xB0, 99, 'a', 0};
  // A negative count makes the list empty, so the event behind the pointer is never read and the
  // letter stays none.
  sequencer.DecodeControlEvents(0, MidiEventList{-5, &one});
  EXPECT_EQ(sequencer.letter, 0x80);
  EXPECT_EQ(timeline.PlannedFrameCount(), 1);  // frame 0 of an empty timeline is planned
  sequencer.DecodeControlEvents(1, MidiEventList{3, nullptr});
  EXPECT_EQ(timeline.PlannedFrameCount(), 2);
  sequencer.DecodeControlEvents(5, MidiEventList{0, nullptr});  // behind: nothing to extend
  EXPECT_EQ(timeline.PlannedFrameCount(), 2);
  // The frame planned with no events is a filler event with no phonemes, no bank, program or part,
  // and stationary set to 1.
  const NoteEvent& filler = timeline.Events().Back();
  EXPECT_EQ(filler.leftPhoneme, -1);
  EXPECT_EQ(filler.rightPhoneme, -1);
  EXPECT_EQ(filler.stationary, 1);
  EXPECT_EQ(filler.bank, -1);
  EXPECT_EQ(filler.program, -1);
  EXPECT_EQ(filler.candidate.part, nullptr);
}

TEST_F(DecoderFixture, RealtimeDecodingAsksThePlannerToExtendAHeldNote) {
  SetUpMode(TrackTimeline::kRealtime);
  tkz::test::RecordingPlanner planner;
  sequencer.SetPlanner(&planner);
  sequencer.DecodeControlEvents(7, MidiEventList{-1, nullptr});
  // Only the realtime mode asks the planner to extend, passing the decode frame. The later
  // sequenced decode adds no request.
  EXPECT_EQ(planner.extensionFrames, std::vector<int>{7});
  SetUpMode(TrackTimeline::kSequenced);
  sequencer.DecodeControlEvents(8, MidiEventList{-1, nullptr});
  EXPECT_EQ(planner.extensionFrames.size(), 1u);
}

TEST_F(DecoderFixture, DataBytesAbove127CountAs127AndSelectNothing) {
  SetUpMode(TrackTimeline::kSequenced);
  nrpn.Select('c', 2).Msb(200);
  Decode(0);
  // An MSB of 200 counts as 127 for the value, giving 1.0. The raw 200 is still recorded as the
  // last MSB.
  EXPECT_EQ(Points(2).at(0).value, 1.0f);
  EXPECT_EQ(sequencer.lastDataMsb, 200);  // as a selector: none
  nrpn.Lsb(5);                            // so no LSB action follows
  Decode(1);
  nrpn.Select('h', 2).Msb(0).Lsb(255);
  Decode(2);
  // The LSB of 255 counts as 127, so 'h' stores 127 - 8192.
  EXPECT_EQ(Points(10).at(0).value, 127.0f - 8192.0f);
  nrpn.Control(99, 0xC0).Control(98, 2).Msb(3);
  Decode(3);
  // A letter byte above 127 selects no letter, so the following 98 leaves the field at none.
  EXPECT_EQ(sequencer.field, 0x80);
}

}  // namespace
