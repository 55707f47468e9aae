/*
 * Checks three curve builders: a linear stretch of a short array over a longer output, an envelope
 * through chosen frame peaks that leaves out steep dips, and a uniform envelope following spectrum
 * maxima within a reach given in Hz.
 */
#include "npw/base/spectrum_curves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/sms/frame.h"

namespace NPW {
namespace {

TEST(SpectrumCurves, StretchEnvelopeLinear) {
  const float values[2] = {10.0f, 20.0f};
  std::vector<float> out(9, -1.0f);
  StretchEnvelopeLinear(values, 2, out.data(), 8);
  // Two values over 8 outputs: the ends stay 0, the values land on indices 2 and 6 with steps of
  // 2.5 between them, and the first two samples rise from 0.
  const float expected[8] = {0.0f, 5.0f, 10.0f, 12.5f, 15.0f, 17.5f, 20.0f, 0.0f};
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
  EXPECT_EQ(out[8], -1.0f);  // nothing past M
}

TEST(SpectrumCurves, EnvelopeOverPeaksLeavesOutSteepDips) {
  CSMSFrame frame;
  const float hz[5] = {200, 400, 600, 800, 1000};
  const float db[5] = {-10, -12, -40, -14, -16};
  ASSERT_EQ(frame.AllocatePeaks(5, FrameBits::PeakMagnitudes | FrameBits::PeakFrequencies), 0);
  frame.peakCount = 5;
  for (int i = 0; i < 5; ++i) {
    frame.peakFrequencies[i] = hz[i];
    frame.peakMagnitudes[i] = db[i];
  }
  // Index 99 is past peakCount (5), so the builder must add no point for it.
  const int indices[6] = {0, 1, 2, 3, 4, 99 /* not a peak of the frame */};
  CEnvelope envelope;
  EnvelopeFromPeaks(envelope, 22050.0f, frame, indices, 6);
  ASSERT_EQ(envelope.GetPointCount(), 6);  // the ends, and every peak but the dip at 600 Hz
  // Positions are frequency over the 22050 Hz scale; the ends take the outer peaks' levels, -10 at
  // 0 and -16 at 1.
  EXPECT_FLOAT_EQ(envelope.GetValue(800.0 / 22050.0), -14.0f);
  EXPECT_FLOAT_EQ(envelope.GetValue(0.0), -10.0f);
  EXPECT_FLOAT_EQ(envelope.GetValue(1.0), -16.0f);
  // With 600 Hz left out, the curve there runs between the -12 and -14 neighbours, far above the
  // -40 dip.
  EXPECT_GT(envelope.GetValue(600.0 / 22050.0), -15.0f);
}

TEST(SpectrumCurves, EnvelopeOverSpectrumMaxima) {
  std::vector<float> spectrum(513, -60.0f);
  spectrum[100] = -10.0f;
  CEnvelope envelope;
  EnvelopeFromSpectrumMaxima(envelope, 1000.0f, 22050.0f, spectrum.data(), 513, 512);
  EXPECT_EQ(envelope.GetUniform(), 1);
  // 1000 Hz of 22050 Hz over 512 bins is about 23.2 bins; points further than that, plus one, from
  // bin 100 see only the -60 floor.
  const float reach = 1000.0f / 22050.0f * 512.0f;  // half-width in bins
  float highest = -1000.0f;
  for (int32_t i = 0; i < envelope.GetPointCount(); ++i) {
    const float bin = static_cast<float>(envelope.PointAt(i).position) * 512.0f;
    const float value = envelope.PointAt(i).value;
    // The end point keeps its default (0) where the steps do not land on it.
    if (envelope.PointAt(i).position == 1.0) {
      EXPECT_EQ(value, 0.0f);
      continue;
    }
    EXPECT_LE(value, -10.0f);
    if (std::abs(bin - 100.0f) > reach + 1.0f) {
      EXPECT_LE(value, -60.0f) << bin;
    }
    highest = std::max(highest, value);
  }
  // At least one point must catch the -10 maximum closely.
  EXPECT_GT(highest, -30.0f);
}

}  // namespace
}  // namespace NPW
