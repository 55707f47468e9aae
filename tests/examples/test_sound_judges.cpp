// The judges of the singing checks, on made-up renders whose faults are known: a harmonic tone with
// one articulation unit and one held unit, in tune or 20 cents sharp, with or without a click at the
// join, quiet or clipped.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "sound_judges.h"
#include "sung_score.h"

namespace tkz::test {
namespace {

// A harmonic tone at `hz` over `frames` frames (output at `rate`): frames 0..19 an articulation unit ("k" to
// "a"), the rest held "a", one stationary unit or (from frame `splitAt` when given) two.
SungScore MadeUpRender(double hz, int frames, double amplitude = 6000.0, int splitAt = 0, int32_t rate = 44100) {
  static const char* const kK = "k";
  static const char* const kA = "a";
  SungScore sung;
  sung.rate = rate;
  sung.samples.resize(static_cast<size_t>(sung.SampleOfFrame(frames)));
  for (size_t n = 0; n < sung.samples.size(); ++n) {
    const double t = static_cast<double>(n) / sung.rate;
    double v = 0.0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2.0 * std::numbers::pi * h * hz * t) / h;
    sung.samples[n] = static_cast<int16_t>(std::lround(amplitude * v));
  }
  for (int k = 0; k < frames; ++k) {
    TKZ5::FrameInfo info{};
    const bool held = k >= 20;
    info.framesSinceNoteStart = held ? (splitAt > 20 && k >= splitAt ? k - splitAt : k - 20) : k;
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

// An "a" sung at A3 has its third harmonic next to its first formant, 25 dB over its first: these are
// the harmonic levels (dBFS, direct DFT) of the built-in score's first note. Its waveform nearly repeats
// at a third of its period, yet it repeats far better at the whole period, and the tone is 220 Hz,
// never its third harmonic's 660 Hz, wherever the window starts.
TEST(SoundJudges, WindowPitchOfAToneWithAStrongThirdHarmonicIsItsFundamental) {
  const double levels[] = {-44.1, -38.0, -19.5, -33.3, -40.4, -32.8, -42.9, -50.8, -59.1, -50.3, -42.7, -38.9};
  for (const int rate : {44100, 48000, 96000}) {
    std::vector<int16_t> tone(static_cast<size_t>(rate / 5));
    for (size_t n = 0; n < tone.size(); ++n) {
      const double t = static_cast<double>(n) / rate;
      double v = 0.0;
      for (int h = 1; h <= 12; ++h) v += std::pow(10.0, levels[h - 1] / 20.0) * std::sin(2.0 * std::numbers::pi * h * 220.0 * t + h);
      tone[n] = static_cast<int16_t>(std::lround(32768.0 * v));
    }
    const auto window = static_cast<int64_t>(kYinWindowMs * 0.001 * rate);
    for (int64_t start = 0; start < rate / 220; start += rate / 2205) {
      const double found = WindowPitchHz(tone.data() + start, window, rate);
      EXPECT_NEAR(1200.0 * std::log2(found / 220.0), 0.0, 1.0) << rate << " Hz, window at " << start;
    }
  }
}

TEST(SoundJudges, HeldPartIsTheStationaryUnitAwayFromJoinsAndEdges) {
  tkz_sing::ScoreNote note;
  note.pitch = 57;
  note.startMs = 0;
  note.lengthMs = 1000;
  // The held "a" runs past the note's end, as one stationary unit or as two joined at frame 100: the
  // join between two held units of one phoneme stays inside the held part.
  for (const int splitAt : {0, 100}) {
    const SungScore sung = MadeUpRender(220.0, 180, 6000.0, splitAt);
    const std::vector<UnitSpan> units = sung.Units();
    ASSERT_EQ(units.size(), splitAt == 0 ? 2u : 3u);
    EXPECT_FALSE(units[0].stationary);
    EXPECT_TRUE(units[1].stationary);
    const auto parts = HeldParts(sung, note, units);
    ASSERT_EQ(parts.size(), 1u) << "split at " << splitAt;
    EXPECT_EQ(parts[0].first, 20 * 256 + sung.SampleOfMs(60.0));
    EXPECT_EQ(parts[0].second, sung.SampleOfMs(1000.0 - 60.0));
  }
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

// A tone whose level swells by 1 % a block up to the join and falls after it, as a note does where it
// sets in: the join block is the loudest and steps more than any block of the units, by the change of
// one block to the next, and passes the strict bound; a jump at the join of three times that change
// (its steepest sample, the same way), far below the click bound, does not.
TEST(SoundJudges, JoinAtTheUnitsLoudestPassesTheStrictBoundAndAJumpThereFails) {
  SungScore sung = MadeUpRender(44100.0 / 200.0, 60);
  for (size_t n = 0; n < sung.samples.size(); ++n) {
    const double blocks = std::abs(static_cast<double>(n) / 256.0 - 20.5);
    sung.samples[n] = static_cast<int16_t>(std::lround(sung.samples[n] * (1.0 - 0.01 * blocks)));
  }
  std::vector<JoinVerdict> joins = JudgeJoins(sung);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_GT(joins[0].joinStep, joins[0].insideStep);
  EXPECT_GT(joins[0].insideChange, 0);
  EXPECT_LE(joins[0].joinStep, joins[0].strictStep);
  // The jump where the join block steps most, the same way.
  size_t steepest = 20 * 256;
  for (size_t n = steepest; n < 21 * 256; ++n) {
    if (std::abs(sung.samples[n] - sung.samples[n - 1]) > std::abs(sung.samples[steepest] - sung.samples[steepest - 1])) steepest = n;
  }
  const int jump = (sung.samples[steepest] > sung.samples[steepest - 1] ? 3 : -3) * joins[0].insideChange;
  for (size_t n = steepest; n < sung.samples.size(); ++n) sung.samples[n] = static_cast<int16_t>(sung.samples[n] + jump);
  joins = JudgeJoins(sung);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_GT(joins[0].joinStep, joins[0].strictStep);
  EXPECT_LE(joins[0].joinStep, joins[0].clickStep);
}

// A fricative fading into a vowel at equal power across the block that mixes them: the noise and the
// tone add, and a sample where both step the same way may step by more than either alone. That is the
// units' own movement, not a click; a jump of the vowel's waveform at the same join is one.
TEST(SoundJudges, CrossFadeOfNoiseIntoAToneIsNoClickButAWaveformJumpIs) {
  const SungScore tone = MadeUpRender(44100.0 / 200.0, 60);
  SungScore sung = tone;
  uint32_t state = 1;
  const auto noise = [&state] {
    state = state * 1664525u + 1013904223u;
    return (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 2.0;
  };
  const size_t fadeStart = 20 * 256;
  const size_t fadeEnd = 21 * 256;
  for (size_t n = 0; n < sung.samples.size(); ++n) {
    const double x = n < fadeStart ? 0.0 : (n >= fadeEnd ? 1.0 : static_cast<double>(n - fadeStart) / (fadeEnd - fadeStart));
    const double hiss = 600.0 * noise();  // steps about as large as the tone's
    const double angle = 0.5 * std::numbers::pi * x;
    sung.samples[n] = static_cast<int16_t>(std::lround(std::sin(angle) * tone.samples[n] + std::cos(angle) * hiss));
  }
  std::vector<JoinVerdict> joins = JudgeJoins(sung);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_LE(joins[0].joinStep, joins[0].clickStep);
  // Half a period late from the join on: the waveform jumps.
  for (size_t n = 20 * 256; n < sung.samples.size(); ++n) sung.samples[n] = tone.samples[n - 100];
  joins = JudgeJoins(sung);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_GT(joins[0].joinStep, joins[0].clickStep);
}

// The join is the block of the later unit's first frame, the only one in which the two units'
// frames overlap, and at 48 and 96 kHz the converter's delay and spread around it, no further: a step
// half a block before the join is the earlier unit's own (its last block mixes nothing else), and one
// half a block past that block is the later unit's.
TEST(SoundJudges, JoinIsTheBlockThatMixesTheUnitsAndTheConvertersSpreadAtEveryRate) {
  for (const int32_t rate : {44100, 48000, 96000}) {
    for (const double blocks : {-0.5, 1.5}) {
      SungScore sung = MadeUpRender(220.0, 120, 6000.0, 0, rate);
      const auto inUnit = static_cast<size_t>(sung.SampleOfFrame(20) + std::lround(blocks * sung.SampleOfFrame(2) / 2));
      sung.samples[inUnit] = static_cast<int16_t>(sung.samples[inUnit] + 8000);
      std::vector<JoinVerdict> joins = JudgeJoins(sung);
      ASSERT_EQ(joins.size(), 1u);
      EXPECT_LE(joins[0].joinStep, joins[0].insideStep) << rate << " Hz, " << blocks << " blocks";
      EXPECT_GE(blocks < 0 ? joins[0].stepBefore : joins[0].stepAfter, 8000) << rate << " Hz, " << blocks;
      // While one in the block that mixes the units, as the converter delays it, is the join's.
      const auto atJoin = static_cast<size_t>(sung.SampleOfFrame(20) + sung.SampleOfFrame(1) / 2 +
                                              ConverterTimingAt(rate).delay);
      sung.samples[atJoin] = static_cast<int16_t>(sung.samples[atJoin] + 16000);
      joins = JudgeJoins(sung);
      EXPECT_GT(joins[0].joinStep, joins[0].insideStep) << rate << " Hz, " << blocks;
    }
  }
}

// A cut at the mixed block's edge (a frame's half dropped, a block muted) makes the waveform jump right
// at the block boundary, which the converter spreads either side. Such a jump is the join's at every
// rate, from the outermost step the join counts to the innermost, and no unit's: counted for the unit
// beyond the boundary as well, it would raise that unit's own step to its size and pass both checks.
TEST(SoundJudges, AWaveformJumpAtEitherEdgeOfTheMixedBlockIsTheJoinsAtEveryRate) {
  for (const int32_t rate : {44100, 48000, 96000}) {
    const SungScore tone = MadeUpRender(220.0, 120, 6000.0, 0, rate);
    const ConverterTiming c = ConverterTimingAt(rate);
    const int64_t first = tone.SampleOfFrame(20) + c.delay;
    const int64_t end = tone.SampleOfFrame(21) + c.delay;
    for (const int64_t at : {first - c.spread, first, first + c.spread, end - c.spread, end, end + c.spread}) {
      SungScore sung = tone;
      for (auto n = static_cast<size_t>(at); n < sung.samples.size(); ++n) {
        sung.samples[n] = static_cast<int16_t>(sung.samples[n] + 5000);
      }
      const std::vector<JoinVerdict> joins = JudgeJoins(sung);
      ASSERT_EQ(joins.size(), 1u);
      EXPECT_GT(joins[0].joinStep, joins[0].strictStep) << rate << " Hz, at " << at - first;
      EXPECT_GT(joins[0].joinStep, joins[0].clickStep) << rate << " Hz, at " << at - first;
      EXPECT_LT(std::max(joins[0].stepBefore, joins[0].stepAfter), 2000) << rate << " Hz, at " << at - first;
    }
  }
}

// A held "a" (frames 0..99), a release of one frame fading it out ("a" to "Sil") and a rest. The
// release has no block of its own (its one block mixes it with the held note), and the rest has no
// steps: the join into the rest is judged against the held note.
TEST(SoundJudges, JoinFromAShortReleaseIntoARestIsJudgedAgainstTheNoteItReleases) {
  static const char* const kA = "a";
  static const char* const kSil = "Sil";
  SungScore sung = MadeUpRender(44100.0 / 200.0, 120);
  for (int k = 0; k < 120; ++k) {
    TKZ5::FrameInfo& info = sung.frames[static_cast<size_t>(k)];
    info.framesSinceNoteStart = k < 100 ? k : (k < 101 ? k - 100 : k - 101);
    info.firstPhoneme = k < 101 ? kA : nullptr;
    info.secondPhoneme = k == 100 ? kSil : nullptr;
  }
  for (size_t n = 100 * 256; n < sung.samples.size(); ++n) {
    const double fade = n < 101 * 256 ? 1.0 - static_cast<double>(n - 100 * 256) / 256.0 : 0.0;
    sung.samples[n] = static_cast<int16_t>(std::lround(sung.samples[n] * fade));
  }
  const std::vector<UnitSpan> units = sung.Units();
  ASSERT_EQ(units.size(), 3u);
  ASSERT_TRUE(units[2].silent);
  std::vector<JoinVerdict> joins = JudgeJoins(sung);
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[1].frame, 101);
  EXPECT_GT(joins[1].joinStep, 0);
  EXPECT_EQ(joins[1].stepBefore, joins[0].stepBefore);
  EXPECT_LE(joins[1].joinStep, joins[1].insideStep);
  // A click as the rest begins is still found.
  sung.samples[101 * 256] = 8000;
  joins = JudgeJoins(sung);
  EXPECT_GT(joins[1].joinStep, joins[1].insideStep);
}

// A harmonic tone whose pitch in cents re 440 Hz follows `cents` (a function of seconds), one second long
// after `leadFrames` frames of silence that come before the score's time 0.
template <class Cents>
SungScore GlidingTone(Cents cents, int64_t leadFrames = 0) {
  SungScore sung;
  sung.leadFrames = leadFrames;
  const int64_t first = sung.SampleOfFrame(leadFrames);
  sung.samples.assign(static_cast<size_t>(first + sung.rate), 0);
  double phase = 0.0;
  for (int64_t n = first; n < static_cast<int64_t>(sung.samples.size()); ++n) {
    const double t = static_cast<double>(n - first) / sung.rate;
    phase += 2.0 * std::numbers::pi * 440.0 * std::exp2(cents(t) / 1200.0) / sung.rate;
    double v = 0.0;
    for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / h;
    sung.samples[static_cast<size_t>(n)] = static_cast<int16_t>(std::lround(6000.0 * v));
  }
  return sung;
}

// The middle of a note is found on the score's time axis (after the lead) and judged against the note's
// pitch: a tone 20 cents sharp over the note's middle and 300 cents off outside it reads +20 there.
TEST(SoundJudges, NoteMiddleJudgeReadsTheMiddleHalfOnTheScoresTime) {
  tkz_sing::ScoreNote note;
  note.pitch = 57;  // -1200 cents
  note.startMs = 200;
  note.lengthMs = 400;
  const auto cents = [](double t) { return t >= 0.3 && t < 0.5 ? -1180.0 : -1500.0; };
  for (const int64_t lead : {0, 102}) {
    const NoteMiddleVerdict v = JudgeNoteMiddle(GlidingTone(cents, lead), note);
    EXPECT_GE(v.windows, 40) << lead;
    EXPECT_NEAR(v.median, 20.0, 0.5) << lead;
    EXPECT_NEAR(v.lowest, 20.0, 0.5) << lead;
    EXPECT_NEAR(v.highest, 20.0, 0.5) << lead;
  }
}

// The vibrato judge finds a 5.5 Hz swing of 50 cents on a rising centre, and none on a steady tone or a
// straight glide.
TEST(SoundJudges, VibratoJudgeReadsRateAndDepthAroundAMovingCentre) {
  const SungScore vibrato = GlidingTone([](double t) { return -1200.0 + 30.0 * t + 50.0 * std::sin(2.0 * std::numbers::pi * 5.5 * t); });
  const VibratoVerdict v = JudgeVibrato(PitchTrack(vibrato, 100.0, 900.0));
  EXPECT_NEAR(v.rateHz, 5.5, 0.05);
  EXPECT_NEAR(v.depthCents, 50.0, 2.0);
  EXPECT_LT(JudgeVibrato(PitchTrack(GlidingTone([](double) { return -1200.0; }), 100.0, 900.0)).depthCents, 0.5);
  EXPECT_LT(JudgeVibrato(PitchTrack(GlidingTone([](double t) { return -1200.0 + 100.0 * t; }), 100.0, 900.0)).depthCents, 1.0);
  // Silence has no vibrato to judge.
  SungScore silent = GlidingTone([](double) { return -1200.0; });
  std::fill(silent.samples.begin(), silent.samples.end(), 0);
  EXPECT_EQ(JudgeVibrato(PitchTrack(silent, 100.0, 900.0)).rateHz, 0.0);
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
