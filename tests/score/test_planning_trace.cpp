// The planning trace file: the opener, the header written last, note and frame records byte by byte, the
// halves of an articulation event, the replacement rule and the renderer's per-frame hook.

#include "score/planning_trace.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "score/note_planner.h"
#include "score/plan_fixtures.h"
#include "score/track_timeline.h"
#include "score/unit_voice_fixture.h"
#include "support/byte_builder.h"
#include "support/failing_paths.h"
#include "support/score_harness.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"

namespace TKZ5 {
namespace {

using tkz::test::ByteBuilder;
using tkz::test::TempFile;

constexpr size_t kHeader = 56;
constexpr size_t kNote = 2321;
constexpr size_t kFrame = 24;

int32_t I32At(const std::vector<uint8_t>& bytes, size_t at) {
  int32_t v = 0;
  if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}
float F32At(const std::vector<uint8_t>& bytes, size_t at) {
  float v = 0.0f;
  if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}
std::string NameAt(const std::vector<uint8_t>& bytes, size_t at) {
  if (at + 64 > bytes.size()) return {};
  return std::string(reinterpret_cast<const char*>(bytes.data() + at), strnlen(reinterpret_cast<const char*>(bytes.data() + at), 64));
}

ByteBuilder Header(int32_t notes, int32_t frames) {
  ByteBuilder b;
  b.Chars("MSDX").I32(1000).I32(notes).I32(frames).Zeros(40);
  return b;
}

// A stationary event after the planned end: `frames` frames of phoneme 2, played from `overlap` on.
NoteEvent& PushStationary(TrackTimeline& timeline, int32_t frames, CDBDataPhUPart* part, int32_t overlap) {
  NoteEvent& event = *timeline.PushNoteEvent(frames);
  event.leftPhoneme = 2;
  event.rightPhoneme = -1;
  event.stationary = 1;
  event.overlap = overlap;
  event.candidate.part = part;
  event.candidate.unitPhonemes = {"a"};
  event.bank = -1;  // no voice: the name reads "Sil"
  event.program = -1;
  return event;
}

TEST(PlanningTraceTest, OpenerRefusesWhatItCannotWriteAndLeavesNoFileOpen) {
  TempFile file(".msdx");
  const struct {
    const char* path;
    const char* mode;
  } refused[] = {
      {"/nonexistent-folder/trace.msdx", "wb"}, {file.path().c_str(), "rb"}, {file.path().c_str(), "ab"},
      {file.path().c_str(), "a+b"},            {nullptr, "wb"},             {"", "wb"},
      {file.path().c_str(), nullptr},
  };
  for (const auto& c : refused) {
    SynthesisTraceFile trace;
    EXPECT_EQ(OpenTraceFile(trace, c.path, c.mode, 0.0f, 0.0f, 1.0f), 1) << (c.mode ? c.mode : "(null)");
    EXPECT_FALSE(trace.IsOpen());
    EXPECT_TRUE(trace.mode.empty());
  }
}

TEST(PlanningTraceTest, AnEmptyTraceIsTheHeaderAlone) {
  TempFile file(".msdx");
  {
    SynthesisTraceFile trace;
    ASSERT_EQ(OpenTraceFile(trace, file.path().c_str(), "wb", 0.0f, 0.0f, 1.0f), 0);
    EXPECT_EQ(trace.mode, "wb");
    EXPECT_EQ(CloseTraceFile(trace), 0);
    EXPECT_FALSE(trace.IsOpen());
    EXPECT_TRUE(trace.mode.empty());
  }
  EXPECT_EQ(file.Read(), Header(0, 0).Get());
}

// A trace that does not reach its file is reported when it is closed (the full device takes the
// buffered records only then); a folder that cannot be written refuses the opening and is left empty.
TEST(PlanningTraceTest, ATraceThatCannotBeWrittenIsReported) {
  tkz::test::FailingPaths paths;
  for (const char* mode : {"wb", "w+b"}) {
    SynthesisTraceFile trace;
    ASSERT_EQ(OpenTraceFile(trace, paths.full.c_str(), mode, 0.0f, 0.0f, 1.0f), 0) << mode;
    EXPECT_EQ(CloseTraceFile(trace), 1) << mode;
    EXPECT_FALSE(trace.IsOpen());
    SynthesisTraceFile refused;
    EXPECT_EQ(OpenTraceFile(refused, paths.Unwritable("trace.msdx").c_str(), mode, 0.0f, 0.0f, 1.0f), 1) << mode;
    EXPECT_FALSE(refused.IsOpen());
  }
  EXPECT_TRUE(paths.UnwritableLeftEmpty());
  // Until it is closed a new trace is not under its name; a trace updated in place ("r+b") is.
  TempFile file(".msdx");
  std::remove(file.path().c_str());
  SynthesisTraceFile trace;
  ASSERT_EQ(OpenTraceFile(trace, file.path().c_str(), "wb", 0.0f, 0.0f, 1.0f), 0);
  EXPECT_TRUE(file.Read().empty());
  EXPECT_EQ(CloseTraceFile(trace), 0);
  EXPECT_EQ(file.Read(), Header(0, 0).Get());
  ASSERT_EQ(OpenTraceFile(trace, file.path().c_str(), "r+b", 0.0f, 0.0f, 1.0f), 0);
  EXPECT_EQ(CloseTraceFile(trace), 0);
  EXPECT_EQ(file.Read(), Header(0, 0).Get());
}

TEST(PlanningTraceTest, StationaryEventGivesOneNoteRecordAndItsFramesByteByByte) {
  tkz::test::ScoreHarness score(TrackTimeline::kSequenced);
  tkz::test::PlanParts parts;
  CDBDataPhUPart* part = parts.Add({{0, 30, 5, 25}}, -600.0f, 0.4f, 95.0f);
  part->preference = 2.0f;
  part->loudnessDone = 1;
  part->regionLoudness = {-12.5f};
  TrackTimeline& timeline = score.timeline;
  AdvanceTimeline(score.sequencer, 5);  // a silent filler (no phoneme) writes nothing
  PushStationary(timeline, 3, part, 4);
  const float pitches[] = {100.0f, 200.0f, 300.0f};
  const float loudness[] = {0.5f, 0.25f, 0.75f};
  for (int i = 0; i < 3; ++i) {
    timeline.FrameParamsAt(5 + i)->pitch = pitches[i];
    timeline.FrameParamsAt(5 + i)->dynamics = loudness[i];
  }

  TempFile file(".msdx");
  ASSERT_EQ(OpenTraceFile(score.sequencer.trace, file.path().c_str(), "wb", 1.0f, 0.5f, 30.0f), 0);
  FlushTraceNotes(score.sequencer);
  CloseTraceFile(score.sequencer.trace);

  const double p = 256.0 / 44100.0;
  auto time = [&](int f) { return static_cast<float>(f * p + (1.0 + p - 0.5)); };
  ByteBuilder expected = Header(1, 3);
  expected.I32(5).I32(3).F32(time(5)).F32(time(8));
  expected.Chars("Sil").Zeros(61);
  expected.F32(-600.0f).F32(-600.0f).F32(0.4f).F32(95.0f);
  expected.I32(30).I32(0).I32(1).U8(0);
  expected.Chars("a").Zeros(63).Zeros(31 * 64);
  expected.I32(30);
  for (int i = 0; i < 31; ++i) expected.I32(-1);
  expected.F32(-1.0f).I32(-1).F32(-1.0f);
  expected.F32(200.0f).F32(200.0f).F32(0.5f).F32(0.5f).F32(-12.5f).F32(-FLT_MAX);
  for (int i = 0; i < 3; ++i) {
    // The part has no file: the unit pitch reads -1.0; the flush copied the pitch into the trace column.
    expected.F32(time(5 + i)).F32(4.0f + i).F32(-1.0f).F32(pitches[i]).F32(pitches[i]).F32(loudness[i]);
  }
  EXPECT_EQ(expected.Size(), kHeader + kNote + 3 * kFrame);
  EXPECT_EQ(file.Read(), expected.Get());
}

TEST(PlanningTraceTest, StationaryEventWithoutLoudnessOrStationaryFlag) {
  tkz::test::ScoreHarness score(TrackTimeline::kSequenced);
  tkz::test::PlanParts parts;
  CDBDataPhUPart* part = parts.Add({{0, 30, 5, 25}});
  NoteEvent& event = PushStationary(score.timeline, 2, part, 7);
  event.stationary = 0;  // positions count from -1
  TempFile file(".msdx");
  ASSERT_EQ(OpenTraceFile(score.sequencer.trace, file.path().c_str(), "wb", 0.0f, 0.0f, 30.0f), 0);
  WriteTraceNote(score.sequencer, event);
  CloseTraceFile(score.sequencer.trace);
  const std::vector<uint8_t> bytes = file.Read();
  ASSERT_EQ(bytes.size(), kHeader + kNote + 2 * kFrame);
  EXPECT_EQ(I32At(bytes, kHeader + 2313), -1);  // int32 -1, not a float
  EXPECT_EQ(F32At(bytes, kHeader + kNote + 4), -1.0f);
  EXPECT_EQ(F32At(bytes, kHeader + kNote + kFrame + 4), 0.0f);
}

// An articulation event of the test voice's [Sil a] unit, 10 frames split at 4.
struct ArticulationTrace {
  ArticulationTrace() {
    TKZ5::CDBSinger* singer = voice.Singer(0, 0);
    dictionary = singer->GetDictionary();
    const UnitRange range = FindArticulationKey(singer->GetArticulationIndex(), "Sil", "a");
    unit = range.first->second;
    // The same recording as a part of its own named after the singer's data file, so that the trace
    // can open it by the part's path.
    const CDBDataPhUPart& stored = *unit.part;
    standalone.reset(CDBVoice::CreatePart(CDBVoice::kArticulation));
    standalone->regionRecords = stored.regionRecords;
    standalone->keyPitch = stored.keyPitch;
    standalone->frameCount = stored.frameCount;
    standalone->SetFrameOffsets(stored.frameOffsets.get(), stored.frameCount);
    standalone->SetName(TKZ_TEST_VOICES_DIR "/testvoice/testvoice.ddb");
  }

  // Traces one event at frame 20 and returns the file.
  std::vector<uint8_t> Trace(bool reversed) {
    TrackTimeline& timeline = voice.score.timeline;
    AdvanceTimeline(voice.score.sequencer, 20 - timeline.PlannedFrameCount());
    NoteEvent& event = *timeline.PushNoteEvent(10);
    event.leftPhoneme = dictionary->FindPhoneme("Sil");
    event.rightPhoneme = dictionary->FindPhoneme("a");
    event.candidate = unit;
    event.splitPoint = 4;
    event.reversed = reversed ? 1 : 0;
    event.firstRegion = reversed ? 1 : 0;
    event.secondRegion = reversed ? 0 : 1;
    event.bank = 0;
    event.program = 0;
    const UnitRegionRecord& second = unit.part->regionRecords[static_cast<size_t>(2 * unit.pairIndex + 1)];
    for (int i = 0; i < 10; ++i) {
      // One unit frame per output frame, ending inside the second region.
      timeline.FrameSlotAt(20 + i)->unitPosition = static_cast<float>(second.firstFrame - 4 + i);
      timeline.FrameParamsAt(20 + i)->pitch = 50.0f;
      timeline.FrameParamsAt(20 + i)->dynamics = 0.5f;
    }
    TempFile file(".msdx");
    SynthesisTraceFile& trace = voice.score.sequencer.trace;
    EXPECT_EQ(OpenTraceFile(trace, file.path().c_str(), "wb", 0.0f, 0.0f, 30.0f), 0);
    WriteTraceNote(voice.score.sequencer, event);
    CloseTraceFile(trace);
    return file.Read();
  }

  tkz::test::UnitVoice voice;
  const CPhoneticDictionary* dictionary = nullptr;
  UnitCandidate unit;
  std::unique_ptr<CDBDataPhUPart> standalone;
};

TEST(PlanningTraceTest, ArticulationEventGivesOneRecordPerHalfWithItsFrames) {
  const struct {
    bool reversed;
    int32_t firstCount;
  } cases[] = {{false, 4}, {true, 6}};
  for (const auto& c : cases) {
    ArticulationTrace t;
    t.unit.part = t.standalone.get();
    const std::vector<uint8_t> bytes = t.Trace(c.reversed);
    const int32_t secondCount = 10 - c.firstCount;
    ASSERT_EQ(bytes.size(), kHeader + 2 * kNote + 10 * kFrame);
    EXPECT_EQ(I32At(bytes, 8), 2);
    EXPECT_EQ(I32At(bytes, 12), 10);
    const size_t second = kHeader + kNote + static_cast<size_t>(c.firstCount) * kFrame;
    EXPECT_EQ(I32At(bytes, kHeader), 20);
    EXPECT_EQ(I32At(bytes, kHeader + 4), c.firstCount);
    EXPECT_EQ(NameAt(bytes, kHeader + 16), "Sil");
    EXPECT_EQ(I32At(bytes, kHeader + 100), c.reversed ? 1 : 0);
    EXPECT_EQ(bytes[kHeader + 108], c.reversed ? 1 : 0);
    EXPECT_EQ(NameAt(bytes, kHeader + 109), "Sil");
    EXPECT_EQ(NameAt(bytes, kHeader + 109 + 64), "a");
    EXPECT_EQ(I32At(bytes, second), 20 + c.firstCount);
    EXPECT_EQ(I32At(bytes, second + 4), secondCount);
    EXPECT_EQ(NameAt(bytes, second + 16), "a");
    EXPECT_EQ(I32At(bytes, second + 100), c.reversed ? 0 : 1);
    // One unit frame per frame: playback rate 1, negated for a reversed unit.
    EXPECT_FLOAT_EQ(F32At(bytes, second + 2293), c.reversed ? -1.0f : 1.0f);
    // The half means split at the split point whatever the direction.
    EXPECT_FLOAT_EQ(F32At(bytes, second + 2301), 50.0f);
    EXPECT_EQ(F32At(bytes, second + 2317), -FLT_MAX);
    // The last frame plays the second region of the vowel: the unit's own pitch is read from its file,
    // near the part's key.
    const size_t lastFrame = second + kNote + static_cast<size_t>(secondCount - 1) * kFrame;
    EXPECT_EQ(F32At(bytes, lastFrame + 12), 50.0f);
    EXPECT_NEAR(F32At(bytes, lastFrame + 8), t.unit.part->keyPitch, 100.0f);
  }
}

TEST(PlanningTraceTest, AUnitPartWhoseFileCannotBeOpenedGivesUnitPitchMinusOne) {
  // A part inside a singer database names no file of its own by its chunk path.
  ArticulationTrace t;
  const std::vector<uint8_t> bytes = t.Trace(false);
  ASSERT_EQ(bytes.size(), kHeader + 2 * kNote + 10 * kFrame);
  for (size_t at : {kHeader + kNote, kHeader + 2 * kNote + 9 * kFrame}) {
    EXPECT_EQ(F32At(bytes, at + 8), -1.0f);
    EXPECT_GE(F32At(bytes, at + 4), 0.0f);  // the unit position is still written
  }
}

TEST(PlanningTraceTest, AReplannedNoteReplacesTheLastBlockAndAnOverlappingOneIsLeftOut) {
  tkz::test::ScoreHarness score(TrackTimeline::kSequenced);
  tkz::test::PlanParts parts;
  CDBDataPhUPart* part = parts.Add({{0, 30, 5, 25}});
  TrackTimeline& timeline = score.timeline;
  AdvanceTimeline(score.sequencer, 10);
  NoteEvent& first = PushStationary(timeline, 4, part, 0);   // frames 10..13
  TempFile file(".msdx");
  SynthesisTraceFile& trace = score.sequencer.trace;
  ASSERT_EQ(OpenTraceFile(trace, file.path().c_str(), "wb", 0.0f, 0.0f, 30.0f), 0);
  WriteTraceNote(score.sequencer, first);
  EXPECT_EQ(trace.header.noteRecords, 1);
  EXPECT_EQ(trace.header.frameRecords, 4);

  // The same note planned again, longer: its block is replaced.
  // (The event is moved in place: only its frames change between the traces.)
  first.endFrame = 16;
  WriteTraceNote(score.sequencer, first);
  EXPECT_EQ(trace.header.noteRecords, 1);
  EXPECT_EQ(trace.header.frameRecords, 6);

  // Starting inside the last record at another frame: left out with its frames.
  first.startFrame = 12;
  first.endFrame = 18;
  WriteTraceNote(score.sequencer, first);
  EXPECT_EQ(trace.header.noteRecords, 1);
  EXPECT_EQ(trace.header.frameRecords, 6);

  // After the last record: appended.
  first.startFrame = 16;
  first.endFrame = 17;
  WriteTraceNote(score.sequencer, first);
  CloseTraceFile(trace);

  const std::vector<uint8_t> bytes = file.Read();
  ASSERT_EQ(bytes.size(), kHeader + 2 * kNote + 7 * kFrame);
  EXPECT_EQ(I32At(bytes, 8), 2);
  EXPECT_EQ(I32At(bytes, 12), 7);
  EXPECT_EQ(I32At(bytes, kHeader), 10);
  EXPECT_EQ(I32At(bytes, kHeader + 4), 6);
  EXPECT_EQ(I32At(bytes, kHeader + kNote + 6 * kFrame), 16);
  EXPECT_EQ(I32At(bytes, kHeader + kNote + 6 * kFrame + 4), 1);
}

TEST(PlanningTraceTest, AShorterReplanKeepsTheCountsConsistent) {
  tkz::test::ScoreHarness score(TrackTimeline::kSequenced);
  tkz::test::PlanParts parts;
  CDBDataPhUPart* part = parts.Add({{0, 30, 5, 25}});
  NoteEvent& first = PushStationary(score.timeline, 6, part, 0);
  TempFile file(".msdx");
  SynthesisTraceFile& trace = score.sequencer.trace;
  ASSERT_EQ(OpenTraceFile(trace, file.path().c_str(), "wb", 0.0f, 0.0f, 30.0f), 0);
  WriteTraceNote(score.sequencer, first);
  first.endFrame = 2;  // the same note planned again, shorter
  WriteTraceNote(score.sequencer, first);
  CloseTraceFile(trace);
  const std::vector<uint8_t> bytes = file.Read();
  EXPECT_EQ(I32At(bytes, 8), 1);
  EXPECT_EQ(I32At(bytes, 12), 2);
  EXPECT_EQ(I32At(bytes, kHeader + 4), 2);
  // The old block's tail is blanked.
  ASSERT_EQ(bytes.size(), kHeader + kNote + 6 * kFrame);
  for (size_t i = kHeader + kNote + 2 * kFrame; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST(PlanningTraceTest, RenderedFramesTraceEachEventOnceAtItsLastFrameInsideTheWindow) {
  tkz::test::ScoreHarness score(TrackTimeline::kSequenced);
  tkz::test::PlanParts parts;
  CDBDataPhUPart* part = parts.Add({{0, 30, 5, 25}});
  PushStationary(score.timeline, 5, part, 0);   // 0..4
  PushStationary(score.timeline, 3, part, 0);   // 5..7
  PushStationary(score.timeline, 400, part, 0); // 8..407: ends after the window
  TempFile file(".msdx");
  SynthesisTraceFile& trace = score.sequencer.trace;
  ASSERT_EQ(OpenTraceFile(trace, file.path().c_str(), "wb", 0.0f, 0.0f, 2.0f), 0);
  std::vector<int32_t> notesAfter;
  for (int frame = 0; frame < 420; ++frame) {
    score.sequencer.TraceFrame(frame);
    notesAfter.push_back(trace.header.noteRecords);
  }
  EXPECT_EQ(notesAfter[3], 0);
  EXPECT_EQ(notesAfter[4], 1);
  EXPECT_EQ(notesAfter[6], 1);
  EXPECT_EQ(notesAfter[7], 2);
  EXPECT_EQ(notesAfter.back(), 2);
  EXPECT_EQ(trace.header.frameRecords, 8);
  CloseTraceFile(trace);
  // Without an open file nothing happens.
  score.sequencer.TraceFrame(4);
  EXPECT_EQ(trace.header.noteRecords, 0);
}

TEST(PlanningTraceTest, ClosingWithoutWriteModeLeavesTheFirstBytesAsTheyWere) {
  tkz::test::ScoreHarness score(TrackTimeline::kSequenced);
  tkz::test::PlanParts parts;
  CDBDataPhUPart* part = parts.Add({{0, 30, 5, 25}});
  NoteEvent& event = PushStationary(score.timeline, 2, part, 0);
  TempFile file(".msdx");
  file.Write(std::vector<uint8_t>(kHeader, 0xab));
  ASSERT_EQ(OpenTraceFile(score.sequencer.trace, file.path().c_str(), "r+b", 0.0f, 0.0f, 30.0f), 0);
  WriteTraceNote(score.sequencer, event);
  CloseTraceFile(score.sequencer.trace);
  const std::vector<uint8_t> bytes = file.Read();
  ASSERT_EQ(bytes.size(), kHeader + kNote + 2 * kFrame);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + kHeader), std::vector<uint8_t>(kHeader, 0xab));
  EXPECT_EQ(I32At(bytes, kHeader), 0);
}

}  // namespace
}  // namespace TKZ5
