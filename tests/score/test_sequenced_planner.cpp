// The sequenced planner on the synthetic test voice: NRPN note streams in, timeline content out
// (events, unit positions, note records, curve 8, frame pitch and dynamics), a legato join that plans
// a sounding note again, the hold marks and the notes that cannot be planned.

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "score/note_sequencer.h"
#include "score/sequenced_planner.h"
#include "score/track_timeline.h"
#include "score/unit_note_planner.h"
#include "support/fake_kliv_service.h"
#include "support/timeline_consistency.h"
#include "unit_voice_fixture.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/unit_chunks.h"

namespace {

using tkz::test::NoteSpec;

struct Phrase : tkz::test::UnitVoice {
  Phrase() { score.sequencer.SetPlanner(&TKZ5::UnitNotePlanner::Instance()); }

  int Index(const char* name) { return Singer(0, 0)->GetDictionary()->FindPhoneme(name); }
  TKZ5::TrackTimeline& Timeline() { return score.timeline; }
  // The note is committed at `frame`; without a delay message it starts there.
  void Send(int frame, const NoteSpec& note) {
    score.nrpn.Note(note);
    score.Decode(frame);
  }
  const TKZ5::NoteEvent* FindEvent(const char* left, const char* right) {
    const int l = Index(left);
    const int r = Index(right);
    for (int32_t i = 0; i < Timeline().Events().Count(); ++i) {
      const TKZ5::NoteEvent& e = Timeline().Events().At(i);
      if (e.leftPhoneme == l && e.rightPhoneme == r) return &e;
    }
    return nullptr;
  }
  std::vector<TKZ5::NoteRecord> Records() {
    std::vector<TKZ5::NoteRecord> out;
    for (auto it = Timeline().NotesBegin(); it != Timeline().NotesEnd(); ++it) out.push_back(*it);
    return out;
  }
  // The whole event list, each event as {start, end, split point, left, right, stationary, has unit};
  // "-" stands for no phoneme (a filler or a stationary event).
  struct EventRow {
    int start, end, split;
    std::string left, right;
    int stationary;
    bool unit;
    bool operator==(const EventRow&) const = default;
  };
  std::vector<EventRow> EventRows() {
    const TKZ5::CPhoneticDictionary* d = Singer(0, 0)->GetDictionary();
    auto name = [d](int index) { return index >= 0 ? std::string(d->GetPhoneme(static_cast<uint8_t>(index))) : "-"; };
    std::vector<EventRow> rows;
    for (int32_t i = 0; i < Timeline().Events().Count(); ++i) {
      const TKZ5::NoteEvent& e = Timeline().Events().At(i);
      rows.push_back({e.startFrame, e.endFrame, e.splitPoint, name(e.leftPhoneme), name(e.rightPhoneme), e.stationary,
                      e.candidate.part != nullptr});
    }
    return rows;
  }
  void ExpectConsistent() {
    std::string why;
    EXPECT_TRUE(tkz::test::TimelineConsistent(Timeline(), &why)) << why;
  }
  // Every frame of a unit event plays a frame of its part, or silence.
  void ExpectUnitPositionsInsideTheirParts() {
    for (int32_t i = 0; i < Timeline().Events().Count(); ++i) {
      const TKZ5::NoteEvent& e = Timeline().Events().At(i);
      if (e.candidate.part == nullptr) continue;
      for (int f = e.startFrame; f < e.endFrame; ++f) {
        const float position = Timeline().FrameSlotAt(f)->unitPosition;
        if (position == -FLT_MAX) continue;
        EXPECT_GE(position, 0.0f) << "frame " << f;
        EXPECT_LE(position, static_cast<float>(e.candidate.part->frameCount)) << "frame " << f;
      }
    }
  }
};

TEST(SequencedPlanner, FreshNoteGetsItsLeadInUnitsRecordStyleAndContour) {
  Phrase phrase;
  // The decoder's delay puts the note 3101 frames after the frame that commits it.
  phrase.score.nrpn.Delay(18000);
  phrase.Send(0, NoteSpec().Key(60).Ms(1000).Lyric({"k", "a"}));
  const int start = 3101;
  const int end = start + 172;
  ASSERT_EQ(phrase.score.sequencer.OtherSegments().notPlanned, 0);
  phrase.ExpectConsistent();
  phrase.ExpectUnitPositionsInsideTheirParts();

  // Silence, then Sil -> k before the start, k -> a sounding "a" from the start, a -> Sil at the end.
  const TKZ5::NoteEvent* onset = phrase.FindEvent("Sil", "k");
  const TKZ5::NoteEvent* junction = phrase.FindEvent("k", "a");
  const TKZ5::NoteEvent* release = phrase.FindEvent("a", "Sil");
  ASSERT_NE(onset, nullptr);
  ASSERT_NE(junction, nullptr);
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(junction->startFrame + junction->splitPoint, start);
  EXPECT_LT(onset->startFrame, start);
  EXPECT_GE(release->startFrame, start);
  EXPECT_GE(release->startFrame + release->splitPoint, end - 20);
  const TKZ5::NoteEvent& first = phrase.Timeline().Events().At(0);
  EXPECT_EQ(first.leftPhoneme, -1);  // the silent filler up to the lead-in
  EXPECT_EQ(first.startFrame, 0);
  bool stationary = false;
  for (int32_t i = 0; i < phrase.Timeline().Events().Count(); ++i) {
    const TKZ5::NoteEvent& e = phrase.Timeline().Events().At(i);
    stationary = stationary || (e.stationary != 0 && e.leftPhoneme == phrase.Index("a") && e.candidate.part != nullptr);
  }
  EXPECT_TRUE(stationary) << "the sustained vowel is filled with stationary units";

  // One record from where "k" sounds to the note's end; its frames point at it.
  const std::vector<TKZ5::NoteRecord> records = phrase.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].start, start);
  EXPECT_EQ(records[0].end, end);
  EXPECT_EQ(records[0].soundStart, onset->startFrame + onset->splitPoint);
  EXPECT_EQ(records[0].soundEnd, end);
  EXPECT_EQ(records[0].flag, 0);
  EXPECT_EQ(records[0].multiphoneKind, 0);
  for (int f = start; f < end; f += 17) EXPECT_NE(phrase.Timeline().FrameSlotAt(f)->note, nullptr) << f;

  // No multiphone style: 0 on curve 8 at the start.
  const auto style = phrase.score.Points(TKZ5::TrackTimeline::kCurveStyle);
  ASSERT_EQ(style.size(), 1u);
  EXPECT_EQ(style[0].frame, start);
  EXPECT_EQ(style[0].value, 0.0f);

  // The contour of an isolated note at -900 cents (type-0 presets, every draw its base; p = 256 /
  // 44,100 s, the frame of t the integer part of t / p + 0.5): from the lead time (0.4 s) before the
  // start it glides from 150 to 50 cents below, reaches the overshoot depth -60 after 0.1 s, and over
  // the 0.14-s overshoot moves to the settle depth -60 + 60 x 0.56 (a short overshoot) with a wobble dip
  // of 15 x 0.56 / 2 at its middle; the first sustain step reaches the pitch 0.2 s later.
  struct Pin {
    int frame;
    float pitch;
  };
  for (const Pin pin : {Pin{3032, -1050.0f}, Pin{3101, -950.0f}, Pin{3118, -960.0f}, Pin{3130, -947.4f},
                        Pin{3142, -926.4f}, Pin{3177, -900.0f}, Pin{start + 90, -900.0f}}) {
    EXPECT_NEAR(phrase.Timeline().FrameParamsAt(pin.frame)->pitch, pin.pitch, 1e-3f) << pin.frame;
  }
  EXPECT_EQ(phrase.Timeline().FrameParamsAt(start + 90)->noteTargetPitch, -900.0f);
  // The attack dip: 2 x 0.15 below the note's loudness 0.3 s before the start; the loudness itself
  // 0.1 s after it, where the dip ends and the decay begins.
  const float level = phrase.Timeline().FrameParamsAt(3118)->dynamics;
  EXPECT_GT(level, 0.3f);
  EXPECT_NEAR(phrase.Timeline().FrameParamsAt(3049)->dynamics, level - 0.3f, 1e-5f);
}

TEST(SequencedPlanner, LegatoJoinPlansTheSoundingNoteAgainFromTheDecodeFrame) {
  Phrase phrase;
  phrase.score.nrpn.Delay(18000);  // 3101 frames
  phrase.Send(0, NoteSpec().Key(60).Ms(1000).Lyric({"a"}));  // frames 3101 .. 3273
  // The next note's start arrives at frame 172 (so it starts where the first ends); the host commits
  // it only while the first note sounds.
  phrase.Send(172, NoteSpec().Key(62).Ms(500).Lyric({"s", "a"}).Commit(false));
  const int decodeFrame = phrase.score.DecodeFrames(173, 3200 - 173);
  ASSERT_EQ(decodeFrame, 3200);
  const int start = 3273;
  std::vector<std::pair<int, int>> rendered;
  for (int32_t i = 0; i < phrase.Timeline().Events().Count(); ++i) {
    const TKZ5::NoteEvent& e = phrase.Timeline().Events().At(i);
    if (e.endFrame <= decodeFrame) rendered.emplace_back(e.startFrame, e.endFrame);
  }
  ASSERT_NE(phrase.FindEvent("a", "Sil"), nullptr) << "the first note was planned into silence";
  phrase.score.nrpn.Field('P', 127, 127);
  phrase.score.Decode(decodeFrame);
  ASSERT_EQ(phrase.score.sequencer.OtherSegments().notPlanned, 0);
  phrase.ExpectConsistent();
  phrase.ExpectUnitPositionsInsideTheirParts();
  // What was rendered before the decode frame stays as it was.
  for (size_t i = 0; i < rendered.size(); ++i) {
    EXPECT_EQ(phrase.Timeline().Events().At(static_cast<int32_t>(i)).startFrame, rendered[i].first);
    EXPECT_EQ(phrase.Timeline().Events().At(static_cast<int32_t>(i)).endFrame, rendered[i].second);
  }
  // The first note now runs into "s" instead of releasing into silence; "a" of the second note
  // sounds from its start.
  const TKZ5::NoteEvent* into = phrase.FindEvent("a", "s");
  const TKZ5::NoteEvent* junction = phrase.FindEvent("s", "a");
  ASSERT_NE(into, nullptr);
  ASSERT_NE(junction, nullptr);
  EXPECT_GE(into->startFrame, decodeFrame);
  EXPECT_EQ(junction->startFrame + junction->splitPoint, start);
  for (int32_t i = 0; i < phrase.Timeline().Events().Count(); ++i) {
    const TKZ5::NoteEvent& e = phrase.Timeline().Events().At(i);
    if (e.rightPhoneme == phrase.Index("Sil")) {
      EXPECT_GE(e.startFrame, start + 40) << "the only release is the second note's";
    }
  }
  const std::vector<TKZ5::NoteRecord> records = phrase.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_LE(records[0].end, start);
  EXPECT_EQ(records[1].start, start);
  EXPECT_EQ(records[1].end, start + 86);
  EXPECT_LE(records[0].soundEnd, records[1].soundStart);
  // The joined note at -700 cents glides 0.04 s into its overshoot depth -60, settles over 0.14 s to
  // -60 + 60 x 0.56 with the full wobble dip 15 x 0.56 at the middle, and its sustain (86p - 0.2775 s,
  // under 0.3 s) is one ramp to the pitch at frame 3342.
  struct Pin {
    int frame;
    float pitch;
  };
  for (const Pin pin : {Pin{3280, -760.0f}, Pin{3292, -751.6f}, Pin{3304, -726.4f}, Pin{3320, -715.2842f},
                        Pin{3333, -706.2526f}}) {
    EXPECT_NEAR(phrase.Timeline().FrameParamsAt(pin.frame)->pitch, pin.pitch, 1e-3f) << pin.frame;
  }
}

// A note within the join window (20 frames) after the previous end is joined legato: the previous
// note runs into its consonant. One that starts later gets a release and a lead-in from silence.
TEST(SequencedPlanner, JoinWindowDecidesBetweenLegatoAndALeadInFromSilence) {
  struct Case {
    int gap;
    bool joined;
  };
  for (const Case c : {Case{0, true}, Case{15, true}, Case{120, false}}) {
    Phrase phrase;
    phrase.score.nrpn.Delay(18000);
    phrase.Send(0, NoteSpec().Key(60).Ms(1000).Lyric({"a"}));  // frames 3101 .. 3273
    phrase.Send(172 + c.gap, NoteSpec().Key(60).Ms(500).Lyric({"k", "a"}));
    ASSERT_EQ(phrase.Records().size(), 2u) << c.gap;
    EXPECT_EQ(phrase.FindEvent("a", "k") != nullptr, c.joined) << c.gap;
    EXPECT_EQ(phrase.FindEvent("Sil", "k") != nullptr, !c.joined) << c.gap;
    const TKZ5::NoteEvent* junction = phrase.FindEvent("k", "a");
    ASSERT_NE(junction, nullptr) << c.gap;
    EXPECT_EQ(junction->startFrame + junction->splitPoint, 3273 + c.gap) << c.gap;
    phrase.ExpectConsistent();
  }
}

TEST(SequencedPlanner, AFirstHoldMarkRepeatsThePreviousPhonemeAndOthersDisappear) {
  Phrase phrase;
  phrase.score.nrpn.Delay(18000);
  phrase.Send(0, NoteSpec().Key(60).Ms(1000).Lyric({"k", "a"}));  // frames 3101 .. 3273
  phrase.Send(172, NoteSpec().Key(62).Ms(500).Lyric({"-", "-"}));
  const TKZ5::NoteMessage& held = phrase.score.sequencer.OtherMessage();
  ASSERT_EQ(held.phonemeCount, 1);
  EXPECT_STREQ(held.phonemes[0], "a");
  const std::vector<TKZ5::NoteRecord> records = phrase.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].flag, 1) << "a continuation";
  phrase.ExpectConsistent();
}

// Notes that plan silence of their length and no record, and the mended first hold mark after a
// cleared previous message.
TEST(SequencedPlanner, NotesThatCannotBePlannedBecomeSilenceOfTheirLength) {
  struct Case {
    const char* what;
    std::vector<std::string> lyric;
    bool planned;
  };
  for (const Case& c : {Case{"one silence phoneme", {"Sil"}, false}, Case{"unknown phoneme", {"k", "xx"}, false},
                        Case{"hold mark with nothing before it", {"-", "a"}, true},
                        Case{"only a hold mark", {"-"}, false}}) {
    Phrase phrase;
    phrase.Send(50, NoteSpec().Key(60).Ms(500).Lyric(c.lyric));
    EXPECT_EQ(phrase.score.sequencer.OtherSegments().notPlanned == 0, c.planned) << c.what;
    EXPECT_EQ(phrase.Records().size(), c.planned ? 1u : 0u) << c.what;
    EXPECT_GE(phrase.Timeline().PlannedFrameCount(), 50 + 86) << c.what;
    if (!c.planned) {
      for (int32_t i = 0; i < phrase.Timeline().Events().Count(); ++i) {
        EXPECT_EQ(phrase.Timeline().Events().At(i).leftPhoneme, -1) << c.what;
      }
    } else {
      EXPECT_EQ(phrase.Records()[0].flag, 0) << c.what;
    }
    phrase.ExpectConsistent();
  }
}

std::ostream& operator<<(std::ostream& out, const Phrase::EventRow& r) {
  return out << "{" << r.start << ", " << r.end << ", " << r.split << ", " << r.left << ", " << r.right << ", "
             << r.stationary << ", " << r.unit << "}";
}

// Both paths against the whole timeline on the synthetic voice: a note from silence (filler, lead-in
// units with the silence half cut to its unit region, the junction split at the start, the stationary
// fill, the kept release), and a legato join decided while the first note sounds (its events up to
// the decode frame kept, its sustain filled up to the junction consonant, the first record's sound
// cut where "s" begins).
TEST(SequencedPlanner, BothPathsWriteTheWholeExpectedTimeline) {
  using Row = Phrase::EventRow;
  {
    Phrase phrase;
    phrase.score.nrpn.Delay(18000);
    phrase.Send(0, NoteSpec().Key(60).Ms(1000).Lyric({"k", "a"}));  // frames 3101 .. 3273
    const std::vector<Row> expected = {
        {0, 3077, 0, "-", "-", 1, false},     {3077, 3094, 10, "Sil", "k", 0, true}, {3094, 3109, 7, "k", "a", 0, true},
        {3109, 3149, 0, "a", "-", 1, true},   {3149, 3175, 0, "a", "-", 1, true},    {3175, 3195, 0, "a", "-", 1, true},
        {3195, 3215, 0, "a", "-", 1, true},   {3215, 3238, 0, "a", "-", 1, true},    {3238, 3266, 0, "a", "-", 1, true},
        {3266, 3283, 7, "a", "Sil", 0, true}};
    EXPECT_EQ(phrase.EventRows(), expected);
    const std::vector<TKZ5::NoteRecord> records = phrase.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(std::vector<int>({records[0].soundStart, records[0].soundEnd, records[0].start, records[0].end}),
              std::vector<int>({3087, 3273, 3101, 3273}));
  }
  {
    Phrase phrase;
    phrase.score.nrpn.Delay(18000);
    phrase.Send(0, NoteSpec().Key(60).Ms(1000).Lyric({"a"}));  // frames 3101 .. 3273
    phrase.Send(172, NoteSpec().Key(62).Ms(500).Lyric({"s", "a"}).Commit(false));
    const int decodeFrame = phrase.score.DecodeFrames(173, 3200 - 173);
    ASSERT_EQ(decodeFrame, 3200);
    phrase.score.nrpn.Field('P', 127, 127);
    phrase.score.Decode(decodeFrame);
    const std::vector<Row> expected = {
        {0, 3091, 0, "-", "-", 1, false},   {3091, 3109, 10, "Sil", "a", 0, true}, {3109, 3149, 0, "a", "-", 1, true},
        {3149, 3175, 0, "a", "-", 1, true}, {3175, 3195, 0, "a", "-", 1, true},    {3195, 3215, 0, "a", "-", 1, true},
        {3215, 3252, 0, "a", "-", 1, true}, {3252, 3266, 7, "a", "s", 0, true},    {3266, 3281, 7, "s", "a", 0, true},
        {3281, 3321, 0, "a", "-", 1, true}, {3321, 3352, 0, "a", "-", 1, true},    {3352, 3369, 7, "a", "Sil", 0, true}};
    EXPECT_EQ(phrase.EventRows(), expected);
    const std::vector<TKZ5::NoteRecord> records = phrase.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(std::vector<int>({records[0].soundStart, records[0].soundEnd, records[0].start, records[0].end}),
              std::vector<int>({3101, 3259, 3101, 3273}));
    EXPECT_EQ(std::vector<int>({records[1].soundStart, records[1].soundEnd, records[1].start, records[1].end}),
              std::vector<int>({3259, 3359, 3273, 3359}));
    const auto style = phrase.score.Points(TKZ5::TrackTimeline::kCurveStyle);
    ASSERT_EQ(style.size(), 2u);
    EXPECT_EQ(style[1].frame, 3273);
    EXPECT_EQ(style[1].value, 0.0f);
  }
  {
    // Committed before the first note starts: its whole plan is redone, its sustain shortened to make
    // room for "k" before the second note's start.
    Phrase phrase;
    phrase.score.nrpn.Delay(18000);
    phrase.Send(0, NoteSpec().Key(60).Ms(1000).Lyric({"a"}));  // frames 3101 .. 3273
    phrase.Send(172, NoteSpec().Key(60).Ms(500).Lyric({"k", "a"}));
    const std::vector<Row> expected = {
        {0, 3091, 0, "-", "-", 1, false},   {3091, 3109, 10, "Sil", "a", 0, true}, {3109, 3149, 0, "a", "-", 1, true},
        {3149, 3178, 0, "a", "-", 1, true}, {3178, 3199, 0, "a", "-", 1, true},    {3199, 3224, 0, "a", "-", 1, true},
        {3224, 3252, 0, "a", "-", 1, true}, {3252, 3266, 7, "a", "k", 0, true},    {3266, 3281, 7, "k", "a", 0, true},
        {3281, 3321, 0, "a", "-", 1, true}, {3321, 3352, 0, "a", "-", 1, true},    {3352, 3369, 7, "a", "Sil", 0, true}};
    EXPECT_EQ(phrase.EventRows(), expected);
    const std::vector<TKZ5::NoteRecord> records = phrase.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(std::vector<int>({records[0].soundStart, records[0].soundEnd, records[1].soundStart, records[1].soundEnd}),
              std::vector<int>({3101, 3259, 3259, 3359}));
  }
}

TEST(SequencedPlanner, SixteenPhonemesAndTheLongestNoteKeepTheTimelineConsistent) {
  Phrase phrase;
  phrase.score.nrpn.Delay(18000);
  std::vector<std::string> lyric;
  for (int i = 0; i < 8; ++i) {
    lyric.push_back("k");
    lyric.push_back(i % 2 == 0 ? "a" : "o");
  }
  phrase.Send(0, NoteSpec().Key(60).Ms(16383).Lyric(lyric));
  phrase.Send(2900, NoteSpec().Key(64).Ms(300).Lyric(lyric));
  phrase.ExpectConsistent();
  phrase.ExpectUnitPositionsInsideTheirParts();
  EXPECT_GE(phrase.Timeline().PlannedFrameCount(), 2900 + 3101 + 51);
}

TEST(SequencedPlanner, HoldMarksAndPhonemeChecks) {
  TKZ5::NoteMessage previous{};
  previous.phonemeCount = 2;
  std::strcpy(previous.phonemes[1], "o");
  TKZ5::NoteMessage m{};
  m.phonemeCount = 4;
  const char* names[] = {"-", "k", "-", "a"};
  for (int i = 0; i < 4; ++i) std::strcpy(m.phonemes[i], names[i]);
  EXPECT_TRUE(TKZ5::ResolveHoldMarks(m, previous));
  ASSERT_EQ(m.phonemeCount, 3);
  EXPECT_STREQ(m.phonemes[0], "o");
  EXPECT_STREQ(m.phonemes[1], "k");
  EXPECT_STREQ(m.phonemes[2], "a");

  Phrase phrase;
  const TKZ5::CPhoneticDictionary* dictionary = phrase.Singer(0, 0)->GetDictionary();
  EXPECT_TRUE(TKZ5::AllPhonemesKnown(m, dictionary));
  std::strcpy(m.phonemes[1], "q");
  EXPECT_FALSE(TKZ5::AllPhonemesKnown(m, dictionary));
  EXPECT_FALSE(TKZ5::AllPhonemesKnown(m, nullptr));
  EXPECT_EQ(TKZ5::VibratoStyleNumber("Extreme_F.O"), 8);
  EXPECT_EQ(TKZ5::VibratoStyleNumber("Slight"), 13);
  EXPECT_EQ(TKZ5::VibratoStyleNumber("Wide"), 0);
}

// Multiphone references through the registry's database service: the label request, the vibrato
// style of the second reference, the onset shift of the first and its bounds.
struct MultiphonePhrase : Phrase {
  explicit MultiphonePhrase(const char16_t* identifier = u"VIBSTYLE-MAP-V01") {
    kliv.folders[folder + "/"].sides[0].push_back(tkz::test::FakeKlivService::MakeLabel(0, "attack"));
    catalogue.AddKlivDatabase(identifier, folder, 7);
    registry.SetKlivService(&kliv);
    EXPECT_TRUE(registry.LoadKlivDatabases());
  }
  ~MultiphonePhrase() {
    registry.Unload();  // frees the databases while the service is still there
    registry.SetKlivService(nullptr);
  }
  // Reference fields: A id 96 and sample 97, onset scale 99; B id 112 and sample 113.
  void References(int aSample, int bSample, int onsetScale = 50) {
    if (aSample >= 0) score.nrpn.FieldWord('P', 96, 7).FieldWord('P', 97, aSample).Field('P', 99, onsetScale);
    if (bSample >= 0) score.nrpn.FieldWord('P', 112, 7).FieldWord('P', 113, bSample);
  }
  std::string folder = "/kliv/multi";
  tkz::test::FakeKlivService kliv;
};

TEST(SequencedPlanner, AVibLabelOfTheSecondReferenceSetsTheStyleInsteadOfPlaying) {
  MultiphonePhrase phrase;
  phrase.kliv.AddLabelRecord(phrase.folder + "/", 1, 3, "Vib", "Extreme_F.O");
  phrase.score.nrpn.Delay(18000);
  phrase.References(-1, 3);
  phrase.Send(0, NoteSpec().Key(60).Ms(1000).Lyric({"a"}));
  // The request: the folder at 25, list 1 at 284, sample 3 at 288.
  ASSERT_EQ(phrase.kliv.requests.size(), 1u);
  const std::vector<uint8_t>& request = phrase.kliv.requests[0];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.data() + 25)), phrase.folder + "/");
  EXPECT_EQ(request[284], 1);
  EXPECT_EQ(request[288], 3);
  EXPECT_EQ(request[0], 0);
  const auto style = phrase.score.Points(TKZ5::TrackTimeline::kCurveStyle);
  ASSERT_EQ(style.size(), 1u);
  EXPECT_EQ(style[0].value, 8.0f);
  const std::vector<TKZ5::NoteRecord> records = phrase.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].multiphoneKind, 0);
  EXPECT_EQ(records[0].second.databaseId, -1);
}

// The style map applies only to databases with the fixed identifier and only to "Vib" labels of a
// known style; any other second reference is kept in the record and puts 0 on curve 8.
TEST(SequencedPlanner, OnlyAKnownVibStyleOfTheFixedIdentifierBecomesAStyle) {
  struct Case {
    const char16_t* identifier;
    const char* label;
    const char* style;
    float curve;
    int kind;
  };
  for (const Case& c : {Case{u"VIBSTYLE-MAP-V01", "Vib", "Fast", 9.0f, 0},
                        Case{u"VIBSTYLE-MAP-V02", "Vib", "Fast", 0.0f, 1},
                        Case{u"VIBSTYLE-MAP-V01", "Vib", "Wide", 0.0f, 1},
                        Case{u"VIBSTYLE-MAP-V01", "Vibr", "Fast", 0.0f, 1}}) {
    MultiphonePhrase phrase(c.identifier);
    phrase.kliv.AddLabelRecord(phrase.folder + "/", 1, 3, c.label, c.style);
    phrase.score.nrpn.Delay(18000);
    phrase.References(-1, 3);
    phrase.Send(0, NoteSpec().Key(60).Ms(1000).Lyric({"a"}));
    ASSERT_EQ(phrase.kliv.requests.size(), 1u) << c.label << " " << c.style;
    const auto style = phrase.score.Points(TKZ5::TrackTimeline::kCurveStyle);
    ASSERT_EQ(style.size(), 1u);
    EXPECT_EQ(style[0].value, c.curve) << c.label << " " << c.style;
    const std::vector<TKZ5::NoteRecord> records = phrase.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].multiphoneKind, c.kind) << c.label << " " << c.style;
    EXPECT_EQ(records[0].second.databaseId, c.kind == 1 ? 7 : -1) << c.label << " " << c.style;
  }
}

TEST(SequencedPlanner, TheFirstReferenceShiftsTheOnsetAtMostAFifthOfASecond) {
  struct Case {
    const char* what;
    float onset;       // seconds of the sample's onset segment
    int onsetScale;    // percent
    int shift;         // frames
  };
  // 0.01 s at scale 0.5 (factor 1): round(1.72) = 2 frames; 1 s: capped at floor(0.2 / period) = 34;
  // 0.1 s at scale 0.2 (factor 0.55): round(9.47) = 9.
  for (const Case c : {Case{"short onset", 0.01f, 50, 2}, Case{"long onset", 1.0f, 50, 34},
                       Case{"scale 0.2", 0.1f, 20, 9}}) {
    MultiphonePhrase phrase;
    phrase.kliv.AddLabelRecord(phrase.folder + "/", 0, 5, "L", "");
    phrase.kliv.segmentation[0] = c.onset;
    phrase.score.nrpn.Delay(18000);
    phrase.References(5, -1, c.onsetScale);
    phrase.Send(0, NoteSpec().Key(60).Ms(1000).Lyric({"k", "a"}));
    EXPECT_EQ(phrase.kliv.segmentationLabels, std::vector<std::string>{"a"}) << c.what;
    const std::vector<TKZ5::NoteRecord> records = phrase.Records();
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(records[0].start, 3101 - c.shift) << c.what;
    EXPECT_EQ(records[0].end, 3101 + 172) << c.what;
    EXPECT_EQ(records[0].multiphoneKind, 2) << c.what;
    EXPECT_EQ(records[0].first.sampleIndex, 5) << c.what;
    EXPECT_EQ(phrase.score.sequencer.OtherMessage().onsetShift, c.shift) << c.what;
  }
}

// The shift never reaches before the middle of the previous note, whose duration is cut to end where
// the shifted note now starts.
TEST(SequencedPlanner, TheOnsetShiftStopsAtTheMiddleOfThePreviousNote) {
  MultiphonePhrase phrase;
  phrase.kliv.AddLabelRecord(phrase.folder + "/", 0, 5, "L", "");
  phrase.kliv.segmentation[0] = 1.0f;
  phrase.score.nrpn.Delay(18000);
  phrase.Send(0, NoteSpec().Key(60).Ms(200).Lyric({"a"}));  // frames 3101 .. 3135, middle 3118
  phrase.References(5, -1);
  phrase.Send(40, NoteSpec().Key(62).Ms(500).Lyric({"a"}));  // from 3141
  const TKZ5::NoteMessage& shifted = phrase.score.sequencer.OtherMessage();
  EXPECT_EQ(shifted.onsetShift, 23);
  EXPECT_EQ(shifted.start, 3118);
  const std::vector<TKZ5::NoteRecord> records = phrase.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_LT(records[0].end, 3118);
  EXPECT_LE(records[0].soundEnd, records[1].soundStart);
  phrase.ExpectConsistent();
}

}  // namespace
