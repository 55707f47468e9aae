// Note contours, the voiced-consonant dip and the marked-phoneme level, on a bare timeline and a small
// hand-built singer whose "VoicedPlosives" group carries a dip envelope.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "base/curves/envelope.h"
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

// One frame's expected pitch (cents) or loudness, with what the frame shows.
struct Pinned {
  int frame;
  double value;
  const char* what;
};

// Every pinned pitch (cents, within 1e-3) or loudness (within 1e-5) against the bench's frames.
template <size_t N>
void ExpectPinned(ContourBench& bench, const Pinned (&pins)[N], float FrameParams::*field) {
  const double tolerance = field == &FrameParams::pitch ? 1e-3 : 1e-5;
  for (const Pinned& pin : pins) EXPECT_NEAR(bench.At(pin.frame).*field, pin.value, tolerance) << pin.frame << ": " << pin.what;
}

// A note from frame 200 to 400 at 0 cents, loudness 0.6, accent 64, type-0 presets (draws give their
// base; p = 256 / 44,100 s; the frame of t is the integer part of t / p + 0.5). Its lengths: glide 0.1 s,
// preparation 0.12 x 0.8125 = 0.0975 s, overshoot 0.14 s, sustain 200p - 0.3375 = 0.8235 s. Depths:
// overshoot 0 - 60 = -60; the overshoot is shorter than 0.25 s, so the wobble 15 becomes 15 x 0.56 = 8.4
// (halved to 4.2 for an isolated note) and the settle depth moves from 0 toward -60 to -60 + 60 x 0.56 =
// -26.4. Frames: attack ramp from 131 (t - 0.4 s) to 200, glide end 217, overshoot end 241, first
// sustain step end 276 (+0.2 s), sustain end 383, end fall 383..434 (T + 0.2 s) by 20 cents, second
// fall from 375 (sustain start + 0.7735 s) by 60 cents to 409, then 50 more until 486 (T + 0.5 s).
TEST(NoteContours, AnIsolatedNoteFollowsItsGlideOvershootSustainAndFallsFrameByFrame) {
  ContourBench bench;
  bench.Build(200, 400, 0.0f);
  const Pinned pitches[] = {
      {131, -150.0, "glide start offset: pitch - 150 at the lead time before the start"},
      {154, -116.6667, "the attack ramp, a third of the way"},
      {200, -50.0, "pitch - 50 at the start"},
      {208, -54.7059, "the glide toward the overshoot"},
      {217, -60.0, "the overshoot depth at the glide end"},
      {223, -53.7, "a quarter into the overshoot, with its wobble dip"},
      {229, -47.4, "the middle of the overshoot: the dip at its deepest, 4.2"},
      {241, -26.4, "the settle depth of a short overshoot"},
      {258, -13.5771, "the first sustain step"},
      {276, 0.0, "the first sustain step's end"},
      {300, 0.0, "the sustain"},
      {375, 0.0, "the second fall starts"},
      {380, -8.8235, "the second fall, 5 of 34 frames"},
      {383, -14.1176, "the end fall starts at the sustain end"},
      {400, -50.7843, "both falls at the note end"},
      {409, -70.1961, "the second fall's 60 cents reached"},
      {434, -96.2338, "the end fall's 20 cents reached"},
      {486, -130.0, "20 + 60 + 50 cents down at T + 0.5 s"},
  };
  ExpectPinned(bench, pitches, &FrameParams::pitch);
  // Loudness: the attack dip over frames 148 (start - 0.3 s) .. 217 (start + 0.1 s), 0.6 - 2 x 0.15 at
  // its first frame; then the decay to 360 (0.8 T + 0.2 N) of depth 0.25 x 0.8288 / 1.2, and its
  // continuation with a quarter of 0.25 up to 452 (T + 0.3 s). Accent 64 adds nothing.
  const Pinned loudness[] = {
      {148, 0.3, "the attack dip's depth"},
      {170, 0.369165, "the attack dip"},
      {194, 0.525, "a third from its end: 0.6 - 0.3 sin^2(pi/6)"},
      {217, 0.6, "the loudness level at the dip's end"},
      {250, 0.586913, "the decay"},
      {300, 0.525319, "the decay"},
      {360, 0.427334, "the decay's depth"},
      {420, 0.373062, "after the decay"},
      {452, 0.364834, "a quarter of the decay depth more"},
  };
  ExpectPinned(bench, loudness, &FrameParams::dynamics);
  EXPECT_EQ(bench.At(300).noteTargetPitch, 0.0f);
  EXPECT_EQ(bench.At(439).noteTargetPitch, 0.0f);
}

// The same note from 100 to 260, then one at 400 cents from 260 to 420 (joined: no gap; curve 16 at
// 0.5 gives no glide shift). The joined note glides 0.04 s; its sustain is 160p - 0.2775 = 0.6513 s.
// The previous note's sustain is rewritten from 141 (its overshoot end): over 0.3 x 0.5913 s to its
// settle depth (-26.4, frame 172), then to 0 at 243. The glide runs from 243 (previous end - its
// preparation 0.0975 s) to 267 (start + 0.04 s): base (s + 1) / 2 x 340 with s = sign(x) |x|^0.7, plus
// the bump -60 shaped sqrt|cos(x pi/2)| before its middle and cos^2(x pi/2) after.
TEST(NoteContours, AJoinedNoteGlidesFromThePreviousSustainFrameByFrame) {
  ContourBench bench;
  bench.Build(100, 260, 0.0f);
  bench.Build(260, 420, 400.0f);
  const Pinned pitches[] = {
      {141, -26.4, "the previous sustain's rewrite starts at its settle depth"},
      {172, -26.4, "the settle depth after 0.3 of the previous sustain"},
      {200, -15.9887, "the previous sustain ramps to its pitch"},
      {246, -6.1095, "the glide bump pulls below the previous pitch"},
      {249, 14.8989, "a quarter into the glide"},
      {255, 110.0, "the glide's middle: 170 - 60"},
      {261, 244.6473, "past the middle"},
      {267, 340.0, "the overshoot depth at the glide end"},
      {279, 348.4, "the middle of the overshoot: the full wobble 8.4"},
      {291, 373.6, "the settle depth of a short overshoot"},
      {310, 388.3529, "the first sustain step"},
      {325, 400.0, "the first step's end"},
      {395, 400.0, "the second fall starts"},
      {403, 385.8824, "the end fall starts at the sustain end"},
      {420, 349.2157, "both falls at the note end"},
      {429, 329.8039, "the second fall's 60 cents reached"},
      {454, 303.7662, "the end fall's 20 cents reached"},
      {506, 270.0, "20 + 60 + 50 cents down at T + 0.5 s"},
  };
  ExpectPinned(bench, pitches, &FrameParams::pitch);
  // Loudness: from 208 (start - 0.3 s) to 269 (start + 0.05 s) it moves from the previous note's decay
  // (0.497953 at 208) to 0.6 with a dip of 0.35 x 0.15 / 0.4 = 0.13125 peaking at 243 (start - 0.1 s);
  // the decay then runs to 388 with depth 0.25 x 0.6930 / 1.2.
  const Pinned loudness[] = {
      {208, 0.497953, "the previous note's decay where the join starts"},
      {220, 0.483501, "the join dip"},
      {243, 0.425255, "the join dip at its peak"},
      {256, 0.512627, "the join dip"},
      {269, 0.6, "the loudness level at the join's end"},
      {300, 0.586128, "the decay"},
      {388, 0.455617, "the decay's depth"},
      {440, 0.402964, "after the decay"},
      {472, 0.393117, "a quarter of the decay depth more"},
  };
  ExpectPinned(bench, loudness, &FrameParams::dynamics);
}

// A note starting within the isolation gap after the previous end is shaped as its continuation: the
// previous note is re-shaped (its preparation, where the glide between the two begins, is fitted).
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
