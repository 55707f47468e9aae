// The engine sings the built-in score through tkz-sing's host code, at every output rate and in both
// modes, and the result is judged by its sound: the pitch of every note's held part, the joins between
// units and the level.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sound_judges.h"
#include "sung_score.h"

namespace tkz_sing {
// Names the mode in test output.
void PrintTo(SingMode mode, std::ostream* os) { *os << (mode == SingMode::kSequenced ? "sequenced" : "realtime"); }
}  // namespace tkz_sing

namespace tkz::test {
namespace {

using tkz_sing::SingMode;

class SessionEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { SingingSession::Get().Close(); }
};
::testing::Environment* const kSessionEnvironment = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

// The built-in score sung once per mode, rate and pitch mode; the checks share the renders. Sung flat,
// every note carries the host's flat mark (the pitch-contour control, curve 17, before its message), and
// no note sings vibrato: the flat check judges the pitch the engine holds, around which a vibrato swings
// by design (the vibrato has checks of its own).
const SungScore& Sung(SingMode mode, int32_t rate, bool flat = false) {
  static std::map<std::tuple<SingMode, int32_t, bool>, SungScore> renders;
  auto found = renders.find({mode, rate, flat});
  if (found == renders.end()) {
    std::vector<tkz_sing::ScoreNote> notes = BuiltinNotes();
    for (tkz_sing::ScoreNote& note : notes) note.flat = flat;
    SungScore sung = SingingSession::Get().Sing(
        notes, {mode, rate, flat ? tkz_sing::VibratoStyle::kOff : tkz_sing::VibratoStyle::kNormal});
    found = renders.emplace(std::make_tuple(mode, rate, flat), std::move(sung)).first;
  }
  return found->second;
}

// The median pitch of every note's held part within `toleranceCents` of the score's pitch.
void ExpectHeldPartsNear(const SungScore& s, double toleranceCents) {
  ASSERT_EQ(s.failure, "");
  const std::vector<UnitSpan> units = s.Units();
  for (const tkz_sing::ScoreNote& note : BuiltinNotes()) {
    const auto parts = HeldParts(s, note, units);
    const PitchVerdict pitch = MedianPitchCents(s, parts);
    if (std::isnan(pitch.cents)) {
      std::string lengths;
      for (const auto& [first, end] : parts) lengths += " " + std::to_string(1000 * (end - first) / s.rate) + " ms";
      ADD_FAILURE() << "note at " << note.startMs << " ms: only " << pitch.voiced
                    << " voiced windows in its held parts (stationary units away from joins):"
                    << (parts.empty() ? " none" : lengths);
      continue;
    }
    EXPECT_NEAR(pitch.cents, KeyCents(note.pitch), toleranceCents)
        << "note " << note.pitch << " at " << note.startMs << " ms";
  }
}

class BuiltinScoreSung : public ::testing::TestWithParam<std::tuple<SingMode, int32_t>> {
 protected:
  const SungScore& sung() const { return Sung(std::get<0>(GetParam()), std::get<1>(GetParam())); }
};

// With the natural contours a note comes up to its pitch from below: it starts at the overshoot depth
// (60 cents under the note by default), settles part of the way and reaches the note only over a long
// sustain, so a held part of a few hundred milliseconds sits up to that depth flat, never beyond it.
TEST_P(BuiltinScoreSung, HeldPartOfEveryNoteIsWithinTheOvershootDepthOfItsPitch) {
  ExpectHeldPartsNear(sung(), 60.0);
}

// Sung flat (the host's flat marks), every held part sings the score's pitch.
class BuiltinScoreSungFlat : public ::testing::TestWithParam<int32_t> {};

TEST_P(BuiltinScoreSungFlat, HeldPartOfEveryNoteIsWithinFiveCentsOfItsPitch) {
  ExpectHeldPartsNear(Sung(SingMode::kSequenced, GetParam(), true), 5.0);
}

// Every join of the score steps at most `bound` of its verdict; `judged` picks the joins.
template <class Judged>
void ExpectJoinsWithin(const SungScore& s, int JoinVerdict::*bound, Judged judged) {
  ASSERT_EQ(s.failure, "");
  const std::vector<JoinVerdict> joins = JudgeJoins(s);
  for (const JoinVerdict& join : joins) {
    if (!judged(join)) continue;
    EXPECT_LE(join.joinStep, join.*bound)
        << "join at kept frame " << join.frame << " (" << 1000.0 * s.SampleOfFrame(join.frame) / s.rate
        << " ms): steps " << join.stepBefore << " before, " << join.stepAfter << " after";
  }
  // Every note of the built-in score has a consonant or vowel join and a held unit.
  EXPECT_GE(joins.size(), 2 * BuiltinNotes().size());
}

void ExpectJoinsWithin(const SungScore& s, int JoinVerdict::*bound) {
  ExpectJoinsWithin(s, bound, [](const JoinVerdict&) { return true; });
}

// No unit join clicks: none steps more than the two units it joins do together (see JudgeJoins).
TEST_P(BuiltinScoreSung, NoUnitJoinClicks) { ExpectJoinsWithin(sung(), &JoinVerdict::clickStep); }

// The engine renders each frame from one unit and overlap-adds neighbouring frames with complementary
// windows (gains g and 1 - g), so the block of a unit's first frame mixes the two units' frames at the
// join, and where those two frames sound no louder than their units elsewhere that block steps no more
// than the larger unit, the rounding to whole samples, and as much as the largest step of one block
// differs from the next one's in the units' blocks next to the join (see JudgeJoins). A voice sung near
// full scale steps hundreds of units a sample, and one block's largest step varies from the next one's
// by 1-3 % of that; so a join block where the units are loudest steps a little more than any of their
// other blocks: the held "i" of "n i" into the next held "i", 645 against 643 and 640 (block changes
// of up to 18 beside it); "s e" into the held "e", 736 against 722 and 728 (23); the recorded attack's
// pulse-like "a", 5018 against 4837 and 4983 (1386). In none of them is there a jump: a jump adds its
// full size to every higher difference of the samples, while their fourth difference there is 20, 22
// and 20879 against 16-18, 19-23 and 15273-20220 in the blocks around it. The sequenced mode plays
// every unit for its planned length, and there every join holds it at every rate.
// The real-time mode squeezes every articulation into 5 or 6 frames, and its join into the next unit
// then falls on the loudest frames of the syllable: a vowel that sets in over the unit's last two frames
// is loudest in its last, and the two loudest frames of an "s" shared by two diphones meet at their
// join (measured with a quieter test voice: 1.03 to 1.39 times the units' steps). A level that peaks at
// a join steps most there, with no fault of the join; the click check above holds those joins. In
// real-time mode this check holds the joins out of a unit given at least kUnsqueezedFrames frames: a
// held vowel into its next syllable, a rest into a note.
inline constexpr int64_t kUnsqueezedFrames = 8;

TEST_P(BuiltinScoreSung, NoStepAtAUnitJoinExceedsTheLargestStepInsideItsUnits) {
  const bool realtime = std::get<0>(GetParam()) == SingMode::kRealtime;
  int judged = 0;
  ExpectJoinsWithin(sung(), &JoinVerdict::strictStep, [realtime, &judged](const JoinVerdict& join) {
    const bool judge = !realtime || join.framesBefore >= kUnsqueezedFrames;
    judged += judge ? 1 : 0;
    return judge;
  });
  // Every note is entered from a held vowel or a rest.
  EXPECT_GE(judged, static_cast<int>(BuiltinNotes().size()));
}

// Both join checks find a waveform jump at any join of the sung score, at every rate and in both
// modes: at the first and last step of the block that mixes the units (where a dropped frame half or a
// muted block would cut) and in its middle. A jump that either check let pass would mean the join was
// looked for in the wrong place, or counted as a unit's own step too. The jump runs to the end, so it
// changes the one step where it starts.
TEST_P(BuiltinScoreSung, AWaveformJumpAtAnyJoinIsFoundByBothJoinChecks) {
  ASSERT_EQ(sung().failure, "");
  SungScore s = sung();
  // At a quarter of its level, so that every jump below fits under full scale however loud the score
  // sings (both checks compare steps with steps, so the scale does not change what they find).
  for (int16_t& x : s.samples) x = static_cast<int16_t>(x / 4);
  const ConverterTiming c = ConverterTimingAt(s.rate);
  const std::vector<JoinVerdict> joins = JudgeJoins(s);
  // Room for the jumps below full scale, so no sample wraps around.
  const int headroom = 32767 - JudgeLevel(s.samples).peak;
  int tried = 0;
  for (size_t j = 0; j < joins.size(); ++j) {
    if (joins[j].insideStep == 0) continue;  // a join between two quiet units
    const int64_t first = s.SampleOfFrame(joins[j].frame) + c.delay;
    const int64_t end = s.SampleOfFrame(joins[j].frame + 1) + c.delay;
    // Twice the larger bound and more: whatever the step there was, the join steps beyond both.
    const int jump = 2 * std::max(joins[j].strictStep, joins[j].clickStep) + 2;
    ASSERT_LT(jump, headroom);
    for (const int64_t at : {first, (first + end) / 2, end}) {
      const std::span<int16_t> after(s.samples.begin() + at, s.samples.end());
      for (int16_t& x : after) x = static_cast<int16_t>(x + jump);
      const JoinVerdict found = JudgeJoins(s)[j];
      for (int16_t& x : after) x = static_cast<int16_t>(x - jump);
      const std::string where = "jump of " + std::to_string(jump) + " at kept frame " + std::to_string(joins[j].frame) +
                                ", " + std::to_string(at - first) + " samples into its block";
      EXPECT_GT(found.joinStep, found.strictStep) << where;
      EXPECT_GT(found.joinStep, found.clickStep) << where;
    }
    ++tried;
  }
  EXPECT_GE(tried, static_cast<int>(BuiltinNotes().size()));
}

// The judges' blocks are where the engine's are: a rest's own blocks (all but its first, which ends the
// frame before it) are silent at every rate, so no sound of the units around it falls where the judges
// look for none. Placed a block early, the rest's first block would be judged as its own, and in
// real-time mode the release before the rest still sounds there.
TEST_P(BuiltinScoreSung, ARestIsSilentOutsideTheBlocksItSharesWithItsNeighbours) {
  const SungScore& s = sung();
  ASSERT_EQ(s.failure, "");
  int rests = 0;
  for (const UnitSpan& unit : s.Units()) {
    const auto [first, end] = Inside(s, unit);
    if (!unit.silent || end <= first || unit.endFrame == static_cast<int64_t>(s.frames.size())) continue;
    EXPECT_EQ(MaxStep(s.samples, first, end), 0) << "rest of kept frames " << unit.firstFrame << " .. " << unit.endFrame;
    EXPECT_EQ(s.samples[static_cast<size_t>(first)], 0) << "rest of kept frames " << unit.firstFrame << " .. " << unit.endFrame;
    ++rests;
  }
  EXPECT_GE(rests, 2);
}

// The judges place a frame's samples by the converter's delay at 48 and 96 kHz: the output there is the
// 44.1 kHz output, resampled and that many samples late.
TEST(OutputConverter, OutputAtFortyEightAndNinetySixKilohertzIsTheJudgesDelayLate) {
  const SungScore& reference = Sung(SingMode::kSequenced, 44100);
  ASSERT_EQ(reference.failure, "");
  for (const int32_t rate : {48000, 96000}) {
    const SungScore& s = Sung(SingMode::kSequenced, rate);
    ASSERT_EQ(s.failure, "");
    const auto residual = [&](double delay) {
      double error = 0.0;
      for (int64_t j = s.ScoreSample(1000); j < s.ScoreSample(3000); ++j) {
        const double t = (static_cast<double>(j) - delay) * 44100.0 / rate;
        const auto i = static_cast<size_t>(t);
        const double v = reference.samples[i] + (t - static_cast<double>(i)) * (reference.samples[i + 1] - reference.samples[i]);
        error += (s.samples[static_cast<size_t>(j)] - v) * (s.samples[static_cast<size_t>(j)] - v);
      }
      return error;
    };
    const auto delay = static_cast<double>(ConverterTimingAt(rate).delay);
    double best = delay;
    for (double d = delay - 4.0; d <= delay + 4.0; d += 0.25) {
      if (residual(d) < residual(best)) best = d;
    }
    EXPECT_NEAR(best, delay, 0.5) << rate << " Hz";
  }
}

TEST_P(BuiltinScoreSung, PeakStaysBelowFullScaleWithoutClippedRuns) {
  const SungScore& s = sung();
  ASSERT_EQ(s.failure, "");
  const LevelVerdict level = JudgeLevel(s.samples);
  EXPECT_LT(level.peak, 32767);
  EXPECT_LT(level.longestClippedRun, 2);
  // And it sings at a voice bank's level (its loudest held vowels peak near -1 dBFS): the score peaks
  // between -12 and -3 dBFS. A silent render would pass the two checks above.
  EXPECT_GT(level.peak, kSoundingPeak);
  EXPECT_GE(20.0 * std::log10(level.peak / 32768.0), -12.0) << "peak " << level.peak;
  EXPECT_LE(20.0 * std::log10(level.peak / 32768.0), -3.0) << "peak " << level.peak;
}

// A phoneme the voice lacks passes the host's score text and reaches the engine, which leaves that note
// unplanned: silent for its time, while the notes around it sing.
TEST(UnknownPhoneme, SilencesItsNoteOnly) {
  const std::vector<tkz_sing::ScoreNote> notes =
      tkz_sing::ParseScoreText("A3 200 600 k a\nC4 1400 600 x a\nD4 2600 600 s a\n").notes;
  ASSERT_EQ(notes.size(), 3u);
  for (const SingMode mode : {SingMode::kSequenced, SingMode::kRealtime}) {
    const SungScore s = SingingSession::Get().Sing(notes, {mode, 44100});
    ASSERT_EQ(s.failure, "");
    const auto level = [&s](int fromMs, int toMs) {
      std::vector<int16_t> part(s.samples.begin() + std::min<int64_t>(s.ScoreSample(fromMs), s.samples.size()),
                                s.samples.begin() + std::min<int64_t>(s.ScoreSample(toMs), s.samples.size()));
      return JudgeLevel(part).peak;
    };
    // Away from the neighbours' releases and lead-ins by 150 ms.
    EXPECT_LT(level(1550, 1850), 50) << (mode == SingMode::kSequenced ? "sequenced" : "realtime");
    EXPECT_GT(level(300, 700), kSoundingPeak);
    EXPECT_GT(level(2700, 3100), kSoundingPeak);
  }
}

// ---- The growl note and the multiphone note ----

// The built-in score with one of its two marked notes plain: what the same notes sing without the growl
// (kNoGrowl) or without the recorded attack and release (kNoMultiphone).
enum class Unmarked { kNoGrowl, kNoMultiphone };

const SungScore& SungUnmarked(SingMode mode, int32_t rate, Unmarked which) {
  static std::map<std::tuple<SingMode, int32_t, Unmarked>, SungScore> renders;
  auto found = renders.find({mode, rate, which});
  if (found == renders.end()) {
    std::vector<tkz_sing::ScoreNote> notes = BuiltinNotes();
    if (which == Unmarked::kNoGrowl) notes[tkz_sing::kBuiltinGrowlNote].growl = 0;
    if (which == Unmarked::kNoMultiphone) notes[tkz_sing::kBuiltinMultiphoneNote].multiphone = false;
    found = renders.emplace(std::make_tuple(mode, rate, which), SingingSession::Get().Sing(notes, {mode, rate})).first;
  }
  return found->second;
}

// The energy of a stretch below and above 2.5 times a fundamental (up to 8 kHz), summed over Hann
// windows of 2048 samples: the band in which growl mixes its recording into the voice and the band below,
// which it leaves nearly alone; and the part of the band above that lies between the harmonics (farther
// than a quarter of the fundamental from each), where the recording's roughness sounds.
struct GrowlBands {
  double below = 0.0;
  double above = 0.0;
  double between = 0.0;
};

GrowlBands BandsAround(const std::vector<int16_t>& x, int64_t first, int64_t end, double rate, double f0) {
  constexpr size_t kWindow = 2048;
  std::vector<double> window(kWindow);
  for (size_t j = 0; j < kWindow; ++j) window[j] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(j) / kWindow);
  const auto highest = static_cast<size_t>(8000.0 / rate * kWindow);
  GrowlBands bands;
  for (int64_t at = first; at + static_cast<int64_t>(kWindow) <= end; at += static_cast<int64_t>(kWindow)) {
    for (size_t k = 1; k <= highest; ++k) {
      double re = 0.0;
      double im = 0.0;
      for (size_t j = 0; j < kWindow; ++j) {
        const double v = window[j] * x[static_cast<size_t>(at) + j];
        const double angle = 2.0 * M_PI * static_cast<double>((j * k) % kWindow) / kWindow;
        re += v * std::cos(angle);
        im -= v * std::sin(angle);
      }
      const double f = static_cast<double>(k) * rate / kWindow;
      (f < 2.5 * f0 ? bands.below : bands.above) += re * re + im * im;
      if (f >= 2.5 * f0 && std::fabs(f / f0 - std::round(f / f0)) > 0.25) bands.between += re * re + im * im;
    }
  }
  return bands;
}

double Db(double ratio) { return 10.0 * std::log10(ratio); }

class MarkedNotesSung : public ::testing::TestWithParam<std::tuple<SingMode, int32_t>> {
 protected:
  SingMode mode() const { return std::get<0>(GetParam()); }
  int32_t rate() const { return std::get<1>(GetParam()); }
};

// The pitch of one note's held parts: within the natural contours' overshoot depth in both modes (as
// every note of the score), and, sung flat in the sequenced mode, within 5 cents.
void ExpectNoteOnItsPitch(SingMode mode, int32_t rate, const tkz_sing::ScoreNote& note) {
  const SungScore& natural = Sung(mode, rate);
  const PitchVerdict pitch = MedianPitchCents(natural, HeldParts(natural, note, natural.Units()));
  ASSERT_FALSE(std::isnan(pitch.cents)) << pitch.voiced << " voiced windows";
  EXPECT_NEAR(pitch.cents, KeyCents(note.pitch), 60.0);
  if (mode != SingMode::kSequenced) return;
  const SungScore& flat = Sung(mode, rate, true);
  const PitchVerdict flatPitch = MedianPitchCents(flat, HeldParts(flat, note, flat.Units()));
  ASSERT_FALSE(std::isnan(flatPitch.cents)) << flatPitch.voiced << " voiced windows";
  EXPECT_NEAR(flatPitch.cents, KeyCents(note.pitch), 5.0);
}

// Growl follows the voice's pitch (it mixes its recording in at the voice's harmonics, from 2.5 times
// the fundamental up), so the growl note is held to the same pitch tolerances as every note. Against the
// same score without the growl, its held part changes in the growl band: the recording, brought to the
// voice's spectral envelope, keeps the band's level (within 3 dB) and adds its roughness between the
// harmonics (5 to 13 dB more energy there, by rate and mode). A recording that is not heard leaves only
// the voice taken out of the band: less energy between the harmonics, not more. The notes before the
// growl note sing exactly as they did.
TEST_P(MarkedNotesSung, GrowlNoteSingsItsPitchAndChangesItsGrowlBand) {
  const tkz_sing::ScoreNote note = BuiltinNotes()[tkz_sing::kBuiltinGrowlNote];
  ASSERT_GT(note.growl, 0);
  ExpectNoteOnItsPitch(mode(), rate(), note);

  const SungScore& growled = Sung(mode(), rate());
  const SungScore& plain = SungUnmarked(mode(), rate(), Unmarked::kNoGrowl);
  ASSERT_EQ(growled.failure, "");
  ASSERT_EQ(plain.failure, "");
  const auto parts = HeldParts(growled, note, growled.Units());
  ASSERT_FALSE(parts.empty());
  const double f0 = 440.0 * std::exp2((note.pitch - 69) / 12.0);
  GrowlBands withGrowl;
  GrowlBands without;
  double difference = 0.0;
  double level = 0.0;
  for (const auto& [first, end] : parts) {
    const GrowlBands g = BandsAround(growled.samples, first, end, rate(), f0);
    const GrowlBands p = BandsAround(plain.samples, first, end, rate(), f0);
    withGrowl.below += g.below;
    withGrowl.above += g.above;
    withGrowl.between += g.between;
    without.below += p.below;
    without.above += p.above;
    without.between += p.between;
    difference = std::max(difference, DifferenceRmsOf(growled.samples, plain.samples, first, end));
    level = std::max(level, Rms(plain.samples, first, end));
  }
  ASSERT_GT(without.between, 0.0);
  EXPECT_NEAR(Db(withGrowl.above / without.above), 0.0, 3.0) << "dB in the growl band";
  EXPECT_NEAR(Db(withGrowl.below / without.below), 0.0, 3.0) << "dB below it";
  EXPECT_GT(Db(withGrowl.between / without.between), 3.0) << "dB between the harmonics in the growl band";
  EXPECT_GT(difference, 0.05 * level);
  // Before the growl note (and its consonant's lead) the two renders are the same samples.
  const int64_t before = growled.ScoreSample(note.startMs - 200);
  EXPECT_EQ(DifferenceRmsOf(growled.samples, plain.samples, 0, before), 0.0);
}

// The multiphone note sings its pitch, sounds throughout its held part (a frame turned to NaN comes out
// silent or clipped) and stays off full scale. In the sequenced mode its recorded attack and release
// change the note's start and end against the same score without them; the engine's real-time planner
// takes no multiphone parts, so in the real-time mode the note sings exactly as the plain one.
TEST_P(MarkedNotesSung, MultiphoneNoteSingsItsPitchCleanly) {
  const tkz_sing::ScoreNote note = BuiltinNotes()[tkz_sing::kBuiltinMultiphoneNote];
  ASSERT_TRUE(note.multiphone);
  ASSERT_TRUE(SingingSession::Get().Multiphone().Available()) << "the test voices hold no multiphone database";
  ExpectNoteOnItsPitch(mode(), rate(), note);

  const SungScore& sung = Sung(mode(), rate());
  const SungScore& plain = SungUnmarked(mode(), rate(), Unmarked::kNoMultiphone);
  ASSERT_EQ(sung.failure, "");
  ASSERT_EQ(plain.failure, "");
  const int64_t noteFirst = sung.ScoreSample(note.startMs);
  const int64_t noteEnd = sung.ScoreSample(note.startMs + note.lengthMs);
  const std::vector<int16_t> around(sung.samples.begin() + std::max<int64_t>(0, noteFirst - sung.SampleOfMs(200)),
                                    sung.samples.begin() + std::min<int64_t>(noteEnd + sung.SampleOfMs(200),
                                                                             static_cast<int64_t>(sung.samples.size())));
  const LevelVerdict verdict = JudgeLevel(around);
  EXPECT_GT(verdict.peak, kSoundingPeak);
  EXPECT_LT(verdict.peak, 32767);
  EXPECT_LT(verdict.longestClippedRun, 2);
  const int64_t frame = sung.SampleOfFrame(1);
  for (const auto& [first, end] : HeldParts(sung, note, sung.Units())) {
    for (int64_t at = first; at + frame <= end; at += frame) {
      EXPECT_GT(Rms(sung.samples, at, at + frame), 1.0) << "a silent frame at " << 1000 * at / rate() << " ms";
    }
  }

  const int64_t edge = sung.SampleOfMs(200);
  const double level = Rms(plain.samples, noteFirst - edge, noteEnd + edge);
  ASSERT_GT(level, 20.0);
  const double attack = DifferenceRmsOf(sung.samples, plain.samples, noteFirst - edge, noteFirst + edge);
  const double release = DifferenceRmsOf(sung.samples, plain.samples, noteEnd - edge, noteEnd + edge);
  if (mode() == SingMode::kSequenced) {
    EXPECT_GT(attack, 0.25 * level);
    EXPECT_GT(release, 0.25 * level);
  } else {
    EXPECT_TRUE(sung.samples == plain.samples);
  }
}

// The real-time mode squeezes a note's articulation into a few frames and holds the vowel with the model
// of the frame where it left the articulation, a frame or two after a plosive's burst: that frame must
// already be the vowel, or the note is held as quietly as the release's fade-in (the held "a" of "k a",
// "u" of "k u n" and "o" of "k o" were 10 to 16 dB under the same notes sung sequenced). Sung either way,
// a note holds its vowel at the level its unit was recorded at; the real-time mode sings its notes up to
// 8 dB louder (its own dynamics), never more than kHeldBelowSequenced under them.
inline constexpr double kHeldBelowSequencedDb = 6.0;

double HeldRms(const SungScore& s, const tkz_sing::ScoreNote& note) {
  double sum = 0.0;
  int64_t count = 0;
  for (const auto& [first, end] : HeldParts(s, note, s.Units())) {
    const double rms = Rms(s.samples, first, end);
    sum += rms * rms * static_cast<double>(end - first);
    count += end - first;
  }
  return count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

class BuiltinScoreBothModes : public ::testing::TestWithParam<int32_t> {};

TEST_P(BuiltinScoreBothModes, RealtimeModeHoldsEveryVowelAtItsRecordedLevel) {
  const SungScore& realtime = Sung(SingMode::kRealtime, GetParam());
  const SungScore& sequenced = SungUnmarked(SingMode::kSequenced, GetParam(), Unmarked::kNoMultiphone);
  ASSERT_EQ(realtime.failure, "");
  ASSERT_EQ(sequenced.failure, "");
  for (const tkz_sing::ScoreNote& note : BuiltinNotes()) {
    const double held = HeldRms(realtime, note);
    const double reference = HeldRms(sequenced, note);
    ASSERT_GT(reference, 0.0) << "note at " << note.startMs << " ms";
    EXPECT_GT(20.0 * std::log10(std::max(held, 1e-3) / reference), -kHeldBelowSequencedDb)
        << "note " << note.pitch << " at " << note.startMs << " ms, \"" << note.phonemes.front() << "\"";
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, BuiltinScoreBothModes, ::testing::Values(44100, 48000, 96000));

INSTANTIATE_TEST_SUITE_P(RatesAndModes, MarkedNotesSung,
                         ::testing::Combine(::testing::Values(SingMode::kSequenced, SingMode::kRealtime),
                                            ::testing::Values(44100, 48000, 96000)),
                         [](const ::testing::TestParamInfo<std::tuple<SingMode, int32_t>>& info) {
                           return std::string(std::get<0>(info.param) == SingMode::kSequenced ? "Sequenced"
                                                                                               : "Realtime") +
                                  std::to_string(std::get<1>(info.param));
                         });

std::string CaseName(const ::testing::TestParamInfo<std::tuple<SingMode, int32_t>>& info) {
  return std::string(std::get<0>(info.param) == SingMode::kSequenced ? "Sequenced" : "Realtime") +
         std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(RatesAndModes, BuiltinScoreSung,
                         ::testing::Combine(::testing::Values(SingMode::kSequenced, SingMode::kRealtime),
                                            ::testing::Values(44100, 48000, 96000)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Rates, BuiltinScoreSungFlat, ::testing::Values(44100, 48000, 96000));

}  // namespace
}  // namespace tkz::test
