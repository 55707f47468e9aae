// Note contours, the voiced-consonant dip and the marked-phoneme level, on a bare timeline and a small
// hand-built singer whose "VoicedPlosives" group carries a dip envelope.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "base/envelope.h"
#include "score/note_contours.h"
#include "score/note_sequencer.h"
#include "score/track_timeline.h"
#include "support/score_harness.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"

namespace {

using TKZ5::FrameParams;
using TKZ5::NoteContour;
using TKZ5::NoteMessage;
using TKZ5::PresetParameters;

struct ContourBench {
  ContourBench() : score(TKZ5::TrackTimeline::kSequenced) {}
  TKZ5::NotePlanContext& Context() { return *score.sequencer.context; }
  void Build(int start, int end, float pitch, float loudness = 0.6f, int decodeFrame = 0) {
    TKZ5::BuildNoteContour(Context(), decodeFrame, TKZ5::MakeNoteContour(start, end, pitch, loudness, 64), presets,
                           false, true);
  }
  const FrameParams& At(int frame) { return *score.timeline.FrameParamsAt(frame); }
  std::vector<float> Pitches(int from, int to) {
    std::vector<float> out;
    for (int f = from; f < to; ++f) out.push_back(At(f).pitch);
    return out;
  }

  tkz::test::ScoreHarness score;
  PresetParameters presets;
};

TEST(NoteContours, FlatModeGivesEveryFrameThePitchAndLoudness) {
  ContourBench bench;
  bench.score.timeline.CurveAddPoint(17, 0, 0.2f);
  bench.Build(100, 180, -900.0f, 0.7f);
  for (int f = 100; f < 180 + 40; ++f) {
    EXPECT_EQ(bench.At(f).pitch, -900.0f) << f;
    EXPECT_EQ(bench.At(f).dynamics, 0.7f) << f;
    EXPECT_EQ(bench.At(f).noteTargetPitch, -900.0f) << f;
  }
  EXPECT_EQ(bench.Context().flatMode, 1);
}

TEST(NoteContours, TheSameNotesGiveTheSameContourAndDrawsReturnTheirBase) {
  ContourBench a;
  ContourBench b;
  for (ContourBench* bench : {&a, &b}) {
    bench->Build(100, 200, 0.0f);
    bench->Build(205, 320, 300.0f);
  }
  EXPECT_EQ(a.Pitches(60, 380), b.Pitches(60, 380));
  EXPECT_EQ(a.Context().fluctuation->Draw(1.5f, 3.0f, 0.0), 1.5f);
}

TEST(NoteContours, IsolatedNoteRisesFromBelowAndSettlesOnItsPitch) {
  ContourBench bench;
  bench.Build(200, 400, 0.0f);
  const TKZ5::NoteContour& note = bench.Context().contours[0];
  EXPECT_GT(note.glideLength, 0.0);
  // Before the start the pitch approaches from below; in the sustain it stays near the note.
  EXPECT_LT(bench.At(195).pitch, 0.0f);
  EXPECT_NEAR(bench.At(300).pitch, 0.0f, 60.0f);
  EXPECT_EQ(bench.At(300).noteTargetPitch, 0.0f);
  for (int f = 200; f < 400; ++f) {
    EXPECT_GE(bench.At(f).dynamics, 0.0f);
    EXPECT_LE(bench.At(f).dynamics, 1.0f);
  }
}

// A note starting within 0.3 s of the previous end is shaped as its continuation: the previous note
// is re-shaped (its preparation, where the glide between the two begins, is fitted) and the frames between the two
// pitches glide upward without leaving the range much.
TEST(NoteContours, NotesWithinTheIsolationGapAreJoined) {
  struct Case {
    int gapFrames;
    bool joined;
  };
  // The isolation gap is max(0.3 s, attack lead) = 0.4 s = 68.9 frames at 44,100 Hz and hop 256.
  for (const Case c : {Case{0, true}, Case{60, true}, Case{80, false}}) {
    ContourBench bench;
    bench.presets.SetDefaults(3);  // glide preparation on: a rising join moves the glide later
    bench.Build(100, 260, 0.0f);
    const NoteContour alone = bench.Context().contours[0];
    bench.Build(260 + c.gapFrames, 420 + c.gapFrames, 400.0f);
    const NoteContour& previous = bench.Context().contours[0];
    const bool reshaped = previous.duration != alone.duration || previous.sustainLength != alone.sustainLength ||
                          previous.preparationLength != alone.preparationLength;
    EXPECT_EQ(reshaped, c.joined) << c.gapFrames;
  }
  ContourBench bench;
  bench.Build(100, 260, 0.0f);
  bench.Build(260, 420, 400.0f);
  const NoteContour& previous = bench.Context().contours[0];
  const int glideFrom = static_cast<int>((previous.glideStart + previous.duration - previous.preparationLength) /
                                             bench.Context().framePeriod +
                                         0.5);
  EXPECT_LT(bench.At(glideFrom + 1).pitch, 200.0f);
  EXPECT_GT(bench.At(300).pitch, 300.0f);
}

// ---- the voiced-consonant dip ----

// A singer with a, g and k; "VoicedPlosives" {g} carries a dip envelope of -100 cents.
std::unique_ptr<TKZ5::CDBSinger> MakeDipSinger() {
  auto dictionary = std::make_unique<TKZ5::CPhoneticDictionary>();
  for (const char* name : {"Sil", "a", "g", "k"}) {
    auto record = std::make_unique<TKZ5::PhonemeRecord>();
    record->SetName(name);
    dictionary->AddPhoneme(std::move(record));
  }
  dictionary->groups = std::make_unique<TKZ5::CPhoneticUnitGroup>(dictionary.get());
  dictionary->groups->AddGroup("Vowels");
  dictionary->groups->AddMember(0, "a");
  dictionary->groups->AddGroup("VoicedPlosives");
  dictionary->groups->AddMember(1, "g");
  auto envelope = std::make_unique<TKZ5::CEnvelope>();
  envelope->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -1000.0f, 1000.0f, -100.0f, 2, 0, 0);
  dictionary->groups->groups[1].envelope = std::move(envelope);
  return std::make_unique<TKZ5::CDBSinger>(dictionary.release(), "/tmp", "dip", 44100.0f, 0);
}

struct DipCase {
  const char* what;
  int previousStart;  // 0: no previous note
  float previousPitch;
  int duration;
  bool dipped;
};

TEST(VoicedConsonantDip, RisingShortJoinedNotesAreLeftAloneIsolatedOnesDip) {
  auto singer = MakeDipSinger();
  const int g = singer->GetDictionary()->FindPhoneme("g");
  const int a = singer->GetDictionary()->FindPhoneme("a");
  for (const DipCase c : {DipCase{"isolated 30 frames", 0, -400.0f, 30, true},
                          DipCase{"rising joined 30 frames", 100, -400.0f, 30, false},
                          DipCase{"rising joined 60 frames", 100, -400.0f, 60, true}}) {
    ContourBench bench;
    TKZ5::TrackTimeline& timeline = bench.score.timeline;
    // Events: [190, 200) (Sil -> g), [200, 230) (g -> a), the note starts at 200.
    TKZ5::NoteEventIterator e1 = timeline.PushNoteEvent(190);
    e1->leftPhoneme = -1;
    TKZ5::NoteEventIterator e2 = timeline.PushNoteEvent(10);
    e2->leftPhoneme = 0;
    e2->rightPhoneme = g;
    timeline.firstEventSlot = timeline.FrameSlotAt(190);
    TKZ5::NoteEventIterator e3 = timeline.PushNoteEvent(30);
    e3->leftPhoneme = g;
    e3->rightPhoneme = a;
    for (int f = 0; f < 400; ++f) timeline.FrameParamsAt(f)->pitch = 0.0f;

    NoteMessage previous{};
    previous.start = c.previousStart;
    previous.duration = c.previousStart > 0 ? 100 : 0;
    previous.pitch = c.previousPitch;
    TKZ5::NotePlanContext& context = bench.Context();
    context.messages[0] = previous;
    NoteMessage note{};
    note.start = 200;
    note.duration = c.duration;
    note.pitch = 0.0f;
    note.phonemeCount = 2;
    std::strcpy(note.phonemes[0], "g");
    std::strcpy(note.phonemes[1], "a");
    TKZ5::ApplyVoicedConsonantDip(context, note, 1, 20, singer.get(), true);
    bool any = false;
    for (int f = 0; f < 400; ++f) any = any || timeline.FrameParamsAt(f)->pitch != 0.0f;
    EXPECT_EQ(any, c.dipped) << c.what;
    if (c.dipped && c.previousStart == 0) {
      EXPECT_FLOAT_EQ(timeline.FrameParamsAt(200)->pitch, -100.0f) << c.what;
    }
  }
}

TEST(VoicedConsonantDip, ClassifiesAndCachesByGroup) {
  auto singer = MakeDipSinger();
  int32_t k = -1;
  EXPECT_TRUE(TKZ5::ClassifyVoicedConsonant("g", singer.get(), k));
  EXPECT_EQ(k, TKZ5::kVoicedPlosive);
  EXPECT_FALSE(TKZ5::ClassifyVoicedConsonant("k", singer.get(), k));
  ContourBench bench;
  EXPECT_EQ(TKZ5::VoicedConsonantEnvelope(bench.Context(), TKZ5::kVoicedFricative, singer.get()), nullptr);
  const TKZ5::CEnvelope* e = TKZ5::VoicedConsonantEnvelope(bench.Context(), TKZ5::kVoicedPlosive, singer.get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(TKZ5::VoicedConsonantEnvelope(bench.Context(), TKZ5::kVoicedPlosive, nullptr), e);
  EXPECT_EQ(singer->GetDictionary()->GetGroups()->FindGroupIndex("VoicedPlosives"), 1);
  EXPECT_EQ(singer->GetDictionary()->GetGroups()->FindGroupIndex("Missing"), -1);
}

// ---- marked-phoneme levels ----

TEST(MarkedPhonemeLevels, MarkedSidesRiseToOneAndUnmarkedOnesFall) {
  ContourBench bench;
  TKZ5::TrackTimeline& timeline = bench.score.timeline;
  struct Marks {
    int length;
    int split;
    int left;
    int right;
  };
  // [0, 20) none, [20, 60) both sides marked, [60, 100) left only, [100, 140) right only, [140, 180) none.
  for (const Marks m : {Marks{20, 10, 0, 0}, Marks{40, 20, 1, 1}, Marks{40, 20, 1, 0}, Marks{40, 20, 0, 1},
                        Marks{40, 20, 0, 0}}) {
    TKZ5::NoteEventIterator e = timeline.PushNoteEvent(m.length);
    e->splitPoint = m.split;
    e->leftMark = m.left;
    e->rightMark = m.right;
  }
  TKZ5::UpdateMarkedPhonemeLevels(bench.score.sequencer, 0);
  auto level = [&](int f) { return timeline.FrameParamsAt(f)->markedLevel; };
  for (int f = 0; f < 20; ++f) EXPECT_EQ(level(f), 0.0f) << f;
  for (int f = 20; f < 80; ++f) EXPECT_EQ(level(f), 1.0f) << f;  // both sides, then the left half
  EXPECT_GT(level(82), 0.0f);                                     // the fall over the second half
  EXPECT_LT(level(82), 1.0f);
  for (int f = 86; f < 100; ++f) EXPECT_EQ(level(f), 0.0f) << f;
  EXPECT_GT(level(103), 0.0f);  // the rise into the marked side
  EXPECT_LT(level(103), 1.0f);
  for (int f = 106; f < 140; ++f) EXPECT_EQ(level(f), 1.0f) << f;
  for (int f = 142; f < 180; ++f) EXPECT_EQ(level(f), 0.0f) << f;
}

}  // namespace
