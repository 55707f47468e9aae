#include "npw/analysis/spectral_analysis_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "base/curves/envelope_core.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/base/numeric_routines.h"
#include "npw/base/sound_io.h"
#include "npw/sms/frame.h"
#include "npw/sms/frame_layout.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"
#include "platform/random.h"
#include "analysis_settings.h"

namespace {

using analysis_test::Defaults;
using analysis_test::SetChannel;
using analysis_test::TrackFrames;

using NPW::CSMSAnalysis;

std::vector<float> Harmonic(double f0, double seconds, int rate, float amplitude = 8000.0f) {
  std::vector<float> out(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < out.size(); ++i) {
    double x = 0.0;
    for (int h = 1; h <= 8 && h * f0 < rate * 0.45; ++h)
      x += std::sin(2.0 * std::numbers::pi * h * f0 * static_cast<double>(i) / rate) / h;
    out[i] = static_cast<float>(amplitude * x);
  }
  return out;
}

TEST(AnalysisSlots, SlotCountFromTheDelays) {
  struct Case {
    CSMSAnalysis::SlotPlan plan;
    int expected;
  };
  const Case cases[] = {
      {{0, 1, 2, false, false, 0, 0, 0}, 4},  // F0 delay 0, residual 1, continuation 2
      {{5, 0, 0, false, false, 0, 0, 0}, 6},  // mode 4's five frames of correction
      {{0, 0, 0, false, false, 0, 0, 0}, 1},
      {{0, 0, 0, false, false, 0, 1, 0}, 5},  // the high-band level needs five slots
      {{0, 0, 0, false, true, 0, 0, 0}, 3},   // the mel analyser needs three
      {{6, 0, 0, false, true, 0, 0, 0}, 7},
      {{9, 9, 9, true, false, 0, 0, 0}, 1},   // feature-only: the mel analyser alone counts
      {{9, 9, 9, true, true, 4, 0, 0}, 5},
      {{0, 0, 0, true, true, 0, 0, 0}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(CSMSAnalysis::SlotCount(c.plan), c.expected) << c.expected;
}

TEST(AnalysisDriver, HopPeriodAndRingFromTheFrameRate) {
  auto set = Defaults();
  set->scalars.channel77 = 172.265625f;
  set->scalars.channel106 = 4;
  CSMSAnalysis analysis(44100, set.get());
  EXPECT_EQ(analysis.Hop(), 256);
  EXPECT_DOUBLE_EQ(analysis.Period(), 256.0 / 44100.0);
  // Mode 4 holds its five-frame correction: the estimator's delay plus the newest slot at least.
  EXPECT_GE(analysis.SlotCountInUse(), analysis.DecimatedEstimator()->delay + 1);
  EXPECT_GE(analysis.RingLength(), 44100);
}

TEST(AnalysisInput, PushWrapsAndKeepsTheLastRingLengthSamples) {
  auto set = Defaults();
  CSMSAnalysis analysis(8000, set.get());
  const int ringLength = analysis.RingLength();
  // A block that ends exactly at the ring end leaves the write index at 0.
  std::vector<float> fill(static_cast<size_t>(ringLength), 1.0f);
  analysis.PushInput(fill.data(), ringLength - 100);
  std::vector<float> hundred(100, 2.0f);
  analysis.PushInput(hundred.data(), 100);
  EXPECT_EQ(analysis.WriteIndex(), 0);

  // More than the ring holds: the last ringLength samples, the last one just before the write index.
  std::vector<float> longBlock(static_cast<size_t>(ringLength) * 2 + 37);
  for (size_t i = 0; i < longBlock.size(); ++i) longBlock[i] = static_cast<float>(i % 1000);
  const double before = analysis.InputTime();
  analysis.PushInput(longBlock.data(), static_cast<int>(longBlock.size()));
  EXPECT_EQ(analysis.WriteIndex(), 37 % ringLength);
  EXPECT_NEAR(analysis.InputTime() - before, static_cast<double>(longBlock.size()) / 8000.0, 1e-9);
  for (int k = 1; k <= ringLength; ++k) {
    const int at = ((analysis.WriteIndex() - k) % ringLength + ringLength) % ringLength;
    ASSERT_EQ(analysis.Ring()[at], longBlock[longBlock.size() - static_cast<size_t>(k)]) << k;
  }

  // Non-finite samples enter as 0; null and empty blocks change nothing.
  const float bad[3] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -3.0f};
  const int w = analysis.WriteIndex();
  analysis.PushInput(bad, 3);
  EXPECT_EQ(analysis.Ring()[w], 0.0f);
  EXPECT_EQ(analysis.Ring()[(w + 1) % ringLength], 0.0f);
  EXPECT_EQ(analysis.Ring()[(w + 2) % ringLength], -3.0f);
  analysis.PushInput(nullptr, 5);
  analysis.PushInput(bad, 0);
  EXPECT_EQ(analysis.WriteIndex(), (w + 3) % ringLength);
}

// The ring starts at zero, and clearing the input zeroes it again after input (and twice in a row).
TEST(AnalysisInput, ClearingTheInputZeroesTheRing) {
  auto set = Defaults();
  CSMSAnalysis analysis(8000, set.get());
  const int ringLength = analysis.RingLength();
  for (int i = 0; i < ringLength; ++i) ASSERT_EQ(analysis.Ring()[i], 0.0f) << i;
  analysis.ClearInput();
  for (int i = 0; i < ringLength; i += 97) ASSERT_EQ(analysis.Ring()[i], 0.0f) << i;
  std::vector<float> fill(static_cast<size_t>(ringLength) + 5, 3.0f);
  analysis.PushInput(fill.data(), static_cast<int>(fill.size()));
  ASSERT_EQ(analysis.Ring()[ringLength / 2], 3.0f);
  analysis.ClearInput();
  for (int i = 0; i < ringLength; ++i) ASSERT_EQ(analysis.Ring()[i], 0.0f) << i;
  analysis.PushInput(fill.data(), 10);
  analysis.ClearInput();
  analysis.ClearInput();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(analysis.Ring()[(analysis.WriteIndex() + ringLength - 10 + i) % ringLength], 0.0f) << i;
}

TEST(AnalysisInput, WindowLengthRules) {
  auto set = Defaults();
  {
    CSMSAnalysis analysis(44100, set.get());
    EXPECT_EQ(analysis.CurrentWindowLength(0.01, 0.25f), 1323);  // factor 3
    EXPECT_EQ(analysis.CurrentWindowLength(0.01, 0.5f), 883);    // factor 2
    EXPECT_EQ(analysis.CurrentWindowLength(std::numeric_limits<double>::quiet_NaN(), 0.5f), 1);
    EXPECT_EQ(analysis.CurrentWindowLength(-0.5, 0.5f), 1);
  }
  SetChannel(*set, 0, 2.0f);
  SetChannel(*set, 38, 1024.0f);
  {
    CSMSAnalysis analysis(44100, set.get());
    EXPECT_EQ(analysis.CurrentWindowLength(-1.0, 0.0f), 1025);
  }
  SetChannel(*set, 38, 1023.0f);
  {
    CSMSAnalysis analysis(44100, set.get());
    EXPECT_EQ(analysis.CurrentWindowLength(-1.0, 0.0f), 1023);
  }
  SetChannel(*set, 0, 0.0f);
  SetChannel(*set, 12, 80.0f);
  SetChannel(*set, 13, 200.0f);
  SetChannel(*set, 14, 1000.0f);
  SetChannel(*set, 20, 1.0f);
  SetChannel(*set, 11, 3.0f);  // three periods at every F0
  ASSERT_EQ(set->GetValue(11, 0.2f), 3.0f);
  {
    CSMSAnalysis analysis(44100, set.get());
    EXPECT_EQ(analysis.CurrentWindowLength(-1.0, 0.0f), 661);
  }
  SetChannel(*set, 12, 0.0f);
  SetChannel(*set, 13, 0.0f);
  {
    CSMSAnalysis analysis(44100, set.get());
    EXPECT_EQ(analysis.CurrentWindowLength(-1.0, 0.0f), -1);
  }
}

// The frame step asks for input until the look-ahead is there, releases nothing while the pipeline
// fills, and after the end pushes silence instead of asking. (That the look-ahead is long enough is
// what EveryF0ModeReadsOnlyInputItWasGiven observes.)
TEST(AnalysisDriver, NeedTimeFillingAndSilenceAfterTheEnd) {
  auto set = Defaults();
  set->scalars.channel106 = 4;
  CSMSAnalysis analysis(44100, set.get());
  EXPECT_EQ(analysis.AnalyzeFrame(), 1);
  const std::vector<float> tone = Harmonic(220.0, 0.5, 44100);
  int steps = 0, released = 0, firstRelease = -1;
  for (size_t pos = 0; pos < tone.size(); pos += 128) {
    analysis.PushInput(tone.data() + pos, static_cast<int>(std::min<size_t>(128, tone.size() - pos)));
    while (analysis.AnalyzeFrame() == 0) {
      if (analysis.currentFrame != nullptr) {
        if (firstRelease < 0) firstRelease = steps;
        ++released;
        delete analysis.currentFrame;
        analysis.currentFrame = nullptr;
      }
      ++steps;
    }
  }
  EXPECT_EQ(firstRelease, analysis.SlotCountInUse() - 1);
  EXPECT_EQ(released, steps - (analysis.SlotCountInUse() - 1));
  analysis.inputEnded = 1;
  const double before = analysis.InputTime();
  EXPECT_EQ(analysis.AnalyzeFrame(), 0);
  EXPECT_GT(analysis.paddedSamples, 0);
  EXPECT_GT(analysis.InputTime(), before);
  delete analysis.currentFrame;
}

TEST(AnalysisDriver, AnalyzeSoundOfAToneGivesFramesInCents) {
  auto set = Defaults();
  set->scalars.channel106 = 4;
  const int rate = 44100;
  const std::vector<float> tone = Harmonic(220.0, 0.6, rate);
  CSMSAnalysis analysis(rate, set.get());
  NPW::CSMSCollection collection;
  NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), rate};
  ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), CSMSAnalysis::kDone);
  ASSERT_NE(analysis.track, nullptr);
  const std::vector<NPW::CSMSFrame*> frames = TrackFrames(*analysis.track);
  const double duration = static_cast<double>(tone.size()) / rate;
  ASSERT_GE(frames.size(), static_cast<size_t>(duration / analysis.Period()) - 2);
  int voiced = 0, middle = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const NPW::CSMSFrame* frame = frames[i];
    if (i > 0) {
      EXPECT_NEAR(frame->time - frames[i - 1]->time, analysis.Period(), 1e-9);
    }
    ASSERT_TRUE(frame->mask & NPW::FrameBits::PitchInCents);
    if (frame->time < 0.1 || frame->time > duration - 0.1) continue;
    ++middle;
    const float cents220 = 1200.0f * std::log(220.0f / 440.0f) / 0.6931471805599f;
    if (frame->pitch > -FLT_MAX && std::fabs(frame->pitch - cents220) < 20.0f) ++voiced;
  }
  EXPECT_GT(middle, 0);
  EXPECT_GE(voiced, middle * 9 / 10) << voiced << " of " << middle;
}

// wmode 2 releases every frame without Pitch, whatever the F0 stage found.
TEST(AnalysisDriver, FixedWindowModeReleasesFramesWithoutPitch) {
  auto set = Defaults();
  set->scalars.channel106 = 4;
  SetChannel(*set, 0, 2.0f);
  SetChannel(*set, 38, 1024.0f);
  const std::vector<float> tone = Harmonic(220.0, 0.3, 44100);
  CSMSAnalysis analysis(44100, set.get());
  NPW::CSMSCollection collection;
  NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), 44100};
  ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
  const std::vector<NPW::CSMSFrame*> frames = TrackFrames(*analysis.track);
  ASSERT_FALSE(frames.empty());
  for (const NPW::CSMSFrame* frame : frames) {
    EXPECT_FALSE(frame->mask & NPW::FrameBits::Pitch);
    EXPECT_EQ(frame->pitch, 0.0f);
  }
}

// Outside audio: no input, tiny buffers, silence, non-finite and clipped samples, every rate from
// 8 to 96 kHz: frames or a clear status (8 kHz is refused), never a fault (the sanitizer build checks
// the reads).
TEST(AnalysisDriver, BadInputGivesFramesOrAStatus) {
  auto set = Defaults();
  set->scalars.channel106 = 4;
  {
    CSMSAnalysis analysis(44100, set.get());
    NPW::CSMSCollection collection;
    EXPECT_EQ(analysis.AnalyzeSound(nullptr, &collection, nullptr), CSMSAnalysis::kNoInput);
    NPW::AnalysisBuffer missing{nullptr, 100, 44100};
    EXPECT_EQ(analysis.AnalyzeSound(nullptr, &collection, &missing), CSMSAnalysis::kUnusableInput);
    NPW::AnalysisBuffer noRate{nullptr, 0, 0};
    EXPECT_EQ(analysis.AnalyzeSound(nullptr, &collection, &noRate), CSMSAnalysis::kUnusableInput);
  }
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> samples;
  };
  std::vector<Case> cases = {{"empty", {}}, {"one", {1000.0f}}, {"two", {1000.0f, -1000.0f}},
                             {"silence", std::vector<float>(20000, 0.0f)}};
  std::vector<float> broken = Harmonic(150.0, 0.3, 44100);
  for (size_t i = 0; i < broken.size(); i += 97) broken[i] = i % 2 ? nan : (i % 3 ? inf : -inf);
  cases.push_back({"non-finite", broken});
  std::vector<float> clipped = Harmonic(150.0, 0.3, 44100, 1e6f);
  cases.push_back({"clipped", clipped});
  for (const int rate : {8000, 11025, 16000, 22050, 44100, 48000, 96000}) {
    for (const Case& c : cases) {
      CSMSAnalysis analysis(rate, set.get());
      NPW::CSMSCollection collection;
      NPW::AnalysisBuffer buffer{c.samples.data(), static_cast<int>(c.samples.size()), rate};
      if (rate < CSMSAnalysis::kLowestRate) {
        ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), CSMSAnalysis::kUnsupportedRate) << rate;
        continue;
      }
      ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0) << c.name << " " << rate;
      for (const NPW::CSMSFrame* frame : TrackFrames(*analysis.track)) {
        ASSERT_TRUE(std::isfinite(frame->pitch) || frame->pitch == -FLT_MAX) << c.name << " " << rate;
        ASSERT_GE(frame->time, 0.0);
      }
    }
  }
}

// Frame rates at and beyond the ends of their range give a usable hop (a rate that is not a positive
// number falls back to the default of 256 samples at 44.1 kHz) and frames every hop.
TEST(AnalysisDriver, FrameRatesAtTheEnds) {
  auto set = Defaults();
  set->scalars.channel106 = 4;
  const std::vector<float> tone = Harmonic(220.0, 0.2, 44100);
  struct Case {
    float frameRate;
    int hop;
  };
  for (const Case c : {Case{0.0f, 256}, Case{-5.0f, 256}, Case{std::numeric_limits<float>::quiet_NaN(), 256},
                       Case{5.0f, 8820}, Case{1e9f, 1}, Case{2000.0f, 22}}) {
    set->scalars.channel77 = c.frameRate;
    CSMSAnalysis analysis(44100, set.get());
    EXPECT_EQ(analysis.Hop(), c.hop) << c.frameRate;
    if (c.hop < 8) continue;  // a one-sample hop is valid but slow to run through a whole sound
    NPW::CSMSCollection collection;
    NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), 44100};
    ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
    // The run stops once the last frame out is within a period of the end: a sound not longer than
    // one period may end before the first frame leaves the pipeline.
    if (c.hop * 2 < static_cast<int>(tone.size())) {
      EXPECT_FALSE(TrackFrames(*analysis.track).empty()) << c.frameRate;
    }
  }
}

// A sound gives the same frames as the same samples in a buffer (the sound's 16-bit samples reach the
// ring through the block conversion).
TEST(AnalysisDriver, SoundAndBufferGiveTheSameFrames) {
  auto set = Defaults();
  set->scalars.channel106 = 4;
  std::vector<float> tone = Harmonic(196.0, 0.3, 22050);
  auto* values = static_cast<int16_t*>(std::malloc(tone.size() * sizeof(int16_t)));
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = std::round(tone[i]);
    values[i] = static_cast<int16_t>(tone[i]);
  }
  NPW::CSoundIO sound;
  ASSERT_EQ(sound.AttachBuffer(values, static_cast<int>(tone.size()), 22050, 1), 0);
  CSMSAnalysis fromSound(22050, set.get()), fromBuffer(22050, set.get());
  NPW::CSMSCollection soundCollection, bufferCollection;
  NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), 22050};
  ASSERT_EQ(fromSound.AnalyzeSound(&sound, &soundCollection, nullptr), 0);
  ASSERT_EQ(fromBuffer.AnalyzeSound(nullptr, &bufferCollection, &buffer), 0);
  const auto a = TrackFrames(*fromSound.track), b = TrackFrames(*fromBuffer.track);
  ASSERT_FALSE(a.empty());
  // The sound path pushes whole blocks of 128 (zeros past its end), the buffer path stops at the range.
  const size_t common = std::min(a.size(), b.size());
  EXPECT_GE(common + 2, std::max(a.size(), b.size()));
  for (size_t i = 0; i + 8 < common; ++i) {
    EXPECT_DOUBLE_EQ(a[i]->time, b[i]->time);
    EXPECT_EQ(a[i]->pitch, b[i]->pitch) << i;
  }
}

TEST(AnalysisDriver, AnalyzeSoundRunsAgainWithANewTrack) {
  auto set = Defaults();
  set->scalars.channel106 = 4;
  const std::vector<float> tone = Harmonic(220.0, 0.25, 22050);
  CSMSAnalysis analysis(22050, set.get());
  NPW::CSMSCollection collection;
  NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), 22050};
  ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
  NPW::CSMSGenericTrack* first = analysis.track;
  const size_t firstCount = TrackFrames(*first).size();
  ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
  EXPECT_NE(analysis.track, first);
  EXPECT_EQ(TrackFrames(*analysis.track).size(), firstCount);
  EXPECT_FLOAT_EQ(analysis.track->rate, 11025.0f);
}

// A second run starts the F0 estimator's input afresh: on another sound it finds the pitches a fresh
// analysis finds, frame for frame (the estimator places its window from the time of the input it was
// fed, so input left from the first run would read the first sound).
TEST(AnalysisDriver, AnalyzeSoundRunsAgainAsAFreshAnalysis) {
  auto set = Defaults();
  set->scalars.channel106 = 4;
  const std::vector<float> low = Harmonic(220.0, 0.4, 22050), high = Harmonic(330.0, 0.4, 22050);
  NPW::AnalysisBuffer lowBuffer{low.data(), static_cast<int>(low.size()), 22050};
  NPW::AnalysisBuffer highBuffer{high.data(), static_cast<int>(high.size()), 22050};
  CSMSAnalysis again(22050, set.get()), fresh(22050, set.get());
  NPW::CSMSCollection collection;
  ASSERT_EQ(again.AnalyzeSound(nullptr, &collection, &lowBuffer), 0);
  ASSERT_EQ(again.AnalyzeSound(nullptr, &collection, &highBuffer), 0);
  ASSERT_EQ(fresh.AnalyzeSound(nullptr, &collection, &highBuffer), 0);
  const auto a = TrackFrames(*again.track), b = TrackFrames(*fresh.track);
  ASSERT_EQ(a.size(), b.size());
  int voiced = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i]->pitch, b[i]->pitch) << i;
    voiced += b[i]->pitch > -FLT_MAX;
  }
  EXPECT_GT(voiced, static_cast<int>(b.size()) / 2);
}

// A block longer than the ring reaches the F0 estimator whole: its input time stays the analysis' own.
TEST(AnalysisInput, LongBlockKeepsTheEstimatorInStep) {
  auto set = Defaults();
  set->scalars.channel106 = 4;
  CSMSAnalysis analysis(22050, set.get());
  const std::vector<float> tone = Harmonic(220.0, 0.1, 22050);
  const std::vector<float> longBlock = Harmonic(220.0, 2.5, 22050);
  ASSERT_GT(static_cast<int>(longBlock.size()), analysis.RingLength());
  analysis.PushInput(tone.data(), static_cast<int>(tone.size()));
  analysis.PushInput(longBlock.data(), static_cast<int>(longBlock.size()));
  const auto* estimator = analysis.DecimatedEstimator();
  ASSERT_NE(estimator, nullptr);
  EXPECT_NEAR(estimator->endTime, analysis.InputTime(), 1.0 / estimator->lowRate);
}

// Feature word 10 is the level's trend: half the rise of the level (word 6, dB) over the last two
// frames. A tone that swells and fades gives positive and then negative values.
TEST(AnalysisDriver, LevelTrendOfTheLastTwoFrames) {
  auto set = Defaults();
  set->scalars.channel106 = 4;
  SetChannel(*set, 23, 1.0f);
  const int rate = 22050;
  std::vector<float> tone = Harmonic(220.0, 0.6, rate);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] *= static_cast<float>(std::sin(std::numbers::pi * i / tone.size()));
  CSMSAnalysis analysis(rate, set.get());
  NPW::CSMSCollection collection;
  NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), rate};
  ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
  const auto frames = TrackFrames(*analysis.track);
  ASSERT_GT(frames.size(), 20u);
  int rising = 0, falling = 0;
  for (size_t i = 2; i < frames.size(); ++i) {
    ASSERT_TRUE(frames[i]->featureBlock && frames[i - 2]->featureBlock);
    const float level = frames[i]->featureBlock->Word(6), earlier = frames[i - 2]->featureBlock->Word(6);
    const float trend = frames[i]->featureBlock->Word(10);
    EXPECT_NEAR(trend, (level - earlier) * 0.5f, 1e-3f * (1.0f + std::fabs(level - earlier))) << i;
    rising += trend > 0.05f;
    falling += trend < -0.05f;
  }
  EXPECT_GT(rising, 5);
  EXPECT_GT(falling, 5);
}

}  // namespace

namespace {

// With the defaults the residual (mode 4) and the mel bands reach every released frame: a residual
// envelope (compacted by the output into its curve) and mel levels, cepstrum and deltas in the
// feature block. A time-domain residual mode lags by one frame, so the pipeline is one slot longer.
TEST(AnalysisDriver, ResidualAndMelBandsReachTheFrames) {
  auto set = Defaults();
  set->scalars.channel106 = 4;
  const std::vector<float> tone = Harmonic(220.0, 0.5, 44100);
  CSMSAnalysis analysis(44100, set.get());
  ASSERT_NE(analysis.Residual(), nullptr);
  ASSERT_NE(analysis.MelBands(), nullptr);
  EXPECT_EQ(analysis.Residual()->mode, 4);
  NPW::CSMSCollection collection;
  NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), 44100};
  ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
  const auto frames = TrackFrames(*analysis.track);
  ASSERT_GT(frames.size(), 10u);
  int withDeltas = 0;
  for (const NPW::CSMSFrame* frame : frames) {
    EXPECT_TRUE(frame->mask & (NPW::FrameBits::EnvelopeCurve | NPW::FrameBits::EnvelopeMagnitudes)) << frame->time;
    ASSERT_TRUE(frame->featureBlock);
    const NPW::FeatureBlockRecord& f = *frame->featureBlock;
    float loudest = -1e30f;
    for (int w = 11; w <= 50; ++w) loudest = std::max(loudest, f.Word(w));
    if (frame->time > 0.05 && frame->time < 0.45) {
      EXPECT_GT(loudest, -60.0f) << frame->time;
    }
    withDeltas += f.Word(111) != 0.0f;
  }
  EXPECT_GT(withDeltas, 0);

  set->tracks[42].SetValue(tkz::kEnvelopeWholeCurve, 3.0f);
  CSMSAnalysis timeDomain(44100, set.get());
  EXPECT_EQ(timeDomain.Residual()->delay, 1);
  EXPECT_EQ(timeDomain.SlotCountInUse(), analysis.SlotCountInUse() + 1);
  set->scalars.channel103 = 0;
  CSMSAnalysis withoutMel(44100, set.get());
  EXPECT_EQ(withoutMel.MelBands(), nullptr);
}

// IsFrameReady says exactly whether a frame step can run: it holds the F0 estimator's look-ahead and
// the residual window of slot 0 as the step does.
TEST(AnalysisDriver, ReadinessAgreesWithTheFrameStep) {
  for (int mode : {4, 3, -1}) {  // residual modes; -1: the feature-only step
    auto set = Defaults();
    set->scalars.channel106 = 4;
    if (mode >= 0) set->tracks[42].SetValue(tkz::kEnvelopeWholeCurve, static_cast<float>(mode));
    if (mode < 0) set->scalars.channel128 = 1;
    CSMSAnalysis analysis(22050, set.get());
    const std::vector<float> tone = Harmonic(220.0, 0.4, 22050);
    int checked = 0;
    for (size_t pos = 0; pos < tone.size(); pos += 128) {
      analysis.PushInput(tone.data() + pos, static_cast<int>(std::min<size_t>(128, tone.size() - pos)));
      while (true) {
        const int ready = analysis.IsFrameReady();
        const int result = analysis.AnalyzeFrame();
        ASSERT_EQ(ready, result == 0 ? 1 : 0) << "mode " << mode << " at " << analysis.time;
        ++checked;
        delete analysis.currentFrame;
        analysis.currentFrame = nullptr;
        if (result != 0) break;
      }
    }
    EXPECT_GT(checked, 40);
  }
}

}  // namespace

namespace {

// A sound of several channels is analysed as the mean of its channels, in sample frames at its rate:
// a stereo sound with the same tone in both channels gives the frames of the mono tone, and one whose
// channels cancel gives no voiced frame.
TEST(AnalysisDriver, SoundChannelsAreMixed) {
  auto set = Defaults();
  set->scalars.channel106 = 4;
  const int rate = 22050;
  std::vector<float> tone = Harmonic(196.0, 0.4, rate);
  for (float& x : tone) x = std::round(x);
  auto analyse = [&](int channels, float rightSign) {
    auto* values = static_cast<int16_t*>(std::malloc(tone.size() * sizeof(int16_t) * static_cast<size_t>(channels)));
    for (size_t i = 0; i < tone.size(); ++i)
      for (int c = 0; c < channels; ++c)
        values[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<int16_t>(c == 0 ? tone[i] : rightSign * tone[i]);
    NPW::CSoundIO sound;
    EXPECT_EQ(sound.AttachBuffer(values, static_cast<int>(tone.size()), rate, channels), 0);
    CSMSAnalysis analysis(rate, set.get());
    NPW::CSMSCollection collection;
    EXPECT_EQ(analysis.AnalyzeSound(&sound, &collection, nullptr), 0);
    std::vector<std::pair<double, float>> out;
    for (const NPW::CSMSFrame* frame : TrackFrames(*analysis.track)) out.emplace_back(frame->time, frame->pitch);
    return out;
  };
  const auto mono = analyse(1, 1.0f);
  const auto stereo = analyse(2, 1.0f);
  ASSERT_GT(mono.size(), 10u);
  ASSERT_EQ(stereo.size(), mono.size());
  for (size_t i = 0; i < mono.size(); ++i) {
    EXPECT_DOUBLE_EQ(stereo[i].first, mono[i].first);
    EXPECT_EQ(stereo[i].second, mono[i].second) << i;
  }
  const auto cancelled = analyse(2, -1.0f);
  ASSERT_EQ(cancelled.size(), mono.size());
  for (const auto& [time, pitch] : cancelled) EXPECT_EQ(pitch, -FLT_MAX) << time;
}

}  // namespace

namespace {

// Every F0 mode finds a steady 220 Hz tone, those that read their stage slot's peaks or power spectrum
// (0 for its voicing test, 1, 2, 5) as well as those that read the input alone (3, 4 elsewhere); a mode
// outside 0 .. 5 estimates nothing: its frames leave without a pitch.
TEST(AnalysisDriver, EveryF0ModeRuns) {
  const int rate = 44100;
  const std::vector<float> tone = Harmonic(220.0, 0.6, rate);
  const float cents220 = 1200.0f * std::log(0.5f) / 0.6931471805599f;
  for (int mode : {0, 1, 2, 3, 5, 6, 7, 200}) {
    auto set = Defaults();
    set->scalars.channel106 = mode;
    CSMSAnalysis analysis(rate, set.get());
    NPW::CSMSCollection collection;
    NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), rate};
    ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0) << mode;
    const auto frames = TrackFrames(*analysis.track);
    ASSERT_GT(frames.size(), 20u) << mode;
    int middle = 0, close = 0;
    for (const NPW::CSMSFrame* frame : frames) {
      ASSERT_TRUE(std::isfinite(frame->pitch) || frame->pitch == -FLT_MAX) << mode;
      if (mode > 5) {
        EXPECT_FALSE(frame->mask & (NPW::FrameBits::Pitch | NPW::FrameBits::PitchInCents)) << mode;
        EXPECT_EQ(frame->pitch, 0.0f) << mode;
      }
      if (frame->time < 0.15 || frame->time > 0.45) continue;
      ++middle;
      close += std::fabs(frame->pitch - cents220) < 30.0f;
    }
    if (mode <= 5) {
      EXPECT_GE(close, middle * 8 / 10) << "mode " << mode << ": " << close << " of " << middle;
    } else {
      EXPECT_EQ(close, 0) << mode;
    }
  }
}

// The band-filtered copy of the input for the pitch marks: blocks of any size filter as one stream,
// and the copy stays within full scale whatever the input.
TEST(AnalysisInput, FilteredRingIsOneStreamWithinFullScale) {
  auto set = Defaults();
  set->scalars.channel106 = 0;
  CSMSAnalysis whole(8000, set.get()), halves(8000, set.get());
  ASSERT_NE(whole.FilteredRing(), nullptr);
  std::vector<float> x(4096);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i / 7) % 2 ? 1e9 : -1e9) * static_cast<float>(i % 3);
  for (size_t pos = 0; pos < x.size(); pos += 128) {
    whole.PushInput(x.data() + pos, 128);
    halves.PushInput(x.data() + pos, 64);
    halves.PushInput(x.data() + pos + 64, 64);
  }
  for (int i = 0; i < whole.RingLength(); ++i) {
    ASSERT_EQ(whole.FilteredRing()[i], halves.FilteredRing()[i]) << i;
    ASSERT_LE(std::fabs(whole.FilteredRing()[i]), 32768.0) << i;
  }
  EXPECT_NE(whole.FilteredRing()[100], 0.0);
}

}  // namespace

namespace {

// Pre-analysis (scalar channel 125): a voicing confidence (word 133) and an autocorrelation pitch of
// each new frame from its own 3247-sample window. A steady tone is voiced at its pitch; silence and a
// tone of 20 Hz (below the 30 Hz floor) are unvoiced with confidence 0 for silence.
TEST(AnalysisPreAnalysis, PitchAndConfidence) {
  const int rate = 44100;
  struct Case {
    double f0;
    float amplitude;
    bool voiced;
  };
  for (const Case c : {Case{220.0, 8000.0f, true}, Case{150.0, 3000.0f, true}, Case{220.0, 0.0f, false}}) {
    auto set = Defaults();
    set->scalars.channel106 = 4;
    set->scalars.channel125 = 1;
    const std::vector<float> tone = Harmonic(c.f0, 0.6, rate, c.amplitude);
    CSMSAnalysis analysis(rate, set.get());
    NPW::CSMSCollection collection;
    NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), rate};
    ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
    const auto frames = TrackFrames(*analysis.track);
    ASSERT_GT(frames.size(), 20u);
    const float cents = c.f0 > 0.0 ? 1200.0f * static_cast<float>(std::log2(c.f0 / 440.0)) : 0.0f;
    int middle = 0, good = 0;
    for (const NPW::CSMSFrame* frame : frames) {
      if (frame->time < 0.1 || frame->time > 0.45) continue;
      ++middle;
      ASSERT_TRUE(frame->featureBlock);
      const float conf = frame->featureBlock->Word(133);
      if (c.voiced) {
        good += std::fabs(frame->pitch - cents) < 25.0f && conf > 0.4f;
      } else {
        good += frame->pitch == -FLT_MAX && conf == 0.0f;
      }
    }
    EXPECT_GE(good, middle * 9 / 10) << c.f0 << " " << c.amplitude << ": " << good << " of " << middle;
  }
}

// The voicing confidence weighs the power above 18 % of the transform (from bin 369 on) against the
// power below it (bins 0 .. 368 and the Nyquist bin). A tone centred on bin 368 puts its strongest bin
// on the low side; the confidence is rebuilt here from a direct transform of the same windowed samples.
struct PrePeer : CSMSAnalysis {
  using CSMSAnalysis::CSMSAnalysis;
  using CSMSAnalysis::PreAnalyzeFrame;
  float* Ring() { return ring.get(); }
  int Length() const { return ringLength; }
  int& ReadIndex() { return readIndex; }
  const std::vector<float>& Window() const { return preWindow; }
  const std::vector<float>& Correlation() const { return preSpectrum; }
};

TEST(AnalysisPreAnalysis, ConfidenceSplitsTheSpectrumAtBin368) {
  auto set = Defaults();
  set->scalars.channel106 = 4;
  set->scalars.channel125 = 1;
  PrePeer peer(44100, set.get());
  const int centre = 6000;
  for (int i = 0; i < peer.Length(); ++i)
    peer.Ring()[i] = static_cast<float>(8000.0 * std::sin(2.0 * std::numbers::pi * 368.0 * (i - centre) / 4096.0 + 0.3));
  peer.ReadIndex() = centre;
  NPW::CSMSFrame frame;
  peer.PreAnalyzeFrame(frame);
  ASSERT_TRUE(frame.featureBlock);
  const NPW::FeatureBlockRecord& block = *frame.featureBlock;

  // The sign-keeping squares of the windowed, centred samples and their power per bin.
  const float* x = peer.Ring() + centre - 1623;
  double mean = 0.0;
  for (int k = 0; k < 3246; ++k) mean += x[k];
  mean /= 3246.0;
  std::vector<double> y(3246), cosines(4096), sines(4096);
  for (int k = 0; k < 3246; ++k) {
    const double v = static_cast<float>((x[k] - mean) * peer.Window()[static_cast<size_t>(k)]);
    y[static_cast<size_t>(k)] = v > 0.0 ? v * v : -v * v;
  }
  for (int k = 0; k < 4096; ++k) {
    cosines[static_cast<size_t>(k)] = std::cos(2.0 * std::numbers::pi * k / 4096.0);
    sines[static_cast<size_t>(k)] = std::sin(2.0 * std::numbers::pi * k / 4096.0);
  }
  double low = 0.0, high = 0.0;
  for (int b = 0; b <= 2048; ++b) {
    double re = 0.0, im = 0.0;
    for (int k = 0; k < 3246; ++k) {
      const size_t phase = static_cast<size_t>((k * b) % 4096);
      re += y[static_cast<size_t>(k)] * cosines[phase];
      im -= y[static_cast<size_t>(k)] * sines[phase];
    }
    (b <= 368 || b == 2048 ? low : high) += re * re + im * im;
  }
  ASSERT_GT(low, high * 0.1);  // the split decides a good share of the confidence

  int w = 4096;
  for (int k = 1; k < 2048; ++k)
    if (peer.Correlation()[static_cast<size_t>(k)] < 0.8f) {
      w = k;
      break;
    }
  const double width = std::max(0.0, (w - 163.84) / 163.84);
  double conf = std::min(1e-6, static_cast<double>(block.Word(3))) / 1e-6 / (width + 1.0) / (0.2 * high / low + 1.0);
  if (block.Word(1) > 0.1f) {
    const double z = std::pow(0.1 / block.Word(1), 2);
    const double q = block.Word(5) > 0.015f ? 0.015 / block.Word(5) : 1.0;
    conf *= std::min(1.0, z / (q * q));
  }
  ASSERT_GT(conf, 0.0);
  EXPECT_NEAR(block.Word(133), conf, 0.01 * conf);
}

// The pitch history clean-up, driven on pipelines of constructed frames: n = the tracker's delay
// (seven with a hold of six frames).
struct HistoryPeer : CSMSAnalysis {
  using CSMSAnalysis::CSMSAnalysis;
  // Gives the newest n + 1 slots frames with these pitches (Hz, oldest first), cleans, returns them.
  std::vector<float> Clean(const std::vector<float>& hz, int run, float newPitch) {
    const size_t first = slots.size() - hz.size();
    for (size_t k = 0; k < hz.size(); ++k) {
      slots[first + k].frame->time = static_cast<double>(k);
      slots[first + k].frame->pitch = hz[k];
    }
    voicedRun = run;
    CleanPitchHistory(newPitch);
    std::vector<float> out;
    for (size_t k = 0; k < hz.size(); ++k) out.push_back(slots[first + k].frame->pitch);
    return out;
  }
  int Delay() const { return tracker->Delay(); }
};

TEST(AnalysisPreAnalysis, PitchHistoryCleanUp) {
  auto set = Defaults();
  set->scalars.channel106 = 1;
  set->scalars.channel95 = 1;
  set->scalars.channel96 = 6;
  HistoryPeer peer(44100, set.get());
  ASSERT_EQ(peer.Delay(), 7);
  const float a = 200.0f, octave = 400.0f;
  struct Case {
    const char* name;
    std::vector<float> in;
    int run;
    float newPitch;
    std::vector<float> out;
  };
  const float mid = NPW::CentsToHz(0.5f * (NPW::HzToCents(a) + NPW::HzToCents(210.0f)));
  const std::vector<Case> cases = {
      // A one-frame gap between agreeing neighbours is filled with their mean (in cents).
      {"gap", {a, a, a, a, 210.0f, 0.0f, a, a}, 8, a, {a, a, a, a, 210.0f, mid, a, a}},
      // All voiced at the start of a run: everything before an octave jump becomes unvoiced.
      {"onset jump", {octave, octave, a, a, a, a, a, a}, 0, a, {0.0f, 0.0f, a, a, a, a, a, a}},
      // Voicing ends: from the first jump on, unvoiced.
      {"offset jump", {a, a, a, a, a, octave, octave, octave}, 8, 0.0f, {a, a, a, a, a, 0.0f, 0.0f, 0.0f}},
      // A single outlier takes its neighbours' mean once the run is long enough.
      {"outlier", {a, a, a, octave, a, a, a, a}, 6, a, {a, a, a, a, a, a, a, a}},
      {"outlier, short run", {a, a, a, octave, a, a, a, a}, 5, a, {a, a, a, octave, a, a, a, a}},
      // A pair of outliers is pulled back towards the frames around it in a long run.
      {"pair", {a, a, a, octave, octave, a, a, a}, 11, a,
        {a, a, a, a, a, a, a, a}},
  };
  for (const Case& c : cases) {
    const std::vector<float> out = peer.Clean(c.in, c.run, c.newPitch);
    for (size_t k = 0; k < out.size(); ++k) EXPECT_NEAR(out[k], c.out[k], 0.05f) << c.name << " " << k;
  }
}

}  // namespace

namespace {

// The harmonic phase block on constructed frames.
struct PhasePeer : CSMSAnalysis {
  using CSMSAnalysis::CSMSAnalysis;
  using CSMSAnalysis::EstimateHarmonicPhases;
  FrameSlot& Stage() { return *residualStage; }
  void Block() { HarmonicPhaseBlock(*residualStage); }
  void UnvoicedBlock() {
    const int winType = FrameWindow(0);
    RetakeResidualStageSpectrum(winType, Channel(3, time));
    HarmonicPhaseBlock(*residualStage);
  }
  int StageAge() const { return static_cast<int>(SlotCountInUse() - 1 - (residualStage - Slots())); }
  int& Run() { return voicedRun; }
  int& Frames() { return phaseFrames; }
  int& Stable() { return phaseStable; }
  float* Pitches() { return pitchHistory; }
  const std::vector<float>& Offsets() const { return phaseOffsets; }
};

std::unique_ptr<SynthesisParameterSet> PhaseSet() {
  auto set = Defaults();
  set->scalars.channel106 = 4;
  set->scalars.channel125 = 1;
  return set;
}

// Harmonics of pitch with phases beta - (k + 1) delta (a pure time shift of a zero-phase pulse train)
// and the given levels.
void Harmonics(NPW::CSMSFrame& frame, float pitch, int count, float beta, float delta, float firstDb, float otherDb) {
  ASSERT_EQ(frame.AllocatePeaks(count, NPW::FrameBits::Peaks), 0);
  for (int k = 0; k < count; ++k) {
    frame.peakFrequencies[k] = pitch * (k + 1);
    frame.peakMagnitudes[k] = k == 0 ? firstDb : otherDb;
    frame.peakPhases[k] = static_cast<float>(NPW::WrapPhase(beta - (k + 1) * delta));
  }
  frame.pitch = pitch;
  frame.mask |= NPW::FrameBits::Pitch;
  frame.time = 0.0;
}

// The offset estimate of a time-shifted harmonic series is its common phase; it moves towards a new
// estimate by half of a small jump before the offset has settled and by 0.04 of it afterwards, and
// stays where it was when the low harmonics are more than 20 dB below the first.
TEST(AnalysisHarmonicPhases, OffsetEstimateAndSmoothing) {
  auto set = PhaseSet();
  PhasePeer peer(44100, set.get());
  const float beta = static_cast<float>(44.0 / 80.0 * 2.0 * std::numbers::pi - std::numbers::pi);  // on the grid
  NPW::CSMSFrame frame;
  Harmonics(frame, 150.0f, 12, beta, 0.7f, -10.0f, -15.0f);
  // The first frame's estimate is taken as it is (within pi of the first harmonic's phase).
  EXPECT_NEAR(NPW::PhaseDifference(peer.EstimateHarmonicPhases(2.0f, 150.0f, &frame), beta), 0.0, 1e-4);

  float* history = peer.Pitches();
  for (int i = 0; i < 20; ++i) history[i] = 150.0f;
  peer.Frames() = 5;
  EXPECT_NEAR(peer.EstimateHarmonicPhases(beta - 0.1f, 150.0f, &frame), beta - 0.05f, 1e-4);
  peer.Stable() = 1;
  EXPECT_NEAR(peer.EstimateHarmonicPhases(beta - 0.1f, 150.0f, &frame), beta - 0.1f + 0.004f, 1e-4);

  NPW::CSMSFrame weak;
  Harmonics(weak, 150.0f, 12, beta, 0.7f, -10.0f, -35.0f);
  EXPECT_EQ(peer.EstimateHarmonicPhases(0.3f, 150.0f, &weak), 0.3f);
}

// A voiced frame gets a complex envelope of window / 4 + 1 points, its peak envelope curve replaced
// (the old one released), per-harmonic corrections of 0 while the voiced run is short; an unvoiced
// frame resets the run and stores every 2 s-th spectrum bin, s = 2^channel 101 (at least 1); a step
// beyond the spectrum (2^31 and more, past what an int holds) leaves the inner points 0.
TEST(AnalysisHarmonicPhases, VoicedAndUnvoicedEnvelopes) {
  for (int exponent : {0, 1, -3, 31, 1000}) {
    auto set = PhaseSet();
    set->scalars.channel101 = exponent;
    // A negative or huge exponent leaves the spectral residual no transform; the time-domain one has a
    // window.
    if (exponent < 0 || exponent > 20) set->tracks[42].SetValue(tkz::kEnvelopeWholeCurve, 3.0f);
    PhasePeer peer(44100, set.get());
    ASSERT_GT(peer.Residual()->windowLength, 4);
    FrameSlot& slot = peer.Stage();
    NPW::CSMSFrame& frame = *slot.frame;
    const int m = peer.Residual()->windowLength / 4;
    for (int step = 0; step < 4; ++step) {
      frame.Free(NPW::FullComponentMask, 0);
      Harmonics(frame, 200.0f, 800, 0.3f, 0.2f, -10.0f, -20.0f);  // more harmonics than the block tracks
      frame.featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
      frame.mask |= NPW::FrameBits::FeatureBlock;
      // An earlier curve, which the block replaces without leaking it (the leak check of the sanitizer
      // build sees a lost one).
      frame.peakEnvelopeCurve = new NPW::CEnvelope();
      frame.mask |= NPW::FrameBits::PeakEnvelopeCurve;
      peer.Block();
      ASSERT_NE(frame.peakEnvelopeCurve, nullptr);
      EXPECT_EQ(frame.peakEnvelopeCurve->GetPointCount(), 2 + 110);  // the harmonics below Nyquist
      EXPECT_NEAR(frame.peakEnvelopeCurve->GetValue(400.0 / 22050.0), NPW::DbToAmplitude(-20.0f), 1e-3);
      ASSERT_EQ(frame.envelopeCount, m + 1);
      // The sampled envelope holds the peak level (as an amplitude) split into real and imaginary parts.
      const float amplitude = std::hypot(frame.envelopeMagnitudes[m / 2], frame.envelopePhases[m / 2]);
      EXPECT_NEAR(amplitude, NPW::DbToAmplitude(-20.0f), 0.01f * NPW::DbToAmplitude(-20.0f));
    }
    EXPECT_EQ(peer.Run(), 4);
    for (float offset : peer.Offsets()) ASSERT_EQ(offset, 0.0f);

    frame.Free(NPW::FullComponentMask, 0);
    frame.pitch = 0.0f;
    slot.binCount = 4096;
    for (int i = 0; i < 2 * 4096 + 2; ++i) slot.spectrum[i] = static_cast<float>(i);
    peer.Block();
    EXPECT_EQ(peer.Run(), 0);
    ASSERT_EQ(frame.envelopeCount, m + 1);
    EXPECT_EQ(frame.envelopeMagnitudes[0], 0.0f);
    EXPECT_EQ(frame.envelopeMagnitudes[m], 2.0f * 4096);
    if (exponent > 20) {
      for (int d = 1; d < m; ++d) ASSERT_EQ(frame.envelopeMagnitudes[d], 0.0f) << exponent << " " << d;
      continue;
    }
    const int s = exponent >= 0 ? 1 << exponent : 1;
    EXPECT_EQ(frame.envelopeMagnitudes[3], static_cast<float>(2 * (2 * 3 * s)));
    EXPECT_EQ(frame.envelopePhases[3], static_cast<float>(2 * (2 * 3 * s) + 1));
  }
}

// At rates whose 1500 Hz analysis bands outnumber the feature words, the jump threshold's band search
// stops at the last word of the feature block.
TEST(AnalysisHarmonicPhases, BandSearchStaysInTheFeatureBlock) {
  auto set = PhaseSet();
  PhasePeer peer(400000, set.get());
  ASSERT_GT(peer.Residual()->windowLength, 4);
  NPW::CSMSFrame& frame = *peer.Stage().frame;
  Harmonics(frame, 200.0f, 20, 0.3f, 0.2f, -10.0f, -20.0f);
  frame.featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
  frame.mask |= NPW::FrameBits::FeatureBlock;
  for (int w = 11; w < NPW::FeatureBlockRecord::kWords; ++w) frame.featureBlock->Word(w) = -100.0f;
  peer.Block();
  EXPECT_EQ(peer.Run(), 1);
  EXPECT_EQ(frame.envelopeCount, peer.Residual()->windowLength / 4 + 1);
}

// The whole pre-analysis path with the phase block runs over a sound and leaves complex envelopes.
TEST(AnalysisHarmonicPhases, PreAnalysisRunOverASound) {
  auto set = PhaseSet();
  const std::vector<float> tone = Harmonic(180.0, 0.5, 44100);
  CSMSAnalysis analysis(44100, set.get());
  NPW::CSMSCollection collection;
  NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), 44100};
  ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
  EXPECT_GT(TrackFrames(*analysis.track).size(), 10u);
}

// An unvoiced frame of the phase block stores its own spectrum, taken again around its own ring
// position (as many hops behind the newest frame as its slot is behind the newest slot): noise there
// fills the envelope, noise only around the newest frame's position or half a ring away leaves it empty.
TEST(AnalysisHarmonicPhases, UnvoicedFrameRetakesItsOwnSpectrum) {
  auto set = PhaseSet();
  PhasePeer probe(44100, set.get());
  const int hop = probe.Hop(), ringLength = probe.RingLength(), age = probe.StageAge();
  const int half = probe.Residual()->windowLength / 2;
  ASSERT_GT(half, 0);
  ASSERT_GE(static_cast<long long>(age) * hop, 2 * half + 2) << "the two positions must not share samples";
  const int stageCentre = ringLength - age * hop;  // readIndex is 0 before the first step
  struct Case {
    const char* name;
    int centre;
    bool filled;
  };
  for (const Case& c : {Case{"stage position", stageCentre, true}, Case{"newest position", 0, false},
                        Case{"half a ring away", stageCentre - ringLength / 2, false}}) {
    PhasePeer peer(44100, set.get());
    std::vector<float> input(static_cast<size_t>(ringLength), 0.0f);
    uint32_t seed = 12345;
    for (int k = -half; k <= half; ++k) {
      seed = seed * 1664525u + 1013904223u;
      const int index = ((c.centre + k) % ringLength + ringLength) % ringLength;
      input[static_cast<size_t>(index)] = static_cast<float>(static_cast<int>(seed >> 17) - 16384);
    }
    peer.PushInput(input.data(), ringLength);
    FrameSlot& slot = peer.Stage();
    slot.frame->time = 0.0;
    slot.frame->pitch = 0.0f;
    slot.binCount = 0;
    peer.UnvoicedBlock();
    const NPW::CSMSFrame& frame = *slot.frame;
    const int m = peer.Residual()->windowLength / 4;
    ASSERT_EQ(frame.envelopeCount, m + 1) << c.name;
    double energy = 0.0;
    for (int i = 0; i <= m; ++i)
      energy += static_cast<double>(frame.envelopeMagnitudes[i]) * frame.envelopeMagnitudes[i] +
                static_cast<double>(frame.envelopePhases[i]) * frame.envelopePhases[i];
    if (c.filled) {
      EXPECT_GT(slot.binCount, 0) << c.name;
      EXPECT_GT(energy, 1.0) << c.name;
    } else {
      EXPECT_LT(energy, 1e-6) << c.name;
    }
  }
}

}  // namespace

namespace {

// Channel 109 gives the spectrum the residual analyser's window (length and type); off, or with a
// residual analyser that refused its window, each frame keeps the window its F0 and window mode give.
TEST(AnalysisDriver, SpectrumWindowFromTheResidualWhenAsked) {
  const int rate = 44100;
  const std::vector<float> tone = Harmonic(220.0, 0.3, rate);
  struct Case {
    const char* name;
    int channel109;
    int zeroPadExponent;  // scalar channel 101: below 0 the residual's transform is refused
    bool residualWindow;
  };
  for (const Case& c : {Case{"on", 1, 0, true}, Case{"off", 0, 0, false}, Case{"refused residual", 1, -3, false}}) {
    auto set = Defaults();
    set->scalars.channel109 = c.channel109;
    set->scalars.channel101 = c.zeroPadExponent;
    set->scalars.channel105 = 1;
    SetChannel(*set, 42, 4.0f);
    CSMSAnalysis analysis(rate, set.get());
    const int residualLength = analysis.Residual()->windowLength;
    ASSERT_EQ(residualLength > 0, c.zeroPadExponent >= 0) << c.name;
    NPW::CSMSCollection collection;
    NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), rate};
    ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0) << c.name;
    const auto frames = TrackFrames(*analysis.track);
    ASSERT_GT(frames.size(), 10u) << c.name;
    for (const NPW::CSMSFrame* frame : frames) {
      ASSERT_TRUE(frame->mask & NPW::FrameBits::WindowLength) << c.name;
      ASSERT_GT(frame->windowLength, 0) << c.name;
      if (c.residualWindow) {
        ASSERT_EQ(frame->windowLength, residualLength) << c.name;
        ASSERT_EQ(frame->windowType, analysis.Residual()->windowType) << c.name;
      } else {
        ASSERT_NE(frame->windowLength, residualLength) << c.name;
      }
    }
  }
}

// The tracker's hold count comes from the settings and sizes the slot pipeline: counts far out of
// range give a bounded pipeline and a run that still gives its frames.
TEST(AnalysisDriver, TrackerHoldCountOutOfRangeIsBounded) {
  const int rate = 44100;
  const std::vector<float> tone = Harmonic(220.0, 0.3, rate);
  for (int32_t count : {2147483647, -2147483647 - 1, 1000000}) {
    auto set = Defaults();
    set->scalars.channel106 = 1;
    set->scalars.channel95 = 1;
    set->scalars.channel96 = count;
    CSMSAnalysis analysis(rate, set.get());
    EXPECT_LE(analysis.SlotCountInUse(), TrackerSettings::kMaxHoldFrames + 16) << count;
    NPW::CSMSCollection collection;
    NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), rate};
    ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0) << count;
    EXPECT_GT(TrackFrames(*analysis.track).size(), 10u) << count;
  }
}

// F0 mode 1 with the tracker holding back the frames of a voiced onset: once it has taken its snapshot
// the held frames (and only they) are analysed again, with a window sized by the F0 found, and
// re-tracked. The frames still leave in time order one period apart, the tone's frames are voiced at
// 220 Hz and the silence around it is not.
TEST(AnalysisDriver, TrackerHoldReanalysesTheOnset) {
  const int rate = 44100;
  std::vector<float> signal(static_cast<size_t>(0.25 * rate), 0.0f);
  const std::vector<float> tone = Harmonic(220.0, 0.5, rate);
  signal.insert(signal.end(), tone.begin(), tone.end());
  signal.resize(signal.size() + static_cast<size_t>(0.25 * rate), 0.0f);
  const float cents220 = 1200.0f * std::log(0.5f) / 0.6931471805599f;
  for (int hold : {0, 1}) {
    auto set = Defaults();
    set->scalars.channel106 = 1;
    set->scalars.channel95 = static_cast<float>(hold);
    CSMSAnalysis analysis(rate, set.get());
    NPW::CSMSCollection collection;
    NPW::AnalysisBuffer buffer{signal.data(), static_cast<int>(signal.size()), rate};
    ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
    const auto frames = TrackFrames(*analysis.track);
    ASSERT_GT(frames.size(), 50u);
    int toneFrames = 0, close = 0, silentVoiced = 0;
    const int residualWindow = analysis.Residual()->windowLength;
    std::vector<size_t> retaken;
    for (size_t i = 0; i < frames.size(); ++i) {
      const NPW::CSMSFrame* frame = frames[i];
      if (i > 0) { ASSERT_NEAR(frame->time - frames[i - 1]->time, analysis.Period(), 1e-9) << "hold " << hold; }
      // Channel 109 gives the frame step the residual's window; the re-analysis sizes its own by the F0.
      ASSERT_TRUE(frame->mask & NPW::FrameBits::WindowLength);
      if (frame->windowLength != residualWindow) {
        if (retaken.empty()) {
          ASSERT_NEAR(frame->time, 0.25, 2.0 * analysis.Period()) << "hold " << hold;
        } else {
          ASSERT_EQ(retaken.back() + 1, i) << "hold " << hold;
        }
        retaken.push_back(i);
      }
      if (frame->time > 0.32 && frame->time < 0.7) {
        ++toneFrames;
        close += std::fabs(frame->pitch - cents220) < 20.0f;
      } else if (frame->time < 0.2 || frame->time > 0.8) {
        silentVoiced += frame->pitch > -FLT_MAX;
      }
    }
    EXPECT_GE(close, toneFrames * 9 / 10) << "hold " << hold << ": " << close << " of " << toneFrames;
    EXPECT_EQ(silentVoiced, 0) << "hold " << hold;
    EXPECT_EQ(retaken.size(), hold != 0 ? static_cast<size_t>(set->scalars.channel96) : 0u) << "hold " << hold;
  }
}

}  // namespace

namespace {

// Outside audio against settings at the ends of their ranges: residual modes 0 .. 5 and beyond, window
// and transform sizes out of reach, the mel variants, the pre-analysis and every F0 mode, at the
// lowest, a middle and the highest rate, with broken, silent and one-sample input: frames or a clear
// status, never a fault or a read past a ring (the sanitizer build checks).
TEST(AnalysisDriver, BadInputAgainstSettingsAtTheirEnds) {
  struct Setting {
    const char* name;
    void (*apply)(SynthesisParameterSet&);
  };
  const Setting settings[] = {
      {"defaults", [](SynthesisParameterSet&) {}},
      {"residual 0", [](SynthesisParameterSet& s) { s.tracks[42].SetValue(tkz::kEnvelopeWholeCurve, 0.0f); }},
      {"residual 1", [](SynthesisParameterSet& s) { s.tracks[42].SetValue(tkz::kEnvelopeWholeCurve, 1.0f); }},
      {"residual 3, no subtraction",
       [](SynthesisParameterSet& s) {
         s.tracks[42].SetValue(tkz::kEnvelopeWholeCurve, 3.0f);
         s.tracks[45].SetValue(tkz::kEnvelopeWholeCurve, 0.0f);
       }},
      {"residual 5", [](SynthesisParameterSet& s) { s.tracks[42].SetValue(tkz::kEnvelopeWholeCurve, 5.0f); }},
      {"subtraction 2, mean removed",
       [](SynthesisParameterSet& s) {
         s.tracks[45].SetValue(tkz::kEnvelopeWholeCurve, 2.0f);
         s.tracks[46].SetValue(tkz::kEnvelopeWholeCurve, 1.0f);
       }},
      {"no window", [](SynthesisParameterSet& s) { s.scalars.channel100 = 0.0f; }},
      {"huge window", [](SynthesisParameterSet& s) { s.scalars.channel100 = 1e6f; }},
      {"zero padding far out", [](SynthesisParameterSet& s) { s.scalars.channel101 = 40; }},
      {"negative zero padding", [](SynthesisParameterSet& s) { s.scalars.channel101 = -40; }},
      {"window type 255", [](SynthesisParameterSet& s) { s.scalars.channel102 = -1; }},
      {"24 mel bands", [](SynthesisParameterSet& s) { s.scalars.channel129 = 1; }},
      {"short mel window, no mel", [](SynthesisParameterSet& s) { s.scalars.channel132 = 1, s.scalars.channel103 = 0; }},
      {"pre-analysis", [](SynthesisParameterSet& s) { s.scalars.channel125 = 1; }},
      {"F0 mode 0", [](SynthesisParameterSet& s) { s.scalars.channel106 = 0; }},
      {"F0 mode 3", [](SynthesisParameterSet& s) { s.scalars.channel106 = 3; }},
      {"F0 mode 5", [](SynthesisParameterSet& s) { s.scalars.channel106 = 5; }},
      {"F0 mode 127", [](SynthesisParameterSet& s) { s.scalars.channel106 = 127; }},
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (const int rate : {11025, 44100, 96000}) {  // the lowest rate taken, the default and a high one
    std::vector<float> broken = Harmonic(150.0, 0.15, rate, 40000.0f);  // clipped past full scale
    for (size_t i = 0; i < broken.size(); i += 101) broken[i] = i % 2 ? nan : inf;
    const std::vector<std::vector<float>> inputs = {broken, std::vector<float>(static_cast<size_t>(rate / 10), 0.0f),
                                                    {12345.0f}};
    for (const Setting& setting : settings) {
      auto set = Defaults();
      set->scalars.channel106 = 4;
      setting.apply(*set);
      CSMSAnalysis analysis(rate, set.get());
      for (const std::vector<float>& input : inputs) {
        NPW::CSMSCollection collection;
        NPW::AnalysisBuffer buffer{input.data(), static_cast<int>(input.size()), rate};
        ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0) << setting.name << " " << rate;
        for (const NPW::CSMSFrame* frame : TrackFrames(*analysis.track)) {
          ASSERT_TRUE(std::isfinite(frame->pitch) || frame->pitch == -FLT_MAX) << setting.name << " " << rate;
          ASSERT_GE(frame->time, 0.0) << setting.name;
        }
      }
    }
  }
}

}  // namespace

namespace {

// F0 mode 5 with a lower F0 bound that is not a number searches from position 0 up to the upper
// bound, instead of from a position that no integer holds (billions of steps a frame).
TEST(AnalysisDriver, SalienceModeWithNanLowerBound) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto set = Defaults();
  set->scalars.channel106 = 5;
  set->tracks[12].SetValue(tkz::kEnvelopeWholeCurve, nan);
  ASSERT_TRUE(std::isnan(set->GetValue(12, 0.0f)));
  const std::vector<float> tone = Harmonic(220.0, 0.1, 44100);
  CSMSAnalysis analysis(44100, set.get());
  NPW::CSMSCollection collection;
  NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), 44100};
  ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
  const auto frames = TrackFrames(*analysis.track);
  ASSERT_GT(frames.size(), 5u);
  for (const NPW::CSMSFrame* frame : frames) EXPECT_TRUE(std::isfinite(frame->pitch) || frame->pitch == -FLT_MAX);
}

// Feature-only mode (scalar channel 128): no F0 or residual; every frame carries a feature block with
// the eight mel band energies, frames leave every period after the mel history has filled the pipeline.
TEST(AnalysisDriver, FeatureOnlyStep) {
  for (int mel : {1, 0}) {
    auto set = Defaults();
    set->scalars.channel128 = 1;
    set->scalars.channel103 = mel;
    const std::vector<float> tone = Harmonic(220.0, 0.4, 22050);
    CSMSAnalysis analysis(22050, set.get());
    EXPECT_EQ(analysis.Residual(), nullptr);
    EXPECT_EQ(analysis.SlotCountInUse(), mel ? 9 : 1);
    NPW::CSMSCollection collection;
    NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), 22050};
    ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
    const auto frames = TrackFrames(*analysis.track);
    ASSERT_GT(frames.size(), 10u) << mel;
    for (size_t i = 0; i < frames.size(); ++i) {
      const NPW::CSMSFrame& frame = *frames[i];
      if (i > 0) { EXPECT_NEAR(frame.time - frames[i - 1]->time, analysis.Period(), 1e-9); }
      ASSERT_TRUE(frame.featureBlock);
      EXPECT_FALSE(frame.mask & NPW::FrameBits::Pitch);
      if (mel && frame.time > 0.05 && frame.time < 0.35) { EXPECT_GT(frame.featureBlock->Word(11), 0.0f) << frame.time; }
      if (!mel) { EXPECT_EQ(frame.featureBlock->Word(11), 0.0f); }
    }
  }
}

}  // namespace

namespace {

// Pitches (cents, or -FLT_MAX) of the frames an analysis of `samples` releases, by frame time.
std::vector<std::pair<double, float>> AnalysePitches(SynthesisParameterSet& set, const std::vector<float>& samples,
                                                     int rate) {
  CSMSAnalysis analysis(rate, &set);
  NPW::CSMSCollection collection;
  NPW::AnalysisBuffer buffer{samples.data(), static_cast<int>(samples.size()), rate};
  EXPECT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), CSMSAnalysis::kDone) << rate;
  std::vector<std::pair<double, float>> out;
  std::vector<double> times;
  const auto frames = TrackFrames(*analysis.track, &times);
  for (size_t i = 0; i < frames.size(); ++i) {
    const bool pitched = (frames[i]->mask & NPW::FrameBits::Pitch) != 0;
    out.emplace_back(times[i], pitched ? frames[i]->pitch : std::numeric_limits<float>::quiet_NaN());
  }
  return out;
}

// A frame reads only input that has been pushed: two sounds that share a quiet 330 Hz tone from 1 s to
// 2 s, one with loud noise before it and one with silence, give the same frames over the tone once the
// windows have left the first second, in every F0 mode: the same voicing and pitch. (A frame step that
// runs before its block is written reads what the ring held a ring length earlier: the noise, which
// makes frames voiced in one sound and unvoiced in the other.)
TEST(AnalysisDriver, EveryF0ModeReadsOnlyInputItWasGiven) {
  const int rate = 44100;
  std::vector<float> noisy(static_cast<size_t>(2.2 * rate)), silent(noisy.size());
  tkz::platform::RandomSequence random(11);
  for (size_t i = 0; i < noisy.size(); ++i) {
    if (i < static_cast<size_t>(rate)) {
      noisy[i] = static_cast<float>(random.Next() - 16384) * 1.2f;
      silent[i] = 0.0f;
    } else if (i < static_cast<size_t>(2 * rate)) {
      const double t = static_cast<double>(i) / rate;
      double x = 0.0;
      for (int h = 1; h <= 6; ++h) x += std::sin(2.0 * std::numbers::pi * h * 330.0 * t) / h;
      noisy[i] = silent[i] = static_cast<float>(300.0 * x);
    }
  }
  for (int mode = 0; mode <= 5; ++mode) {
    auto set = Defaults();
    set->scalars.channel106 = mode;
    const auto a = AnalysePitches(*set, noisy, rate);
    const auto b = AnalysePitches(*set, silent, rate);
    ASSERT_EQ(a.size(), b.size()) << "mode " << mode;
    int compared = 0, differing = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].first < 1.1 || a[i].first > 1.9) continue;
      ++compared;
      // The same voicing and the same pitch within half a cent: where the window follows the running F0
      // (modes 1, 2 and 5) a pitch keeps a trace of its history, a fifth of a cent at most here.
      const float pa = a[i].second, pb = b[i].second;
      const bool sameVoicing = (pa > -FLT_MAX) == (pb > -FLT_MAX) && std::isnan(pa) == std::isnan(pb);
      const bool same = sameVoicing && (std::isnan(pa) || pa == pb || std::fabs(pa - pb) < 0.5f);
      differing += same ? 0 : 1;
    }
    EXPECT_GT(compared, 60) << "mode " << mode;
    EXPECT_EQ(differing, 0) << "mode " << mode << ": " << differing << " of " << compared << " frames differ";
  }
}

// A window near its 2^20-sample limit asks for no more input ahead of the frame than half the ring
// holds: the first frame step runs within half a ring of input (it used to wait for 10 s of input in a
// ring of about one second, overwriting all it was to read).
TEST(AnalysisDriver, LongWindowNeedsNoMoreThanTheRingHolds) {
  for (int mode : {4, 3}) {
    auto set = Defaults();
    set->scalars.channel106 = mode;
    // Twenty periods of a 1 Hz fundamental: a window of 882,001 samples (the frame's own window, not the
    // residual analyser's).
    set->scalars.channel109 = 0;
    SetChannel(*set, 20, 0.0f);
    SetChannel(*set, 12, 1.0f);
    SetChannel(*set, 13, 1.0f);
    SetChannel(*set, 14, 1.0f);
    SetChannel(*set, 11, 20.0f);
    CSMSAnalysis analysis(44100, set.get());
    ASSERT_EQ(analysis.CurrentWindowLength(-1.0, 0.0f), 882001);
    std::vector<float> block(128, 100.0f);
    int result = 1;
    while (result == 1 && analysis.InputTime() < 20.0) {
      analysis.PushInput(block.data(), 128);
      result = analysis.AnalyzeFrame();
    }
    EXPECT_EQ(result, 0) << mode;
    EXPECT_LE(analysis.InputTime(), 0.5 * analysis.RingLength() / 44100.0 + 128.0 / 44100.0) << mode;
  }
}

// The residual analyser reads the ring at slot 0's frame time: after each frame step its read position
// is one hop past the released frame's sample index, at frame rates whose hop is not a power of two
// (48 kHz at 86.13 frames per second: 557 samples; 44.1 kHz at 100: 441) as well as at those whose
// hop is (44.1 kHz at 86.13: 512).
TEST(AnalysisDriver, ResidualReadPositionFollowsTheFrames) {
  for (const int rate : {44100, 48000}) {
    for (const float frameRate : {86.1328125f, 100.0f}) {
      for (const float residualMode : {4.0f, 1.0f}) {
        auto set = Defaults();
        set->scalars.channel77 = frameRate;
        set->tracks[42].SetValue(tkz::kEnvelopeWholeCurve, residualMode);
        CSMSAnalysis analysis(rate, set.get());
        const ResidualAnalyser* residual = analysis.Residual();
        ASSERT_NE(residual, nullptr);
        ASSERT_FALSE(residual->Refused());
        const std::vector<float> tone = Harmonic(220.0, 2.6, rate);
        int released = 0;
        for (size_t pos = 0; pos < tone.size(); pos += 128) {
          analysis.PushInput(tone.data() + pos, static_cast<int>(std::min<size_t>(128, tone.size() - pos)));
          while (analysis.AnalyzeFrame() == 0) {
            if (analysis.currentFrame == nullptr) continue;
            const long long index = std::llround(analysis.currentFrame->time * rate);
            ASSERT_EQ(residual->readPosition, (index + analysis.Hop()) % analysis.RingLength())
                << rate << " Hz, " << frameRate << " fps, residual mode " << residualMode << ", frame at "
                << analysis.currentFrame->time;
            ++released;
            delete analysis.currentFrame;
            analysis.currentFrame = nullptr;
          }
        }
        EXPECT_GT(released, static_cast<int>(2.4 * frameRate)) << rate << " " << frameRate;
      }
    }
  }
}

// The default F0 mode gives pitch at every rate from 11,025 Hz to 96 kHz, those with a decimation
// filter of their own and those that borrow one: a 220 Hz tone, every frame clear of its ends within 5
// cents. Below 11,025 Hz the analysis is refused with a status, never left silently unvoiced.
TEST(AnalysisDriver, DefaultF0ModeGivesPitchAtEveryRate) {
  const float cents220 = 1200.0f * std::log(220.0f / 440.0f) / 0.6931471805599f;
  for (const int rate : {11025, 12000, 16000, 20000, 22050, 24000, 32000, 37800, 44100, 48000, 64000, 88200, 96000}) {
    auto set = Defaults();
    ASSERT_EQ(set->scalars.channel106, 4);
    {
      CSMSAnalysis analysis(rate, set.get());
      EXPECT_EQ(analysis.Status(), CSMSAnalysis::kDone) << rate;
    }
    const auto frames = AnalysePitches(*set, Harmonic(220.0, 0.8, rate), rate);
    int checked = 0;
    for (const auto& [time, pitch] : frames) {
      if (time < 0.1 || time > 0.7) continue;
      ++checked;
      EXPECT_NEAR(pitch, cents220, 5.0f) << rate << " Hz, frame at " << time;
    }
    EXPECT_GT(checked, 40) << rate;
  }
  for (const int rate : {3000, 8000, 11024}) {
    for (const int mode : {4, 3}) {
      auto set = Defaults();
      set->scalars.channel106 = mode;
      CSMSAnalysis analysis(rate, set.get());
      EXPECT_EQ(analysis.Status(), CSMSAnalysis::kUnsupportedRate) << rate;
      const std::vector<float> tone = Harmonic(220.0, 0.3, rate);
      NPW::CSMSCollection collection;
      NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), rate};
      EXPECT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), CSMSAnalysis::kUnsupportedRate) << rate;
      EXPECT_EQ(collection.GetElementCount(), 0) << rate;
      analysis.PushInput(tone.data(), 128);
      EXPECT_EQ(analysis.IsFrameReady(), 0);
      EXPECT_EQ(analysis.AnalyzeFrame(), 1);
    }
  }
}

}  // namespace

namespace {

// Channel 5 at 0 sends every frame out without its peak phases (its peaks otherwise kept); at 1 voiced
// frames keep them.
TEST(AnalysisDriver, ChannelFiveDropsThePeakPhases) {
  for (const float keep : {1.0f, 0.0f}) {
    auto set = Defaults();
    SetChannel(*set, 5, keep);
    const int rate = 44100;
    const std::vector<float> tone = Harmonic(220.0, 0.5, rate);
    CSMSAnalysis analysis(rate, set.get());
    NPW::CSMSCollection collection;
    NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), rate};
    ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
    int withPeaks = 0, withPhases = 0;
    for (const NPW::CSMSFrame* frame : TrackFrames(*analysis.track)) {
      withPeaks += (frame->mask & NPW::FrameBits::PeakFrequencies) != 0;
      withPhases += (frame->mask & NPW::FrameBits::PeakPhases) != 0;
    }
    EXPECT_GT(withPeaks, 10) << keep;
    if (keep == 0.0f) {
      EXPECT_EQ(withPhases, 0);
    } else {
      EXPECT_GT(withPhases, 10);
    }
  }
}

// The cepstral stage (default F0 mode, scalar channel 133 at 1, with the mel bands): voiced frames carry
// 40 band means in words 11 .. 50 and their first 20 cosine coefficients in words 91 .. 110, by the
// formula sum over k of cos((k + 0.5) j pi / 40) x word 11 + k (words 111 .. 130, which the stage
// clears, then take the mel analyser's deltas of the coefficients).
TEST(AnalysisDriver, CepstralStageOfVoicedFrames) {
  auto set = Defaults();
  set->scalars.channel133 = 1;
  set->scalars.channel103 = 1;
  const int rate = 44100;
  const std::vector<float> tone = Harmonic(220.0, 0.6, rate);
  CSMSAnalysis analysis(rate, set.get());
  ASSERT_NE(analysis.MelBands(), nullptr);
  NPW::CSMSCollection collection;
  NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), rate};
  ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
  int checked = 0;
  for (const NPW::CSMSFrame* frame : TrackFrames(*analysis.track)) {
    if (!(frame->pitch > -FLT_MAX) || !frame->featureBlock || frame->time < 0.1 || frame->time > 0.5) continue;
    const NPW::FeatureBlockRecord& block = *frame->featureBlock;
    bool any = false;
    for (int k = 0; k < 40; ++k) any = any || block.Word(11 + k) != 0.0f;
    if (!any) continue;
    for (int j = 0; j < 20; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 40; ++k) sum += std::cos((k + 0.5) * j * std::numbers::pi / 40.0) * block.Word(11 + k);
      EXPECT_NEAR(block.Word(91 + j), sum, 1e-3 * (1.0 + std::fabs(sum))) << frame->time << " j " << j;
    }
    for (int k = 0; k < 40; ++k) EXPECT_LE(block.Word(11 + k), 0.0f) << k;  // levels below full scale
    ++checked;
  }
  EXPECT_GT(checked, 20);
}

}  // namespace
