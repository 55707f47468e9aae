/*
 * Tests CSMSFrame::Interpolate, which blends frame a toward frame b by a factor from 0 to 1 and
 * writes the result into an out frame. Each test sets up a and b, calls Interpolate with a
 * component mask, a factor, flags, a sample rate and a residual ratio, and then checks the out
 * frame. The tests cover peak blending, the fading of one-sided peaks, phase wrapping, pitch in Hz
 * and in cents, resonances, residual stretching, components held by only one frame, and landmark
 * warping of the envelope curve.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "npw/base/envelope.h"
#include "npw/sms/frame.h"
#include "npw/sms/resonance.h"

namespace NPW {
namespace {

using namespace FrameBits;

constexpr uint8_t kBothFlags = 3;

// A frame with n peaks (frequencies, magnitudes, phases) at the given time.
void MakePeaks(CSMSFrame& f, int n, double time) {
  // Fresh peaks start out missing: frequency 0 and magnitude 10000.
  f.AllocatePeaks(n, Peaks);
  f.time = time;
}

TEST(NpwFrameInterpolation, FactorZeroReproducesAExceptTheFirstPhase) {
  CSMSFrame a, b, out;
  MakePeaks(a, 2, 0.0);
  MakePeaks(b, 2, 1.0);
  a.peakFrequencies[0] = 100.0f;
  a.peakFrequencies[1] = 200.0f;
  b.peakFrequencies[0] = 110.0f;
  b.peakFrequencies[1] = 230.0f;
  a.peakMagnitudes[0] = -10.0f;
  b.peakMagnitudes[0] = -20.0f;
  a.peakMagnitudes[1] = -5.0f;
  b.peakMagnitudes[1] = -7.0f;
  a.peakPhases[0] = 2.0f;
  b.peakPhases[0] = 1.0f;
  a.peakPhases[1] = 3.0f;
  b.peakPhases[1] = 0.5f;
  a.Interpolate(b, &out, FullComponentMask, 0.0f, kBothFlags, 44100, 1.0f);
  EXPECT_EQ(out.peakFrequencies[0], 100.0f);
  EXPECT_EQ(out.peakFrequencies[1], 200.0f);
  EXPECT_EQ(out.peakMagnitudes[0], -10.0f);
  EXPECT_EQ(out.peakPhases[0], 1.0f);  // the smaller first phase, not a blend
  EXPECT_EQ(out.peakPhases[1], 3.0f);
  // With factor 0 the out frame takes a's time.
  EXPECT_EQ(out.time, 0.0);
}

TEST(NpwFrameInterpolation, OneSidedPeaksFadeAndDrop) {
  CSMSFrame a, b, out;
  MakePeaks(a, 2, 0.0);
  MakePeaks(b, 2, 1.0);
  a.peakFrequencies[1] = 500.0f;
  a.peakMagnitudes[1] = -10.0f;
  // b's peak 1 is missing: frequency 0, magnitude 10000; index 0 is missing in both.
  a.peakMagnitudes[0] = 10000.0f;
  b.peakMagnitudes[0] = 10000.0f;
  // A peak held only by a keeps its frequency while its magnitude falls by 40 per unit of factor:
  // 0.49 * 40 = 19.6.
  a.Interpolate(b, &out, FullComponentMask, 0.49f, kBothFlags, 44100, 1.0f);
  EXPECT_EQ(out.peakFrequencies[1], 500.0f);
  EXPECT_NEAR(out.peakMagnitudes[1], -10.0f - 19.6f, 1e-4);
  EXPECT_EQ(out.peakMagnitudes[0], 10000.0f);
  // From factor 0.5 on, the one-sided peak is dropped and its frequency becomes 0.
  a.Interpolate(b, &out, FullComponentMask, 0.5f, kBothFlags, 44100, 1.0f);
  EXPECT_EQ(out.peakFrequencies[1], 0.0f);
}

TEST(NpwFrameInterpolation, PhasesTakeTheShorterWayRound) {
  CSMSFrame a, b, out;
  MakePeaks(a, 2, 0.0);
  MakePeaks(b, 2, 1.0);
  a.peakPhases[1] = 6.2f;
  b.peakPhases[1] = 0.1f;
  a.Interpolate(b, &out, PeakPhases, 0.5f, kBothFlags, 44100, 1.0f);
  // Going through 2pi from 6.2 to 0.1 is shorter, so b is raised by a turn. The midpoint, about
  // 6.29, is then brought back below 2pi to about 0.008.
  EXPECT_NEAR(out.peakPhases[1], 6.2 + (0.1 + 2 * M_PI - 6.2) * 0.5 - 2 * M_PI, 1e-5);
}

TEST(NpwFrameInterpolation, PitchInCentsAndUnvoicedSides) {
  struct Case {
    float a;
    float b;
    float factor;
    float expected;
  };
  // 220 Hz and 880 Hz meet at 440 Hz at factor 0.5, so the blend is in cents. When one side is 0,
  // the voiced side's pitch is used whatever the factor.
  const Case cases[] = {{220.0f, 880.0f, 0.5f, 440.0f}, {0.0f, 300.0f, 0.2f, 300.0f}, {0.0f, 300.0f, 0.9f, 300.0f},
                        {300.0f, 0.0f, 0.7f, 300.0f}};
  for (const Case& c : cases) {
    CSMSFrame a, b, out;
    a.mask = b.mask = Pitch;
    a.pitch = c.a;
    b.pitch = c.b;
    a.Interpolate(b, &out, FullComponentMask, c.factor, kBothFlags, 44100, 1.0f);
    EXPECT_NEAR(out.pitch, c.expected, 1e-2) << c.a << " " << c.b;
    EXPECT_FALSE(out.Has(PitchInCents));
  }
  // A in cents: B's Hz is converted and the result stays in cents.
  CSMSFrame a, b, out;
  a.mask = Pitch | PitchInCents;
  a.pitch = 0.0f;
  b.mask = Pitch;
  b.pitch = 880.0f;
  // a's 0 cents is 440 Hz and b's 880 Hz is +1200 cents, so halfway is 600 cents.
  a.Interpolate(b, &out, FullComponentMask, 0.5f, kBothFlags, 44100, 1.0f);
  EXPECT_NEAR(out.pitch, 600.0f, 1e-2);
  EXPECT_TRUE(out.Has(PitchInCents));
}

TEST(NpwFrameInterpolation, ResonancesBlendInCentsAndFadeWhenUnpaired) {
  CSMSFrame a, b, out;
  a.AllocateResonanceList(0, 2);
  b.AllocateResonanceList(0, 1);
  a.sets[0].list[0]->Set(500.0, -10.0, 100.0);
  b.sets[0].list[0]->Set(2000.0, -30.0, 300.0);
  a.sets[0].list[1]->Set(3000.0, -20.0, 150.0);
  // The centres 500 and 2000 blend in cents to 1000, and the amplitudes -10 and -30 blend to -20.
  // a's second resonance has no partner, so it keeps its centre while its amplitude drops from -20
  // to -60.
  a.Interpolate(b, &out, FullComponentMask, 0.5f, kBothFlags, 44100, 1.0f);
  ASSERT_EQ(out.sets[0].listCount, 2);
  EXPECT_NEAR(out.sets[0].list[0]->centre, 1000.0, 1e-2);
  EXPECT_NEAR(out.sets[0].list[0]->amplitude, -20.0, 1e-5);
  EXPECT_EQ(out.sets[0].list[1]->centre, 3000.0);
  EXPECT_NEAR(out.sets[0].list[1]->amplitude, -60.0, 1e-9);
}

TEST(NpwFrameInterpolation, NearestResidualStretches) {
  CSMSFrame a, b, out;
  FrameLayout layout;
  layout.mask = Residual;
  layout.residualSamples = 4;
  a.Allocate(layout, 1);
  b.Allocate(layout, 1);
  for (int i = 0; i < 4; ++i) a.residual[i] = static_cast<int16_t>(100 * i);
  // At factor 0.2, a's residual is used. A ratio of 0.5 doubles it to 8 samples: index 1 lies
  // halfway between 0 and 100, and index 6 repeats a[3] = 300. A ratio of 2 halves it to 2
  // samples.
  a.Interpolate(b, &out, Residual, 0.2f, kBothFlags, 44100, 0.5f);
  ASSERT_EQ(out.residualCount, 8);
  EXPECT_EQ(out.residual[1], 50);
  EXPECT_EQ(out.residual[6], 300);
  CSMSFrame out2;
  a.Interpolate(b, &out2, Residual, 0.2f, kBothFlags, 44100, 2.0f);
  ASSERT_EQ(out2.residualCount, 2);
  EXPECT_EQ(out2.residual[1], 200);
}

TEST(NpwFrameInterpolation, EnvelopePhasesOfOneFrameAndAbsentComponents) {
  CSMSFrame a, b, out;
  a.AllocateEnvelope(3, EnvelopeMagnitudes | EnvelopePhases, 1);
  b.AllocateEnvelope(3, EnvelopeMagnitudes, 1);
  // Envelope phases that only a holds are kept while the factor is below 0.5 and are dropped at
  // 0.6.
  a.Interpolate(b, &out, FullComponentMask, 0.3f, kBothFlags, 44100, 1.0f);
  EXPECT_TRUE(out.Has(EnvelopePhases));
  a.Interpolate(b, &out, FullComponentMask, 0.6f, kBothFlags, 44100, 1.0f);
  EXPECT_FALSE(out.Has(EnvelopePhases));
  // A requested component neither frame holds is not made.
  EXPECT_FALSE(out.Has(Residual | FeatureBlock | Pitch));
}

TEST(NpwFrameInterpolation, LandmarkWarpMovesTheEnvelopePeak) {
  CSMSFrame a, b, out;
  FrameLayout layout;
  layout.mask = PeakEnvelopeCurve | LandmarkCurve;
  a.Allocate(layout, 1);
  b.Allocate(layout, 1);
  for (CSMSFrame* f : {&a, &b}) {
    f->landmarkCurve->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 100.0f, 0.0f, 2, 0, 0);
  }
  // A's envelope peaks at 0.2, B's at 0.4; the landmarks match the two peaks.
  a.peakEnvelopeCurve->SetValue(0.2, 10.0f);
  b.peakEnvelopeCurve->SetValue(0.4, 10.0f);
  a.landmarkCurve->SetValue(0.2, 1.0f);
  b.landmarkCurve->SetValue(0.4, 1.0f);
  // The landmarks line up a's peak at 0.2 with b's at 0.4. Halfway, the warped curve puts a
  // full-height peak near 0.3.
  a.Interpolate(b, &out, FullComponentMask, 0.5f, kBothFlags, 44100, 1.0f);
  ASSERT_TRUE(out.Has(LandmarkCurve));
  // The warped blend peaks between the two (near 0.3) instead of holding two half-height bumps.
  EXPECT_NEAR(out.peakEnvelopeCurve->GetValue(0.3), 10.0f, 0.5f);
  EXPECT_LT(out.peakEnvelopeCurve->GetValue(0.2), 9.0f);
}

}  // namespace
}  // namespace NPW
