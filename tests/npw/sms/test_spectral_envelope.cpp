#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/sms/frame.h"

namespace NPW {
namespace {

using namespace FrameBits;

void SetPeaks(CSMSFrame& frame, const std::vector<float>& frequencies, const std::vector<float>& levels) {
  frame.AllocatePeaks(static_cast<int32_t>(frequencies.size()), PeakFrequencies | PeakMagnitudes);
  for (size_t i = 0; i < frequencies.size(); ++i) {
    frame.peakFrequencies[i] = frequencies[i];
    frame.peakMagnitudes[i] = levels[i];
  }
}

void SetPitch(CSMSFrame& frame, float hz) {
  frame.mask |= Pitch;
  frame.pitch = hz;
}

TEST(NpwComputeEnvelope, PeakLevelIsTheMeanAmplitudeOverFrequency) {
  // One peak of 0 dB at 1000 Hz over X = 2000: two triangles of 1000 Hz x 32768 / 2, mean 16384.
  CSMSFrame voiced;
  SetPeaks(voiced, {1000.0f}, {0.0f});
  SetPitch(voiced, 100.0f);
  EXPECT_EQ(voiced.ComputeEnvelope(0x2, 2000.0f), 0);
  EXPECT_TRUE(voiced.Has(PeakMagnitudeOffset));
  EXPECT_NEAR(voiced.peakMagnitudeOffset, 20.0 * std::log10(0.5), 1e-4);
  EXPECT_NEAR(voiced.peakMagnitudes[0], -20.0 * std::log10(0.5), 1e-4);
  // Unvoiced: the mean of a linear curve through the peaks with ends at 0 (a triangle of height 1).
  CSMSFrame unvoiced;
  SetPeaks(unvoiced, {1000.0f, 1500.0f}, {0.0f, 10000.0f});
  unvoiced.ComputeEnvelope(0x2, 2000.0f);
  EXPECT_NEAR(unvoiced.peakMagnitudeOffset, 20.0 * std::log10(0.5), 1e-3);
  EXPECT_EQ(unvoiced.peakMagnitudes[1], 10000.0f);  // a missing value stays missing
  // Undone by the conversion.
  voiced.ConvertComponents(0x2, 0, 0.0f, nullptr, 2000.0f, 2000.0f, 0.0f, nullptr, 0.0f, 0, 0, 0);
  EXPECT_NEAR(voiced.peakMagnitudes[0], 0.0f, 1e-4);
}

TEST(NpwComputeEnvelope, PeakCurveReadsBackThroughTheConversion) {
  CSMSFrame frame;
  SetPitch(frame, 200.0f);
  SetPeaks(frame, {1.0f, 2.0f, 3.0f, 4.0f}, {-10.0f, -14.0f, -20.0f, -30.0f});
  frame.ComputeEnvelope(0x1, 22050.0f);
  ASSERT_TRUE(frame.Has(PeakEnvelopeCurve));
  EXPECT_FALSE(frame.Has(PeakMagnitudes));
  const CEnvelope& curve = *frame.peakEnvelopeCurve;
  ASSERT_EQ(curve.GetPointCount(), 6);
  EXPECT_FLOAT_EQ(curve.PointAt(0).value, -13.0f);  // 3 dB below the first peak
  EXPECT_FLOAT_EQ(curve.PointAt(5).value, -33.0f);  // 3 dB below the last
  EXPECT_NEAR(curve.PointAt(2).position, 400.0 / 22050.0, 1e-9);
  frame.ConvertComponents(0x1, 0, 0.0f, nullptr, 22050.0f, 22050.0f, 0.0f, nullptr, 0.0f, 0, 0, 0);
  ASSERT_TRUE(frame.Has(PeakMagnitudes));
  const float want[4] = {-10.0f, -14.0f, -20.0f, -30.0f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(frame.peakMagnitudes[i], want[i], 1e-3) << i;
}

TEST(NpwComputeEnvelope, RelativeFrequenciesEnvelopeAndResidual) {
  struct Case {
    std::vector<float> frequencies;
    std::vector<float> want;
  };
  for (const Case& c : {Case{{1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}}, Case{{0.0f, 4.0f}, {0.0f, 4.0f}},
                        Case{{200.0f, 400.0f}, {1.0f, 2.0f}}}) {
    CSMSFrame frame;
    SetPeaks(frame, c.frequencies, std::vector<float>(c.frequencies.size(), 0.0f));
    frame.pitch = 200.0f;  // a pitch value without its bit
    frame.ComputeEnvelope(0x4, 22050.0f);
    EXPECT_TRUE(frame.Has(Pitch));
    EXPECT_TRUE(frame.Has(ExtraValue));
    EXPECT_EQ(std::vector<float>(frame.peakFrequencies.data(), frame.peakFrequencies.data() + frame.peakCount), c.want);
  }

  // Envelope level and curve, undone by the conversions 0x18.
  CSMSFrame frame;
  frame.AllocateEnvelope(5, EnvelopeMagnitudes, 1);
  const float values[5] = {-10.0f, -20.0f, -30.0f, -25.0f, -40.0f};
  for (int i = 0; i < 5; ++i) frame.envelopeMagnitudes[i] = values[i];
  frame.ComputeEnvelope(0x18, 22050.0f);
  ASSERT_TRUE(frame.Has(EnvelopeCurve));
  EXPECT_TRUE(frame.Has(EnvelopeMagnitudeOffset));
  EXPECT_FALSE(frame.Has(EnvelopeMagnitudes));
  EXPECT_EQ(frame.envelopeCurve->GetUniform(), 1);
  frame.ConvertComponents(0x18, 4, 0.0f, nullptr, 22050.0f, 22050.0f, 0.0f, nullptr, 0.0f, 0, 0, 0);
  ASSERT_EQ(frame.envelopeCount, 5);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(frame.envelopeMagnitudes[i], values[i], 1e-3) << i;

  // Residual level: the mean absolute sample; the samples stay.
  CSMSFrame residual;
  residual.Allocate({Residual, 0, 0, 2}, 1);
  residual.residual[0] = 100;
  residual.residual[1] = -300;
  residual.ComputeEnvelope(0x20, 22050.0f);
  EXPECT_TRUE(residual.Has(ResidualScale));
  EXPECT_EQ(residual.residualScale, 200.0f);
  EXPECT_EQ(residual.residual[1], -300);
}

TEST(NpwComputeEnvelope, DamagedFramesGiveDefinedResults) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::function<void(CSMSFrame&)>> frames = {
      [](CSMSFrame&) {},
      [](CSMSFrame& f) { f.mask |= Peaks | EnvelopeArrays | Residual; },  // bits without storage
      [nan](CSMSFrame& f) { SetPeaks(f, {nan, -FLT_MAX, FLT_MAX}, {nan, -FLT_MAX, FLT_MAX}); },
      [](CSMSFrame& f) {
        SetPeaks(f, {100.0f}, {-FLT_MAX});  // silent: no level to take off
        SetPitch(f, 100.0f);
      },
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    for (float X : {22050.0f, 0.0f, -1.0f, nan}) {
      CSMSFrame frame;
      frames[i](frame);
      EXPECT_EQ(frame.ComputeEnvelope(0x3F, X), 0) << i;
      CEnvelope curve;
      frame.PeaksToEnvelope(&curve, X);
    }
  }
  CSMSFrame silent;
  SetPeaks(silent, {100.0f}, {-FLT_MAX});
  SetPitch(silent, 100.0f);
  silent.ComputeEnvelope(0x2, 22050.0f);
  EXPECT_FALSE(silent.Has(PeakMagnitudeOffset));
  EXPECT_EQ(silent.peakMagnitudes[0], -FLT_MAX);
}

TEST(NpwPeaksToEnvelope, BandsFromThePitchAndTheFloor) {
  // Pitch 100 Hz: bands start 250 Hz wide (1.5 x 100 raised to 250), centres at 125, 375, ...
  CSMSFrame frame;
  SetPitch(frame, 100.0f);
  std::vector<float> frequencies;
  std::vector<float> levels;
  for (int k = 1; k <= 60; ++k) {
    frequencies.push_back(static_cast<float>(k));
    levels.push_back(k == 25 ? -20.0f : -60.0f);  // one loud harmonic at 2500 Hz
  }
  SetPeaks(frame, frequencies, levels);
  CEnvelope curve;
  frame.PeaksToEnvelope(&curve, 22050.0f);
  ASSERT_GT(curve.GetPointCount(), 5);
  EXPECT_NEAR(curve.PointAt(1).position * 22050.0, 125.0, 1e-3);
  EXPECT_NEAR(curve.PointAt(2).position * 22050.0, 375.0, 1e-3);
  // The first band of 250 Hz holds harmonics 1 and 2 at -60; every later peak scores too, faded by at
  // most 30 dB, so the loud one at 2500 Hz counts with -50: the mean of -50, -60, -60.
  EXPECT_NEAR(curve.PointAt(1).value, -170.0f / 3.0f, 1e-4);
  EXPECT_EQ(curve.PointAt(0).value, curve.PointAt(1).value);
  // Points up to 3500 Hz from the third on are raised to 13 dB below the loudest peak of 2..3.5 kHz.
  for (int32_t j = 2; j < curve.GetPointCount() && curve.PointAt(j).position * 22050.0 <= 3500.0; ++j) {
    EXPECT_GE(curve.PointAt(j).value, -33.0f) << j;
  }
  // Without peaks nothing is written.
  CEnvelope untouched;
  CSMSFrame empty;
  empty.PeaksToEnvelope(&untouched, 22050.0f);
  EXPECT_EQ(untouched.GetPointCount(), 0);
}

}  // namespace
}  // namespace NPW
