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

  // The contour: near -900 cents in the sustain, the target pitch over the note, loudness in range.
  const TKZ5::FrameParams& middle = *phrase.Timeline().FrameParamsAt(start + 90);
  EXPECT_NEAR(middle.pitch, -900.0f, 60.0f);
  EXPECT_EQ(middle.noteTargetPitch, -900.0f);
  EXPECT_GT(middle.dynamics, 0.1f);
  EXPECT_LE(middle.dynamics, 1.0f);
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
  EXPECT_NEAR(phrase.Timeline().FrameParamsAt(start + 60)->pitch, -700.0f, 60.0f);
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
  MultiphonePhrase() {
    kliv.folders[folder + "/"].sides[0].push_back(tkz::test::FakeKlivService::MakeLabel(0, "attack"));
    catalogue.AddKlivDatabase(u"VIBSTYLE-MAP-V01", folder, 7);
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

}  // namespace
