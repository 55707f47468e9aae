// Note messages of letter "P": fields, lyric assembly, presets, multiphone references and the commit
// with its curve default points, in both modes; and two notes with a gap through the whole decoder.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "score/kliv_alias_lookup.h"
#include "score/note_sequencer.h"
#include "score/track_timeline.h"
#include "support/score_harness.h"

namespace {

using namespace TKZ5;
using tkz::test::FakeSynthInstance;
using tkz::test::NoteSpec;
using tkz::test::NrpnEncoder;
using tkz::test::RecordingPlanner;

struct NoteFixture : ::testing::TestWithParam<TrackTimeline::Mode>, tkz::test::ScoreHarness {
  void SetUp() override {
    SetUpMode(GetParam());
    sequencer.SetPlanner(&planner);
  }
  static std::vector<std::string> Names(const NoteMessage& m) {
    std::vector<std::string> names;
    for (int i = 0; i < m.phonemeCount; ++i) names.emplace_back(m.phonemes[i]);
    return names;
  }
  RecordingPlanner planner;
};

using SequencedNotes = NoteFixture;
using RealtimeNotes = NoteFixture;
using BothModes = NoteFixture;

TEST_P(BothModes, PitchVelocityAndDynamics) {
  struct Case { int key; float pitch; } cases[] = {{60, -900.0f}, {69, 0.0f}, {81, 1200.0f}};
  for (const Case& c : cases) {
    nrpn.Field('P', 2, static_cast<uint8_t>(c.key));
    Decode(0);
    EXPECT_EQ(sequencer.CurrentMessage().pitch, c.pitch);
  }
  timeline.SetCurveDefault(2, 0.8f);
  nrpn.Field('P', 3, 64);
  Decode(0);
  EXPECT_EQ(sequencer.CurrentMessage().velocity, 0.5f);
  EXPECT_EQ(sequencer.CurrentMessage().dynamics, Realtime() ? 0.5f : 0.8f);
}

TEST_P(BothModes, StartAndDuration) {
  nrpn.Delay(17920).FieldWord('P', 4, 1000);
  Decode(50);
  const NoteMessage& m = sequencer.CurrentMessage();
  EXPECT_EQ(m.start, 50 + 3087);
  EXPECT_EQ(m.duration, Realtime() ? 344 : 172);  // 2000 ms open length in the real-time mode
  // The longest length the field holds (16,383 ms) is under half the frames the timeline holds: no
  // note, however late it starts, is longer than the timeline, nor is a stationary fill of it.
  nrpn.FieldWord('P', 4, 16383);
  Decode(60);
  EXPECT_EQ(m.duration, Realtime() ? 344 : 2822);
  EXPECT_LT(2 * m.duration, timeline.FrameCount());
}

TEST_P(BothModes, LyricAssembly) {
  struct Case { std::vector<std::string> phonemes; } cases[] = {
      {{"k", "a"}}, {{"ts", "a"}}, {{"a"}}, {{"str", "ai", "k"}}};
  for (const Case& c : cases) {
    nrpn.Lyric(c.phonemes, std::vector<uint8_t>(c.phonemes.size(), 3));
    Decode(0);
    NoteMessage& m = sequencer.CurrentMessage();
    EXPECT_EQ(Names(m), c.phonemes);
    EXPECT_EQ(m.phonemeFlags[m.phonemeCount - 1], 3);
    ClearNoteMessage(m);
    sequencer.phonemeIndex = 0;
    sequencer.characterPosition = 0;
  }
}

TEST_P(BothModes, CharacterLimit) {
  nrpn.Field('P', 18, 0).Field('P', 19, 'x').Field('P', 18, 108).Field('P', 19, 'y');
  Decode(0);
  EXPECT_EQ(sequencer.characterLimit, 0);
  EXPECT_EQ(sequencer.CurrentMessage().phonemes[0][0], '\0');
  nrpn.Field('P', 18, 1).Field('P', 20, 'z').Field('P', 19, 'a');  // field 20 is beyond the limit
  Decode(0);
  EXPECT_STREQ(sequencer.CurrentMessage().phonemes[0], "a");
}

TEST_P(BothModes, LyricNeverOverflowsAMessage) {
  // 17 one-letter phonemes: the 17th boundary is ignored and its letter joins the 16th phoneme.
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(std::string(1, static_cast<char>('a' + i)));
  nrpn.Lyric(seventeen);
  Decode(0);
  const NoteMessage& m = sequencer.CurrentMessage();
  EXPECT_EQ(m.phonemeCount, 16);
  EXPECT_STREQ(m.phonemes[15], "pq");
  // 40 characters of one phoneme keep 15 and the NUL.
  ClearNoteMessage(sequencer.CurrentMessage());
  sequencer.phonemeIndex = 0;
  sequencer.characterPosition = 0;
  nrpn.Lyric({std::string(40, 'm')});
  Decode(0);
  EXPECT_EQ(std::string(sequencer.CurrentMessage().phonemes[0]), std::string(15, 'm'));
}

TEST_P(BothModes, PresetFields) {
  struct Case { int field; uint8_t v; int position; double value; uint8_t lastMsb; } cases[] = {
      {80, 70, 4, 300.0, 60},   {81, 2, 8, 0.04, 8},       {82, 99, 6, 0.1, 20},     {83, 121, 10, 0.6, 120},
      {84, 5, 13, 0.05, 10},    {85, 12, 17, 60.0, 12},   {86, 40, 20, 150.0, 30},  {87, 1, 23, 25.0, 5},
      {89, 100, 30, 0.5, 100},  {90, 100, 31, 1.0, 100},  {90, 0, 31, -1.0, 0},     {91, 127, 32, 1.0, 127}};
  for (const Case& c : cases) {
    nrpn.Field('P', static_cast<uint8_t>(c.field), c.v);
    Decode(0);
    EXPECT_NEAR(sequencer.presets.value[c.position], c.value, 1e-6) << c.field;
    EXPECT_EQ(sequencer.lastDataMsb, c.lastMsb) << c.field;
  }
  // Exactly: the quotient and the products in single precision, field 82 the value 0.1 itself.
  struct Exact { int field; uint8_t v; int position; double value; } exact[] = {
      {91, 52, 32, static_cast<double>(52.0f / 127.0f)}, {91, 104, 32, static_cast<double>(104.0f / 127.0f)},
      {82, 3, 6, 0.1}, {90, 37, 31, static_cast<double>(37.0f * 0.02f - 1.0f)},
      {81, 13, 8, static_cast<double>(13.0f * 0.005f)}};
  for (const Exact& c : exact) {
    nrpn.Field('P', static_cast<uint8_t>(c.field), c.v);
    Decode(0);
    EXPECT_EQ(sequencer.presets.value[c.position], c.value) << c.field << " " << int{c.v};
  }
  nrpn.Field('P', 88, 2);
  Decode(0);
  EXPECT_EQ(sequencer.presets.glideUpward, 0);
  EXPECT_EQ(sequencer.presets.glideDownward, 1);
  nrpn.Field('P', 88, 4);
  Decode(0);
  EXPECT_EQ(sequencer.presets.glideDownward, 1);
}

TEST_P(BothModes, MultiphoneReferences) {
  tkz::test::FakeKlivAliases aliases;
  aliases.ids = {300};
  instance.aliases = &aliases;
  nrpn.FieldWord('P', 96, 300).FieldWord('P', 97, 7).Field('P', 98, 25).Field('P', 99, 150);
  nrpn.FieldWord('P', 112, 301).FieldWord('P', 113, 9).Field('P', 114, 50).Field('P', 115, 100);
  Decode(0);
  const NoteMessage& m = sequencer.CurrentMessage();
  EXPECT_EQ(m.first.databaseId, 300);
  EXPECT_EQ(m.first.aliasFlag, 1);
  EXPECT_EQ(m.first.sampleIndex, 7);
  EXPECT_EQ(m.first.secondScale, 0.25f);
  EXPECT_EQ(m.first.firstScale, 1.27f);  // 150 counts as 127
  EXPECT_EQ(m.second.databaseId, 301);
  EXPECT_EQ(m.second.aliasFlag, 0);
  EXPECT_EQ(m.second.sampleIndex, 9);
  EXPECT_EQ(m.second.secondScale, 0.5f);
  EXPECT_EQ(m.second.firstScale, 1.0f);
  instance.aliases = nullptr;
  nrpn.FieldWord('P', 96, 300);
  Decode(0);
  EXPECT_EQ(sequencer.CurrentMessage().first.aliasFlag, 0);
  // The same question over a keyed map, as the registry keeps its aliases.
  const std::map<int32_t, int32_t> registryAliases{{301, 4}};
  const KlivAliasKeys<std::map<int32_t, int32_t>> view(&registryAliases);
  instance.aliases = &view;
  nrpn.FieldWord('P', 112, 301).FieldWord('P', 96, 300);
  Decode(0);
  EXPECT_EQ(sequencer.CurrentMessage().second.aliasFlag, 1);
  EXPECT_EQ(sequencer.CurrentMessage().first.aliasFlag, 0);
  instance.aliases = nullptr;
}

TEST_P(BothModes, Field12PutsTheDataBytesOnCurves6And7) {
  nrpn.Select('P', 12).Msb(33).Lsb(44);
  Decode(20);
  EXPECT_EQ(Points(6).at(0).frame, 20);
  EXPECT_EQ(Points(6).at(0).value, 33.0f);
  EXPECT_EQ(Points(7).at(0).value, 44.0f);
}

TEST_P(BothModes, FieldResults) {
  struct Case { bool lsb; uint8_t field; uint8_t value; uint8_t result; } cases[] = {
      {false, 2, 60, 0}, {false, 4, 1, 1}, {false, 5, 1, 1}, {false, 18, 0, 1}, {false, 18, 5, 0},
      {false, 88, 4, 1}, {false, 127, 64, 1}, {false, 12, 1, 0}, {true, 4, 1, 0}, {true, 13, 1, 0},
      {true, 2, 1, 1},   {true, 97, 1, 0},  {true, 100, 1, 1}};
  for (const Case& c : cases) {
    sequencer.field = c.field;
    sequencer.lastDataMsb = 1;
    const MidiEvent event{0, 0xB0, static_cast<uint8_t>(c.lsb ? 38 : 6), c.value, 0};
    const uint8_t result = c.lsb ? DecodeNoteMessageLsb(sequencer, 0, event) : DecodeNoteMessageMsb(sequencer, 0, event);
    EXPECT_EQ(result, c.result) << (c.lsb ? "lsb " : "msb ") << int(c.field);
  }
}

TEST_P(BothModes, CommitValues) {
  nrpn.Note(NoteSpec().Key(60).Commit(false)).Commit(64);
  Decode(0);
  EXPECT_TRUE(planner.calls.empty());
  EXPECT_EQ(sequencer.CurrentMessage().pitch, -900.0f);  // still filling
  nrpn.Commit(0);
  Decode(1);
  ASSERT_EQ(planner.calls.size(), 1u);
  EXPECT_EQ(planner.calls[0].realtime, Realtime());
  EXPECT_EQ(planner.calls[0].frame, 1);
}

TEST_P(BothModes, AnIncompleteMessageIsDroppedWithoutPoints) {
  nrpn.Field('P', 2, 60).FieldWord('P', 4, 500).Lyric({"a"}).Commit();  // no velocity
  Decode(0);
  EXPECT_TRUE(planner.calls.empty());
  EXPECT_EQ(Points(3).size(), 0u);
  EXPECT_EQ(Points(4).size(), 0u);
  EXPECT_EQ(sequencer.currentMessage, 1);
  EXPECT_TRUE(std::isnan(sequencer.CurrentMessage().pitch));
}

TEST_P(BothModes, CommitRestoresThePresets) {
  nrpn.Field('P', 90, 100);
  Decode(0);
  EXPECT_EQ(sequencer.presets.value[31], 1.0);
  nrpn.Note(NoteSpec());
  Decode(0);
  EXPECT_EQ(sequencer.presets.value[31], 0.0);
  EXPECT_EQ(sequencer.characterLimit, 0);
  EXPECT_EQ(sequencer.characterPosition, 0);
}

// Two notes with a gap: the planner sees each with the previous one; curves 3 and 4 fall back to
// their defaults at the end of the first note, at the start of each note, and (after a restart, the
// other message being cleared) at frame -2.
TEST_P(BothModes, TwoNotesWithAGap) {
  nrpn.Note(NoteSpec().Key(60).Velocity(100).Ms(1000).Lyric({"k", "a"}, {0, 1}));
  Decode(10);
  nrpn.Field('e', 2, 64).Field('d', 2, 127);
  Decode(100);
  nrpn.Note(NoteSpec().Key(64).Velocity(64).Ms(500).Lyric({"s", "o"}));
  Decode(400);

  ASSERT_EQ(planner.calls.size(), 2u);
  const int firstLength = Realtime() ? 344 : 172;
  const RecordingPlanner::Call& first = planner.calls[0];
  EXPECT_EQ(first.realtime, Realtime());
  EXPECT_EQ(first.current.start, 10);
  EXPECT_EQ(first.current.duration, firstLength);
  EXPECT_EQ(first.current.pitch, -900.0f);
  EXPECT_EQ(Names(first.current), (std::vector<std::string>{"k", "a"}));
  EXPECT_EQ(first.current.phonemeFlags[1], 1);
  EXPECT_EQ(first.other.start, -1);
  const RecordingPlanner::Call& second = planner.calls[1];
  EXPECT_EQ(second.current.start, 400);
  EXPECT_EQ(second.current.pitch, -500.0f);
  EXPECT_EQ(second.other.start, 10);
  EXPECT_EQ(Names(second.other), (std::vector<std::string>{"k", "a"}));

  // Events: silence to 10, the first note, then (sequenced) silence up to the second note.
  EXPECT_EQ(timeline.PlannedFrameCount(), 400 + (Realtime() ? 344 : 86));
  EXPECT_EQ(timeline.FrameSlotAt(10)->event->leftPhoneme, 0);
  EXPECT_EQ(timeline.FrameSlotAt(5)->event->leftPhoneme, -1);
  NoteRecordIterator last;
  ASSERT_TRUE(timeline.LastNote(last));
  EXPECT_EQ(last->start, 400);

  // Curve 3: the default at -2 and 10 (first commit), the "e" point at 100, then 0 at the first
  // note's end and at the second note's start; curve 4 likewise around its "d" point.
  auto e = Points(3);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].frame, -2);
  EXPECT_EQ(e[1].frame, 10);
  EXPECT_EQ(e[2].frame, 100);
  EXPECT_EQ(e[2].value, 1.0f);
  EXPECT_EQ(e[3].frame, 10 + firstLength);
  EXPECT_EQ(e[3].value, 0.0f);
  EXPECT_EQ(e[4].frame, 400);
  auto d = Points(4);
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[2].value, 2.0f);
  EXPECT_EQ(d[3].frame, 10 + firstLength);
  EXPECT_EQ(d[3].value, 0.0f);
}

TEST_P(BothModes, TheEncoderStreamDecodesTheSameWithRunningStatus) {
  // The same note written with running status: every data byte after the first status byte.
  nrpn.Note(NoteSpec().Key(62).Lyric({"n", "e"}));
  std::vector<MidiEvent> events = nrpn.Events();
  for (size_t i = 1; i < events.size(); ++i) events[i].status = 0x00;
  sequencer.DecodeControlEvents(3, MidiEventList{static_cast<int32_t>(events.size()), events.data()});
  ASSERT_EQ(planner.calls.size(), 1u);
  EXPECT_EQ(planner.calls[0].current.pitch, -700.0f);
  EXPECT_EQ(Names(planner.calls[0].current), (std::vector<std::string>{"n", "e"}));
}

TEST_P(RealtimeNotes, ANoteThePlannerCouldNotPlaceKeepsFilling) {
  planner.markNotPlanned = true;
  nrpn.Note(NoteSpec().Key(60));
  Decode(0);
  ASSERT_EQ(planner.calls.size(), 1u);
  EXPECT_EQ(sequencer.currentMessage, 0);
  EXPECT_EQ(sequencer.CurrentMessage().pitch, -900.0f);
  EXPECT_EQ(sequencer.CurrentSegments().notPlanned, 1);
  EXPECT_EQ(timeline.PlannedFrameCount(), 344);  // silence of the note's length
  nrpn.Field('P', 2, 72);
  Decode(1);
  EXPECT_EQ(sequencer.CurrentMessage().pitch, 300.0f);
}

TEST_P(RealtimeNotes, NoteOnAndNoteOff) {
  nrpn.NoteOn(67, 127);
  int frame = DecodeFrames(0, 30);
  nrpn.NoteOff(67);
  DecodeFrames(frame, 5);
  ASSERT_EQ(planner.calls.size(), 2u);
  EXPECT_EQ(planner.calls[0].current.dynamics, 1.0f);
  EXPECT_EQ(planner.calls[0].current.duration, 344);
  EXPECT_EQ(planner.calls[1].current.dynamics, 0.0f);
  EXPECT_EQ(planner.calls[1].current.pitch, -200.0f);
  EXPECT_EQ(planner.calls[1].other.pitch, -200.0f);  // the note-off sees the note it ends
  EXPECT_EQ(planner.extensionFrames.size(), 35u);   // once per decoding step
  // The plan stays ahead of every decoded frame.
  EXPECT_GT(timeline.PlannedFrameCount(), frame + 4);
}

TEST_P(SequencedNotes, WithoutAPlannerNotesBecomeSilence) {
  sequencer.SetPlanner(nullptr);
  nrpn.Note(NoteSpec().Key(60).Ms(1000));
  Decode(4);
  EXPECT_EQ(timeline.PlannedFrameCount(), 4 + 172);
  EXPECT_EQ(sequencer.currentMessage, 1);               // the commit goes on
  EXPECT_EQ(sequencer.OtherSegments().notPlanned, 1);   // the plan record of the note
  EXPECT_EQ(timeline.NoteRecordCount(), 0);
  EXPECT_EQ(timeline.FrameSlotAt(100)->event->stationary, 1);
}

TEST_P(SequencedNotes, ANoteEndingAFrameArrayAheadIsNotPlanned) {
  // A small frame array (N = 2 x ceil(2000 / 256) + 1 = 17 frames): a note of 100 ms is 17 frames.
  timeline.Setup(1000, 1000, 256);
  timeline.SwitchMode(TrackTimeline::kSequenced);
  nrpn.Note(NoteSpec().Key(60).Ms(100));
  Decode(0);
  EXPECT_TRUE(planner.calls.empty());
  EXPECT_EQ(Points(3).size(), 0u);
  EXPECT_EQ(sequencer.currentMessage, 1);
  nrpn.Note(NoteSpec().Key(60).Ms(90));  // 15 frames: fits
  Decode(0);
  EXPECT_EQ(planner.calls.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, BothModes, ::testing::Values(TrackTimeline::kSequenced, TrackTimeline::kRealtime));
INSTANTIATE_TEST_SUITE_P(Mode, SequencedNotes, ::testing::Values(TrackTimeline::kSequenced));
INSTANTIATE_TEST_SUITE_P(Mode, RealtimeNotes, ::testing::Values(TrackTimeline::kRealtime));

}  // namespace
