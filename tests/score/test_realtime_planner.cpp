// The real-time planner on the synthetic voice: note-on with its lead-in, the held-note extension and
// the note-off with its release, the lyric's syllables in turn, legato and the rest of a syllable,
// bad input; and its parts on hand-built candidates: length selection windows and step-back, fitting.

#include "score/realtime_planner.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "score/note_planner.h"
#include "score/unit_note_planner.h"
#include "score/note_sequencer.h"
#include "score/phoneme_class_timing.h"
#include "score/plan_fixtures.h"
#include "score/stationary_fill.h"
#include "score/stationary_unit_helpers.h"
#include "score/track_timeline.h"
#include "score/unit_voice_fixture.h"
#include "support/phoneme_entry.h"
#include "support/timeline_consistency.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"

namespace TKZ5 {
namespace {

constexpr auto Entry = tkz::test::MakePhonemeEntry;

constexpr float Cents(int key) { return static_cast<float>(key - 69) * 100.0f; }

struct EventView {
  int32_t start;
  int32_t end;
  std::string left;
  std::string right;
  bool unit;
};

class RealtimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(voice_.Singer(0, 0), nullptr);
    voice_.score.SetUpMode(TrackTimeline::kRealtime);
    Sequencer().SetPlanner(&UnitNotePlanner::Instance());  // the planner an engine installs
  }
  void TearDown() override { Sequencer().ReleaseUnitCache(); }

  NoteSequencer& Sequencer() { return voice_.score.sequencer; }
  TrackTimeline& Timeline() { return voice_.score.timeline; }
  const CPhoneticDictionary* Dictionary() { return voice_.Singer(0, 0)->GetDictionary(); }

  void Lyric(const std::vector<PhonemeEntry>& entries) {
    Timeline().SetPhonemeList(entries.data(), static_cast<int>(entries.size()), 0, 0);
    Sequencer().PrepareVoiceFrames(0, 0);
  }
  // Renders up to (not including) frame `to`, one decoding step per frame.
  void RunTo(int to) {
    while (frame_ < to) voice_.score.Decode(frame_++);
  }
  void NoteOn(int key, int velocity = 100) {
    voice_.score.nrpn.NoteOn(key, velocity);
    voice_.score.Decode(frame_++);
  }
  void NoteOff(int key) {
    voice_.score.nrpn.NoteOff(key);
    voice_.score.Decode(frame_++);
  }
  std::string Name(int32_t index) {
    const char* name = index >= 0 && index < 255 ? Dictionary()->GetPhoneme(static_cast<uint8_t>(index)) : nullptr;
    return name != nullptr ? name : "";
  }
  std::vector<EventView> Events() {
    std::vector<EventView> events;
    const NoteEventRing& ring = Timeline().Events();
    for (int32_t i = 0; i < ring.Count(); ++i) {
      const NoteEvent& e = ring.At(i);
      events.push_back({e.startFrame, e.endFrame, Name(e.leftPhoneme), Name(e.rightPhoneme), e.candidate.part != nullptr});
    }
    return events;
  }
  // Events with units from `from` on, as "left>right" (stationary: "left").
  std::vector<std::string> UnitsFrom(int32_t from) {
    std::vector<std::string> names;
    for (const EventView& e : Events()) {
      if (e.unit && e.end > from) names.push_back(e.right.empty() ? e.left : e.left + ">" + e.right);
    }
    return names;
  }
  // Events are contiguous, none empty, and every planned frame's slot names the event that covers it.
  void ExpectConsistent() {
    std::string why;
    EXPECT_TRUE(tkz::test::TimelineConsistent(Timeline(), &why)) << why;
    const NoteEventRing& ring = Timeline().Events();
    for (int32_t i = 0; i < ring.Count(); ++i) EXPECT_GT(ring.At(i).endFrame, ring.At(i).startFrame) << i;
  }
  const NoteEvent& Last() { return Timeline().Events().Back(); }

  tkz::test::UnitVoice voice_;
  int frame_ = 0;
};

TEST_F(RealtimeTest, ALyricIsSungWithNoteOnHoldExtensionAndNoteOff) {
  Lyric({Entry({"k", "a"})});
  RunTo(10);
  NoteOn(60);  // decoded at frame 10
  // Lead-in from silence through k, then the nucleus from frames(60 ms) = 10 frames after the decode frame.
  EXPECT_EQ(UnitsFrom(10), (std::vector<std::string>{"Sil>k", "k>a", "a"}));
  const NoteEvent& nucleus = Last();
  EXPECT_EQ(nucleus.startFrame, 20);
  EXPECT_EQ(nucleus.endFrame - nucleus.startFrame, 344);  // the open length of 2000 ms
  EXPECT_EQ(Sequencer().held, 1);
  EXPECT_EQ(Sequencer().fresh, 0);
  EXPECT_EQ(Sequencer().delay, 60);
  EXPECT_NEAR(Timeline().FrameParamsAt(100)->pitch, Cents(60), 50.0f);
  ExpectConsistent();

  // Held: once fewer than 80 frames remain, 517 more of the nucleus.
  const int32_t planned = Timeline().PlannedFrameCount();
  RunTo(planned - 79);  // decoded up to 80 frames before the planned end
  EXPECT_EQ(Timeline().PlannedFrameCount(), planned);
  RunTo(planned - 78);
  ASSERT_EQ(Timeline().PlannedFrameCount(), planned + 517);
  EXPECT_EQ(Last().startFrame, planned);
  EXPECT_EQ(Name(Last().leftPhoneme), "a");
  EXPECT_EQ(Sequencer().OtherMessage().duration, 517);
  // The first 100 frames hold the loudness and glide to the note's pitch; the last 417 fade to 80 %.
  const float held = Timeline().FrameParamsAt(planned - 1)->dynamics;
  EXPECT_NEAR(Timeline().FrameParamsAt(planned + 100)->dynamics, held, 1e-6);
  EXPECT_EQ(Timeline().FrameParamsAt(planned + 100)->pitch, Cents(60));
  EXPECT_NEAR(Timeline().FrameParamsAt(planned + 516)->dynamics, 0.8f * held, 1e-6);
  EXPECT_NEAR(Timeline().FrameParamsAt(planned + 308)->dynamics, 0.9f * held, 1e-5);
  ExpectConsistent();

  // Note-off: the plan is cut to 9 frames past the decode frame and the release into silence follows
  // (frames(20 ms) = 3).
  RunTo(planned + 30);
  const int32_t offFrame = frame_;
  NoteOff(60);
  EXPECT_EQ(Sequencer().held, 0);
  EXPECT_EQ(UnitsFrom(offFrame), (std::vector<std::string>{"a", "a>Sil"}));
  EXPECT_EQ(Last().startFrame, offFrame + 9);
  EXPECT_EQ(Timeline().PlannedFrameCount(), offFrame + 12);
  EXPECT_EQ(Sequencer().OtherMessage().duration, 3);
  // The message's own start (the decode frame moved by the decoder's delay) moves 9 frames later too.
  EXPECT_EQ(Sequencer().OtherMessage().start, offFrame + Sequencer().DelayFrames() + 9);
  ExpectConsistent();
  // No extension after the note-off.
  RunTo(offFrame + 200);
  EXPECT_EQ(UnitsFrom(offFrame + 20), std::vector<std::string>{});
  ExpectConsistent();
}

TEST_F(RealtimeTest, EachNoteOnTakesTheNextSyllableAndTheLyricRepeats) {
  Lyric({Entry({"k", "a"}), Entry({"s", "o"}), Entry({"n", "i"})});
  const char* nuclei[] = {"a", "o", "i", "a"};
  for (const char* expected : nuclei) {
    RunTo(frame_ + 40);
    NoteOn(62);
    EXPECT_EQ(Name(Last().leftPhoneme), expected);
    EXPECT_EQ(Sequencer().lastNoteOn.phonemes[Sequencer().lastNoteOnSegments.nucleusIndex], std::string(expected));
    RunTo(frame_ + 60);
    NoteOff(62);
    ExpectConsistent();
  }
  // After a release into silence nothing is left of the last syllable: no rest list.
  EXPECT_STREQ(Sequencer().lastNoteOn.phonemes[0], "k");
  EXPECT_EQ(Sequencer().lastNoteOn.phonemeCount, 2);
}

TEST_F(RealtimeTest, ANewAttackLeadsInFromWhatIsLeftOfTheSoundingSyllable) {
  Lyric({Entry({"k", "a", "n"}), Entry({"s", "o"})});
  RunTo(5);
  NoteOn(60);
  RunTo(60);  // the nucleus "a" sounds
  NoteOn(62);  // no note-off between: the rest "n" leads into the new syllable
  const NoteMessage& on = Sequencer().lastNoteOn;
  ASSERT_EQ(on.phonemeCount, 3);
  EXPECT_STREQ(on.phonemes[0], "n");
  EXPECT_STREQ(on.phonemes[1], "s");
  EXPECT_STREQ(on.phonemes[2], "o");
  EXPECT_EQ(Sequencer().lastNoteOnSegments.nucleusIndex, 2);
  const std::vector<std::string> units = UnitsFrom(61);
  ASSERT_FALSE(units.empty());
  EXPECT_EQ(units.front(), "a>n");
  EXPECT_EQ(units.back(), "o");
  // The held note's nucleus is cut back to one frame past the decode frame.
  bool cut = false;
  for (const EventView& e : Events()) cut = cut || (e.left == "a" && e.right.empty() && e.end == 61);
  EXPECT_TRUE(cut);
  ExpectConsistent();
}

TEST_F(RealtimeTest, LegatoContinuesTheSoundingVowelWithoutALeadIn) {
  for (uint8_t legato : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(int{legato});
    SetUp();
    frame_ = 0;
    Timeline().SetByteController(4, legato);
    Lyric({Entry({"k", "a"}), Entry({"a"})});
    RunTo(5);
    NoteOn(60);
    RunTo(60);
    NoteOn(64);
    const std::vector<std::string> units = UnitsFrom(61);
    if (legato != 0) {
      // The vowel goes straight on into the new nucleus.
      EXPECT_EQ(units, (std::vector<std::string>{"a"}));
    } else {
      EXPECT_EQ(units, (std::vector<std::string>{"a>a", "a"}));
    }
    ExpectConsistent();
    Sequencer().ReleaseUnitCache();
  }
}

TEST_F(RealtimeTest, BadInputPlansNothingOrSilence) {
  Lyric({Entry({"k", "zz"}), Entry({"k", "a"})});
  RunTo(10);
  // A note-off before any note-on, and one for another key, are not planned: the message waits.
  NoteOff(60);
  EXPECT_EQ(Sequencer().CurrentSegments().notPlanned, 1);
  voice_.score.nrpn.Commit();
  voice_.score.Decode(frame_++);
  EXPECT_EQ(Sequencer().CurrentSegments().notPlanned, 1);
  ClearNoteMessage(Sequencer().CurrentMessage());
  Sequencer().CurrentSegments().notPlanned = 0;

  // A syllable with a phoneme the voice lacks: silence for the note's length, nothing held.
  const int32_t before = Timeline().PlannedFrameCount();
  NoteOn(60);
  EXPECT_EQ(Sequencer().CurrentSegments().notPlanned, 1);
  EXPECT_EQ(Timeline().PlannedFrameCount(), before + 344);
  EXPECT_EQ(UnitsFrom(before), std::vector<std::string>{});
  EXPECT_EQ(Sequencer().held, 0);
  ExpectConsistent();
  ClearNoteMessage(Sequencer().CurrentMessage());
  Sequencer().CurrentSegments().notPlanned = 0;

  // The next syllable plays; a note-off for another key leaves it sounding, the right one ends it.
  RunTo(frame_ + 350);
  NoteOn(60);
  EXPECT_EQ(Sequencer().held, 1);
  RunTo(frame_ + 30);
  const int32_t planned = Timeline().PlannedFrameCount();
  NoteOff(61);
  EXPECT_EQ(Sequencer().held, 1);
  EXPECT_EQ(Sequencer().CurrentSegments().notPlanned, 1);
  EXPECT_EQ(Timeline().PlannedFrameCount(), planned);
  NoteOff(60);
  EXPECT_EQ(Sequencer().held, 0);
  EXPECT_EQ(Timeline().PlannedFrameCount(), frame_ - 1 + 12);
  ExpectConsistent();
}

TEST_F(RealtimeTest, ASyllableLongerThanAMessageKeepsItsFirstSixteenPhonemes) {
  PhonemeEntry entry{};
  for (int j = 0; j < PhonemeEntry::kMaxPhonemes; ++j) std::strcpy(entry.phonemes[entry.count++], j % 2 == 0 ? "k" : "a");
  Lyric({entry});
  RunTo(10);
  NoteOn(60);
  RunTo(40);
  NoteOn(60);  // and again, with the rest of the first in front of it
  EXPECT_EQ(Sequencer().lastNoteOn.phonemeCount, NoteMessage::kMaxPhonemes);
  RunTo(80);
  NoteOff(60);
  ExpectConsistent();
}

TEST_F(RealtimeTest, LeadInModesSetTheNucleusStart) {
  struct Case {
    int mode;
    int fixedMs;
    int32_t nucleusOffset;  // frames after the decode frame; -1: natural
  } cases[] = {{0, 60, 10}, {0, 120, 21}, {1, 60, -1}, {2, 60, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SetUp();
    frame_ = 0;
    Sequencer().delay = 0;  // an engine's first note: no lead-in delay yet
    const int values[3] = {c.mode, 0, 1};
    Timeline().SetPlayParameters(values, 1);
    Timeline().SetController(0, c.fixedMs);
    Lyric({Entry({"k", "a"})});
    RunTo(10);
    NoteOn(60);
    const int32_t start = Last().startFrame;
    if (c.nucleusOffset >= 0) {
      EXPECT_EQ(start - 10, c.mode == 2 ? 0 : c.nucleusOffset);
    } else {
      // The natural lead-in: the second part of [Sil k] and the first of [k a], within controller 1.
      EXPECT_GT(start - 10, 0);
      EXPECT_LE(Sequencer().delay, 500);
      EXPECT_EQ(start - 10, Sequencer().MsToFrames(Sequencer().delay));
    }
    ExpectConsistent();
    Sequencer().ReleaseUnitCache();
  }
}

// ---- parts on hand-built candidates ----

struct Candidates {
  // One segment "k" -> "a" whose candidates are the given parts.
  void Add(float key, float dynamics, int32_t frames, float priority = 90.0f) {
    TKZ5::CDBDataPhUPart* part = parts.Add({{0, frames / 2, 1, frames / 2 - 1}, {frames / 2, frames, frames / 2 + 1, frames - 1}},
                                          key, dynamics, priority);
    index.emplace("[k a]", tkz::test::Candidate(part, 0, 1, {"k", "a"}));
  }
  NoteSegments Plan(int segments = 1) {
    NoteSegments plan;
    plan.segmentCount = segments;
    for (int i = 0; i < segments; ++i) {
      std::strcpy(plan.left[i], "k");
      std::strcpy(plan.right[i], "a");
      plan.range[i] = FindArticulationKey(index, "k", "a");
    }
    return plan;
  }
  tkz::test::PlanParts parts;
  ArticulationIndex index;
};

TEST(LengthSelectionTest, WindowsByPitchThenLoudnessThenTheLastInRankOrder) {
  NoteSequencer sequencer;
  struct Case {
    float pitch;
    float dynamics;
    float chosenKey;
    int32_t chosenFrames;
  } cases[] = {
      // Pitch 0: keys -100, 0, 100 and 140 (-300 and 400 lie outside). Loudness 0.6 keeps 0.5 and 0.6:
      // on the louder side nothing lies outside 0.15, so the window stops at the nearest itself.
      // Ranked by length (similar lengths, the shorter first), the longer comes last.
      {0.0f, 0.6f, -100.0f, 36},
      // Nothing outside on the high side: the window stops at the nearest itself.
      {400.0f, 0.6f, 400.0f, 10},
  };
  Candidates c;
  c.Add(-300.0f, 0.6f, 60);
  c.Add(-100.0f, 0.6f, 36);
  c.Add(0.0f, 0.5f, 32);
  c.Add(100.0f, 0.7f, 40);
  c.Add(140.0f, 0.2f, 80);  // too quiet
  c.Add(400.0f, 0.6f, 10);
  for (const Case& k : cases) {
    NoteSegments plan = c.Plan();
    const int sum = SelectUnitsForLength(sequencer, plan, 1000, k.pitch, k.dynamics, false);
    ASSERT_NE(plan.candidate[0].part, nullptr);
    EXPECT_EQ(plan.candidate[0].part->keyPitch, k.chosenKey);
    EXPECT_EQ(sum, k.chosenFrames);
  }
  // Too long for the frames available: step back through the window (36 -> 32) and stop there.
  NoteSegments plan = c.Plan();
  EXPECT_EQ(SelectUnitsForLength(sequencer, plan, 33, 0.0f, 0.6f, false), 32);
  EXPECT_EQ(SelectUnitsForLength(sequencer, plan = c.Plan(), 10, 0.0f, 0.6f, false), 32);
  // Partial: the first segment counts its second part, the last one its first part.
  NoteSegments two = c.Plan(2);
  EXPECT_EQ(SelectUnitsForLength(sequencer, two, 1000, 0.0f, 0.6f, true), 18 + 18);
  // No candidates: the default candidate and no length.
  NoteSegments empty;
  empty.segmentCount = 1;
  EXPECT_EQ(SelectUnitsForLength(sequencer, empty, 10, 0.0f, 0.6f, false), 0);
  EXPECT_EQ(empty.candidate[0].part, nullptr);
}

TEST(LengthSelectionTest, AtMost128CandidatesPerSegment) {
  NoteSequencer sequencer;
  Candidates c;
  for (int i = 0; i < 200; ++i) c.Add(0.0f, 0.6f, 20 + (i == 150 ? 100 : 0));
  NoteSegments plan = c.Plan();
  // The long part is the 151st candidate: never considered.
  EXPECT_EQ(SelectUnitsForLength(sequencer, plan, 1000, 0.0f, 0.6f, false), 20);
}

TEST(LengthSelectionTest, SearchPrimitivesFollowTheirTieRules) {
  const float v[] = {-300.0f, -100.0f, 0.0f, 100.0f, 140.0f, 400.0f};
  EXPECT_EQ(NearestByPitch(v, 6, -1000.0f), 0);
  EXPECT_EQ(NearestByPitch(v, 6, 1000.0f), 5);
  EXPECT_EQ(NearestByPitch(v, 6, 50.0f), 2);  // tie: the lower
  EXPECT_EQ(NearestByPitch(v, 6, 120.0f), 3);
  EXPECT_EQ(NearestByDynamics(v, 0, 1.0f), -1);
  const IndexWindow w = WindowByPitch(v, 6, 2, 150.0f);
  EXPECT_EQ(w.first, 1);
  EXPECT_EQ(w.end, 5);
  const IndexWindow top = WindowByPitch(v, 6, 5, 150.0f);
  EXPECT_EQ(top.first, 5);
  EXPECT_EQ(top.end, 6);
  const float d[] = {0.4f, 0.5f, 0.7f};
  // 0.7 lies outside 0.15 and ends the window; nothing below lies outside, so it starts at the nearest.
  const IndexWindow level = WindowByDynamics(d, 3, 1, 0.15f);
  EXPECT_EQ(level.first, 1);
  EXPECT_EQ(level.end, 2);
}

class FittingTest : public ::testing::Test {
 protected:
  // Segments Sil -> k and k -> a, units of 20 frames split 10 / 10, on the test voice's dictionary.
  void SetUp() override {
    dictionary_ = voice_.Singer(0, 0)->GetDictionary();
    ASSERT_FALSE(IsVoicedPhoneme("Sil", dictionary_));
    ASSERT_FALSE(IsVoicedPhoneme("k", dictionary_));
    ASSERT_TRUE(IsVoicedPhoneme("a", dictionary_));
    part_ = parts_.Add({{0, 10, 2, 8}, {10, 20, 12, 18}});
    plan_.dictionary = const_cast<CPhoneticDictionary*>(dictionary_);
    tkz::test::SetPlan(plan_, {{"Sil", "k"}, {"k", "a"}},
                       {tkz::test::Candidate(part_, 0, 1), tkz::test::Candidate(part_, 0, 1)});
  }
  std::vector<int32_t> Halves() { return {plan_.halfDuration, plan_.halfDuration + 2 * plan_.segmentCount}; }

  tkz::test::UnitVoice voice_;
  const CPhoneticDictionary* dictionary_ = nullptr;
  tkz::test::PlanParts parts_;
  CDBDataPhUPart* part_ = nullptr;
  NoteSegments plan_;
};

TEST_F(FittingTest, LongerStretchesTheVoicedHalvesShorterCompressesByVoicing) {
  EXPECT_EQ(VoicedSegmentLength(plan_), 10);
  struct Case {
    int32_t available;
    std::vector<int32_t> halves;
  } cases[] = {
      {50, {10, 10, 10, 20}},  // the voiced half takes (50 + 10 - 40) / 10 = 2 times its length
      {40, {10, 10, 10, 10}},
      // Excess 10: voiced target 2 (floor 2), unvoiced 28 of 30 (floor 6); rounding gives the first half 1.
      {30, {10, 9, 9, 2}},
      // Excess 36: voiced 10 - 28.8 below its floor 0.8, unvoiced 30 - 7.2 = 22.8 takes the shortfall.
      {4, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    FitSegmentLengths(plan_, c.available, 40, false);
    EXPECT_EQ(Halves(), c.halves) << c.available;
    int32_t sum = 0;
    for (int32_t h : Halves()) sum += h;
    EXPECT_EQ(sum, c.available);
  }
}

TEST_F(FittingTest, OneSegmentSplitsByItsFirstSpan) {
  plan_.segmentCount = 1;
  FitSegmentLengths(plan_, 7, 20, false);
  EXPECT_EQ(Halves(), (std::vector<int32_t>{3, 4}));
  // A release keeps at least one frame of its first half.
  FitSegmentLengths(plan_, 1, 20, true);
  EXPECT_EQ(Halves(), (std::vector<int32_t>{1, 0}));
  FitSegmentLengths(plan_, 0, 20, false);
  EXPECT_EQ(Halves(), (std::vector<int32_t>{0, 0}));
}

TEST_F(FittingTest, AdjustToTargetGivesTheDifferenceToTheLargestHalf) {
  plan_.halfDuration[0] = 3;
  plan_.halfDuration[1] = 5;
  plan_.halfDuration[2] = 5;
  plan_.halfDuration[3] = 2;
  AdjustToTarget(20, plan_, 0, 2, false);
  EXPECT_EQ(Halves(), (std::vector<int32_t>{3, 10, 5, 2}));  // the earliest of the two largest
  // Partial: only the second half of the first and the first half of the last count.
  AdjustToTarget(12, plan_, 0, 2, true);
  EXPECT_EQ(Halves(), (std::vector<int32_t>{3, 7, 5, 2}));
}

TEST_F(RealtimeTest, SustainReadsAShortUnitStraightOnAndALongOneBackAndForth) {
  RebuildUnitLookup(Sequencer());
  TrackTimeline& t = Timeline();
  const int32_t start = t.PlannedFrameCount();
  t.FrameParamsAt(start)->pitch = -1200.0f;
  t.FrameParamsAt(start)->dynamics = 0.75f;
  EXPECT_EQ(PlanSustain(Sequencer(), 30, "a", 0, 0), 1);
  const NoteEvent& shortOne = Last();
  ASSERT_NE(shortOne.candidate.part, nullptr);
  EXPECT_EQ(shortOne.candidate.part->keyPitch, -1200.0f);
  EXPECT_NEAR(shortOne.candidate.part->dynamics, 0.8f, 1e-6);
  EXPECT_EQ(shortOne.stationary, 1);
  EXPECT_EQ(shortOne.rightPhoneme, -1);

  const int32_t frames = 400;
  const int32_t from = t.PlannedFrameCount();
  PlanSustain(Sequencer(), frames, "a", 0, 0);
  const NoteEvent& longOne = Last();
  ASSERT_NE(longOne.candidate.part, nullptr);
  const int32_t unitFrames = longOne.candidate.part->frameCount;
  ASSERT_LT(unitFrames, frames);
  EXPECT_EQ(longOne.stationary, 0);
  float previous = -1.0f;
  float highest = 0.0f;
  int turns = 0;
  float direction = 1.0f;
  for (int32_t f = from; f < from + frames; ++f) {
    const float p = t.FrameSlotAt(f)->unitPosition;
    ASSERT_GE(p, 0.0f);
    ASSERT_LE(p, static_cast<float>(unitFrames - 1));
    if (f == from) {
      EXPECT_EQ(p, 0.0f);
    } else {
      ASSERT_EQ(std::fabs(p - previous), 1.0f) << f;
      if ((p - previous) != direction) ++turns;
      direction = p - previous;
    }
    highest = std::max(highest, p);
    previous = p;
  }
  EXPECT_GT(turns, 2);
  EXPECT_NEAR(highest, 0.8f * unitFrames, 0.1f * unitFrames);
  // A phoneme without stationary units rests for the length.
  const int32_t rest = t.PlannedFrameCount();
  EXPECT_EQ(PlanSustain(Sequencer(), 12, "k", 0, 0), 1);
  EXPECT_EQ(t.PlannedFrameCount(), rest + 12);
  EXPECT_EQ(Last().candidate.part, nullptr);
}

// Each note's sustained vowel is the recording nearest to the note itself: the loudness level nearest
// its dynamics (the lower on a tie), then within it the pitch nearest its own (the lower on a tie),
// for the first note after the start as for the later ones.
TEST_F(RealtimeTest, TheSustainedUnitIsTheOneNearestTheNotesOwnPitchAndDynamics) {
  auto* voice = dynamic_cast<CDBVoice*>(voice_.Singer(0, 0)->FindChild("voice"));
  ASSERT_NE(voice, nullptr);
  auto* normal = dynamic_cast<CDBData*>(voice->stationary->FindChild("normal"));
  ASSERT_NE(normal, nullptr);
  CDBDataPhU* vowel = normal->FindPhU(Dictionary()->FindPhoneme("a"));
  ASSERT_NE(vowel, nullptr);
  const auto nearest = [&](float pitch, float dynamics) {
    float level = FLT_MAX;
    for (int32_t i = 0; i < vowel->GetChildCount(); ++i) {
      const float d = vowel->PartAt(i)->dynamics;
      if (std::fabs(d - dynamics) < std::fabs(level - dynamics) ||
          (std::fabs(d - dynamics) == std::fabs(level - dynamics) && d < level)) {
        level = d;
      }
    }
    const CDBDataPhUPart* best = nullptr;
    for (int32_t i = 0; i < vowel->GetChildCount(); ++i) {
      const CDBDataPhUPart* part = vowel->PartAt(i);
      if (part == nullptr) continue;
      if (part->dynamics != level) continue;
      const float d = std::fabs(part->keyPitch - pitch);
      if (best == nullptr || d < std::fabs(best->keyPitch - pitch) ||
          (d == std::fabs(best->keyPitch - pitch) && part->keyPitch < best->keyPitch)) {
        best = part;
      }
    }
    return best;
  };
  Lyric({Entry({"k", "a"}), Entry({"k", "a"})});
  struct Note {
    int key;
    int velocity;
  };
  const Note notes[] = {{69, 127}, {57, 20}};  // a loud high first note, then a soft low one
  std::vector<const CDBDataPhUPart*> chosen;
  for (const Note& note : notes) {
    SCOPED_TRACE(note.key);
    RunTo(frame_ + 40);
    NoteOn(note.key, note.velocity);
    const NoteEvent& nucleus = Last();
    ASSERT_EQ(Name(nucleus.leftPhoneme), "a");
    const NoteMessage& on = Sequencer().lastNoteOn;
    const CDBDataPhUPart* expected = nearest(on.pitch, on.dynamics);
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(nucleus.candidate.part, expected)
        << "chosen key " << nucleus.candidate.part->keyPitch << " level " << nucleus.candidate.part->dynamics
        << ", nearest key " << expected->keyPitch << " level " << expected->dynamics;
    chosen.push_back(nucleus.candidate.part);
    RunTo(frame_ + 60);
    NoteOff(note.key);
  }
  EXPECT_NE(chosen[0], chosen[1]);
  ExpectConsistent();
}

}  // namespace
}  // namespace TKZ5
