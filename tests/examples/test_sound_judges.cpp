// The judges of the singing checks, on made-up renders whose faults are known: a harmonic tone with
// one articulation unit and one held unit, in tune or 20 cents sharp, with or without a click at the
// join, quiet or clipped.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "sound_judges.h"
#include "sung_score.h"

namespace tkz::test {
namespace {

// A harmonic tone at `hz` over `frames` frames of 44.1 kHz: frames 0..19 an articulation unit ("k" to
// "a"), the rest one held unit ("a").
SungScore MadeUpRender(double hz, int frames, double amplitude = 6000.0) {
  static const char* const kK = "k";
  static const char* const kA = "a";
  SungScore sung;
  sung.rate = 44100;
  sung.samples.resize(static_cast<size_t>(frames) * 256);
  for (size_t n = 0; n < sung.samples.size(); ++n) {
    const double t = static_cast<double>(n) / sung.rate;
    double v = 0.0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2.0 * std::numbers::pi * h * hz * t) / h;
    sung.samples[n] = static_cast<int16_t>(std::lround(amplitude * v));
  }
  for (int k = 0; k < frames; ++k) {
    TKZ5::FrameInfo info{};
    const bool held = k >= 20;
    info.framesSinceNoteStart = held ? k - 20 : k;
    info.firstPhoneme = held ? kA : kK;
    info.secondPhoneme = held ? nullptr : kA;
    sung.frames.push_back(info);
  }
  return sung;
}

TEST(SoundJudges, WindowPitchOfAHarmonicToneIsWithinACent) {
  for (const int rate : {44100, 48000, 96000}) {
    for (const double hz : {220.0, 311.127, 440.0}) {
      std::vector<int16_t> tone(static_cast<size_t>(rate / 5));
      for (size_t n = 0; n < tone.size(); ++n) {
        const double t = static_cast<double>(n) / rate;
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * std::numbers::pi * h * hz * t + h) / h;
        tone[n] = static_cast<int16_t>(std::lround(6000.0 * v));
      }
      const double found = WindowPitchHz(tone.data(), static_cast<int64_t>(kYinWindowMs * 0.001 * rate), rate);
      EXPECT_NEAR(1200.0 * std::log2(found / hz), 0.0, 1.0) << rate << " Hz, tone " << hz;
    }
  }
  // Silence has no pitch.
  const std::vector<int16_t> silence(4096, 0);
  EXPECT_EQ(WindowPitchHz(silence.data(), 1000, 44100.0), 0.0);
}

TEST(SoundJudges, HeldPartIsTheStationaryUnitAwayFromJoinsAndEdges) {
  // The held unit runs past the note's end.
  const SungScore sung = MadeUpRender(220.0, 180);
  const std::vector<UnitSpan> units = sung.Units();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_FALSE(units[0].stationary);
  EXPECT_TRUE(units[1].stationary);
  tkz_sing::ScoreNote note;
  note.pitch = 57;
  note.startMs = 0;
  note.lengthMs = 1000;
  const auto parts = HeldParts(sung, note, units);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].first, 20 * 256 + sung.SampleOfMs(60.0));
  EXPECT_EQ(parts[0].second, sung.SampleOfMs(1000.0 - 60.0));
}

TEST(SoundJudges, PitchJudgeTellsInTuneFromTwentyCentsSharp) {
  tkz_sing::ScoreNote note;
  note.pitch = 57;  // A3, 220 Hz
  note.startMs = 0;
  note.lengthMs = 1000;
  const SungScore inTune = MadeUpRender(220.0, 172);
  const PitchVerdict good = MedianPitchCents(inTune, HeldParts(inTune, note, inTune.Units()));
  EXPECT_NEAR(good.cents, KeyCents(57), 1.0);
  EXPECT_GE(good.voiced, 3);
  const SungScore sharp = MadeUpRender(220.0 * std::pow(2.0, 20.0 / 1200.0), 172);
  EXPECT_NEAR(MedianPitchCents(sharp, HeldParts(sharp, note, sharp.Units())).cents, KeyCents(57) + 20.0, 1.0);
  // A note whose held unit is all joins has no verdict.
  note.lengthMs = 150;
  EXPECT_TRUE(std::isnan(MedianPitchCents(inTune, HeldParts(inTune, note, inTune.Units())).cents));
}

TEST(SoundJudges, JoinJudgeFindsAClickAtAJoinAndPassesASmoothOne) {
  // 220.5 Hz repeats every 200 samples, so no window holds a step the units do not.
  SungScore sung = MadeUpRender(44100.0 / 200.0, 172);
  std::vector<JoinVerdict> joins = JudgeJoins(sung);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].frame, 20);
  EXPECT_LE(joins[0].joinStep, joins[0].insideStep);
  sung.samples[20 * 256] = static_cast<int16_t>(sung.samples[20 * 256] + 8000);
  joins = JudgeJoins(sung);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_GT(joins[0].joinStep, joins[0].insideStep);
}

TEST(SoundJudges, LevelJudgeCountsRunsAtTheLimit) {
  EXPECT_EQ(JudgeLevel(MadeUpRender(220.0, 20).samples).longestClippedRun, 0);
  std::vector<int16_t> clipped = {0, 32765, -32767, 32767, 100, 32766, 0};
  const LevelVerdict level = JudgeLevel(clipped);
  EXPECT_EQ(level.peak, 32767);
  EXPECT_EQ(level.longestClippedRun, 3);
}

}  // namespace
}  // namespace tkz::test
