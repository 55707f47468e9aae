// Whole-score planning on the synthetic voice: frame numbers, pitch and dynamics fills, voice curves,
// the step list (opening and closing steps, rests, overlaps, marks, silence substitutes), the unit
// choice on ties, the unit positions of pushed events (looped runs included), bad score records, and a
// two-note score with its planning trace checked byte by byte.

#include "score/score_planner.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "score/note_sequencer.h"
#include "score/plan_fixtures.h"
#include "score/planning_trace.h"
#include "score/stationary_fill.h"
#include "score/step_joining.h"
#include "score/track_timeline.h"
#include "score/unit_voice_fixture.h"
#include "support/byte_builder.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/unit_families.h"
#include "voicedb/voice.h"

namespace TKZ5 {
namespace {

using tkz::test::ByteBuilder;
using tkz::test::Candidate;
using tkz::test::PlanParts;

ScoreNote Note(float start, float duration, const char* phoneme) {
  ScoreNote note;
  note.start = start;
  note.duration = duration;
  std::strncpy(note.phoneme, phoneme, sizeof note.phoneme - 1);
  return note;
}

struct Planner : ::testing::Test {
  Planner() { RebuildUnitLookup(sequencer); }

  TrackTimeline& Timeline() { return voice.score.timeline; }
  int32_t Frame(double seconds) { return static_cast<int32_t>(std::lround(seconds * 44100.0 / 256.0)); }
  // Steps of a score up to (and with) the rests and marks.
  std::vector<std::string> Names(const StepList& steps) {
    std::vector<std::string> names;
    for (const SequenceStep& s : steps) names.push_back(std::string(s.left) + "-" + s.right);
    return names;
  }
  StepList Steps(const std::vector<ScoreNote>& notes) {
    Score score;
    score.notes = notes.data();
    score.noteCount = static_cast<int32_t>(notes.size());
    StepList steps;
    Timeline().Reset();
    BuildSequenceSteps(sequencer, score, steps);
    InsertRests(sequencer, steps);
    StripPhonemeMarks(sequencer, steps);
    return steps;
  }

  tkz::test::UnitVoice voice;
  NoteSequencer& sequencer = voice.score.sequencer;
  CDBSinger* singer = voice.Singer(0, 0);
  const CPhoneticDictionary* dictionary = singer->GetDictionary();
};

TEST_F(Planner, FrameNumbersAndLimits) {
  EXPECT_EQ(ScoreFrameLimit(sequencer), 5185);
  EXPECT_EQ(ScoreFrame(sequencer, 30.0f), 5168);
  EXPECT_EQ(ScoreFrame(sequencer, 1.0f, 0.5f), Frame(1.5));
  // A note ending after 30.0 s is dropped, and every later one with it.
  const StepList steps = Steps({Note(29.8f, 0.15f, "a"), Note(29.9f, 0.2f, "i"), Note(29.95f, 0.02f, "u")});
  EXPECT_EQ(Names(steps), (std::vector<std::string>{"Sil-a", "a-Sil"}));
}

TEST_F(Planner, PitchDynamicsAndVoiceCurvesFollowTheEvents) {
  const ScoreEvent events[] = {
      {0.1f, ScoreEvent::kPitch, 7000.0f},   {0.2f, ScoreEvent::kDynamics, 32767.0f},
      {0.2f, ScoreEvent::kPitch, 6900.0f},   {0.3f, ScoreEvent::kDynamics, 16384.0f},
      {0.25f, 7, 123.0f},                    // other kinds are ignored
  };
  const VoiceChange changes[] = {{0.0f, 0.0f, 0.0f}, {0.4f, 0.0f, 0.0f}, {31.0f, 5.0f, 5.0f}};
  Score score;
  score.events = events;
  score.eventCount = 5;
  score.voiceChanges = changes;
  score.voiceChangeCount = 3;
  PlanScore(sequencer, &score);
  EXPECT_EQ(Timeline().PlannedFrameCount(), 0);  // no notes, no events
  // The fill ends 0.1 s after the latest time (here the last voice change, beyond the limit).
  const struct {
    double seconds;
    float pitch, dynamics;
  } frames[] = {{0.0, 0.0f, 0.6f}, {0.15, 100.0f, 0.6f}, {0.25, 0.0f, 1.0f}, {0.35, 0.0f, 0.5f}, {20.0, 0.0f, 0.5f}};
  for (const auto& f : frames) {
    const FrameParams* p = Timeline().FrameParamsAt(Frame(f.seconds));
    EXPECT_EQ(p->pitch, f.pitch) << f.seconds;
    EXPECT_EQ(p->dynamics, f.dynamics) << f.seconds;
  }
  // Voice points up to the frame limit.
  const auto bank = tkz::test::CurvePoints(Timeline(), TrackTimeline::kCurveBank);
  ASSERT_EQ(bank.size(), 2u);
  EXPECT_EQ(bank[1].frame, Frame(0.4));
  EXPECT_EQ(tkz::test::CurvePoints(Timeline(), TrackTimeline::kCurveProgram).size(), 2u);
}

TEST_F(Planner, FillEndsAfterTheLastNoteAndFirstEventsKeepDefaults) {
  const ScoreNote notes[] = {Note(0.0f, 0.5f, "a")};
  const ScoreEvent events[] = {{0.3f, ScoreEvent::kDynamics, 0.0f}};
  Score score;
  score.notes = notes;
  score.noteCount = 1;
  score.events = events;
  score.eventCount = 1;
  FillScorePitch(sequencer, score);  // no pitch event: pitch 0 up to the end
  FillScoreDynamics(sequencer, score);
  const int32_t end = Frame(0.6);
  EXPECT_EQ(Timeline().FrameParamsAt(end - 1)->pitch, 0.0f);
  EXPECT_EQ(Timeline().FrameParamsAt(end)->pitch, -FLT_MAX);
  EXPECT_EQ(Timeline().FrameParamsAt(Frame(0.29))->dynamics, 0.6f);
  EXPECT_EQ(Timeline().FrameParamsAt(Frame(0.31))->dynamics, 0.0f);
  EXPECT_FLOAT_EQ(ScoreEndTime(score), 0.5f);
}

TEST_F(Planner, BadScoreRecordsHaveNoEffect) {
  const ScoreNote notes[] = {Note(0.1f, 0.4f, "a")};
  const ScoreEvent events[] = {{0.1f, ScoreEvent::kPitch, 7000.0f}};
  const VoiceChange changes[] = {{0.0f, 3.0f, 4.0f}};
  struct Case {
    int32_t noteCount;
    const ScoreNote* notes;
    int32_t eventCount;
    const ScoreEvent* events;
    int32_t changeCount;
    const VoiceChange* changes;
  } cases[] = {
      {-1, notes, -5, events, -2, changes},
      {3, nullptr, 4, nullptr, 2, nullptr},
      {INT32_MIN, notes, INT32_MIN, events, INT32_MIN, changes},
  };
  for (const Case& c : cases) {
    Score score;
    score.noteCount = c.noteCount;
    score.notes = c.notes;
    score.eventCount = c.eventCount;
    score.events = c.events;
    score.voiceChangeCount = c.changeCount;
    score.voiceChanges = c.changes;
    PlanScore(sequencer, &score);
    EXPECT_EQ(Timeline().PlannedFrameCount(), 0);
    EXPECT_EQ(Timeline().FrameParamsAt(10)->pitch, -FLT_MAX);
    EXPECT_TRUE(tkz::test::CurvePoints(Timeline(), TrackTimeline::kCurveBank).empty());
    EXPECT_EQ(ScoreEndTime(score), 0.0f);
  }
  // A null score leaves even the timeline alone.
  Timeline().FrameParamsAt(10)->pitch = 55.0f;
  PlanScore(sequencer, nullptr);
  EXPECT_EQ(Timeline().FrameParamsAt(10)->pitch, 55.0f);
}

TEST_F(Planner, NotesBecomeStepsWithOpeningClosingAndRestSteps) {
  const struct {
    std::vector<ScoreNote> notes;
    std::vector<std::string> steps;
  } cases[] = {
      {{Note(0.1f, 0.5f, "a")}, {"Sil-a", "a-Sil"}},
      // 1 s apart, 0.3 s long: a rest after the first note.
      {{Note(1.0f, 0.3f, "i"), Note(0.0f, 0.3f, "a")}, {"Sil-a", "a-Sil", "Sil-i", "i-Sil"}},
      // Legato: no rest.
      {{Note(0.0f, 0.3f, "a"), Note(0.3f, 0.3f, "i")}, {"Sil-a", "a-i", "i-Sil"}},
      // Notes shorter than 2 frames give nothing; the silent mark is stripped.
      {{Note(0.0f, 0.005f, "u"), Note(0.1f, 0.3f, "a_0")}, {"Sil-a", "a-Sil"}},
      // A note that starts before the score's first frame is left out.
      {{Note(-1.0f, 1.3f, "u"), Note(0.5f, 0.3f, "a")}, {"Sil-a", "a-Sil"}},
      // A note without a start time is left out and does not disturb the order of the others.
      {{Note(0.1f, 0.2f, "a"), Note(1.0f, 0.2f, "e"), Note(std::nanf(""), 0.2f, "u"), Note(0.5f, 0.2f, "i")},
       {"Sil-a", "a-Sil", "Sil-i", "i-Sil", "Sil-e", "e-Sil"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(Steps(c.notes)), c.steps);

  const StepList marked = Steps({Note(0.1f, 0.3f, "a_0"), Note(0.4f, 0.3f, "i")});
  ASSERT_EQ(marked.size(), 3u);
  EXPECT_EQ(marked.front().rightMark, 1);
  EXPECT_EQ(std::next(marked.begin())->leftMark, 1);
  EXPECT_EQ(std::next(marked.begin())->rightMark, 0);
}

TEST_F(Planner, OverlappingNotesAreCutAndCoveredOnesDropped) {
  const StepList steps =
      Steps({Note(0.0f, 0.5f, "a"), Note(0.3f, 0.5f, "i"), Note(0.4f, 0.2f, "u"), Note(0.2f, 0.1f, "e")});
  ASSERT_EQ(Names(steps), (std::vector<std::string>{"Sil-a", "a-i", "i-Sil"}));
  auto it = steps.begin();
  const int32_t end = it->anchor + it->length;
  ++it;
  EXPECT_EQ(it->anchor, end);                      // starts where the first note ends
  EXPECT_EQ(it->anchor + it->length, Frame(0.8));  // and still ends where it did
}

TEST_F(Planner, PairsWithoutUnitsAreRepairedThroughSilenceOrRemoved) {
  auto step = [&](const char* left, const char* right, int32_t anchor, int32_t length) {
    SequenceStep s;
    SetStepName(s.left, left);
    SetStepName(s.right, right);
    s.anchor = anchor;
    s.length = length;
    s.singer = singer;
    s.dictionary = singer->GetDictionary();
    s.bank = s.program = 0;
    return s;
  };
  StepList steps{step("n", "k", 50, 40), step("Sil", "n", 100, 40), step("n", "k", 140, 30), step("k", "Sil", 170, 1)};
  ResolveSequenceUnits(sequencer, steps);
  // The first (n, k) has no step before it and is removed; the second becomes (n, Sil) read from
  // (Sil, n) at three quarters of the previous span, then (Sil, k); (k, Sil) reads (Sil, k) reversed.
  ASSERT_EQ(Names(steps), (std::vector<std::string>{"Sil-n", "n-Sil", "Sil-k", "k-Sil"}));
  auto it = steps.begin();
  EXPECT_EQ(it->length, 30);
  ++it;
  EXPECT_EQ(it->anchor, 130);
  EXPECT_EQ(it->length, 1);
  EXPECT_EQ(it->reversed, 1);
  EXPECT_EQ(RangeCount(it->range), RangeCount(FindArticulationKey(singer->GetArticulationIndex(), "Sil", "n")));
  ++it;
  EXPECT_EQ(it->anchor, 140);
  EXPECT_EQ(it->reversed, 0);
  ++it;
  EXPECT_EQ(it->reversed, 1);
  EXPECT_FALSE(it->range.empty);
}

TEST_F(Planner, EqualCostsChooseTheEarlierCandidate) {
  PlanParts parts;
  ArticulationIndex index;
  // Two identical recordings per pair, and a third of the first pair far from the pitch.
  for (int i = 0; i < 2; ++i) {
    index.emplace("[Sil a]", Candidate(parts.Add({{0, 10, 2, 8}, {10, 20, 12, 18}}, 0.0f), 0, 1, {"Sil", "a"}));
    index.emplace("[a Sil]", Candidate(parts.Add({{0, 10, 2, 8}, {10, 20, 12, 18}}, 0.0f), 0, 1, {"a", "Sil"}));
  }
  index.emplace("[Sil a]", Candidate(parts.Add({{0, 10, 2, 8}, {10, 20, 12, 18}}, 1200.0f), 0, 1, {"Sil", "a"}));
  StepList steps(2);
  steps.front().range = FindArticulationKey(index, "Sil", "a");
  steps.back().range = FindArticulationKey(index, "a", "Sil");
  for (SequenceStep& s : steps) {
    s.length = 30;
    s.meanPitch = 0.0f;
    s.meanDynamics = 0.6f;
  }
  ScoreSequence(sequencer, steps);
  EXPECT_EQ(steps.front().chosen.part, steps.front().range.first->second.part);
  EXPECT_EQ(steps.back().chosen.part, steps.back().range.first->second.part);
  const CandidateWorkList& list = sequencer.candidateWorkList;
  ASSERT_EQ(list.rowCounter[0], 3);
  ASSERT_EQ(list.rowCounter[1], 2);
  EXPECT_EQ(list.rowStart[1][0].backPointer, 0);
  EXPECT_EQ(list.rowStart[1][1].backPointer, 0);
  EXPECT_GT(list.rowStart[0][2].pitchTargetCost, list.rowStart[0][0].pitchTargetCost);
}

TEST_F(Planner, RowsGrowByWholeBlocksForLongCandidateLists) {
  PlanParts parts;
  ArticulationIndex index;
  for (int i = 0; i < 70; ++i) {
    index.emplace("[Sil a]", Candidate(parts.Add({{0, 10, 2, 8}, {10, 20, 12, 18}}, 100.0f - i), 0, 1, {"Sil", "a"}));
  }
  index.emplace("[a Sil]", Candidate(parts.Add({{0, 10, 2, 8}, {10, 20, 12, 18}}, 0.0f), 0, 1, {"a", "Sil"}));
  StepList steps(3);
  auto it = steps.begin();
  it->range = FindArticulationKey(index, "a", "Sil");
  (++it)->range = FindArticulationKey(index, "Sil", "a");
  (++it)->range = FindArticulationKey(index, "a", "Sil");
  for (SequenceStep& s : steps) s.meanPitch = 0.0f, s.meanDynamics = 0.6f, s.length = 30;
  ScoreSequence(sequencer, steps);
  const CandidateWorkList& list = sequencer.candidateWorkList;
  EXPECT_EQ(list.rowWidth[1], 3);
  EXPECT_EQ(list.rowCounter[1], 70);
  EXPECT_EQ(list.rowStart[2], list.rowStart[1] + 3 * 32);
  // The key nearest the pitch (0 cents, the last) is chosen; rows before and after keep their cells.
  EXPECT_EQ(std::next(steps.begin())->chosen.part->keyPitch, 31.0f);
  EXPECT_EQ(list.rowStart[0][0].candidate.part, steps.front().range.first->second.part);
}

// One step pushed by itself: the unit positions of its frames.
struct Pushed : Planner {
  std::vector<float> Positions(const SequenceStep& step) {
    Timeline().Reset();
    EXPECT_TRUE(PushStepEvent(sequencer, step, false));
    std::vector<float> positions;
    const NoteEvent& event = *Timeline().LastNoteEvent();
    for (int32_t f = event.startFrame; f < event.endFrame; ++f) positions.push_back(Timeline().FrameSlotAt(f)->unitPosition);
    return positions;
  }
  SequenceStep Make(const char* left, const char* right, CDBDataPhUPart* part, int32_t leading, int32_t trailing) {
    SequenceStep s;
    SetStepName(s.left, left);
    SetStepName(s.right, right);
    s.dictionary = singer->GetDictionary();
    s.chosen = Candidate(part, 0, 1, {left, right});
    s.leadingHalf = leading;
    s.trailingHalf = trailing;
    return s;
  }
  PlanParts parts;
};

TEST_F(Pushed, HalvesPlayTheirRegionsByLength) {
  // Region 0 {10, 20, marks 12..18}, region 1 {20, 30, marks 22..26}.
  CDBDataPhUPart* part = parts.Add({{10, 20, 12, 18}, {20, 30, 22, 26}});
  const struct {
    int32_t leading, trailing;
    bool reversed;
    std::vector<float> positions;
  } cases[] = {
      // Inside the regions: the leading frames end at the mark end, the trailing ones start at the mark.
      {8, 5, false, {10, 11, 12, 13, 14, 15, 16, 17, 22, 23, 24, 25, 26}},
      // Longer than the regions: stretched over them.
      {0, 19, false, {20, 20.5f, 21, 21.5f, 22, 22.5f, 23, 23.5f, 24, 24.5f, 25, 25.5f, 26, 26.5f, 27, 27.5f, 28, 28.5f, 29}},
      // Shorter than the core of a voiced right phoneme: compressed inside the mark.
      {0, 3, false, {22, 23.45f, 24.9f}},
      // Reversed: the regions are read backwards, region 1 first: the 5 frames before its mark start
      // (read backwards), then region 0 compressed from its mark end down.
      {5, 2, true, {26, 25, 24, 23, 22, 17, 12.4f}},
  };
  for (const auto& c : cases) {
    SequenceStep step = Make("k", "a", part, c.leading, c.trailing);
    step.reversed = c.reversed ? 1 : 0;
    const std::vector<float> positions = Positions(step);
    ASSERT_EQ(positions.size(), c.positions.size());
    for (size_t i = 0; i < positions.size(); ++i) EXPECT_NEAR(positions[i], c.positions[i], 1e-4) << i;
  }
  // No unit, negative or empty halves: nothing is pushed.
  Timeline().Reset();
  EXPECT_FALSE(PushStepEvent(sequencer, Make("k", "a", nullptr, 3, 3), false));
  EXPECT_FALSE(PushStepEvent(sequencer, Make("k", "a", part, 0, 0), false));
  EXPECT_FALSE(PushStepEvent(sequencer, Make("k", "a", part, -1, 4), false));
  EXPECT_EQ(Timeline().PlannedFrameCount(), 0);
}

TEST_F(Pushed, ALongUnvoicedAttackLoopsInsideItsUnit) {
  auto part = std::make_unique<CDBVArticulationTargetPhUPart>();
  part->regionRecords = {{0, 10, 2, 8}, {10, 20, 12, 18}};
  part->frameCount = 20;
  part->pairValues[0] = 3;
  part->pairValues[1] = 7;
  const int32_t n = 120;  // more than 4 x the 10-frame region
  SequenceStep step = Make("s", "a", part.get(), n, 4);
  const std::vector<float> positions = Positions(step);
  const NoteEvent& event = *Timeline().LastNoteEvent();
  std::vector<uint8_t> flags;
  for (int32_t f = event.startFrame; f < event.startFrame + n; ++f) flags.push_back(Timeline().FrameSlotAt(f)->flag);
  // A quarter frame per frame up to the loop start, then back and forth (flag 1) inside the loop, then
  // out from its end at a quarter frame per frame.
  for (int i = 0; i < 12; ++i) {
    EXPECT_FLOAT_EQ(positions[i], 0.25f * i);
    EXPECT_EQ(flags[i], 0);
  }
  const int32_t leave = n - 4 * (10 - (7 - 3 + 1)) + 4 * 3;  // 112
  int looped = 0;
  bool turnedBack = false;
  for (int i = 12; i < leave; ++i) {
    looped += flags[i];
    EXPECT_GE(positions[i], 0.0f);
    EXPECT_LE(positions[i], 9.0f);
    if (i > 12 && positions[i] < positions[i - 1]) turnedBack = true;
  }
  EXPECT_EQ(looped, leave - 12);
  EXPECT_TRUE(turnedBack);
  EXPECT_FLOAT_EQ(positions[leave], 7.0f);
  EXPECT_EQ(flags[leave], 0);
  EXPECT_FLOAT_EQ(positions[leave + 4], 8.0f);
}

// Expected trace bytes of one articulation event, built from the file layout and the planned timeline.
void ExpectTraceOfEvent(ByteBuilder& out, const TrackTimeline& constTimeline, const NoteEvent& e,
                        const CPhoneticDictionary* dictionary) {
  TrackTimeline& timeline = const_cast<TrackTimeline&>(constTimeline);
  const double p = 256.0 / 44100.0;
  auto time = [&](int32_t f) { return static_cast<float>(f * p + p); };
  auto mean = [&](int32_t a, int32_t b, bool pitch) {
    double sum = 0.0;
    for (int32_t f = a; f < b; ++f) sum += pitch ? timeline.FrameParamsAt(f)->pitch : timeline.FrameParamsAt(f)->dynamics;
    return b > a ? static_cast<float>(sum / (b - a)) : 0.0f;
  };
  auto position = [&](int32_t f) { return timeline.FrameSlotAt(f)->unitPosition; };
  const CDBDataPhUPart* part = e.candidate.part;
  if (e.rightPhoneme == -1) {
    // A stationary event: one record over the whole event.
    if (e.leftPhoneme == -1) return;
    const int32_t frames = part->frameCount;
    out.I32(e.startFrame).I32(e.endFrame - e.startFrame).F32(time(e.startFrame)).F32(time(e.endFrame));
    const std::string name = dictionary->GetPhoneme(static_cast<uint8_t>(e.leftPhoneme));
    out.Chars(name).Zeros(64 - name.size());
    out.F32(part->keyPitch).F32(part->keyPitch).F32(part->dynamics).F32(part->priority);
    out.I32(frames).I32(0).I32(1).U8(e.reversed);
    for (const std::string& u : e.candidate.unitPhonemes) out.Chars(u).Zeros(64 - u.size());
    out.Zeros(64 * (32 - e.candidate.unitPhonemes.size()));
    out.I32(frames);
    for (int i = 0; i < 31; ++i) out.I32(-1);
    out.F32(-1.0f).I32(-1).F32(-1.0f);
    const float pitch = mean(e.startFrame, e.endFrame, true);
    const float dynamics = mean(e.startFrame, e.endFrame, false);
    out.F32(pitch).F32(pitch).F32(dynamics).F32(dynamics);
    if (part->loudnessDone != 0) {
      out.F32(part->regionLoudness[0]);
    } else {
      out.I32(-1);
    }
    out.F32(-FLT_MAX);
    for (int32_t f = e.startFrame; f < e.endFrame; ++f) {
      const FrameParams& params = *timeline.FrameParamsAt(f);
      const float x = static_cast<float>((e.stationary ? e.overlap : -1) + (f - e.startFrame));
      out.F32(time(f)).F32(x).F32(-1.0f).F32(params.pitch).F32(params.pitch).F32(params.dynamics);
    }
    return;
  }
  const int32_t m = e.reversed ? e.endFrame - e.splitPoint : e.startFrame + e.splitPoint;
  const int32_t bounds[3] = {e.startFrame, m, e.endFrame};
  const int32_t meanBounds[3] = {e.startFrame, e.startFrame + e.splitPoint, e.endFrame};
  const int32_t regions[2] = {e.firstRegion, e.secondRegion};
  const int32_t phonemes[2] = {e.leftPhoneme, e.rightPhoneme};
  for (int h = 0; h < 2; ++h) {
    const int32_t a = bounds[h], b = bounds[h + 1];
    const UnitRegionRecord& r = part->regionRecords[static_cast<size_t>(regions[h])];
    out.I32(a).I32(b - a).F32(time(a)).F32(time(b));
    const std::string name = dictionary->GetPhoneme(static_cast<uint8_t>(phonemes[h]));
    out.Chars(name).Zeros(64 - name.size());
    out.F32(part->keyPitch).F32(part->preference).F32(part->dynamics).F32(part->priority);
    out.I32(r.endFrame - r.firstFrame).I32(regions[h]).I32(static_cast<int32_t>(part->regionRecords.size()));
    out.U8(e.reversed);
    for (const std::string& u : e.candidate.unitPhonemes) out.Chars(u).Zeros(64 - u.size());
    out.Zeros(64 * (32 - e.candidate.unitPhonemes.size()));
    for (size_t i = 0; i < 32; ++i) {
      out.I32(i < part->regionRecords.size() ? part->regionRecords[i].endFrame - part->regionRecords[i].firstFrame : -1);
    }
    // Open sides: the event's start for the first half, its end for the second.
    const bool openStart = h == 0 && e.joinedAtStart == 0;
    const bool openEnd = h == 1 && e.joinedAtEnd == 0;
    float u = position(a), w = position(b - 1);
    if (e.reversed) std::swap(u, w);
    float unplayed = 0.0f;
    int32_t outside = 0;
    if (openStart) unplayed = std::max(0.0f, u - r.firstFrame), outside = r.markStart - r.firstFrame;
    if (openEnd) unplayed = std::max(0.0f, r.endFrame - 1 - w), outside = r.endFrame - r.markEnd;
    out.F32(unplayed).I32(outside);
    float rate = 1.0f;
    if (b - a >= 2) {
      const double step = (double(position(b - 1)) - position(a)) / (b - a - 1);
      rate = step == 0.0 ? 1000.0f : static_cast<float>(1.0 / step);
    }
    out.F32(e.reversed ? -rate : rate);
    out.F32(mean(e.startFrame, e.endFrame, true)).F32(mean(meanBounds[h], meanBounds[h + 1], true));
    out.F32(mean(e.startFrame, e.endFrame, false)).F32(mean(meanBounds[h], meanBounds[h + 1], false));
    out.F32(-1.0f).F32(-FLT_MAX);
    for (int32_t f = a; f < b; ++f) {
      const FrameParams& params = *timeline.FrameParamsAt(f);
      out.F32(time(f)).F32(position(f)).F32(-1.0f).F32(params.pitch).F32(params.pitch).F32(params.dynamics);
    }
  }
}

TEST_F(Planner, TwoNoteScoreIsPlannedAndTracedByteByByte) {
  const ScoreNote notes[] = {Note(0.1f, 0.4f, "a"), Note(0.5f, 0.4f, "i")};
  const ScoreEvent events[] = {{0.0f, ScoreEvent::kPitch, 6900.0f}, {0.5f, ScoreEvent::kPitch, 7100.0f},
                               {0.0f, ScoreEvent::kDynamics, 26214.0f}};
  Score score;
  score.notes = notes;
  score.noteCount = 2;
  score.events = events;
  score.eventCount = 3;
  tkz::test::TempFile file(".msdx");
  ASSERT_EQ(OpenTraceFile(sequencer.trace, file.path().c_str(), "wb", 0.0f, 0.0f, 30.1f), 0);
  PlanScore(sequencer, &score);
  CloseTraceFile(sequencer.trace);

  // The timeline: events back to back from frame 0, every planned frame covered by its event.
  TrackTimeline& timeline = Timeline();
  std::vector<const NoteEvent*> articulations;
  std::vector<const NoteEvent*> traced;
  int32_t expectedStart = 0;
  for (NoteEventIterator it = timeline.NoteEventsBegin(); it != timeline.NoteEventsEnd(); ++it) {
    EXPECT_EQ(it->startFrame, expectedStart);
    expectedStart = it->endFrame;
    for (int32_t f = it->startFrame; f < it->endFrame; ++f) ASSERT_EQ(timeline.FrameSlotAt(f)->event, &*it);
    if (it->rightPhoneme != -1) articulations.push_back(&*it);
    if (it->leftPhoneme != -1) traced.push_back(&*it);
  }
  // (Sil, a), (a, i), (i, Sil): one articulation event each, in that order, at the note starts; the
  // plan ends 0.1 s after the last one.
  ASSERT_EQ(articulations.size(), 3u);
  EXPECT_EQ(timeline.PlannedFrameCount(), articulations.back()->endFrame + Frame(0.1));
  const char* pairs[3][2] = {{"Sil", "a"}, {"a", "i"}, {"i", "Sil"}};
  const int32_t anchors[3] = {Frame(0.1), Frame(0.5), Frame(0.9)};
  for (int i = 0; i < 3; ++i) {
    const NoteEvent& e = *articulations[static_cast<size_t>(i)];
    EXPECT_EQ(e.leftPhoneme, dictionary->FindPhoneme(pairs[i][0]));
    EXPECT_EQ(e.rightPhoneme, dictionary->FindPhoneme(pairs[i][1]));
    EXPECT_EQ(e.startFrame + e.splitPoint, anchors[i]) << i;
    EXPECT_NE(e.candidate.part, nullptr);
    // The cheapest unit by pitch: the key nearest the note (0 cents, then 200 cents).
    EXPECT_EQ(e.candidate.part->keyPitch, 0.0f);
  }
  EXPECT_EQ(timeline.FrameParamsAt(Frame(0.3))->pitch, 0.0f);
  EXPECT_EQ(timeline.FrameParamsAt(Frame(0.7))->pitch, 200.0f);
  EXPECT_EQ(timeline.FrameParamsAt(Frame(0.7))->dynamics, 26214.0f / 32768.0f);
  // The held vowels between the notes are stationary events of their phoneme.
  ASSERT_GT(traced.size(), articulations.size());
  for (const NoteEvent* e : traced) {
    if (e->rightPhoneme == -1) {
      EXPECT_TRUE(e->leftPhoneme == dictionary->FindPhoneme("a") || e->leftPhoneme == dictionary->FindPhoneme("i"));
    }
  }

  // The trace: every articulation event in two halves, every stationary one whole (silent fillers
  // write nothing).
  int32_t frameRecords = 0;
  ByteBuilder body;
  for (const NoteEvent* e : traced) {
    ExpectTraceOfEvent(body, timeline, *e, dictionary);
    frameRecords += e->endFrame - e->startFrame;
  }
  const int32_t noteRecords = static_cast<int32_t>(articulations.size() + traced.size());
  ByteBuilder expected;
  expected.Chars("MSDX").I32(1000).I32(noteRecords).I32(frameRecords).Zeros(40).Bytes(body.Get());
  const std::vector<uint8_t> bytes = file.Read();
  ASSERT_EQ(bytes.size(), expected.Size());
  for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], expected.Get()[i]) << "byte " << i;
}

}  // namespace
}  // namespace TKZ5

namespace TKZ5 {
namespace {

TEST(ScorePlannerRun, ConsecutivePairsOfOneUnitPlayStraightThroughIt) {
  // The variant voice (program 1) holds a recording of a -> k -> o: the steps (a, k) and (k, o) take its
  // two pairs and are pushed as one run.
  tkz::test::UnitVoice voice(tkz::test::VariantVoice());
  NoteSequencer& sequencer = voice.score.sequencer;
  ASSERT_NE(voice.Singer(0, 1), nullptr);
  RebuildUnitLookup(sequencer);
  const ScoreNote notes[] = {Note(0.1f, 0.3f, "a"), Note(0.4f, 0.1f, "k"), Note(0.5f, 0.3f, "o")};
  const VoiceChange changes[] = {{0.0f, 0.0f, 1.0f}};
  Score score;
  score.notes = notes;
  score.noteCount = 3;
  score.voiceChanges = changes;
  score.voiceChangeCount = 1;
  PlanScore(sequencer, &score);

  TrackTimeline& timeline = voice.score.timeline;
  const CPhoneticDictionary* dictionary = voice.Singer(0, 1)->GetDictionary();
  const NoteEvent* ak = nullptr;
  const NoteEvent* ko = nullptr;
  for (NoteEventIterator it = timeline.NoteEventsBegin(); it != timeline.NoteEventsEnd(); ++it) {
    if (it->leftPhoneme == dictionary->FindPhoneme("a") && it->rightPhoneme == dictionary->FindPhoneme("k")) ak = &*it;
    if (it->leftPhoneme == dictionary->FindPhoneme("k") && it->rightPhoneme == dictionary->FindPhoneme("o")) ko = &*it;
  }
  ASSERT_NE(ak, nullptr);
  ASSERT_NE(ko, nullptr);
  ASSERT_EQ(ak->candidate.part, ko->candidate.part);
  EXPECT_EQ(ak->candidate.pairIndex, 0);
  EXPECT_EQ(ko->candidate.pairIndex, 1);
  EXPECT_EQ(ak->endFrame, ko->startFrame);
  EXPECT_EQ(ak->joinedAtEnd, 1);
  EXPECT_EQ(ko->joinedAtStart, 1);
  EXPECT_EQ(ko->firstRegion, 2);
  EXPECT_EQ(ko->secondRegion, 3);
  EXPECT_EQ(ko->transitionReset, 0);  // not the first of its run
  // Across the junction the unit is read forward at one steady rate.
  const int32_t from = ak->startFrame + ak->splitPoint;
  const int32_t to = ko->startFrame + ko->splitPoint;
  ASSERT_GT(to - from, 2);
  const float step = timeline.FrameSlotAt(from + 1)->unitPosition - timeline.FrameSlotAt(from)->unitPosition;
  EXPECT_GT(step, 0.0f);
  for (int32_t f = from + 1; f < to; ++f) {
    EXPECT_NEAR(timeline.FrameSlotAt(f)->unitPosition - timeline.FrameSlotAt(f - 1)->unitPosition, step, 1e-3) << f;
  }
}

}  // namespace
}  // namespace TKZ5
