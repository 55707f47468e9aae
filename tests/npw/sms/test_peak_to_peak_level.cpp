#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "epr_test_support.h"
#include "npw/base/sound_io.h"
#include "npw/sms/epr_model.h"
#include "npw/sms/frame.h"

namespace NPW {
namespace {

using namespace FrameBits;

TEST(NpwPeakToPeak, OnePeakOf0DbSwingsTwiceFullScale) {
  CSMSFrame frame;
  frame.AllocatePeaks(1, Peaks);
  frame.mask |= Pitch;
  frame.pitch = 225.0f;  // 98 samples per period at 22050 Hz, one of them at the crest
  frame.peakFrequencies[0] = 225.0f;
  frame.peakMagnitudes[0] = 0.0f;
  frame.peakPhases[0] = 0.0f;
  float level = 0.0f;
  frame.GetPeaksPeakToPeakLevel(&level);
  EXPECT_NEAR(level, 20.0 * std::log10(2.0), 0.01);
  // Without the phase array the peaks are not read: no excursion.
  frame.Free(PeakPhases, 0);
  frame.GetPeaksPeakToPeakLevel(&level);
  EXPECT_EQ(level, -FLT_MAX);
  // Unvoiced: 0.
  CSMSFrame unvoiced;
  unvoiced.GetPeaksPeakToPeakLevel(&level);
  EXPECT_EQ(level, 0.0f);
}

TEST(NpwPeakToPeak, EpRModelLevelAndSetsWithoutResonances) {
  test::KnownModel model;
  model.resonances = {{700.0, 6.0, 250.0}};
  CSMSFrame frame;
  test::SetModel(frame, model);
  frame.mask |= Pitch;
  frame.pitch = 200.0f;
  float level = 0.0f;
  frame.GetEpRPeakToPeakLevel(&level, 0);
  EXPECT_GT(level, -60.0f);
  EXPECT_LT(level, 20.0f);
  CSMSFrame bare;
  bare.mask |= Pitch;
  bare.pitch = 200.0f;
  level = 5.0f;
  bare.GetEpRPeakToPeakLevel(&level, 0);
  EXPECT_EQ(level, 0.0f);
}

TEST(NpwPeakToPeak, SecondHarmonicPhaseOffset) {
  struct Case {
    float first, second, want;
  };
  for (const Case& c : {Case{0.0f, 3.14159265f, 0.5f}, Case{0.1f, 6.2f, 0.97085f}, Case{1.0f, 1.0f, 0.0f}}) {
    CSMSFrame frame;
    frame.AllocatePeaks(2, PeakPhases);
    frame.mask |= Pitch;
    frame.pitch = 100.0f;
    frame.peakPhases[0] = c.first;
    frame.peakPhases[1] = c.second;
    EXPECT_NEAR(frame.GetSecondHarmonicPhaseOffset(), c.want, 1e-3) << c.second;
  }
}

const float kTwiceFullScaleDb = static_cast<float>(20.0 * std::log10(2.0));

// A voiced frame at `pitch` Hz with peaks at the given frequencies, levels and phase 0.
void PeakFrame(CSMSFrame& frame, float pitch, const std::vector<float>& frequencies, const std::vector<float>& levels) {
  frame.AllocatePeaks(static_cast<int32_t>(frequencies.size()), Peaks);
  frame.mask |= Pitch;
  frame.pitch = pitch;
  for (size_t i = 0; i < frequencies.size(); ++i) {
    frame.peakFrequencies[i] = frequencies[i];
    frame.peakMagnitudes[i] = levels[i];
    frame.peakPhases[i] = 0.0f;
  }
}

TEST(NpwPeakToPeak, ModelLevelByMode) {
  struct Case {
    const char* name;
    unsigned modes;
    std::vector<float> frequencies;
    std::vector<float> levels;
    float want;
  };
  const std::vector<Case> cases = {
      {"peaks: one of 0 dB", 4, {200.0f}, {0.0f}, kTwiceFullScaleDb},
      {"peaks: 30 dB below the loudest left out", 4, {200.0f, 400.0f}, {0.0f, -30.0f}, kTwiceFullScaleDb},
      {"peaks: missing magnitude left out", 4, {200.0f, 400.0f}, {0.0f, 10000.0f}, kTwiceFullScaleDb},
      {"peaks: above 8000 Hz end the sum", 4, {200.0f, 8200.0f}, {0.0f, 0.0f}, kTwiceFullScaleDb},
      {"curve: 40 dB below the loudest so far left out", 2, {200.0f, 400.0f}, {0.0f, -40.0f}, kTwiceFullScaleDb},
      {"no mode bit", 8, {200.0f}, {0.0f}, -FLT_MAX},
  };
  for (const Case& c : cases) {
    CSMSFrame frame;
    PeakFrame(frame, 200.0f, c.frequencies, c.levels);
    // The reference pitch (ResidualScale in cents) equals the pitch: the peaks stay where they are.
    frame.residualScale = 0.0f + 1200.0f * std::log2(200.0f / 440.0f);
    float level = 1.0f;
    EXPECT_EQ(frame.GetModelPeakToPeakLevel(&level, c.modes), 0);
    if (c.want == -FLT_MAX) {
      EXPECT_EQ(level, -FLT_MAX) << c.name;
    } else {
      EXPECT_NEAR(level, c.want, 0.01) << c.name;
    }
  }
  // A second peak within 25 dB enters the sum.
  CSMSFrame two;
  PeakFrame(two, 200.0f, {200.0f, 600.0f}, {0.0f, -20.0f});
  float level = 0.0f;
  two.GetModelPeakToPeakLevel(&level, 4);
  EXPECT_GT(level, kTwiceFullScaleDb + 0.1f);
  // The peak arrays are read only under their bits: without phases no harmonic sounds.
  two.Free(PeakPhases, 0);
  two.GetModelPeakToPeakLevel(&level, 4);
  EXPECT_EQ(level, -FLT_MAX);
  // Unvoiced: 0.
  CSMSFrame unvoiced;
  level = 3.0f;
  unvoiced.GetModelPeakToPeakLevel(&level, 4);
  EXPECT_EQ(level, 0.0f);
}

TEST(NpwPeakToPeak, ModelLevelFromTheEpRModelAtHarmonicNumbers) {
  // An excitation without resonances: the level is the excitation at the one harmonic, phase 0.
  CSMSFrame frame;
  frame.AllocatePeaks(1, PeakFrequencies);
  frame.peakFrequencies[0] = 1.0f;
  frame.mask |= Pitch;
  frame.pitch = 200.0f;
  frame.AllocateEpR(0, 1);
  frame.sets[0].epRCount = 0;
  frame.sets[0].gain = -12.0f;
  frame.sets[0].slopeDepth = 30.0f;
  frame.sets[0].slope = -0.0002f;
  float level = 0.0f;
  frame.GetModelPeakToPeakLevel(&level, 1);
  EXPECT_NEAR(level, ExcitationLevel(frame, 0, 200.0f) + kTwiceFullScaleDb, 0.01);
}

TEST(NpwPeakToPeak, EpRLevelAtThePeaksWithEnvelopePhases) {
  test::KnownModel model;
  model.resonances = {{700.0, 6.0, 250.0}};
  CSMSFrame frame;
  test::SetModel(frame, model);
  frame.mask |= Pitch;
  frame.pitch = 200.0f;
  float level = 1.0f;
  // Without peak frequencies there is nothing to read.
  frame.GetEpRPeakToPeakLevelWithPhases(&level, 0);
  EXPECT_EQ(level, 0.0f);

  frame.AllocatePeaks(1, PeakFrequencies);
  frame.peakFrequencies[0] = 1.0f;  // the first harmonic
  float model200 = 0.0f;
  frame.EvaluateEpR(200.0f, 22050.0f, &model200, nullptr, 0, nullptr);
  frame.GetEpRPeakToPeakLevelWithPhases(&level, 0);
  EXPECT_NEAR(level, model200 + kTwiceFullScaleDb, 0.01);

  // Two harmonics: phases from the envelope change the waveform; zero phases match no envelope.
  frame.AllocatePeaks(2, PeakFrequencies);
  frame.peakFrequencies[0] = 1.0f;
  frame.peakFrequencies[1] = 2.0f;
  float withoutPhases = 0.0f;
  frame.GetEpRPeakToPeakLevelWithPhases(&withoutPhases, 0);
  frame.AllocateEnvelope(64, EnvelopePhases, 1);
  for (int i = 0; i < 64; ++i) frame.envelopePhases[i] = 0.0f;
  float zeroPhases = 0.0f;
  frame.GetEpRPeakToPeakLevelWithPhases(&zeroPhases, 0);
  EXPECT_NEAR(zeroPhases, withoutPhases, 1e-4);
  for (int i = 0; i < 64; ++i) frame.envelopePhases[i] = 1.5707964f;
  float quarterTurn = 0.0f;
  frame.GetEpRPeakToPeakLevelWithPhases(&quarterTurn, 0);
  EXPECT_GT(std::fabs(quarterTurn - withoutPhases), 0.05f);
}

// A recorded sound of one second at 10000 Hz, silent but for the marks given.
struct MarkedSound {
  CSoundIO sound;
  explicit MarkedSound(const std::vector<std::pair<int, int16_t>>& marks) {
    auto* buffer = static_cast<int16_t*>(std::calloc(10000, sizeof(int16_t)));
    for (const auto& [index, value] : marks) buffer[index] = value;
    sound.AttachBuffer(buffer, 10000, 10000, 1);
  }
};

TEST(NpwPeakToPeak, RecordedWaveformWindowAroundTheFrame) {
  // At 30 Hz the window is that of 40 Hz: 1.2 / 40 s = 300 samples. Marks of +-1000 lie inside the
  // window, spikes of 30000 just outside it.
  struct Case {
    const char* name;
    double time;
    std::vector<std::pair<int, int16_t>> marks;
  };
  const std::vector<Case> cases = {
      {"centred: 4850 .. 5149", 0.5, {{4853, 1000}, {5146, -1000}, {4846, 30000}, {5154, 30000}}},
      {"before the start: 0 .. 299", 0.005, {{0, 1000}, {299, -1000}, {301, 30000}}},
      {"after the end: 9699 .. 9998", 0.999, {{9700, 1000}, {9998, -1000}, {9690, 30000}, {9999, 30000}}},
  };
  for (const Case& c : cases) {
    MarkedSound recorded(c.marks);
    CSMSFrame frame;
    frame.mask |= Pitch;
    frame.pitch = 30.0f;
    frame.time = c.time;
    float level = 0.0f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(frame.GetPeakToPeakLevel(0.0, &recorded.sound, &level), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Pitch lower than 40Hz!") << c.name;
    EXPECT_NEAR(level, 20.0 * std::log10(2000.0 / 32768.0), 1e-4) << c.name;
  }
  // The offset moves the window; no warning at 100 Hz (120 samples: 4940 .. 5059).
  MarkedSound recorded({{4945, 500}, {5055, -500}, {4930, 30000}, {5065, 30000}});
  CSMSFrame frame;
  frame.mask |= Pitch;
  frame.pitch = 100.0f;
  frame.time = 0.25;
  float level = 0.0f;
  testing::internal::CaptureStderr();
  frame.GetPeakToPeakLevel(0.25, &recorded.sound, &level);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NEAR(level, 20.0 * std::log10(1000.0 / 32768.0), 1e-4);
  // No sound, or a window of nothing: defined results.
  EXPECT_EQ(frame.GetPeakToPeakLevel(0.0, nullptr, &level), 0);
  EXPECT_EQ(level, 0.0f);
  CSoundIO empty;
  frame.GetPeakToPeakLevel(0.0, &empty, &level);
  EXPECT_EQ(level, -FLT_MAX);
  frame.GetPeakToPeakLevel(std::numeric_limits<double>::quiet_NaN(), &recorded.sound, &level);
  frame.GetPeakToPeakLevel(1e300, &recorded.sound, &level);
}

}  // namespace
}  // namespace NPW
