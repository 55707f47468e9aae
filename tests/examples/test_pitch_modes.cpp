// The pitch of sung notes through tkz-sing's host code in its two pitch modes, natural (the engine's note
// contours) and flat, and the vibrato it gives long notes, judged by the pitch of the sound (YIN windows
// every 2.5 or 5 ms) against the score.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sound_judges.h"
#include "sung_score.h"

namespace tkz::test {
namespace {

using tkz_sing::SingMode;
using tkz_sing::VibratoStyle;

// The scores of the pitch checks: a legato phrase of 400 to 700 ms notes (its 600-ms note joined on both
// sides), isolated 400-ms notes (rests of 600 ms between them), and a run of 120-ms notes into a held one.
constexpr const char* kJoinedNotes = "A3 1000 400 a\nC4 1400 500 a\nD4 1900 600 a\nE4 2500 700 a\nC#4 3200 500 a\n";
constexpr const char* kIsolatedNotes = "A3 1000 400 a\nC4 2000 400 a\nE4 3000 400 a\n";
constexpr const char* kRunNotes =
    "A3 1000 120 a\nB3 1120 120 a\nC#4 1240 120 a\nD4 1360 120 a\nE4 1480 120 a\nF#4 1600 120 a\nG#4 1720 120 a\n"
    "A4 1840 400 a\n";
constexpr int kJoinedNote = 2;  // D4, 600 ms
constexpr int kRunLength = 120;

std::vector<tkz_sing::ScoreNote> Notes(const char* text, bool flat) {
  std::vector<tkz_sing::ScoreNote> notes = tkz_sing::ParseScoreText(text).notes;
  for (tkz_sing::ScoreNote& note : notes) note.flat = flat;
  return notes;
}

// Each score sung once per pitch mode (sequenced, 44.1 kHz); the checks share the renders.
const SungScore& Sung(const char* text, bool flat) {
  static std::map<std::pair<std::string, bool>, SungScore> renders;
  auto found = renders.find({text, flat});
  if (found == renders.end()) {
    SungScore sung = SingingSession::Get().Sing(Notes(text, flat), {SingMode::kSequenced, 44100});
    found = renders.emplace(std::make_pair(std::string(text), flat), std::move(sung)).first;
  }
  return found->second;
}

// The notes of a score judged: every note, or the run's 120-ms notes.
std::vector<tkz_sing::ScoreNote> Judged(const char* text) {
  std::vector<tkz_sing::ScoreNote> notes;
  for (const tkz_sing::ScoreNote& note : Notes(text, false)) {
    if (text != kRunNotes || note.lengthMs == kRunLength) notes.push_back(note);
  }
  return notes;
}

std::string Describe(const tkz_sing::ScoreNote& note, const NoteMiddleVerdict& v) {
  char text[160];
  std::snprintf(text, sizeof text, "note %d at %d ms (%d ms): median %+.1f cents, windows %+.1f .. %+.1f (%d)",
                note.pitch, note.startMs, note.lengthMs, v.median, v.lowest, v.highest, v.windows);
  return text;
}

// Sung flat, every window of each note's middle lies within 5 cents of the note's pitch: the 600-ms
// note joined on both sides, every note of its phrase, the isolated notes and every 120-ms note of the
// run (measured: within 1.2 cents).
TEST(PitchModes, FlatNotesSingTheirPitchOverTheirMiddle) {
  for (const char* text : {kJoinedNotes, kIsolatedNotes, kRunNotes}) {
    const SungScore& s = Sung(text, true);
    ASSERT_EQ(s.failure, "");
    for (const tkz_sing::ScoreNote& note : Judged(text)) {
      const NoteMiddleVerdict v = JudgeNoteMiddle(s, note);
      ASSERT_GE(v.windows, 10) << Describe(note, v);
      EXPECT_GE(v.lowest, -5.0) << Describe(note, v);
      EXPECT_LE(v.highest, 5.0) << Describe(note, v);
    }
  }
}

// Sung natural (the default), a note comes up to its pitch from below and sits flat of it over its
// middle by the figures README.md states: a joined note of 500 to 700 ms 18-27 cents by its median (every
// window 6-46 cents flat), an isolated 400-ms note 38-42 cents (18-60), a 120-ms note of a run 35-66
// cents (14-68). The run's notes are joined to each other and shorter than the glide, so together they
// sing one glide below the scale; a flat mode is the host's way to sing in tune.
TEST(PitchModes, NaturalNotesSitFlatOverTheirMiddleByTheFiguresTheReadmeStates) {
  struct Range {
    const char* text;
    double medianLow;  // cents from the note's pitch
    double medianHigh;
    double windowLow;
    double windowHigh;
  };
  const auto check = [](const SungScore& s, const tkz_sing::ScoreNote& note, const Range& r) {
    const NoteMiddleVerdict v = JudgeNoteMiddle(s, note);
    ASSERT_GE(v.windows, 10) << Describe(note, v);
    EXPECT_GE(v.median, r.medianLow) << Describe(note, v);
    EXPECT_LE(v.median, r.medianHigh) << Describe(note, v);
    EXPECT_GE(v.lowest, r.windowLow) << Describe(note, v);
    EXPECT_LE(v.highest, r.windowHigh) << Describe(note, v);
  };
  const Range joined{kJoinedNotes, -27.0, -18.0, -46.0, -6.0};
  const Range isolated{kIsolatedNotes, -42.0, -38.0, -60.0, -18.0};
  const Range run{kRunNotes, -66.0, -35.0, -68.0, -14.0};
  for (const Range& r : {joined, isolated, run}) {
    const SungScore& s = Sung(r.text, false);
    ASSERT_EQ(s.failure, "");
    const std::vector<tkz_sing::ScoreNote> notes = Judged(r.text);
    // The phrase's first note starts from silence: it is judged with the isolated ones.
    for (size_t i = 0; i < notes.size(); ++i) check(s, notes[i], r.text == kJoinedNotes && i == 0 ? isolated : r);
  }
  // The 600-ms note joined on both sides is one of them.
  EXPECT_EQ(Judged(kJoinedNotes)[kJoinedNote].lengthMs, 600);
}

// A 4-s note sings the common singer's recorded "normal" vibrato (tools/test_voices records it at 5.5 Hz,
// 50 cents either side): measured from 0.8 s into the note (after its onset at 0.3 s and the engine's
// fade-in of 0.35 s) to 0.3 s before its end, its rate lies within 4-8 Hz and 0.25 Hz of the recording's,
// and its depth within 10 cents of the recording's, in both pitch modes. The style reaches the engine:
// "extreme" (recorded 100 cents) swings about twice as far. A note shorter than kVibratoMinNoteMs, and
// a long note with vibrato off, hold still (flat mode, so no contour moves them).
TEST(Vibrato, ALongNoteSingsTheCommonSingersRecordedVibrato) {
  const auto vibratoOf = [](const char* text, bool flat, VibratoStyle style, double fromMs, double toMs) {
    const SungScore s = SingingSession::Get().Sing(Notes(text, flat), {SingMode::kSequenced, 44100, style});
    EXPECT_EQ(s.failure, "");
    return JudgeVibrato(PitchTrack(s, fromMs, toMs));
  };
  constexpr const char* kLongNote = "A3 1000 4000 a\n";
  for (const bool flat : {false, true}) {
    SCOPED_TRACE(flat ? "flat" : "natural");
    const VibratoVerdict normal = vibratoOf(kLongNote, flat, VibratoStyle::kNormal, 1800, 4700);
    EXPECT_GE(normal.rateHz, 4.0);
    EXPECT_LE(normal.rateHz, 8.0);
    EXPECT_NEAR(normal.rateHz, 5.5, 0.25);
    EXPECT_NEAR(normal.depthCents, 50.0, 10.0);
    if (!flat) continue;
    const VibratoVerdict extreme = vibratoOf(kLongNote, flat, VibratoStyle::kExtreme, 1800, 4700);
    EXPECT_NEAR(extreme.depthCents / normal.depthCents, 2.0, 0.2);
    EXPECT_LT(vibratoOf(kLongNote, flat, VibratoStyle::kOff, 1800, 4700).depthCents, 1.0);
    EXPECT_LT(vibratoOf("A3 1000 999 a\n", flat, VibratoStyle::kNormal, 1250, 1850).depthCents, 1.0);
  }
}

}  // namespace
}  // namespace tkz::test
