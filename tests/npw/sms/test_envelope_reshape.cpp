#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/sms/frame.h"

namespace NPW {
namespace {

using namespace FrameBits;

// Pitch 500 Hz with harmonics 1, 2, 3 at -20 dB; an envelope of 442 bins (50 Hz each over 0..22050 Hz)
// at -40 dB, a deep dip at bin 14 and a shallower one at bin 16 between the first two harmonics (bins
// 10 and 20), and nothing between the second and the third (bins 20 and 30).
void BuildFrame(CSMSFrame& frame) {
  frame.mask |= Pitch;
  frame.pitch = 500.0f;
  frame.AllocatePeaks(3, PeakFrequencies | PeakMagnitudes);
  for (int i = 0; i < 3; ++i) {
    frame.peakFrequencies[i] = static_cast<float>(i + 1);
    frame.peakMagnitudes[i] = -20.0f;
  }
  frame.AllocateEnvelope(442, EnvelopeMagnitudes, 1);
  for (int k = 0; k < 442; ++k) frame.envelopeMagnitudes[k] = -40.0f;
  frame.envelopeMagnitudes[10] = -15.0f;  // above its peak: the stretch is pulled down after the move
  frame.envelopeMagnitudes[14] = -50.0f;
  frame.envelopeMagnitudes[16] = -45.0f;
}

// A linear curve over 0..22050 Hz falling by 1 dB per kHz from 0 dB.
void BuildSlope(CEnvelope& curve) {
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -100.0f, 100.0f, 0.0f, 2, 0, 0);
  curve.SetValue(0.0, 0.0f);
  curve.SetValue(1.0, -22.05f);
}

TEST(NpwEnvelopeReshape, PeaksTakeTheCurveAndTheirStretchesMoveAlong) {
  CSMSFrame frame;
  BuildFrame(frame);
  std::vector<float> before(frame.envelopeMagnitudes.data(), frame.envelopeMagnitudes.data() + 442);
  CEnvelope curve;
  BuildSlope(curve);
  frame.ReshapeEnvelopeByPeaks(&curve, 22050.0f, nullptr);
  EXPECT_NEAR(frame.peakMagnitudes[0], -0.5f, 1e-4);
  EXPECT_NEAR(frame.peakMagnitudes[1], -1.0f, 1e-4);
  EXPECT_NEAR(frame.peakMagnitudes[2], -1.5f, 1e-4);
  // Stretches: [0, 14) up to the deepest dip, [14, 25) up to the midway bin (no dip between bins 20
  // and 30), [25, 33) three bins past the last peak; the rest stays.
  for (int k = 0; k < 442; ++k) {
    float expected = before[k];
    if (k < 14) {
      expected += 19.5f - 5.0f;  // moved by 19.5 dB, then down so that bin 10 meets its peak's -0.5 dB
    } else if (k < 25) {
      expected += 19.0f;
    } else if (k < 33) {
      expected += 18.5f;
    }
    EXPECT_NEAR(frame.envelopeMagnitudes[k], expected, 1e-4) << k;
  }
}

TEST(NpwEnvelopeReshape, WarpMissingValuesAndFramesItCannotReshape) {
  CEnvelope curve;
  BuildSlope(curve);
  {
    // The warp sends every peak to 2205 Hz: each reads -2.205 dB there.
    CSMSFrame frame;
    BuildFrame(frame);
    CEnvelope warp;
    warp.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 1.0f, 0.1f, 2, 0, 0);
    frame.ReshapeEnvelopeByPeaks(&curve, 22050.0f, &warp);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(frame.peakMagnitudes[i], -2.205f, 1e-4) << i;
  }
  {
    // A peak without a value keeps it and leaves its stretch; an envelope value missing stays missing.
    CSMSFrame frame;
    BuildFrame(frame);
    frame.peakMagnitudes[1] = CSMSFrame::kNoMagnitude;
    frame.envelopeMagnitudes[5] = CSMSFrame::kNoMagnitude;
    frame.ReshapeEnvelopeByPeaks(&curve, 22050.0f, nullptr);
    EXPECT_EQ(frame.peakMagnitudes[1], CSMSFrame::kNoMagnitude);
    EXPECT_EQ(frame.envelopeMagnitudes[5], CSMSFrame::kNoMagnitude);
    EXPECT_EQ(frame.envelopeMagnitudes[20], -40.0f);
    EXPECT_NEAR(frame.envelopeMagnitudes[30], -40.0f + 18.5f, 1e-4);
  }
  // Frames it cannot reshape are left as they are: unvoiced, no envelope, no curve, a bad scale, and
  // damaged frequencies (NaN, negative, far above the envelope's range).
  struct Case {
    const char* name;
    float pitch;
    bool envelope;
    bool withCurve;
    float scale;
    float frequency;
  };
  const Case cases[] = {
      {"unvoiced", 0.0f, true, true, 22050.0f, 1.0f},
      {"no envelope", 500.0f, false, true, 22050.0f, 1.0f},
      {"no curve", 500.0f, true, false, 22050.0f, 1.0f},
      {"zero scale", 500.0f, true, true, 0.0f, 1.0f},
      {"NaN scale", 500.0f, true, true, std::nanf(""), 1.0f},
      {"NaN frequency", 500.0f, true, true, 22050.0f, std::nanf("")},
      {"negative frequency", 500.0f, true, true, 22050.0f, -3.0f},
      {"beyond the envelope", 500.0f, true, true, 22050.0f, FLT_MAX},
  };
  for (const Case& c : cases) {
    CSMSFrame frame;
    BuildFrame(frame);
    frame.pitch = c.pitch;
    for (int i = 0; i < 3; ++i) frame.peakFrequencies[i] = c.frequency;
    if (!c.envelope) frame.mask &= ~EnvelopeMagnitudes;
    std::vector<float> before(frame.envelopeMagnitudes.data(), frame.envelopeMagnitudes.data() + 442);
    frame.ReshapeEnvelopeByPeaks(c.withCurve ? &curve : nullptr, c.scale, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frame.peakMagnitudes[i], -20.0f) << c.name;
    for (int k = 0; k < 442; ++k) ASSERT_EQ(frame.envelopeMagnitudes[k], before[k]) << c.name << " " << k;
  }
}

}  // namespace
}  // namespace NPW
