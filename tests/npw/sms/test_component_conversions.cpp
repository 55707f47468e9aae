#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "epr_test_support.h"
#include "npw/base/envelope.h"
#include "npw/sms/frame.h"

namespace NPW {
namespace {

using namespace FrameBits;

int Convert(CSMSFrame& frame, uint64_t request, float perfectHarmonic = 0.0f, const SineEnhancement* enhance = nullptr,
            float scale = 22050.0f, float maxSine = 22050.0f, int32_t envelopePoints = 0) {
  return frame.ConvertComponents(request, envelopePoints, perfectHarmonic, enhance, scale, maxSine, 0.0f, nullptr, 0.0f,
                                 0, 0, 0);
}

void SetPeaks(CSMSFrame& frame, std::initializer_list<float> frequencies, float pitchHz) {
  frame.AllocatePeaks(static_cast<int32_t>(frequencies.size()), PeakFrequencies | PeakPhases);
  int i = 0;
  for (float f : frequencies) frame.peakFrequencies[i++] = f;
  frame.mask |= Pitch;
  frame.pitch = pitchHz;
}

TEST(NpwConversions, FrequenciesFromThePitch) {
  CSMSFrame frame;
  SetPeaks(frame, {1, 2, 3}, 200.0f);
  ASSERT_EQ(Convert(frame, 0x4), 0);
  EXPECT_EQ(frame.peakFrequencies[0], 200.0f);
  EXPECT_EQ(frame.peakFrequencies[2], 600.0f);
  EXPECT_FALSE(frame.Has(Pitch));
  EXPECT_EQ(frame.pitch, 200.0f);  // the value stays
  // Once consumed, running it again changes nothing.
  Convert(frame, 0x4);
  EXPECT_EQ(frame.peakFrequencies[2], 600.0f);

  CSMSFrame snapped;
  SetPeaks(snapped, {1.02f, 0.0f, 2.97f}, 100.0f);
  Convert(snapped, 0x4, 1.0f);
  EXPECT_EQ(snapped.peakFrequencies[0], 100.0f);
  EXPECT_EQ(snapped.peakFrequencies[1], 0.0f);
  EXPECT_EQ(snapped.peakFrequencies[2], 300.0f);

  // Enhancement grows the peaks to min(trunc(max / pitch), Enhance) and drops the phases.
  CSMSFrame grown;
  SetPeaks(grown, {1, 2}, 200.0f);
  SineEnhancement enhance;
  enhance.Enhance = 10;
  Convert(grown, 0x4, 0.0f, &enhance, 22050.0f, 1000.0f);
  ASSERT_EQ(grown.peakCount, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(grown.peakFrequencies[i], 200.0f * (i + 1)) << i;
  EXPECT_FALSE(grown.Has(PeakPhases));

  // A maximum far beyond int32 harmonics saturates instead of wrapping to a negative count.
  CSMSFrame huge;
  huge.mask |= Pitch;
  huge.pitch = 1e-30f;
  enhance.Enhance = 3;
  Convert(huge, 0x4, 0.0f, &enhance, 22050.0f, 1e30f);
  ASSERT_TRUE(huge.Has(PeakFrequencies));
  EXPECT_EQ(huge.peakCount, 3);
}

TEST(NpwConversions, PeakMagnitudesFromTheCurve) {
  CSMSFrame frame;
  frame.AllocatePeaks(2, PeakFrequencies);
  frame.peakFrequencies[0] = 500.0f;
  frame.peakFrequencies[1] = 9000.0f;
  frame.AllocateVoiceModel(PeakEnvelopeCurve, 1);
  CEnvelope& curve = *frame.peakEnvelopeCurve;
  curve.SetValue(0.0, -10.0f);
  curve.SetValue(0.1, -20.0f);
  curve.SetValue(0.5, -30.0f);
  curve.SetValue(1.0, -50.0f);
  const float at09 = curve.GetValue(0.9);
  frame.peakMagnitudeOffset = 2.0f;
  frame.mask |= PeakMagnitudeOffset;
  Convert(frame, 0x1 | 0x2, 0.0f, nullptr, 10000.0f, 22050.0f);
  ASSERT_TRUE(frame.Has(PeakMagnitudes));
  EXPECT_FLOAT_EQ(frame.peakMagnitudes[0], -20.0f - 7.5f + 2.0f);
  EXPECT_FLOAT_EQ(frame.peakMagnitudes[1], at09 + 2.0f);
  EXPECT_FALSE(frame.Has(PeakEnvelopeCurve));
  EXPECT_FALSE(frame.Has(PeakMagnitudeOffset));
  EXPECT_NE(frame.peakEnvelopeCurve, nullptr);  // kept for reuse
}

TEST(NpwConversions, PeakMagnitudesFromTheEpRModelLeaveTheOffset) {
  test::KnownModel model;
  model.resonances = {{800.0, 6.0, 200.0}};
  CSMSFrame frame;
  test::SetModel(frame, model);
  SetPeaks(frame, {400.0f, 800.0f, 0.0f, 30000.0f}, 400.0f);
  frame.mask &= ~Pitch;
  frame.peakPhases[1] = 0.5f;
  frame.peakMagnitudeOffset = 3.0f;
  frame.mask |= PeakMagnitudeOffset;
  Convert(frame, 0x1 | 0x2);
  float level = 0.0f;
  float phase = 0.0f;
  frame.EvaluateEpR(400.0f, 22050.0f, &level, &phase, 0, nullptr);
  EXPECT_FLOAT_EQ(frame.peakMagnitudes[0], level);
  EXPECT_FLOAT_EQ(frame.peakPhases[0], phase);
  EXPECT_EQ(frame.peakPhases[1], 0.5f);  // a phase that was set stays
  EXPECT_EQ(frame.peakMagnitudes[2], CSMSFrame::kNoMagnitude);
  EXPECT_EQ(frame.peakMagnitudes[3], CSMSFrame::kNoMagnitude);
  EXPECT_TRUE(frame.Has(PeakMagnitudeOffset));
}

TEST(NpwConversions, EnvelopeFromTheCurveAndItsOffset) {
  CSMSFrame frame;
  frame.AllocateEnvelopeCurve(EnvelopeCurve, 1);
  ASSERT_NE(frame.envelopeCurve, nullptr);
  frame.envelopeCurve->Setup(tkz::kEnvelopeSamples, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -200, 200, 0, 100, 0, 0);
  for (int i = 0; i < 100; ++i) frame.envelopeCurve->SetValueAt(i, static_cast<float>(i) - 50.0f);
  Convert(frame, 0x8, 0.0f, nullptr, 22050.0f, 22050.0f, 99);
  ASSERT_EQ(frame.envelopeCount, 100);
  for (int i : {0, 37, 99}) EXPECT_EQ(frame.envelopeMagnitudes[i], i - 50.0f);
  EXPECT_FALSE(frame.Has(EnvelopeCurve));

  // The offset leaves missing values missing.
  frame.envelopeMagnitudes[3] = CSMSFrame::kNoMagnitude;
  frame.envelopeMagnitudeOffset = 4.0f;
  frame.mask |= EnvelopeMagnitudeOffset;
  Convert(frame, 0x10);
  EXPECT_EQ(frame.envelopeMagnitudes[3], CSMSFrame::kNoMagnitude);
  EXPECT_EQ(frame.envelopeMagnitudes[4], -42.0f);
  EXPECT_FALSE(frame.Has(EnvelopeMagnitudeOffset));

  // A point count of 1 takes the single value.
  CSMSFrame single;
  single.AllocateEnvelopeCurve(EnvelopeCurve, 1);
  single.envelopeCurve->SetValue(123456.0, 7.0f);
  Convert(single, 0x8, 0.0f, nullptr, 22050.0f, 22050.0f, 0);
  ASSERT_EQ(single.envelopeCount, 1);
  EXPECT_EQ(single.envelopeMagnitudes[0], 7.0f);
}

TEST(NpwConversions, ResidualScaling) {
  CSMSFrame frame;
  FrameLayout layout;
  layout.mask = Residual;
  layout.residualSamples = 3;
  frame.Allocate(layout, 1);
  frame.residual[0] = 100;
  frame.residual[1] = -300;
  frame.residual[2] = 30000;
  frame.residualScale = 2.5f;
  frame.mask |= ResidualScale;
  Convert(frame, 0x20);
  EXPECT_EQ(frame.residual[0], 250);
  EXPECT_EQ(frame.residual[1], -750);
  EXPECT_EQ(frame.residual[2], static_cast<int16_t>(75000 & 0xFFFF));  // low 16 bits
  EXPECT_FALSE(frame.Has(ResidualScale));
}

TEST(NpwConversions, SamplingTheModelIntoTheEnvelope) {
  test::KnownModel model;
  model.resonances = {{1000.0, 8.0, 200.0}, {3000.0, 4.0, 300.0}};
  CSMSFrame frame;
  test::SetModel(frame, model);
  const int n = 64;
  ASSERT_EQ(frame.SampleEpRToEnvelope(n, 22050.0f, 0), 0);
  ASSERT_TRUE(frame.Has(EnvelopeMagnitudes));
  EXPECT_FALSE(frame.Has(Peaks));
  ASSERT_EQ(frame.envelopeCount, n);
  // Point i >= 1 holds the model at (i + 1) F / n, relative to gain - 100.
  for (int i : {1, 5, 20, 40}) {
    float level = 0.0f;
    frame.EvaluateEpR((i + 1) * 22050.0f / n, 22050.0f, &level, nullptr, 0, nullptr);
    EXPECT_NEAR(frame.envelopeMagnitudes[i], level - (model.gain - 100.0f), 1e-3) << i;
  }
  EXPECT_EQ(frame.envelopeMagnitudes[0], frame.envelopeMagnitudes[1]);
  EXPECT_EQ(frame.envelopeMagnitudes[n - 1], frame.envelopeMagnitudes[n - 2]);
}

}  // namespace
}  // namespace NPW

namespace NPW {
namespace {

using namespace FrameBits;

// A curve whose value at every position is its frequency in kHz, so a looked-up magnitude tells the
// frequency it was looked up at (frequency scale 10000 Hz: value = 10 x position).
void FrequencyRamp(CSMSFrame& frame) {
  frame.AllocateVoiceModel(PeakEnvelopeCurve, 1);
  CEnvelope& curve = *frame.peakEnvelopeCurve;
  for (int k = 0; k <= 100; ++k) curve.SetValue(k / 100.0, 10.0f * k / 100.0f - 20.0f);
}

// Magnitudes shifted with the pitch take the pitch the frame stores, whether its Pitch bit is still set
// or not: with the frequencies made from the pitch in the same request (which takes the bit off), in an
// earlier call, or harmonic numbers beside a pitch whose bit was never set. Harmonics 1-3 of 200 Hz
// shifted by half the pitch are looked up at 100, 300 and 500 Hz every time. Read as absent whenever
// the bit is clear, the pitch would leave the harmonic numbers without a bit at 0.5, 1 and 1.5 Hz, and
// shift frequencies made by an earlier 0x4 by half of each (to 100, 200 and 300 Hz).
TEST(NpwConversions, ShiftWithPitchTakesTheStoredPitchWithOrWithoutItsBit) {
  struct Case {
    std::vector<uint64_t> calls;
    bool pitchBit;
  };
  for (const Case& c : {Case{{0x4 | 0x1}, true}, Case{{0x1}, true}, Case{{0x4, 0x1}, true}, Case{{0x1}, false}}) {
    CSMSFrame frame;
    frame.AllocatePeaks(3, PeakFrequencies);
    for (int i = 0; i < 3; ++i) frame.peakFrequencies[i] = static_cast<float>(i + 1);  // harmonic numbers
    if (c.pitchBit) frame.mask |= Pitch;
    frame.pitch = 200.0f;
    FrequencyRamp(frame);
    for (uint64_t request : c.calls) {
      frame.ConvertComponents(request, 0, 0.0f, nullptr, 10000.0f, 22050.0f, 0.0f, nullptr, 0.5f, 0, 0, 0);
    }
    const std::string what = "calls " + std::to_string(c.calls.size()) + ", first " + std::to_string(c.calls[0]) +
                             ", bit " + std::to_string(c.pitchBit);
    ASSERT_TRUE(frame.Has(PeakMagnitudes)) << what;
    const float expected[3] = {100.0f, 300.0f, 500.0f};
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(frame.peakMagnitudes[i], expected[i] / 1000.0f - 20.0f, 1e-3f) << what << ", peak " << i;
    }
  }
}

// Frequencies 0x4 has taken in hand are in Hz for 0x1 in the same request, though the first is still
// below 5 Hz: harmonic numbers that start with a zero entry (0, 1, 2, 3 of a 200 Hz pitch) made into 0,
// 200, 400 and 600 Hz, and frequencies 0x4 found in Hz already (0, 300, 600 Hz, left as they are), are
// looked up where they stand. Counted as harmonic numbers once more they would be multiplied by the
// pitch (a second time) and read at 40, 80 and 120 kHz, or 60 and 120 kHz.
TEST(NpwConversions, FrequenciesMadeFromThePitchAreNotMultipliedByItAgain) {
  struct Case {
    std::vector<float> frequencies;
    std::vector<float> lookedUpAt;  // Hz, from the second peak on (0 Hz has no magnitude)
  };
  for (const Case& c : {Case{{0.0f, 1.0f, 2.0f, 3.0f}, {200.0f, 400.0f, 600.0f}},
                        Case{{0.0f, 300.0f, 600.0f}, {300.0f, 600.0f}}}) {
    const int count = static_cast<int>(c.frequencies.size());
    CSMSFrame frame;
    frame.AllocatePeaks(count, PeakFrequencies);
    for (int i = 0; i < count; ++i) frame.peakFrequencies[i] = c.frequencies[static_cast<size_t>(i)];
    frame.mask |= Pitch;
    frame.pitch = 200.0f;
    FrequencyRamp(frame);
    frame.ConvertComponents(0x4 | 0x1, 0, 0.0f, nullptr, 10000.0f, 22050.0f, 0.0f, nullptr, 0.0f, 0, 0, 0);
    const std::string what = "second frequency " + std::to_string(c.frequencies[1]);
    ASSERT_TRUE(frame.Has(PeakMagnitudes)) << what;
    EXPECT_EQ(frame.peakMagnitudes[0], CSMSFrame::kNoMagnitude) << what;  // 0 Hz has no magnitude
    for (int i = 1; i < count; ++i) {
      const float looked = (frame.peakMagnitudes[i] + 20.0f) * 1000.0f;  // the frequency looked up at
      EXPECT_NEAR(looked, c.lookedUpAt[static_cast<size_t>(i - 1)], 0.5f) << what << ", peak " << i;
    }
  }
}

// The shape compression maps the new range onto the old one (through the mapping curve), moves or
// scales what lies outside it, and the nearest-point flag reads the curve's nearest point; peaks above
// the curve's last inner point follow the enhancement slope.
TEST(NpwConversions, ShapeCompressionNearestPointAndSlopeEnhancement) {
  auto lookup = [](float f, const ShapeCompression* compression, int32_t nearest, const SineEnhancement* enhance) {
    CSMSFrame frame;
    frame.AllocatePeaks(1, PeakFrequencies);
    frame.peakFrequencies[0] = f;
    FrequencyRamp(frame);
    frame.ConvertComponents(0x1, 0, 0.0f, enhance, 10000.0f, 22050.0f, 0.0f, compression, 0.0f, nearest, 0, 0);
    return (frame.peakMagnitudes[0] + 20.0f) * 1000.0f;  // back to the frequency looked up at
  };
  CEnvelope mapping;
  mapping.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 2, 0, 0);
  mapping.SetValue(0.0, 0.0f);
  mapping.SetValue(0.5, 0.25f);  // the first half of the new range onto the first quarter of the old
  mapping.SetValue(1.0, 1.0f);
  ShapeCompression c;
  c.AttSineShapeExpCompOldCenter = 2000.0f;  // old range 1500 .. 2500
  c.AttSineShapeExpCompOldRange = 1000.0f;
  c.AttSineShapeExpCompNewCenter = 3000.0f;  // new range 2000 .. 4000
  c.AttSineShapeExpCompNewRange = 2000.0f;
  c.AttSineShapeExpCompRangeMapping = &mapping;
  // Inside the new range: 3000 Hz is halfway, mapped to a quarter of the old range.
  EXPECT_NEAR(lookup(3000.0f, &c, 0, nullptr), 1500.0f + 1000.0f * 0.25f, 0.5f);
  // Below it the curve path scales from its first inner point G (100 Hz): g = (1500 - 100) / (2000 - 100).
  EXPECT_NEAR(lookup(1100.0f, &c, 0, nullptr), (1100.0f - 2000.0f) * (1400.0f / 1900.0f) + 1500.0f, 0.5f);
  // Above it up to the last inner point Hc (9900 Hz): u = (9900 - 2500) / (9900 - 4000).
  EXPECT_NEAR(lookup(5000.0f, &c, 0, nullptr), (5000.0f - 4000.0f) * (7400.0f / 5900.0f) + 2500.0f, 0.5f);
  // With the move flags the outside parts are shifted instead.
  c.AttSineShapeExpCompMoveDown = 1;
  c.AttSineShapeExpCompMoveUp = 1;
  EXPECT_NEAR(lookup(1100.0f, &c, 0, nullptr), 1100.0f - 2000.0f + 1500.0f, 0.5f);
  EXPECT_NEAR(lookup(5000.0f, &c, 0, nullptr), 5000.0f - 4000.0f + 2500.0f, 0.5f);

  // Nearest point: 1234 Hz reads the point at 1200 Hz (position 0.12), not the line between.
  EXPECT_NEAR(lookup(1234.0f, nullptr, 1, nullptr), 1200.0f, 1e-2f);
  EXPECT_NEAR(lookup(1234.0f, nullptr, 0, nullptr), 1234.0f, 0.5f);

  // Above Hc the enhancement slope continues from the last inner point: 9950 Hz is 50 Hz past it.
  SineEnhancement enhance;
  enhance.EnhanceSlope = 0.1f;
  enhance.EnhanceUpGain = 3.0f;
  CSMSFrame frame;
  frame.AllocatePeaks(1, PeakFrequencies);
  frame.peakFrequencies[0] = 9950.0f;
  FrequencyRamp(frame);
  const float atHc = frame.peakEnvelopeCurve->GetValue(0.99);
  frame.ConvertComponents(0x1, 0, 0.0f, &enhance, 10000.0f, 22050.0f, 0.0f, nullptr, 0.0f, 0, 0, 0);
  EXPECT_NEAR(frame.peakMagnitudes[0], 50.0f * 0.1f + atHc + 3.0f, 1e-3f);
}

}  // namespace
}  // namespace NPW
