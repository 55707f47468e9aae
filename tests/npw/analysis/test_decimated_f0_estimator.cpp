#include "npw/analysis/decimated_f0_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "f0_pipeline.h"
#include "f0_signals.h"
#include "npw/analysis/frame_slot.h"
#include "npw/sms/frame_layout.h"

namespace {

// A harmonic tone (20 harmonics falling 6 dB per octave) of `seconds` at `rate`.
std::vector<float> Tone(double f0, double seconds, double rate = 44100.0, double amplitude = 6000.0) {
  std::vector<float> x(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < x.size(); ++i) {
    double v = 0.0;
    for (int h = 1; h <= 20 && h * f0 < rate / 2; ++h) v += std::sin(2 * std::numbers::pi * h * f0 * i / rate + 0.7 * h) / h;
    x[i] = static_cast<float>(amplitude * v);
  }
  return x;
}

// The median of the pitches of frames first .. last - 1.
float Median(std::vector<float> pitches, size_t first, size_t last) {
  last = std::min(last, pitches.size());
  std::vector<float> part(pitches.begin() + first, pitches.begin() + last);
  std::nth_element(part.begin(), part.begin() + part.size() / 2, part.end());
  return part[part.size() / 2];
}

TEST(DecimatedF0Estimator, LowRateFactorAndWindowFollowTheInputRate) {
  struct Case {
    float rate;
    double lowRate;
    int factor;
    int windowLength;
  };
  const Case cases[] = {
      {44100.0f, 11025.0, 4, 705},  {48000.0f, 12000.0, 4, 939},  {22050.0f, 11025.0, 2, 705},
      {11025.0f, 11025.0, 1, 705},  {16000.0f, 16000.0, 1, 1409}, {8000.0f, 8000.0, 1, 563},
      // The low rate is the input rate over a power of two: what the decimated samples really are.
      {12000.0f, 12000.0, 1, 939},  {24000.0f, 12000.0, 2, 939},  {32000.0f, 16000.0, 2, 1409},
      {37800.0f, 18900.0, 2, 1409}, {88200.0f, 11025.0, 8, 705},  {96000.0f, 12000.0, 8, 939},
  };
  for (const Case& c : cases) {
    DecimatedF0Estimator e(DecimatedF0Settings{}, c.rate);
    EXPECT_EQ(e.lowRate, c.lowRate) << c.rate;
    EXPECT_EQ(e.factor, c.factor) << c.rate;
    EXPECT_EQ(e.windowLength, c.windowLength) << c.rate;
    EXPECT_EQ(e.windowHalf, (c.windowLength - 1) / 2) << c.rate;
    EXPECT_EQ(e.delay, 5);
    // Every decimating rate has a filter; below 11,025 Hz the estimator cannot give pitch.
    EXPECT_EQ(e.Supported(), c.rate >= 11025.0f) << c.rate;
    if (c.factor > 1) { EXPECT_TRUE(e.decimator->HasFilter()) << c.rate; }
  }
  DecimatedF0Settings shortLook;
  shortLook.shortLookAhead = 1;
  DecimatedF0Estimator e(shortLook, 44100.0f);
  EXPECT_EQ(e.delay, 0);
  EXPECT_EQ(e.windowLength, 641);
  EXPECT_EQ(e.windowType, 15);
}

TEST(DecimatedF0Estimator, FindsTheFundamentalOfHarmonicTones) {
  for (double f0 : {82.0, 110.0, 220.0, 440.0, 660.0, 880.0}) {
    DecimatedPipeline pipeline(DecimatedF0Settings{}, 44100.0f);
    const std::vector<float> pitches = pipeline.Run(Tone(f0, 1.0));
    ASSERT_GT(pitches.size(), 60u);
    EXPECT_NEAR(Median(pitches, 10, pitches.size() - 10), f0, 0.01 * f0) << f0;
    int voiced = 0;
    for (size_t i = 10; i + 10 < pitches.size(); ++i) voiced += std::fabs(pitches[i] - f0) < 0.03 * f0;
    EXPECT_GE(voiced, static_cast<int>(pitches.size()) - 22) << f0;
  }
}

// The accuracy the default mode is held to on the sung-like signals: gross errors at most 2 % on every
// signal, a mean error of at most 10 cents on the steady and vibrato tones and 20 on the glide.
TEST(DecimatedF0Estimator, MeetsTheAccuracyTargetOnSungLikeSignals) {
  for (const std::string& name : F0SignalNames()) {
    const F0Signal signal = MakeF0Signal(name);
    DecimatedPipeline pipeline(DecimatedF0Settings{}, 44100.0f);
    const F0Score score = ScoreF0(signal, pipeline.Run(signal.samples), DecimatedPipeline::kHop);
    EXPECT_GT(score.frames, 140) << name;
    EXPECT_LE(score.grossPercent, 2.0) << name;
    EXPECT_LE(score.cents, name == "glide" ? 20.0 : 10.0) << name;
  }
}

// Every input rate from 11,025 Hz to 96 kHz gives the pitch of a 220 Hz tone, every frame clear of the
// ends within 5 cents: rates with filters of their own (24, 32, 88.2 and 96 kHz among them) and rates
// that borrow the design of their factor (20, 37.8 and 64 kHz).
TEST(DecimatedF0Estimator, EveryRateFromTheLowestUpGivesPitch) {
  for (float rate : {11025.0f, 12000.0f, 16000.0f, 20000.0f, 22050.0f, 24000.0f, 32000.0f, 37800.0f, 44100.0f,
                     48000.0f, 64000.0f, 88200.0f, 96000.0f}) {
    DecimatedPipeline pipeline(DecimatedF0Settings{}, rate);
    ASSERT_TRUE(pipeline.estimator.Supported()) << rate;
    const std::vector<float> pitches = pipeline.Run(Tone(220.0, 2.0, rate));
    ASSERT_GT(pitches.size(), 40u) << rate;
    for (size_t i = 10; i + 10 < pitches.size(); ++i) {
      ASSERT_GT(pitches[i], 0.0f) << rate << " Hz, frame " << i;
      EXPECT_NEAR(1200.0 * std::log2(pitches[i] / 220.0), 0.0, 5.0) << rate << " Hz, frame " << i;
    }
  }
}

TEST(DecimatedF0Estimator, SilenceIsUnvoicedAndResetsTheRun) {
  DecimatedPipeline pipeline(DecimatedF0Settings{}, 44100.0f);
  std::vector<float> signal = Tone(220.0, 0.5);
  signal.resize(signal.size() + 22050, 0.0f);
  const std::vector<float> pitches = pipeline.Run(signal);
  for (size_t i = pitches.size() - 10; i < pitches.size(); ++i) EXPECT_EQ(pitches[i], 0.0f) << i;
  EXPECT_EQ(pipeline.estimator.voicedRun, 0);
}

// Drives the estimator directly: one tone fed and frames estimated at increasing times.
struct Direct {
  DecimatedF0Estimator estimator{DecimatedF0Settings{}, 44100.0f};
  std::vector<FrameSlot> slots = std::vector<FrameSlot>(6);
  std::vector<float> input;
  long long fed = 0, frame = 0;

  explicit Direct(double f0) : input(Tone(f0, 2.0)) {}

  float Step(const DecimatedF0Controls& controls, float level = 0.02f) {
    const long long centre = frame * 512;
    while (fed < centre + estimator.LookAheadSamples()) {
      estimator.Feed(input.data() + fed, 128);
      fed += 128;
    }
    std::rotate(slots.begin(), slots.begin() + 1, slots.end());
    NPW::CSMSFrame& f = *slots.back().frame;
    f.time = centre / 44100.0;
    f.pitch = 0.0f;
    f.featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
    f.featureBlock->Word(1) = 0.02f;
    f.featureBlock->Word(2) = 0.05f;
    f.featureBlock->Word(3) = level;
    estimator.Estimate(f.time, slots.data(), controls);
    ++frame;
    return f.pitch;
  }
};

TEST(DecimatedF0Estimator, ChannelsForceAFixedPitchOrUnvoiced) {
  DecimatedF0Controls fixed;
  fixed.useFixed = 1.0f;
  fixed.fixedF0 = 123.5f;
  Direct a(220.0);
  EXPECT_EQ(a.Step(fixed), 123.5f);
  EXPECT_TRUE(a.slots.back().frame->mask & NPW::FrameBits::Pitch);

  fixed.fixedF0 = 0.0f;  // no fixed pitch: unvoiced
  Direct b(220.0);
  EXPECT_EQ(b.Step(fixed), 0.0f);

  DecimatedF0Controls force;
  force.forceUnvoiced = 1.0f;
  Direct c(220.0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Step(force), 0.0f);

  // A stable voiced run overrides the forced decision: the frame keeps its pitch.
  Direct d(220.0);
  for (int i = 0; i < 12; ++i) d.Step(DecimatedF0Controls{});
  ASSERT_GT(d.estimator.voicedRun, 4);
  EXPECT_NEAR(d.Step(force), 220.0f, 3.0f);
}

TEST(DecimatedF0Estimator, AcceptAllNeverDecidesUnvoicedByScore) {
  // A level far below the floor makes every score small: unvoiced, unless channel 64 is set.
  Direct quiet(220.0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(quiet.Step(DecimatedF0Controls{}, 0.0f), 0.0f);
  EXPECT_LT(quiet.slots.back().frame->featureBlock->Word(137), 0.44f);
  DecimatedF0Controls all;
  all.acceptAll = 1.0f;
  Direct accepted(220.0);
  for (int i = 0; i < 4; ++i) EXPECT_GT(accepted.Step(all, 0.0f), 0.0f);
}

TEST(DecimatedF0Estimator, FiveFrameCorrection) {
  struct Case {
    const char* name;
    float pitches[5];  // slots 1 .. 5
    bool free;
    float expected[5];
  };
  const float o = 100.0f;  // an octave below 200 Hz
  const Case cases[] = {
      {"isolated voiced frame", {0, 200, 0, 0, 0}, true, {0, 0, 0, 0, 0}},
      {"isolated frame, channel 64 set", {0, 200, 0, 0, 0}, false, {0, 0, 0, 0, 0}},
      {"middle frame an octave below", {200, 200, o, 200, 200}, true, {200, 200, 200, 200, 200}},
      {"two-frame run", {0, 200, 200, 0, 0}, true, {0, 0, 0, 0, 0}},
      {"two-frame run, channel 64 set", {0, 200, 200, 0, 0}, false, {0, 200, 200, 0, 0}},
      {"three-frame run", {0, 200, 205, 210, 0}, false, {0, 0, 0, 0, 0}},
      {"steady run", {200, 202, 204, 206, 208}, true, {200, 202, 204, 206, 208}},
      {"run starting an octave off", {0, 100, 200, 202, 204}, true, {0, 0, 200, 202, 204}},
      {"two frames two octaves up", {200, 200, 800, 800, 200}, false, {200, 200, 198, 198, 200}},
      {"frame far off a steady start", {200, 201, 202, 641, 641}, true, {200, 201, 202, 0, 641}},
      {"frame far off, channel 64 set", {200, 201, 202, 641, 641}, false, {200, 201, 202, 641, 641}},
      {"run that does not settle", {0, 200, 202, 204, 300}, true, {0, 0, 0, 204, 300}},
      {"run end that leaps away", {200, 202, 300, 450, 0}, true, {200, 202, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    DecimatedF0Estimator e(DecimatedF0Settings{}, 44100.0f);
    std::vector<FrameSlot> slots(6);
    for (int i = 0; i < 6; ++i) slots[i].frame->time = i;
    slots[0].frame->pitch = 999.0f;
    for (int i = 0; i < 5; ++i) slots[i + 1].frame->pitch = c.pitches[i];
    e.FiveFrameCorrection(slots.data(), c.free);
    EXPECT_EQ(slots[0].frame->pitch, 999.0f) << c.name;
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(slots[i + 1].frame->pitch, c.expected[i], 0.01f) << c.name << " " << i;
  }
}

TEST(DecimatedF0Estimator, ShortLookAheadRunsNoCorrection) {
  DecimatedF0Settings settings;
  settings.shortLookAhead = 1;
  DecimatedPipeline pipeline(settings, 44100.0f);
  const std::vector<float> pitches = pipeline.Run(Tone(220.0, 1.0));
  EXPECT_NEAR(Median(pitches, 5, pitches.size() - 5), 220.0, 3.0);
}

// Without delay the threshold rises from 0.44 towards 0.53 below -3000 cents (about 77.8 Hz): a
// crossing rate that scales the score to about 0.46 keeps a 220 Hz tone voiced and a 60 Hz tone
// (threshold about 0.48) unvoiced.
TEST(DecimatedF0Estimator, WithoutDelayLowPitchesNeedAHigherScore) {
  DecimatedF0Settings settings;
  settings.shortLookAhead = 1;
  const float crossings = 0.1f + 0.2f * std::sqrt(-2.0f * std::log(0.46f));
  struct Case {
    double f0;
    bool voiced;
  };
  for (const Case c : {Case{220.0, true}, Case{60.0, false}}) {
    DecimatedF0Estimator e(settings, 44100.0f);
    const std::vector<float> input = Tone(c.f0, 1.0);
    std::vector<FrameSlot> slots(1);
    slots[0].frame->time = 0.5;
    slots[0].frame->featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
    e.Feed(input.data(), static_cast<int>(input.size()));
    const double time = 0.5;
    NPW::FeatureBlockRecord& block = *slots[0].frame->featureBlock;
    block.Word(1) = crossings;
    block.Word(3) = 0.02f;
    e.Estimate(time, slots.data(), DecimatedF0Controls{});
    const float score = block.Word(137);
    EXPECT_NEAR(score, 0.46f, 0.01f) << c.f0;
    if (c.voiced)
      EXPECT_NEAR(slots[0].frame->pitch, c.f0, 0.02 * c.f0);
    else
      EXPECT_EQ(slots[0].frame->pitch, 0.0f);
  }
}

TEST(DecimatedF0Estimator, BadAudioGivesZeroOrAFinitePitch) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<std::vector<float>> inputs;
  std::vector<float> withNan = Tone(220.0, 0.6);
  for (size_t i = 5000; i < 9000; i += 7) withNan[i] = nan;
  inputs.push_back(withNan);
  std::vector<float> withInf = Tone(220.0, 0.6);
  for (size_t i = 12000; i < 12100; ++i) withInf[i] = (i % 2) ? inf : -inf;
  inputs.push_back(withInf);
  inputs.push_back(std::vector<float>(26460, 0.0f));
  std::vector<float> clipped = Tone(220.0, 0.6, 44100.0, 1e6);
  for (float& x : clipped) x = std::clamp(x, -32768.0f, 32767.0f);
  inputs.push_back(clipped);
  std::vector<float> huge(26460);
  for (size_t i = 0; i < huge.size(); ++i) huge[i] = (i % 3 == 0) ? 3e38f : -3e38f;
  inputs.push_back(huge);
  for (const auto& input : inputs) {
    DecimatedPipeline pipeline(DecimatedF0Settings{}, 44100.0f);
    for (float p : pipeline.Run(input)) {
      EXPECT_TRUE(std::isfinite(p));
      EXPECT_GE(p, 0.0f);
    }
  }
}

TEST(DecimatedF0Estimator, VariantsEstimateTheSameTone) {
  // Variant 4's window is 43 low-rate samples (under 4 ms): too short to resolve 220 Hz, so it only
  // has to give finite pitches.
  {
    DecimatedF0Settings settings;
    settings.variant = 4;
    DecimatedPipeline pipeline(settings, 44100.0f);
    EXPECT_EQ(pipeline.estimator.windowLength, 43);
    for (float p : pipeline.Run(Tone(220.0, 0.5))) EXPECT_TRUE(std::isfinite(p) && p >= 0.0f);
  }
  for (int variant : {1, 3, 10}) {
    DecimatedF0Settings settings;
    settings.variant = variant;
    DecimatedPipeline pipeline(settings, 44100.0f);
    const std::vector<float> pitches = pipeline.Run(Tone(220.0, 1.0));
    EXPECT_NEAR(Median(pitches, 10, pitches.size() - 10), 220.0, 4.0) << variant;
  }
}

// Full rate: with the upper bound below the fundamental no peak is acceptable at its lag, and the
// octave search takes the peak at that lag as twice a fundamental's: half the tone's F0 comes out.
TEST(DecimatedF0Estimator, FullRateOctaveSearchHalvesTheLag) {
  DecimatedF0Settings settings;
  settings.variant = 1;
  DecimatedPipeline pipeline(settings, 44100.0f);
  EXPECT_EQ(pipeline.estimator.lowRate, 44100.0);
  EXPECT_EQ(pipeline.estimator.windowLength, 1397);
  pipeline.controls = [](double) {
    DecimatedF0Controls c;
    c.maxF0 = 150.0f;
    c.acceptAll = 0.0f;
    return c;
  };
  const std::vector<float> pitches = pipeline.Run(Tone(220.0, 1.0));
  EXPECT_NEAR(Median(pitches, 10, pitches.size() - 10), 110.0, 2.0);
}

TEST(DecimatedF0Estimator, WhiteningScalesTheWholeStretchBelowTheFirstValley) {
  // First valley at bin 3 (3 dB); the largest level from there up is 5 dB, half of bin 0's 10 dB
  // once the region level is taken off: bins 0, 1 and 2 all shrink by that one factor.
  float level[7] = {11.0f, 9.0f, 7.0f, 4.0f, 6.0f, 5.0f, 1.0f};
  const float region[7] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 2.0f};
  WhitenLevel(level, region, 7);
  const float expected[7] = {5.0f, 4.0f, 3.0f, 3.0f, 5.0f, 4.0f, 0.0f};
  for (int m = 0; m < 7; ++m) EXPECT_FLOAT_EQ(level[m], expected[m]) << "bin " << m;

  // Nothing to scale: no valley, or bin 0 not above the rest.
  float rising[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  const float none[5] = {};
  WhitenLevel(rising, none, 4);
  EXPECT_FLOAT_EQ(rising[0], 1.0f);
  float low[5] = {2.0f, 1.0f, 0.0f, 6.0f, 3.0f};
  WhitenLevel(low, none, 5);
  EXPECT_FLOAT_EQ(low[0], 2.0f);
  EXPECT_FLOAT_EQ(low[1], 1.0f);
}

TEST(DecimatedF0Estimator, GaussianAndTheSilentWindow) {
  EXPECT_DOUBLE_EQ(Gaussian(0.2, 0.2, 0.15), 1.0);
  EXPECT_NEAR(Gaussian(0.0, 0.2, 0.1), std::exp(-2.0), 1e-12);
  DecimatedF0Estimator e(DecimatedF0Settings{}, 44100.0f);
  std::vector<FrameSlot> slots(6);
  for (FrameSlot& s : slots) s.frame->time = 0.0;
  e.voicedRun = 7;
  e.Estimate(0.0, slots.data(), DecimatedF0Controls{});  // nothing fed: the ring is all zeros
  EXPECT_EQ(slots[5].frame->pitch, 0.0f);
  EXPECT_TRUE(slots[5].frame->mask & NPW::FrameBits::Pitch);
  EXPECT_EQ(e.voicedRun, 0);
}

}  // namespace
