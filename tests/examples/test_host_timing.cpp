// When tkz-sing's output sounds against the score: the consonants a first note sings before the score's
// time 0 are kept, and in the real-time mode the engine starts and ends notes later than their note-on
// and note-off, by its planner's design.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sound_judges.h"
#include "sung_score.h"

namespace tkz::test {
namespace {

using tkz_sing::SingMode;

std::vector<tkz_sing::ScoreNote> Notes(const std::string& text) { return tkz_sing::ParseScoreText(text).notes; }

// The band of an "s" (3 to 10 kHz), where the vowel after it has little energy.
constexpr double kFricativeLowHz = 3000.0;
constexpr double kFricativeHighHz = 10000.0;
constexpr double kLeadMs = 1000.0 * tkz_sing::kScoreLeadFrames * tkz_sing::kFrameSamples / tkz_sing::kEngineRate;

// A first note "s a" at 0 ms keeps its "s": the fricative band before the vowel holds the energy of the
// same note sung at 1 s (within 1 dB), where nothing before it is cut, and it is that band's loudest
// part of the note. And the lead is long enough: the output's first 20 ms are silent for that note and
// for the built-in score's first note, a "k a" with a recorded attack, moved to 0 ms (the attack starts
// it up to 0.2 s early).
TEST(ScoreLead, AFirstNoteAtZeroKeepsTheConsonantItSingsBeforeIt) {
  for (const int32_t rate : {44100, 48000}) {
    SCOPED_TRACE(rate);
    const SungScore first = SingingSession::Get().Sing(Notes("A3 0 600 s a\n"), {SingMode::kSequenced, rate});
    const SungScore later = SingingSession::Get().Sing(Notes("A3 1000 600 s a\n"), {SingMode::kSequenced, rate});
    ASSERT_EQ(first.failure, "");
    ASSERT_EQ(later.failure, "");
    const auto fricative = [](const SungScore& s, double fromMs, double toMs) {
      return BandEnergy(s.samples, s.ScoreSample(fromMs), s.ScoreSample(toMs), s.rate, kFricativeLowHz, kFricativeHighHz);
    };
    const double kept = fricative(first, -kLeadMs, 0.0);
    const double whole = fricative(later, 1000.0 - kLeadMs, 1000.0);
    ASSERT_GT(whole, 0.0);
    ASSERT_GT(kept, 0.0) << "no \"s\" before the score's time 0";
    EXPECT_NEAR(10.0 * std::log10(kept / whole), 0.0, 1.0) << "dB of the \"s\" kept against the whole one";
    // The "s" is the note's fricative energy: the vowel's first 300 ms hold less than a tenth of it.
    EXPECT_GT(kept, 10.0 * fricative(first, 0.0, 300.0));
    EXPECT_EQ(JudgeLevel({first.samples.begin(), first.samples.begin() + first.SampleOfMs(20)}).peak, 0);
  }
  std::vector<tkz_sing::ScoreNote> attack = BuiltinNotes();
  attack.resize(1);
  attack[0].startMs = 0;
  ASSERT_TRUE(attack[0].multiphone);
  const SungScore s = SingingSession::Get().Sing(attack, {SingMode::kSequenced, 44100});
  ASSERT_EQ(s.failure, "");
  EXPECT_GT(JudgeLevel(s.samples).peak, kSoundingPeak);
  EXPECT_EQ(JudgeLevel({s.samples.begin(), s.samples.begin() + s.SampleOfMs(20)}).peak, 0);
}

// The lead is the engine's bound, not this voice's habit: however many consonants a note asks for, the
// engine fits them into its attack lead time, 0.4 s before the note, and a recorded attack moves the
// note at most 0.2 s earlier; a unit's first frame sounds at most one frame before its own (the output
// frames overlap by half). So a note at 1 s, where nothing is cut, sounds no earlier than 0.4 s (plain)
// or 0.6 s (recorded attack) and a frame before it, its consonants still reaching back most of the way;
// and the same note at 0 ms keeps all of that lead: it starts as early, at the level it has at 1 s.
TEST(ScoreLead, ALongConsonantRunStartsNoEarlierThanTheEnginesAttackLead) {
  constexpr double kFrameMs = 1000.0 * 256 / 44100;
  const auto sing = [](int startMs, bool multiphone) {
    std::vector<tkz_sing::ScoreNote> notes = Notes(("A3 " + std::to_string(startMs) + " 800 s k s k s a\n").c_str());
    notes[0].multiphone = multiphone;
    return SingingSession::Get().Sing(notes, {SingMode::kSequenced, 44100});
  };
  // The first sample above the rounding of a silent frame, from the note's start (the score's time
  // `startMs` on the frame it falls on).
  const auto firstSoundingMs = [](const SungScore& s, int startMs) {
    const auto sounding = std::find_if(s.samples.begin(), s.samples.end(), [](int16_t x) { return std::abs(x) > 1; });
    const double noteMs = 1000.0 * static_cast<double>(s.SampleOfFrame(s.leadFrames + tkz_sing::MsToFrames(startMs))) / s.rate;
    return 1000.0 * static_cast<double>(sounding - s.samples.begin()) / s.rate - noteMs;
  };
  const SungScore plain = sing(1000, false);
  const SungScore attack = sing(1000, true);
  ASSERT_EQ(plain.failure, "");
  ASSERT_EQ(attack.failure, "");
  EXPECT_GE(firstSoundingMs(plain, 1000), -400.0 - kFrameMs);
  EXPECT_LE(firstSoundingMs(plain, 1000), -300.0);
  EXPECT_GE(firstSoundingMs(attack, 1000), -600.0 - kFrameMs);
  EXPECT_LE(firstSoundingMs(attack, 1000), firstSoundingMs(plain, 1000) - 100.0) << "the recorded attack starts it earlier";

  const SungScore first = sing(0, true);
  ASSERT_EQ(first.failure, "");
  const double before = Rms(first.samples, first.ScoreSample(-kLeadMs), first.ScoreSample(0));
  const double whole = Rms(attack.samples, attack.ScoreSample(1000 - kLeadMs), attack.ScoreSample(1000));
  ASSERT_GT(whole, 0.0);
  EXPECT_NEAR(20.0 * std::log10(before / whole), 0.0, 0.5) << "dB of the lead kept against the whole one";
  EXPECT_NEAR(firstSoundingMs(first, 0), firstSoundingMs(attack, 1000), 0.1) << "the lead starts where it does at 1 s";
}

// Where the real-time plan puts a note, in frames: from its note-on to the first frame of its held vowel,
// and from its note-off to the last frame that sings a phoneme (-1 when there is none).
struct PlannedDelays {
  int64_t vowel = -1;
  int64_t lastSung = -1;
};

PlannedDelays PlannedDelaysOf(const SungScore& s, const tkz_sing::ScoreNote& note) {
  // Kept frames of the note-on and the note-off.
  const int64_t on = s.leadFrames + tkz_sing::MsToFrames(note.startMs);
  const int64_t off = s.leadFrames + tkz_sing::MsToFrames(note.startMs + note.lengthMs);
  const char* vowel = note.phonemes.back().c_str();
  int64_t nucleus = -1;
  int64_t lastSung = -1;
  for (int64_t k = on; k < static_cast<int64_t>(s.frames.size()) && k < off + 60; ++k) {
    const TKZ5::FrameInfo& info = s.frames[static_cast<size_t>(k)];
    const bool stationary = info.firstPhoneme != nullptr && info.secondPhoneme == nullptr &&
                            std::strcmp(info.firstPhoneme, vowel) == 0;
    if (nucleus < 0 && stationary) nucleus = k;
    if (info.firstPhoneme != nullptr) lastSung = k;
  }
  return {nucleus < 0 ? -1 : nucleus - on, lastSung < 0 ? -1 : lastSung - off};
}

// The real-time planner starts a note's vowel a fixed lead-in after its note-on (60 ms, the engine's
// controller 0, is 10 frames), its consonants or its onset from silence filling the frames before; at a
// note-off it keeps the plan up to 9 frames after it and then releases over 20 ms (controller 2: 3
// frames). So the sound starts 20-50 ms after the note-on (at a tenth of the note's held level; a voiced
// consonant sooner than a vowel from silence or an unvoiced one) and ends 65-80 ms after the note-off (at
// a hundredth). These are the design's figures, not a fault; the sequenced mode, whose notes arrive
// ahead, starts no later than 15 ms after the score (a consonant before it) and ends within 15 ms of it.
// The stationary vowel's first frame and the last frame with a phoneme pin the design to the frame.
TEST(RealtimeTiming, NotesStartAFixedLeadInAfterTheirNoteOnAndEndAReleaseAfterTheirNoteOff) {
  const std::vector<tkz_sing::ScoreNote> notes = Notes("A3 1000 600 a\nC4 2000 600 a\nD4 3000 600 k a\nE4 4000 600 n o\n");
  for (const SingMode mode : {SingMode::kSequenced, SingMode::kRealtime}) {
    const bool realtime = mode == SingMode::kRealtime;
    SCOPED_TRACE(realtime ? "realtime" : "sequenced");
    const SungScore s = SingingSession::Get().Sing(notes, {mode, 44100});
    ASSERT_EQ(s.failure, "");
    for (const tkz_sing::ScoreNote& note : notes) {
      SCOPED_TRACE(note.startMs);
      const double end = note.startMs + note.lengthMs;
      const double held = Rms(s.samples, s.ScoreSample(note.startMs + 0.4 * note.lengthMs),
                              s.ScoreSample(note.startMs + 0.6 * note.lengthMs));
      ASSERT_GT(held, kSoundingPeak / 4.0);
      // Level in 5-ms windows every millisecond, from 300 ms before the note to 300 ms after its end.
      double onset = std::nan("");
      double last = std::nan("");
      for (double ms = note.startMs - 300.0; ms < end + 300.0; ms += 1.0) {
        const double level = Rms(s.samples, s.ScoreSample(ms), s.ScoreSample(ms + 5.0));
        if (std::isnan(onset) && level >= 0.1 * held) onset = ms - note.startMs;
        if (level >= 0.01 * held) last = ms + 5.0 - end;
      }
      if (realtime) {
        EXPECT_GE(onset, 20.0);
        EXPECT_LE(onset, 50.0);
        EXPECT_GE(last, 65.0);
        EXPECT_LE(last, 80.0);
      } else {
        EXPECT_LE(onset, 15.0);
        EXPECT_GE(last, 0.0);
        EXPECT_LE(last, 15.0);
      }
      if (!realtime) continue;
      const PlannedDelays delays = PlannedDelaysOf(s, note);
      EXPECT_EQ(delays.vowel, 10) << "frames from the note-on to the held vowel";
      // The plan ends 9 frames after the note-off; the release's 3 frames follow.
      EXPECT_EQ(delays.lastSung, 9 + 3 - 1) << "frames from the note-off to the release's last frame";
    }
  }
}

// The delays of the real-time mode are the ones the host asks for: its controllers set the lead-in
// (type 0, milliseconds) and the release (type 2), and the held vowel follows the note-on by the lead-in
// in frames, the last sung frame the note-off by 9 frames and the release. What the engine reports as its
// latency (GetLatency) is 0 frames, in both modes and at every rate: the frame a render call carries is
// the frame it renders (the output converter's delay is a few samples), and the real-time mode's delays
// are the plan's.
TEST(RealtimeTiming, TheDelaysAreTheLeadInAndReleaseTheHostSetsAndTheReportedLatencyIsZero) {
  const std::vector<tkz_sing::ScoreNote> notes = Notes("A3 1000 600 a\nD4 2000 600 k a\n");
  const struct {
    int32_t leadInMs;
    int32_t releaseMs;
    int64_t vowelFrames;
    int64_t lastSungFrames;
  } cases[] = {{60, 20, 10, 9 + 3 - 1}, {30, 60, 5, 9 + 10 - 1}, {120, 100, 21, 9 + 17 - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leadInMs);
    const SungScore s = SingingSession::Get().Sing(notes, {SingMode::kRealtime, 44100}, {}, [&c](TKZ5::IEngine* engine) {
      const int32_t lead = engine->SetController(0, c.leadInMs);
      return lead != 0 ? lead : engine->SetController(2, c.releaseMs);
    });
    ASSERT_EQ(s.failure, "");
    for (const tkz_sing::ScoreNote& note : notes) {
      SCOPED_TRACE(note.startMs);
      const PlannedDelays delays = PlannedDelaysOf(s, note);
      EXPECT_EQ(delays.vowel, c.vowelFrames);
      EXPECT_EQ(delays.lastSung, c.lastSungFrames);
    }
  }
  for (const SingMode mode : {SingMode::kSequenced, SingMode::kRealtime}) {
    for (const int32_t rate : {44100, 48000, 96000}) {
      int32_t latency = -1;
      const SungScore s = SingingSession::Get().Sing(Notes("A3 0 100 a\n"), {mode, rate}, {}, [&latency](TKZ5::IEngine* engine) {
        return engine->GetLatency(&latency);
      });
      EXPECT_EQ(s.failure, "") << rate;
      EXPECT_EQ(latency, 0) << rate;
    }
  }
}

}  // namespace
}  // namespace tkz::test
