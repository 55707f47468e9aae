#include <gtest/gtest.h>

#include <cmath>

#include "epr_test_support.h"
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

}  // namespace
}  // namespace NPW
