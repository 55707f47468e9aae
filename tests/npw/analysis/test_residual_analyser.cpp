#include "npw/analysis/residual_analyser.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "base/curves/envelope_core.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/frame_slot.h"
#include "npw/sms/frame.h"
#include "npw/sms/frame_layout.h"
#include "analysis_settings.h"

namespace {

using analysis_test::Defaults;
using analysis_test::SetChannel;

using namespace NPW::FrameBits;
constexpr double kPi = std::numbers::pi;
constexpr int kRate = 44100;

// Two slots holding frames at times 0 and one hop later, with feature blocks.
std::vector<FrameSlot> TwoSlots() {
  std::vector<FrameSlot> slots(2);
  for (int i = 0; i < 2; ++i) {
    slots[static_cast<size_t>(i)].frame->time = i * 512.0 / kRate;
    slots[static_cast<size_t>(i)].frame->featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
    slots[static_cast<size_t>(i)].frame->mask |= FeatureBlock;
  }
  return slots;
}

void GivePeak(NPW::CSMSFrame& frame, float hz, float db, float phase, float pitch) {
  ASSERT_EQ(frame.AllocatePeaks(1, Peaks), 0);
  frame.peakFrequencies[0] = hz;
  frame.peakMagnitudes[0] = db;
  frame.peakPhases[0] = phase;
  frame.pitch = pitch;
  frame.mask |= Pitch;
}

float Db(double amplitude) { return static_cast<float>(20.0 * std::log10(amplitude / 32768.0)); }

// The frequency of bin 64 of a 2048-point transform at kRate.
constexpr double kBin64Hz = 64.0 * kRate / 2048.0;

// One second of a cosine at `hz`, centred on ring index 0 (the second half holds negative times).
std::vector<float> CentredCosineRing(double amplitude, double hz) {
  std::vector<float> ring(kRate);
  for (int i = 0; i < kRate; ++i) {
    const int n = i < kRate / 2 ? i : i - kRate;
    ring[static_cast<size_t>(i)] = static_cast<float>(amplitude * std::cos(2.0 * kPi * hz * n / kRate));
  }
  return ring;
}

TEST(ResidualAnalyser, SizesByMode) {
  struct Case {
    int mode;
    int hop, window, fft, delay;
  } cases[] = {{4, 512, 2049, 2048, 0}, {0, 512, 2049, 2048, 0}, {1, 512, 1024, 1024, 1},
               {2, 512, 1024, 1024, 1}, {3, 512, 1024, 1024, 1}, {5, 512, 1024, 1024, 1}};
  for (const Case& c : cases) {
    auto set = Defaults();  // 86.13 frames per second: a hop of 512; four hops of window
    SetChannel(*set, 42, static_cast<float>(c.mode));
    std::vector<float> ring(kRate);
    ResidualAnalyser analyser(set.get(), ring.data(), kRate, kRate);
    SCOPED_TRACE(c.mode);
    EXPECT_FALSE(analyser.Refused());
    EXPECT_EQ(analyser.mode, c.mode);
    EXPECT_EQ(analyser.hop, c.hop);
    EXPECT_EQ(analyser.windowLength, c.window);
    EXPECT_EQ(analyser.delay, c.delay);
    if (c.mode != 0) {
      EXPECT_EQ(analyser.fftLength, c.fft);
    }
  }
  // Zero padding doubles the mode-4 transform; an odd number of hops gives an odd window as it is.
  auto set = Defaults();
  set->scalars.channel101 = 1;
  set->scalars.channel100 = 2.5f;
  std::vector<float> ring(kRate);
  ResidualAnalyser padded(set.get(), ring.data(), kRate, kRate);
  EXPECT_EQ(padded.windowLength, 1281);
  EXPECT_EQ(padded.fftLength, 2048);
}

TEST(ResidualAnalyser, HopsAboveTheLimitAndUnusableTransformsAreRefused) {
  std::vector<float> ring(96000);
  {
    auto set = Defaults();
    set->scalars.channel77 = 1.0f;  // 96000 samples a frame: a hop of 131072
    ResidualAnalyser analyser(set.get(), ring.data(), 96000, 96000);
    EXPECT_TRUE(analyser.Refused());
    EXPECT_EQ(analyser.mode, 0);
    EXPECT_EQ(analyser.delay, 0);
    std::vector<FrameSlot> slots = TwoSlots();
    analyser.Analyze(slots.data(), 0.0);
    EXPECT_EQ(slots[0].frame->mask & (EnvelopeArrays | Residual), 0u);
  }
  {
    auto set = Defaults();
    set->scalars.channel77 = 2.0f;  // 22050 samples: a hop of 16384 is still taken (mode 1)
    SetChannel(*set, 42, 1.0f);
    ResidualAnalyser analyser(set.get(), ring.data(), 44100, 44100);
    EXPECT_FALSE(analyser.Refused());
    EXPECT_EQ(analyser.hop, 16384);
  }
  // At the limit: a hop of 32768 is taken, the next power of two is not.
  for (auto [ratio, refused] : {std::pair{std::exp2(15.4), false}, {std::exp2(15.6), true}}) {
    auto set = Defaults();
    set->scalars.channel77 = static_cast<float>(96000.0 / ratio);
    ResidualAnalyser analyser(set.get(), ring.data(), 96000, 96000);
    EXPECT_EQ(analyser.Refused(), refused) << ratio;
    if (!refused) {
      EXPECT_EQ(analyser.hop, 32768);
    }
  }
  {
    // Mode 2's dense systems grow with the square of the hop: a hop of 4096 is refused, not decomposed.
    auto set = Defaults();
    SetChannel(*set, 42, 2.0f);
    set->scalars.channel77 = 44100.0f / 4096.0f;
    ResidualAnalyser analyser(set.get(), ring.data(), 44100, 44100);
    EXPECT_TRUE(analyser.Refused());
    EXPECT_EQ(analyser.mode, 0);
    EXPECT_EQ(analyser.delay, 0);
  }
  {
    auto set = Defaults();
    set->scalars.channel101 = -1;  // a transform of half a power of two
    ResidualAnalyser analyser(set.get(), ring.data(), 44100, 44100);
    EXPECT_TRUE(analyser.Refused());
  }
}

TEST(ResidualAnalyser, ModeZeroAndEmptySlots) {
  auto set = Defaults();
  SetChannel(*set, 42, 0.0f);
  std::vector<float> ring(kRate, 1000.0f);
  ResidualAnalyser analyser(set.get(), ring.data(), kRate, kRate);
  std::vector<FrameSlot> slots = TwoSlots();
  analyser.Analyze(slots.data(), 0.0);
  EXPECT_EQ(analyser.readPosition, 512);
  EXPECT_EQ(slots[0].frame->mask & (EnvelopeArrays | Residual | ResidualEnvelopeFlag), 0u);
  slots[0].frame->time = -1.0;  // an empty slot: nothing moves
  analyser.Analyze(slots.data(), 0.0);
  EXPECT_EQ(analyser.readPosition, 512);
}

// Mode 4 without peaks: the envelope is the zero-phase spectrum of the windowed input, in the analysis
// convention (e^-i): a cosine centred on the frame has phase 0 at its bin, a sine -pi/2.
TEST(ResidualAnalyser, ModeFourZeroPhaseSpectrum) {
  for (bool sine : {false, true}) {
    auto set = Defaults();
    std::vector<float> ring(kRate);
    const double amplitude = 8000.0;
    const int bin = 64;  // of 2048 points
    for (int i = 0; i < kRate; ++i) {
      const int n = i < kRate / 2 ? i : i - kRate;  // centred on ring index 0
      const double x = 2.0 * kPi * bin * n / 2048.0;
      ring[static_cast<size_t>(i)] = static_cast<float>(amplitude * (sine ? std::sin(x) : std::cos(x)));
    }
    ResidualAnalyser analyser(set.get(), ring.data(), kRate, kRate);
    std::vector<FrameSlot> slots = TwoSlots();
    analyser.Analyze(slots.data(), 0.0);
    const NPW::CSMSFrame& frame = *slots[0].frame;
    ASSERT_EQ(frame.mask & EnvelopeArrays, EnvelopeArrays);
    ASSERT_EQ(frame.envelopeCount, 1025);
    EXPECT_NEAR(frame.envelopeMagnitudes[bin], Db(amplitude), 0.2);
    EXPECT_NEAR(frame.envelopePhases[bin], sine ? -kPi / 2 : 0.0, 1e-3);
    EXPECT_LT(frame.envelopeMagnitudes[bin + 8], Db(amplitude) - 80.0f);
    EXPECT_EQ(frame.mask & ResidualEnvelopeFlag, 0u);
    EXPECT_EQ(analyser.readPosition, 512);
  }
  // Silence gives -FLT_MAX at every point.
  auto set = Defaults();
  std::vector<float> ring(kRate);
  ResidualAnalyser analyser(set.get(), ring.data(), kRate, kRate);
  std::vector<FrameSlot> slots = TwoSlots();
  analyser.Analyze(slots.data(), 0.0);
  EXPECT_EQ(slots[0].frame->envelopeMagnitudes[10], -FLT_MAX);
}

// With the frame's own sinusoid given as a peak, the subtraction leaves far less at its bin.
TEST(ResidualAnalyser, ModeFourSubtractsTheFramesSinusoids) {
  const double amplitude = 8000.0;
  const double hz = kBin64Hz;
  std::vector<float> ring = CentredCosineRing(amplitude, hz);
  float level[2] = {};
  for (int subtraction : {0, 1}) {
    auto set = Defaults();
    SetChannel(*set, 45, static_cast<float>(subtraction));
    ResidualAnalyser analyser(set.get(), ring.data(), kRate, kRate);
    std::vector<FrameSlot> slots = TwoSlots();
    GivePeak(*slots[0].frame, static_cast<float>(hz), Db(amplitude), 0.0f, 220.0f);
    analyser.Analyze(slots.data(), 0.0);
    level[subtraction] = slots[0].frame->envelopeMagnitudes[64];
  }
  EXPECT_NEAR(level[0], Db(amplitude), 0.2);
  EXPECT_LT(level[1], level[0] - 30.0f);
}

// Modes 1-3 without peaks: the residual is the input, clamped, and the level ratio is 1 (0 for
// silence); mode 3 stores the residual samples of the last two hops, rounded.
TEST(ResidualAnalyser, TimeDomainResidualWithoutPeaks) {
  auto set = Defaults();
  SetChannel(*set, 42, 3.0f);
  std::vector<float> ring(kRate);
  for (int i = 0; i < kRate; ++i) ring[static_cast<size_t>(i)] = i < 512 ? 0.0f : (i % 7) * 10000.0f - 30000.4f;
  ResidualAnalyser analyser(set.get(), ring.data(), kRate, kRate);
  std::vector<FrameSlot> slots = TwoSlots();
  analyser.Analyze(slots.data(), 0.0);  // silent first hop
  EXPECT_EQ(slots[0].frame->featureBlock->Word(5), 0.0f);
  slots[0].frame->Free(Residual, 0);
  analyser.Analyze(slots.data(), 0.0);
  const NPW::CSMSFrame& frame = *slots[0].frame;
  EXPECT_EQ(frame.featureBlock->Word(5), 1.0f);
  ASSERT_EQ(frame.mask & Residual, Residual);
  ASSERT_EQ(frame.residualCount, 1024);
  for (int k = 0; k < 512; ++k) ASSERT_EQ(frame.residual[k], 0);
  for (int k = 512; k < 1024; ++k) {
    const float x = (k % 7) * 10000.0f - 30000.4f;
    ASSERT_EQ(frame.residual[k], static_cast<int16_t>(std::round(std::clamp(x, -32767.0f, 32767.0f)))) << k;
  }
}

// Peak levels beyond the float range make the sinusoids infinite or NaN: those samples keep the input,
// and the stored samples and the level ratio stay numbers.
TEST(ResidualAnalyser, PeaksBeyondTheFloatRangeSubtractNothing) {
  for (float db : {FLT_MAX, INFINITY, NAN}) {
    auto set = Defaults();
    SetChannel(*set, 42, 3.0f);
    SetChannel(*set, 0, 1.0f);
    SetChannel(*set, 45, 1.0f);
    std::vector<float> ring(kRate);
    for (int i = 0; i < kRate; ++i) ring[static_cast<size_t>(i)] = static_cast<float>((i % 11) * 1000 - 5000);
    ResidualAnalyser analyser(set.get(), ring.data(), kRate, kRate);
    std::vector<FrameSlot> slots = TwoSlots();
    GivePeak(*slots[0].frame, 1000.0f, db, 0.0f, 0.0f);
    GivePeak(*slots[1].frame, 1000.0f, db, 1.0f, 0.0f);
    analyser.Analyze(slots.data(), 0.0);
    const NPW::CSMSFrame& frame = *slots[0].frame;
    EXPECT_EQ(frame.featureBlock->Word(5), 1.0f) << db;
    ASSERT_EQ(frame.residualCount, 1024);
    for (int k = 512; k < 1024; ++k) ASSERT_EQ(frame.residual[k], ((k - 512) % 11) * 1000 - 5000) << db << " " << k;
  }
}

// A peak only in the next frame fades in from 40 dB below its end level, its start phase taken back
// along its frequency; one only in this frame fades out to 40 dB below.
TEST(ResidualAnalyser, SinusoidsBornAndDyingBetweenFrames) {
  const float hz = 1000.0f, db = -20.0f, phase = 0.5f;
  const double w = 2.0 * kPi * hz / kRate;
  const double t = 512.0;
  for (bool born : {true, false}) {
    auto set = Defaults();
    SetChannel(*set, 42, 1.0f);
    set->scalars.channel94 = 0;  // quadratic phase
    std::vector<float> ring(kRate);
    ResidualAnalyser analyser(set.get(), ring.data(), kRate, kRate);
    std::vector<FrameSlot> slots = TwoSlots();
    GivePeak(*slots[born ? 1 : 0].frame, hz, db, phase, 200.0f);
    analyser.Analyze(slots.data(), 0.0);
    const float* s = analyser.SynthesisBuffer();
    const double quiet = 32768.0 * std::exp((db - 40.0) * 0.1151292546497);
    const double loud = 32768.0 * std::exp(db * 0.1151292546497);
    if (born) {
      EXPECT_NEAR(s[0], quiet * std::cos(phase - w * t), 1e-3);
    } else {
      EXPECT_NEAR(s[0], loud * std::cos(phase), 1e-2);
      EXPECT_NEAR(std::fabs(s[511]), 0.0, loud * 0.1 + 1.0);  // far down by the end
    }
  }
}

// Mode 2 undoes the window's spreading: a cosine's energy is folded back into its own bin.
TEST(ResidualAnalyser, ModeTwoDeconvolvesTheWindow) {
  auto set = Defaults();
  SetChannel(*set, 42, 2.0f);
  set->scalars.channel77 = static_cast<float>(kRate) / 64.0f;  // a hop of 64: a small system
  std::vector<float> ring(kRate);
  for (int i = 0; i < kRate; ++i) ring[static_cast<size_t>(i)] = static_cast<float>(8000.0 * std::cos(2.0 * kPi * 10 * i / 128.0));
  ResidualAnalyser analyser(set.get(), ring.data(), kRate, kRate);
  ASSERT_EQ(analyser.hop, 64);
  std::vector<FrameSlot> slots = TwoSlots();
  analyser.Analyze(slots.data(), 0.0);
  analyser.Analyze(slots.data(), 0.0);
  const NPW::CSMSFrame& frame = *slots[0].frame;
  ASSERT_EQ(frame.envelopeCount, 65);
  EXPECT_NE(frame.mask & ResidualEnvelopeFlag, 0u);
  EXPECT_GT(frame.envelopeMagnitudes[10] - frame.envelopeMagnitudes[11], 20.0f);
  EXPECT_GT(frame.envelopeMagnitudes[10] - frame.envelopeMagnitudes[12], 20.0f);
}

TEST(ResidualAnalyser, ModeOneEnvelopePoints) {
  for (auto [requested, expected] : {std::pair{129, 129}, {17, 17}, {1, 2}, {0, 2}, {5000, 513}}) {
    auto set = Defaults();
    SetChannel(*set, 42, 1.0f);
    set->tracks[43].SetLimits(0.0f, 10000.0f);
    SetChannel(*set, 43, static_cast<float>(requested));
    std::vector<float> ring(kRate, 1000.0f);
    ResidualAnalyser analyser(set.get(), ring.data(), kRate, kRate);
    std::vector<FrameSlot> slots = TwoSlots();
    GivePeak(*slots[0].frame, 440.0f, -10.0f, 0.0f, 440.0f);  // with the ceiling on: an empty spectrum
    slots[0].binCount = 0;
    analyser.Analyze(slots.data(), 0.0);
    SCOPED_TRACE(requested);
    EXPECT_EQ(slots[0].frame->envelopeCount, expected);
    EXPECT_NE(slots[0].frame->mask & ResidualEnvelopeFlag, 0u);
  }
}

// Mode 3 between a voiced and an unvoiced frame scales the stored residual by 0.01.
TEST(ResidualAnalyser, ModeThreeVoicingChangeScalesTheResidual) {
  auto set = Defaults();
  SetChannel(*set, 42, 3.0f);
  SetChannel(*set, 45, 0.0f);
  std::vector<float> ring(kRate, 5000.0f);
  ResidualAnalyser analyser(set.get(), ring.data(), kRate, kRate);
  std::vector<FrameSlot> slots = TwoSlots();
  GivePeak(*slots[0].frame, 440.0f, -10.0f, 0.0f, 440.0f);
  slots[1].frame->pitch = 0.0f;
  analyser.Analyze(slots.data(), 0.0);
  EXPECT_EQ(slots[0].frame->residual[600], 50);
  EXPECT_EQ(slots[0].frame->residual[100], 0);  // the hop before the first: zeros
}

TEST(ResampleCurve, CopiesUpsamplesAndKeepsPeaks) {
  const float source[6] = {1.0f, 3.0f, -2.0f, 5.0f, 0.5f, 2.0f};
  float target[16];
  ResampleCurve(source, 6, target, 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(target[i], source[i]);

  const float up[3] = {2.0f, 4.0f, 6.0f};
  ResampleCurve(up, 3, target, 12);  // b = 4, half = 2
  const float expected[12] = {0.0f, 1.0f, 2.0f, 2.5f, 3.0f, 3.5f, 4.0f, 4.5f, 5.0f, 5.5f, 6.0f, 0.0f};
  for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(target[i], expected[i]) << i;

  ResampleCurve(source, 6, target, 3);  // cells of two: the peak of each, never below 0
  EXPECT_FLOAT_EQ(target[0], 3.0f);
  EXPECT_FLOAT_EQ(target[1], 5.0f);
  EXPECT_FLOAT_EQ(target[2], 2.0f);
  const float negative[4] = {-1.0f, -2.0f, -3.0f, -4.0f};
  ResampleCurve(negative, 4, target, 2);
  EXPECT_GE(target[0], 0.0f);
  EXPECT_GE(target[1], 0.0f);
}

}  // namespace

namespace {

// Selector 2 synthesises the slot's raw peaks (when the frame is voiced) instead of the frame's own;
// an unvoiced frame's raw peaks are not subtracted.
TEST(ResidualAnalyser, ModeFourRawPeaksWithSelectorTwo) {
  const double amplitude = 8000.0;
  const double hz = kBin64Hz;
  std::vector<float> ring = CentredCosineRing(amplitude, hz);
  float level[2] = {};
  for (int voiced : {0, 1}) {
    auto set = Defaults();
    SetChannel(*set, 45, 2.0f);
    ResidualAnalyser analyser(set.get(), ring.data(), kRate, kRate);
    std::vector<FrameSlot> slots = TwoSlots();
    GivePeak(*slots[0].frame, 1000.0f, -60.0f, 0.0f, voiced ? 220.0f : 0.0f);  // the frame's own: elsewhere
    slots[0].peaks.count = 1;
    slots[0].peaks.table[0] = NPW::SpectralPeak{static_cast<float>(hz), Db(amplitude), 0.0f, -1, 64};
    analyser.Analyze(slots.data(), 0.0);
    level[voiced] = slots[0].frame->envelopeMagnitudes[64];
  }
  EXPECT_NEAR(level[0], Db(amplitude), 0.2);
  EXPECT_LT(level[1], level[0] - 30.0f);
}

// Modes 1 and 2 keep every envelope point at or below a peak's level less channel 44.
TEST(ResidualAnalyser, EnvelopeBelowThePeaksByChannel44) {
  for (int mode : {1, 2}) {
    auto set = Defaults();
    SetChannel(*set, 42, static_cast<float>(mode));
    SetChannel(*set, 44, 30.0f);
    SetChannel(*set, 45, 0.0f);
    set->scalars.channel77 = static_cast<float>(kRate) / 256.0f;
    std::vector<float> ring(kRate);
    for (int i = 0; i < kRate; ++i) ring[static_cast<size_t>(i)] = static_cast<float>(8000.0 * std::sin(0.3 * i));
    ResidualAnalyser analyser(set.get(), ring.data(), kRate, kRate);
    std::vector<FrameSlot> slots = TwoSlots();
    const float hz = static_cast<float>(0.3 * kRate / (2.0 * kPi));
    GivePeak(*slots[0].frame, hz, -20.0f, 0.0f, 300.0f);
    analyser.Analyze(slots.data(), 0.0);
    analyser.Analyze(slots.data(), 0.0);
    const NPW::CSMSFrame& frame = *slots[0].frame;
    const int points = frame.envelopeCount;
    ASSERT_GT(points, 2);
    const int p = std::min(static_cast<int>(points / (kRate / 2.0f) * hz + 0.5f), points - 1);
    SCOPED_TRACE(mode);
    EXPECT_LE(frame.envelopeMagnitudes[p], -50.0f);
    EXPECT_GT(frame.envelopeMagnitudes[p], -50.5f);  // the input there is far louder: the limit holds
  }
}

}  // namespace
