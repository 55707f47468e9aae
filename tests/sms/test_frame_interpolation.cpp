/*
 * Tests CSMSFrame::Interpolate and CResonance::Interpolate, which blend two frames or two
 * resonances at a position t, where 0 gives the first and 1 gives the second, and write the result
 * into an output. Helper functions fill frames with peaks, resonances, residual samples and linear
 * curves. Each test then checks the output's arrays, counts and mask flags against values worked
 * out by hand. Together the tests fix the rules for components held by one frame only, arrays of
 * unequal length (copy, pad with zeros, or fade by a fixed decibel distance), phases and pitches
 * (shortest arc, cents), the residual (blend, or select and resample) and curves warped by markers
 * or resonances. An output that is also one of the inputs is rejected with status 5.
 */
#include "sms/frame_interpolation.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "base/curves/envelope.h"
#include "sms/amplitude.h"
#include "sms/frame.h"
#include "sms/resonance.h"

namespace TKZ5 {
namespace {

using namespace FrameBits;
using InterpolationOptions::kFadeUnmatched;
using InterpolationOptions::kSelectResidual;

// Magnitude that marks a peak slot holding no peak; where neither frame has a real magnitude it
// must pass through unchanged, even with fading on.
constexpr float kMissing = CSMSFrame::kMissingMagnitude;

// Copies the first n entries into a vector so that whole arrays compare in one EXPECT_EQ; n must
// not exceed what the array holds.
std::vector<float> Values(const FrameArray<float>& array, int n) { return {array.data(), array.data() + n}; }

// Peaks given as {frequency, magnitude, phase} columns of equal length.
void SetPeaks(CSMSFrame& frame, const std::vector<float>& frequencies, const std::vector<float>& magnitudes,
              const std::vector<float>& phases) {
  const int n = static_cast<int>(frequencies.size());
  // An ASSERT inside a void helper only leaves the helper, so a failed allocation is reported but
  // the calling test keeps running; all three peak columns come from the kPeaks mask.
  ASSERT_EQ(frame.AllocatePeaks(n, kPeaks, 1), 0);
  for (int i = 0; i < n; ++i) {
    frame.peakFrequencies[i] = frequencies[i];
    frame.peakMagnitudes[i] = magnitudes[i];
    frame.peakPhases[i] = phases[i];
  }
}

// Each later resonance is 1 dB quieter and 10 Hz wider than the one before it: with the default
// -6, index 0 is -6 dB at 100 Hz and index 1 is -7 dB at 110 Hz. The resonance tests derive their
// expected amplitudes from this step.
void SetResonances(CSMSFrame& frame, const std::vector<double>& frequencies, double amplitude = -6.0) {
  ASSERT_EQ(frame.AllocateResonanceList(0, static_cast<int>(frequencies.size()), 1), 0);
  for (size_t i = 0; i < frequencies.size(); ++i) {
    frame.resonances[i]->Set(frequencies[i], amplitude - static_cast<double>(i), 100.0 + 10.0 * i);
  }
}

void SetResidual(CSMSFrame& frame, const std::vector<int16_t>& samples) {
  FrameLayout layout;
  // Only the residual is requested, with room for exactly the given number of samples.
  layout.mask = kResidual;
  layout.residualSamples = static_cast<int>(samples.size());
  ASSERT_EQ(frame.Allocate(layout, 1), 0);
  for (size_t i = 0; i < samples.size(); ++i) frame.residual[static_cast<int>(i)] = samples[i];
}

// A linear point curve with the given points, range -200..200.
void SetCurve(CEnvelope& curve, const std::vector<std::pair<double, float>>& points) {
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -200.0f, 200.0f, 0.0f, 1, 0, 0);
  for (const auto& [x, v] : points) curve.SetValue(x, v);
}

// ---------------------------------------------------------------------------------------------------
// Resonances

TEST(ResonanceInterpolation, BlendsFrequencyInCentsAndTheRestLinearly) {
  CResonance a;
  CResonance b;
  CResonance out;
  a.Set(1000.0, -10.0, 100.0);
  b.Set(4000.0, -30.0, 300.0);
  // 1000 to 4000 Hz spans two octaves (2400 cents), so halfway is 1200 cents above 1000 Hz, which
  // is 2000 Hz; a linear blend would give 2500. Amplitude (-10 to -30) and bandwidth (100 to 300)
  // blend linearly to -20 and 200.
  EXPECT_EQ(a.Interpolate(&b, &out, 0.5f), 0);
  EXPECT_NEAR(out.frequency, 2000.0, 1e-6);  // halfway on a musical scale
  EXPECT_DOUBLE_EQ(out.amplitude, -20.0);
  EXPECT_DOUBLE_EQ(out.bandwidth, 200.0);
  // linearGain must equal DbToAmplitude of the blended -20 dB exactly, so it follows the blended
  // decibel value rather than a blend of the two gains.
  EXPECT_EQ(out.linearGain, static_cast<double>(DbToAmplitude(-20.0f)));

  // At t = 0 and t = 1 the cents blend must return the end frequencies to within rounding.
  a.Interpolate(&b, &out, 0.0f);
  EXPECT_NEAR(out.frequency, 1000.0, 1e-9);
  a.Interpolate(&b, &out, 1.0f);
  EXPECT_NEAR(out.frequency, 4000.0, 1e-9);
}

TEST(ResonanceInterpolation, NullArgumentsAndSilentFrequencies) {
  CResonance a;
  CResonance out;
  a.Set(1000.0, -10.0, 100.0);
  out.Set(123.0, 1.0, 50.0);
  // A null second resonance returns 0 and leaves the output untouched, so 123 Hz stays; a null
  // output is also accepted with status 0.
  EXPECT_EQ(a.Interpolate(nullptr, &out, 0.5f), 0);
  EXPECT_EQ(out.frequency, 123.0);
  EXPECT_EQ(a.Interpolate(&a, nullptr, 0.5f), 0);

  // A frequency at or below 0 counts as no pitch: two of them blend to 0 Hz.
  CResonance zero;
  zero.Set(0.0, -10.0, 100.0);
  zero.Interpolate(&zero, &out, 0.3f);
  EXPECT_EQ(out.frequency, 0.0);
  zero.Interpolate(&a, &out, 0.0f);
  EXPECT_EQ(out.frequency, 0.0);
  // The bandwidth is clamped by Set.
  CResonance wide;
  wide.Set(1000.0, 0.0, 1500.0);
  // t = 2 extrapolates: a linear bandwidth blend would give 100 + 2 × (1500 - 100) = 2900 Hz, yet
  // the output holds 1500.
  a.Interpolate(&wide, &out, 2.0f);
  EXPECT_EQ(out.bandwidth, 1500.0);
}

// ---------------------------------------------------------------------------------------------------
// Peaks

TEST(FrameInterpolation, EndsGiveEitherFrame) {
  CSMSFrame a;
  CSMSFrame b;
  SetPeaks(a, {100, 200, 300}, {-3, -6, -9}, {0.1f, 0.2f, 0.3f});
  SetPeaks(b, {110, 190, 330}, {-1, -12, -20}, {0.4f, 0.5f, 0.6f});
  // Each frame also gets level10, so the output mask should hold kPeaks and kLevel10 and nothing
  // else that kAll names.
  ASSERT_EQ(a.AllocateEpR(kLevel10, 1), 0);
  ASSERT_EQ(b.AllocateEpR(kLevel10, 1), 0);
  a.level10 = -6.0f;
  b.level10 = 3.0f;
  a.time = 1.0;
  b.time = 1.5;
  // At the exact ends every value, including the frame time, must equal that frame's value bit for
  // bit.
  for (float t : {0.0f, 1.0f}) {
    SCOPED_TRACE(t);
    const CSMSFrame& expected = t == 0.0f ? a : b;
    CSMSFrame out;
    ASSERT_EQ(a.Interpolate(b, out, kAll, t, 0, 44100, 1.0f, 0), 0);
    EXPECT_EQ(out.mask, kPeaks | kLevel10);
    EXPECT_EQ(Values(out.peakMagnitudes, 3), Values(expected.peakMagnitudes, 3));
    EXPECT_EQ(Values(out.peakFrequencies, 3), Values(expected.peakFrequencies, 3));
    EXPECT_EQ(out.level10, expected.level10);
    EXPECT_EQ(out.time, expected.time);
  }
  CSMSFrame out;
  // At t = 0.25: time 1.0 + 0.25 × 0.5 = 1.125, level10 -6 + 0.25 × 9 = -3.75, magnitude -3 + 0.25
  // × 2 = -2.5, and frequency 300 + 0.25 × 30 = 307.5. Peak frequencies therefore blend linearly
  // in Hz, unlike resonance frequencies.
  a.Interpolate(b, out, kAll, 0.25f, 0, 44100, 1.0f, 0);
  EXPECT_EQ(out.time, 1.125);
  EXPECT_FLOAT_EQ(out.level10, -3.75f);
  EXPECT_FLOAT_EQ(out.peakMagnitudes[0], -2.5f);
  EXPECT_FLOAT_EQ(out.peakFrequencies[2], 307.5f);
}

TEST(FrameInterpolation, OnlyMaskedComponentsHeldByEitherFrame) {
  CSMSFrame a;
  CSMSFrame b;
  SetPeaks(a, {100}, {-3}, {0});
  ASSERT_EQ(b.AllocateEpR(kPitch, 1), 0);
  ASSERT_EQ(b.AllocateSpecEnvelope(kLevel11, 1), 0);
  CSMSFrame out;
  // The mask limits what is produced. Peak magnitudes and pitch are held but not asked for, and
  // the spectral envelope is asked for but does not appear, so only two flags reach out.mask.
  ASSERT_EQ(a.Interpolate(b, out, kPeakFrequencies | kLevel11 | kSpectralEnvelope, 0.5f, 0, 44100, 1.0f, 0), 0);
  EXPECT_EQ(out.mask, kPeakFrequencies | kLevel11);
}

TEST(FrameInterpolation, UnmatchedPeakMagnitudesFadeBy40Decibels) {
  // Index 0: both real; 1: only A; 2: only B; 3: neither; 4-5: A's tail (one real, one missing).
  CSMSFrame a;
  CSMSFrame b;
  SetPeaks(a, {1, 2, 3, 4, 5, 6}, {-10, 60, kMissing, kMissing, -20, kMissing}, {0, 0, 0, 0, 0, 0});
  SetPeaks(b, {1, 2, 3, 4}, {-30, kMissing, 50, kMissing}, {0, 0, 0, 0});
  struct Case {
    uint8_t options;
    float t;
    std::vector<float> expected;
  };
  // With fading, a magnitude held by one frame only runs between its own value and 40 dB below it.
  // At t = 0.25: index 0 gives -10 + 0.25 × (-20) = -15; index 1 runs 60 → 20 and gives 50; index
  // 2 fades in from 10 to 50 and gives 20; A's tail runs -20 → -60 and gives -30. Without
  // kFadeUnmatched the lone values are copied as they are.
  const Case cases[] = {
      {kFadeUnmatched, 0.25f, {-15, 50, 20, kMissing, -30, kMissing}},
      {kFadeUnmatched, 1.0f, {-30, 20, 50, kMissing, -60, kMissing}},
      {0, 0.25f, {-15, 60, 50, kMissing, -20, kMissing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "options " << int(c.options) << " t " << c.t);
    CSMSFrame out;
    ASSERT_EQ(a.Interpolate(b, out, kPeakMagnitudes, c.t, c.options, 44100, 1.0f, 0), 0);
    EXPECT_EQ(out.peakCount, 6);
    EXPECT_EQ(Values(out.peakMagnitudes, 6), c.expected);
  }
  // B longer fades its tail from 40 dB down; a frame that alone has magnitudes fades the same way.
  CSMSFrame out;
  // With the frames swapped, A's longer tail fades in instead: index 4 runs from -60 at t = 0 to
  // -20 at t = 1, so t = 0.75 gives -30.
  b.Interpolate(a, out, kPeakMagnitudes, 0.75f, kFadeUnmatched, 44100, 1.0f, 0);
  EXPECT_FLOAT_EQ(out.peakMagnitudes[4], -20.0f - 10.0f);
  CSMSFrame none;
  // An empty second frame makes every real magnitude of A a lone one, so index 1 fades exactly as
  // before and missing slots stay missing.
  a.Interpolate(none, out, kPeakMagnitudes, 0.25f, kFadeUnmatched, 44100, 1.0f, 0);
  EXPECT_FLOAT_EQ(out.peakMagnitudes[1], 50.0f);
  EXPECT_EQ(out.peakMagnitudes[2], kMissing);
  // With an empty first frame, A's 60 fades in from 20, giving 20 + 0.25 × 40 = 30.
  none.Interpolate(a, out, kPeakMagnitudes, 0.25f, kFadeUnmatched, 44100, 1.0f, 0);
  EXPECT_FLOAT_EQ(out.peakMagnitudes[1], 60.0f - 30.0f);
}

TEST(FrameInterpolation, PeakFrequenciesThatEndOrStartSwitchHalfway) {
  CSMSFrame a;
  CSMSFrame b;
  SetPeaks(a, {100, 200, 0, 400}, {0, 0, 0, 0}, {0, 0, 0, 0});
  SetPeaks(b, {200, 0, 300}, {0, 0, 0}, {0, 0, 0});
  struct Case {
    float t;
    std::vector<float> expected;
  };
  // A frequency of 0 marks no peak. Index 0 blends linearly from 100 to 200. Index 1 ends in B and
  // keeps A's 200 below t = 0.5. Index 2 starts in B and shows B's 300 only above 0.5, so at
  // exactly 0.5 both read 0. A's tail at index 3 is copied and never faded.
  const Case cases[] = {
      {0.4f, {140, 200, 0, 400}},
      {0.5f, {150, 0, 0, 400}},
      {0.6f, {160, 0, 300, 400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    CSMSFrame out;
    ASSERT_EQ(a.Interpolate(b, out, kPeakFrequencies, c.t, 0, 44100, 1.0f, 0), 0);
    EXPECT_EQ(Values(out.peakFrequencies, 4), c.expected);
  }
}

TEST(FrameInterpolation, PhasesWrapTheShortWayRound) {
  CSMSFrame a;
  CSMSFrame b;
  SetPeaks(a, {1, 2, 3, 4}, {0, 0, 0, 0}, {0.5f, 6.0f, 0.1f, 2.0f});
  SetPeaks(b, {1, 2, 3}, {0, 0, 0}, {0.2f, 0.2f, 6.0f});
  CSMSFrame out;
  // Phases blend along the shorter arc of the 2π circle, and the result is wrapped back into the
  // circle.
  a.Interpolate(b, out, kPeakPhases, 0.5f, 0, 44100, 1.0f, 0);
  EXPECT_FLOAT_EQ(out.peakPhases[0], 0.2f);  // the smaller phase, not a blend
  // Index 1 goes from 6.0 to 0.2 upward through 2π, a step of 0.2 + 2π - 6.0 ≈ 0.4832; half of
  // that step gives 6.2416.
  EXPECT_NEAR(out.peakPhases[1], 6.2416, 1e-4);
  // 0.1 towards 6.0 goes down through 0 and wraps to the top of the circle.
  EXPECT_NEAR(out.peakPhases[2], 0.1 + (6.0 - 6.283185307179586 - 0.1) * 0.5 + 6.283185307179586, 1e-5);
  EXPECT_FLOAT_EQ(out.peakPhases[3], 2.0f);  // A's tail, copied
  a.Interpolate(b, out, kPeakPhases, 0.9f, 0, 44100, 1.0f, 0);
  // At t = 0.9 the same path reaches 6.0 + 0.9 × 0.4832 ≈ 6.4349, which is past 2π, so the result
  // wraps to about 0.1517.
  EXPECT_NEAR(out.peakPhases[1], 0.1517, 1e-4);
}

TEST(FrameInterpolation, PeakArraysOfOneFrameAreCopiedAndPaddedAsMissing) {
  CSMSFrame a;
  CSMSFrame b;
  SetPeaks(a, {100, 200}, {-1, -2}, {1, 2});
  // B holds only magnitudes, four of them, so the output takes the larger count of four. Its
  // frequencies and phases come from A alone and are padded with zeros.
  ASSERT_EQ(b.AllocatePeaks(4, kPeakMagnitudes, 1), 0);
  CSMSFrame out;
  a.Interpolate(b, out, kPeaks, 0.5f, 0, 44100, 1.0f, 0);
  EXPECT_EQ(out.peakCount, 4);
  EXPECT_EQ(Values(out.peakFrequencies, 4), (std::vector<float>{100, 200, 0, 0}));
  EXPECT_EQ(Values(out.peakPhases, 4), (std::vector<float>{1, 2, 0, 0}));
}

TEST(FrameInterpolation, ReusedOutputTakesTheProducedCounts) {
  CSMSFrame a;
  CSMSFrame b;
  SetPeaks(a, {100, 200}, {-1, -2}, {0, 0});
  SetPeaks(b, {110, 210}, {-3, -4}, {0, 0});
  ASSERT_EQ(a.AllocateEnvelope(3, kEnvelopeMagnitudes, 1), 0);
  ASSERT_EQ(b.AllocateEnvelope(3, kEnvelopeMagnitudes, 1), 0);
  SetResidual(a, {10, 20, 30});
  SetResidual(b, {30, 40, 50});

  // An output that earlier held more peaks, more envelope points and a shorter residual.
  CSMSFrame out;
  // Stale contents: eight peaks with value 7, ten envelope points and one residual sample. The
  // call must shrink or grow each of these to the new counts.
  SetPeaks(out, {1, 2, 3, 4, 5, 6, 7, 8}, std::vector<float>(8, 7.0f), std::vector<float>(8, 7.0f));
  ASSERT_EQ(out.AllocateEnvelope(10, kEnvelopeMagnitudes, 1), 0);
  SetResidual(out, {1});
  // The residual blends sample by sample: (30 + 50) / 2 = 40 at index 2.
  ASSERT_EQ(a.Interpolate(b, out, kAll, 0.5f, 0, 44100, 1.0f, 0), 0);
  EXPECT_EQ(out.peakCount, 2);
  EXPECT_EQ(Values(out.peakFrequencies, 2), (std::vector<float>{105, 205}));
  EXPECT_EQ(out.envelopeCount, 3);
  ASSERT_EQ(out.residualCount, 3);
  EXPECT_EQ(out.residual[2], 40);

  // Growing again from there keeps every array large enough.
  SetPeaks(b, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0});
  // B now has five peaks against A's two. Index 4 lies in B's tail and is copied as 5 Hz, and the
  // phase array must have grown to hold five entries.
  ASSERT_EQ(a.Interpolate(b, out, kPeaks, 0.5f, 0, 44100, 1.0f, 0), 0);
  EXPECT_EQ(out.peakCount, 5);
  EXPECT_GE(out.peakPhases.capacity(), 5);
  EXPECT_EQ(out.peakFrequencies[4], 5.0f);
}

TEST(FrameInterpolation, RefusesToBlendIntoItsOwnInputs) {
  CSMSFrame a;
  CSMSFrame b;
  SetPeaks(a, {100}, {-1}, {0});
  // Both calls that alias an input return status 5 without touching A, whose peak is still 100 Hz.
  EXPECT_EQ(a.Interpolate(b, a, kAll, 0.5f, 0, 44100, 1.0f, 0), 5);
  EXPECT_EQ(a.Interpolate(b, b, kAll, 0.5f, 0, 44100, 1.0f, 0), 5);
  EXPECT_EQ(a.peakFrequencies[0], 100.0f);
}

// ---------------------------------------------------------------------------------------------------
// Envelope arrays and residual

TEST(FrameInterpolation, EnvelopeMagnitudesFadeAndPhasesComeFromTheNearerFrame) {
  CSMSFrame a;
  CSMSFrame b;
  ASSERT_EQ(a.AllocateEnvelope(4, kEnvelopeArrays, 1), 0);
  ASSERT_EQ(b.AllocateEnvelope(3, kEnvelopeArrays, 1), 0);
  for (int i = 0; i < 4; ++i) {
    a.envelopeMagnitudes[i] = -10.0f * i;
    a.envelopePhases[i] = 1.0f + i;
  }
  for (int i = 0; i < 3; ++i) {
    b.envelopeMagnitudes[i] = -20.0f * i;
    b.envelopePhases[i] = 5.0f + i;
  }
  a.mask |= kEnvelopeFlag28;
  CSMSFrame out;
  // Only A carries kEnvelopeFlag28. The output has it set beforehand, which shows the flag is
  // overwritten from the first frame rather than kept.
  out.mask |= kEnvelopeFlag28;
  // B is first and shorter. Magnitudes at t = 0.25: -20 + 0.25 × 10 = -17.5, -40 + 0.25 × 20 =
  // -35, and A's tail fades in from -70 to -30, giving -60. Phases are not blended: t = 0.25 is
  // nearer B, so B's 5, 6, 7 are taken and A's tail supplies the 4.
  ASSERT_EQ(b.Interpolate(a, out, kEnvelopeArrays, 0.25f, kFadeUnmatched, 44100, 1.0f, 0), 0);
  EXPECT_EQ(Values(out.envelopeMagnitudes, 4), (std::vector<float>{0, -17.5f, -35, -30 - 30}));
  EXPECT_EQ(Values(out.envelopePhases, 4), (std::vector<float>{5, 6, 7, 4}));
  EXPECT_FALSE(out.Has(kEnvelopeFlag28));  // taken from the first frame, which lacks it
  // At exactly t = 0.5 the phases come from B, so the second frame wins the tie. Without fading,
  // A's tail magnitude of -30 is copied.
  a.Interpolate(b, out, kEnvelopeArrays, 0.5f, 0, 44100, 1.0f, 0);
  EXPECT_EQ(Values(out.envelopePhases, 4), (std::vector<float>{5, 6, 7, 4}));
  EXPECT_EQ(out.envelopeMagnitudes[3], -30.0f);
  EXPECT_TRUE(out.Has(kEnvelopeFlag28));
}

TEST(FrameInterpolation, EnvelopePhasesOfOneFrameLeaveOnTheFarSide) {
  CSMSFrame a;
  CSMSFrame b;
  ASSERT_EQ(a.AllocateEnvelope(3, kEnvelopeArrays, 1), 0);
  ASSERT_EQ(b.AllocateEnvelope(2, kEnvelopeMagnitudes, 1), 0);
  for (int i = 0; i < 3; ++i) a.envelopePhases[i] = 1.0f + i;
  CSMSFrame out;
  // At t = 0.5 B counts as the nearer frame, and B has no phases, so no phase array is produced at
  // all.
  ASSERT_EQ(a.Interpolate(b, out, kEnvelopeArrays, 0.5f, 0, 44100, 1.0f, 0), 0);
  EXPECT_FALSE(out.Has(kEnvelopePhases));
  EXPECT_TRUE(out.Has(kEnvelopeMagnitudes));
  EXPECT_EQ(out.envelopePhases.capacity(), 0);
  CSMSFrame near;
  // At 0.4 A is nearer, yet A's phases are kept only for the two points both frames cover; A's
  // third phase becomes 0.
  ASSERT_EQ(a.Interpolate(b, near, kEnvelopeArrays, 0.4f, 0, 44100, 1.0f, 0), 0);
  ASSERT_TRUE(near.Has(kEnvelopePhases));
  EXPECT_EQ(Values(near.envelopePhases, 3), (std::vector<float>{1, 2, 0}));  // common part, then zeros
  // Mirror image: B alone has them and keeps them from t = 0.5 on.
  ASSERT_EQ(b.Interpolate(a, near, kEnvelopeArrays, 0.5f, 0, 44100, 1.0f, 0), 0);
  EXPECT_TRUE(near.Has(kEnvelopePhases));
  // The switch happens at 0.5, so at 0.49 A, which has no phases here, is still the nearer frame.
  ASSERT_EQ(b.Interpolate(a, out, kEnvelopeArrays, 0.49f, 0, 44100, 1.0f, 0), 0);
  EXPECT_FALSE(out.Has(kEnvelopePhases));
}

TEST(FrameInterpolation, ResidualSelectedFromTheNearerFrameAndResampled) {
  CSMSFrame a;
  CSMSFrame b;
  SetResidual(a, {1, 2, 3});
  std::vector<int16_t> samples(100);
  for (int i = 0; i < 100; ++i) samples[i] = static_cast<int16_t>(i * 10 - 7 * (i % 3));
  SetResidual(b, samples);

  CSMSFrame out;
  // kSelectResidual takes the nearer frame's samples instead of blending, and t = 0.7 picks B.
  // With rate 0.5 its 100 samples become 200. Output j reads source position j × 0.5, interpolated
  // linearly between neighbours, repeats the last sample past the end, and is truncated toward
  // zero.
  ASSERT_EQ(a.Interpolate(b, out, kResidual, 0.7f, kSelectResidual, 44100, 0.5f, 0), 0);
  ASSERT_EQ(out.residualCount, 200);
  for (int j = 0; j < 200; ++j) {
    const int i = j / 2;
    const int next = i + 1 < 100 ? i + 1 : i;
    const int expected = static_cast<int>(std::trunc(samples[i] + (j % 2) * 0.5 * (samples[next] - samples[i])));
    ASSERT_EQ(out.residual[j], expected) << j;
  }
  // Rate 2 halves the count to 50, and output 49 reads source position 98 exactly.
  ASSERT_EQ(a.Interpolate(b, out, kResidual, 0.7f, kSelectResidual, 44100, 2.0f, 0), 0);
  ASSERT_EQ(out.residualCount, 50);
  EXPECT_EQ(out.residual[49], samples[98]);
  // t = 0.3 picks A, whose three samples pass through unchanged at rate 1.
  ASSERT_EQ(a.Interpolate(b, out, kResidual, 0.3f, kSelectResidual, 44100, 1.0f, 0), 0);
  EXPECT_EQ(out.residualCount, 3);
  EXPECT_EQ(out.residual[2], 3);
  // A rate that is not positive cannot resample: the residual is taken as it is.
  ASSERT_EQ(a.Interpolate(b, out, kResidual, 0.7f, kSelectResidual, 44100, -1.0f, 0), 0);
  EXPECT_EQ(out.residualCount, 100);
}

TEST(FrameInterpolation, ResidualBlendScalesTheLongerTail) {
  CSMSFrame a;
  CSMSFrame b;
  SetResidual(a, {100, -100, 1000, -1000});
  SetResidual(b, {200, 100});
  CSMSFrame out;
  // Common samples blend linearly: 100 + 0.25 × 100 = 125 and -100 + 0.25 × 200 = -50. A's longer
  // tail is weighted by 1 - t, so 1000 becomes 750 and -1000 becomes -750.
  ASSERT_EQ(a.Interpolate(b, out, kResidual, 0.25f, 0, 44100, 1.0f, 0), 0);
  ASSERT_EQ(out.residualCount, 4);
  EXPECT_EQ(out.residual[0], 125);
  EXPECT_EQ(out.residual[1], -50);
  EXPECT_EQ(out.residual[2], 750);
  EXPECT_EQ(out.residual[3], -750);
  // When the longer tail belongs to the second frame it is weighted by t instead: -1000 × 0.25 =
  // -250.
  ASSERT_EQ(b.Interpolate(a, out, kResidual, 0.25f, 0, 44100, 1.0f, 0), 0);
  EXPECT_EQ(out.residual[3], -250);
  CSMSFrame empty;
  // An empty second frame leaves all of A as tail, still weighted by 0.75.
  ASSERT_EQ(a.Interpolate(empty, out, kResidual, 0.25f, 0, 44100, 1.0f, 0), 0);
  EXPECT_EQ(out.residual[2], 750);
}

// ---------------------------------------------------------------------------------------------------
// Pitch, levels, feature block and whole components

TEST(FrameInterpolation, PitchBlendsInCents) {
  struct Case {
    float pitchA;
    bool centsA;
    float pitchB;
    bool centsB;
    float t;
    float expected;
    bool centsOut;
  };
  // Pitches flagged kPitchInCents are in cents and the others in Hz; 880 Hz reads as 1200 cents.
  // -FLT_MAX in cents, or 0 Hz in A, means no pitch, and the other frame's value is used. Hz
  // pitches blend in cents, so 220 and 880 Hz meet at 440 Hz, not 550. The output unit follows A.
  const Case cases[] = {
      {0.0f, true, 1200.0f, true, 0.5f, 600.0f, true},
      {-FLT_MAX, true, 1200.0f, true, 0.5f, 1200.0f, true},   // unvoiced A takes B
      {300.0f, true, -FLT_MAX, true, 0.5f, 300.0f, true},     // unvoiced B keeps A
      {0.0f, true, 880.0f, false, 0.5f, 600.0f, true},        // B in Hz is first taken as 1200 cents
      {220.0f, false, 880.0f, false, 0.5f, 440.0f, false},    // Hz blended in cents
      {220.0f, false, 1200.0f, true, 0.5f, 440.0f, false},
      {0.0f, false, 880.0f, false, 0.5f, 880.0f, false},
      {220.0f, false, -FLT_MAX, true, 0.5f, 220.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pitchA << " " << c.pitchB);
    CSMSFrame a;
    CSMSFrame b;
    ASSERT_EQ(a.AllocateEpR(kPitch, 1), 0);
    ASSERT_EQ(b.AllocateEpR(kPitch, 1), 0);
    a.pitch = c.pitchA;
    b.pitch = c.pitchB;
    if (c.centsA) a.mask |= kPitchInCents;
    if (c.centsB) b.mask |= kPitchInCents;
    CSMSFrame out;
    out.mask |= kPitchInCents;  // left over from an earlier use
    ASSERT_EQ(a.Interpolate(b, out, kAll, c.t, 0, 44100, 1.0f, 0), 0);
    EXPECT_NEAR(out.pitch, c.expected, 1e-3);
    // The stale kPitchInCents on the output is cleared whenever A is in Hz, so the flag follows A
    // and not the output's earlier contents.
    EXPECT_EQ(out.Has(kPitchInCents), c.centsOut);
  }
}

TEST(FrameInterpolation, PitchAndValuesOfOneFrameAreCopied) {
  CSMSFrame a;
  CSMSFrame b;
  ASSERT_EQ(b.AllocateEpR(kPitch | kValue20, 1), 0);
  ASSERT_EQ(b.AllocateLevel12(kLevel12, 1), 0);
  b.mask |= kPitchInCents;
  b.pitch = -500.0f;
  b.value20 = 3.0f;
  b.level12 = 0.5f;
  CSMSFrame out;
  // With A empty, each of B's values is copied unchanged, including its cents flag and the pitch
  // of -500.
  ASSERT_EQ(a.Interpolate(b, out, kAll, 0.3f, 0, 44100, 1.0f, 0), 0);
  EXPECT_EQ(out.pitch, -500.0f);
  EXPECT_TRUE(out.Has(kPitchInCents));
  EXPECT_EQ(out.value20, 3.0f);
  EXPECT_EQ(out.level12, 0.5f);
}

TEST(FrameInterpolation, Value20BlendsOnlyWhenBothArePositive) {
  struct Case {
    float a;
    float b;
    float pitchA;
    float expected;
  };
  // 2 and 4 blend to 3. When A's value20 is 0, A's pitch decides the result: with pitch 100 it
  // stays 0, and with pitch -1 B's 4 is taken.
  const Case cases[] = {{2.0f, 4.0f, 0.0f, 3.0f}, {0.0f, 4.0f, 100.0f, 0.0f}, {0.0f, 4.0f, -1.0f, 4.0f}};
  for (const Case& c : cases) {
    CSMSFrame a;
    CSMSFrame b;
    ASSERT_EQ(a.AllocateEpR(kValue20 | kPitch, 1), 0);
    ASSERT_EQ(b.AllocateEpR(kValue20, 1), 0);
    a.value20 = c.a;
    b.value20 = c.b;
    a.pitch = c.pitchA;
    CSMSFrame out;
    a.Interpolate(b, out, kValue20, 0.5f, 0, 44100, 1.0f, 0);
    EXPECT_EQ(out.value20, c.expected);
  }
}

TEST(FrameInterpolation, FeatureBlockBlendsWordsUnderTheCommonSubMask) {
  CSMSFrame a;
  CSMSFrame b;
  FrameLayout layout;
  layout.mask = kFeatureBlock;
  ASSERT_EQ(a.Allocate(layout, 1), 0);
  ASSERT_EQ(b.Allocate(layout, 1), 0);
  a.featureBlock->subMask = 0b1011;
  b.featureBlock->subMask = 0b0110;
  for (int w = 1; w < FrameFeatureBlock::kWords; ++w) {
    a.featureBlock->Word(w) = static_cast<float>(w);
    b.featureBlock->Word(w) = static_cast<float>(3 * w);
  }
  CSMSFrame out;
  ASSERT_EQ(out.Allocate(layout, 1), 0);
  out.featureBlock->Word(137) = -1.0f;
  // Only the bit both sub-masks set, 0b0010, is kept and blended. Word 1 gives (1 + 3) / 2 = 2 and
  // word 136 gives (136 + 408) / 2 = 272, while word 137 lies outside it and keeps the output's
  // earlier -1.
  ASSERT_EQ(a.Interpolate(b, out, kAll, 0.5f, 0, 44100, 1.0f, 0), 0);
  EXPECT_EQ(out.featureBlock->subMask, 0b0010u);
  EXPECT_EQ(out.featureBlock->Word(1), 2.0f);
  EXPECT_EQ(out.featureBlock->Word(136), 272.0f);
  EXPECT_EQ(out.featureBlock->Word(137), -1.0f);  // not blended
  CSMSFrame none;
  CSMSFrame copy;
  // With no block in the first frame, B's block is copied whole, sub-mask and every word, so word
  // 137 is 3 × 137 = 411.
  ASSERT_EQ(none.Interpolate(b, copy, kAll, 0.5f, 0, 44100, 1.0f, 0), 0);
  EXPECT_EQ(copy.featureBlock->subMask, 0b0110u);
  EXPECT_EQ(copy.featureBlock->Word(137), 411.0f);
}

TEST(FrameInterpolation, OpaqueComponentsComeWholeFromOneFrame) {
  CSMSFrame a;
  CSMSFrame b;
  FrameLayout layoutA;
  layoutA.mask = kBlock35 | kArray32 | kMarkerByte;
  layoutA.array32 = 2;
  ASSERT_EQ(a.Allocate(layoutA, 1), 0);
  (*a.block35)[0] = 11;
  a.array32[1] = 5.0f;
  a.markerByte = 3;
  FrameLayout layoutB;
  layoutB.mask = kBlock35 | kArray32 | kArrays33 | kMarkerByte | kMarkerInteger | kIntList;
  layoutB.array32 = 7;
  layoutB.arrays33 = 3;
  layoutB.intList = 5;
  ASSERT_EQ(b.Allocate(layoutB, 1), 0);
  (*b.block35)[0] = 22;
  b.arrays33Second[2] = 9.0f;
  (*b.arrays33Record)[95] = 7;
  b.arrays33Value2 = 4;
  b.markerByte = 8;
  b.markerInteger = 12;
  b.intList[4] = 2;

  CSMSFrame out;
  // These components are never blended. Where both frames hold one, A's is kept, count included,
  // even at t = 0.9 next to B. Where only B holds one, B's is copied whole.
  ASSERT_EQ(a.Interpolate(b, out, kAll, 0.9f, 0, 44100, 1.0f, 0), 0);
  EXPECT_EQ((*out.block35)[0], 11);
  EXPECT_EQ(out.array32Count, 2);  // A's count, not the larger one
  EXPECT_EQ(out.array32[1], 5.0f);
  EXPECT_EQ(out.markerByte, 3);
  EXPECT_EQ(out.markerInteger, 12);
  ASSERT_EQ(out.arrays33Count, 3);
  EXPECT_EQ(out.arrays33Second[2], 9.0f);
  EXPECT_EQ((*out.arrays33Record)[95], 7);
  EXPECT_EQ(out.arrays33Value2, 4);
  ASSERT_EQ(out.intListCount, 5);
  EXPECT_EQ(out.intList[4], 2);
}

// ---------------------------------------------------------------------------------------------------
// Resonances and EpR

TEST(FrameInterpolation, UnmatchedResonancesFadeToMinus100Decibels) {
  CSMSFrame a;
  CSMSFrame b;
  std::vector<double> fa;
  std::vector<double> fb;
  for (int i = 0; i < 10; ++i) fa.push_back(500.0 + 400.0 * i);
  for (int i = 0; i < 12; ++i) fb.push_back(600.0 + 400.0 * i);
  SetResonances(a, fa, -6.0);
  SetResonances(b, fb, -10.0);
  CSMSFrame out;
  // A has 10 resonances and B has 12. Pairs with the same index blend through
  // CResonance::Interpolate. B's two extra resonances keep their frequency and bandwidth while
  // fading in from -100 dB: amplitude -100 + (b + 100) × t.
  ASSERT_EQ(a.Interpolate(b, out, kAll, 0.25f, 0, 44100, 1.0f, 0), 0);
  ASSERT_EQ(out.resonanceCount, 12);
  CResonance expected;
  a.resonances[3]->Interpolate(b.resonances[3], &expected, 0.25f);
  EXPECT_EQ(out.resonances[3]->frequency, expected.frequency);
  EXPECT_EQ(out.resonances[3]->amplitude, expected.amplitude);
  for (int i = 10; i < 12; ++i) {
    EXPECT_EQ(out.resonances[i]->frequency, fb[i]);
    EXPECT_DOUBLE_EQ(out.resonances[i]->amplitude, -100.0 + (b.resonances[i]->amplitude + 100.0) * 0.25);
    EXPECT_EQ(out.resonances[i]->bandwidth, b.resonances[i]->bandwidth);
  }
  // The longer A fades out instead.
  ASSERT_EQ(b.Interpolate(a, out, kAll, 0.25f, 0, 44100, 1.0f, 0), 0);
  EXPECT_DOUBLE_EQ(out.resonances[11]->amplitude, b.resonances[11]->amplitude +
                                                      (-100.0 - b.resonances[11]->amplitude) * 0.25);
  // An output that held more resonances before ends with the produced count.
  SetResonances(out, std::vector<double>(20, 3000.0));
  ASSERT_EQ(a.Interpolate(b, out, kAll, 0.25f, 0, 44100, 1.0f, 0), 0);
  EXPECT_EQ(out.resonanceCount, 12);
  // A frame without a list lets the other's resonances fade in whole.
  CSMSFrame none;
  // A's -6 dB at index 0 fades in halfway: -100 + 94 × 0.5 = -53.
  ASSERT_EQ(none.Interpolate(a, out, kAll, 0.5f, 0, 44100, 1.0f, 0), 0);
  ASSERT_EQ(out.resonanceCount, 10);
  EXPECT_DOUBLE_EQ(out.resonances[0]->amplitude, -100.0 + (-6.0 + 100.0) * 0.5);
}

TEST(FrameInterpolation, CrossFadeMergesTheFirstResonancesAndCrossFadesTheRest) {
  CSMSFrame a;
  CSMSFrame b;
  SetResonances(a, {800, 2000, 5000}, 0.0);
  SetResonances(b, {1000, 2500}, -6.0);
  CSMSFrame out;
  // The last argument 1 merges the first resonances of both frames, here at 800 and 1000 Hz. Each
  // later pair appears twice, A's entry and then B's, with linear gains scaled by 1 - t and t. So
  // 2000 Hz at -1 dB gets gain × 0.75, 2500 Hz at -7 dB gets gain × 0.25, and A's lone 5000 Hz
  // fades from -2 toward -100 dB, giving -26.5.
  ASSERT_EQ(a.Interpolate(b, out, kResonanceList, 0.25f, 0, 44100, 1.0f, 1), 0);
  ASSERT_EQ(out.resonanceCount, 4);
  CResonance merged;
  a.resonances[0]->Interpolate(b.resonances[0], &merged, 0.25f);
  EXPECT_EQ(out.resonances[0]->frequency, merged.frequency);
  EXPECT_EQ(out.resonances[1]->frequency, 2000.0);
  EXPECT_NEAR(out.resonances[1]->amplitude, AmplitudeToDB(DbToAmplitude(-1.0f) * 0.75f), 1e-5);
  EXPECT_EQ(out.resonances[2]->frequency, 2500.0);
  EXPECT_NEAR(out.resonances[2]->amplitude, AmplitudeToDB(DbToAmplitude(-7.0f) * 0.25f), 1e-5);
  EXPECT_EQ(out.resonances[3]->frequency, 5000.0);
  EXPECT_DOUBLE_EQ(out.resonances[3]->amplitude, -2.0 + (-100.0 + 2.0) * 0.25);

  // First resonances above 4 kHz are cross-faded like the others.
  SetResonances(a, {5000, 6000}, 0.0);
  SetResonances(b, {5500, 6500}, 0.0);
  // Two unmerged pairs give four entries, each cross-faded; 5500 Hz at 0 dB ends at gain × 0.5.
  ASSERT_EQ(a.Interpolate(b, out, kResonanceList, 0.5f, 0, 44100, 1.0f, 1), 0);
  ASSERT_EQ(out.resonanceCount, 4);
  EXPECT_EQ(out.resonances[0]->frequency, 5000.0);
  EXPECT_EQ(out.resonances[1]->frequency, 5500.0);
  EXPECT_NEAR(out.resonances[1]->amplitude, AmplitudeToDB(DbToAmplitude(0.0f) * 0.5f), 1e-5);
  EXPECT_EQ(out.resonances[3]->frequency, 6500.0);

  // Thirteen pairs need more entries than the table has: the list stops at its 25 slots.
  std::vector<double> many(CSMSFrame::kResonanceSlots);
  for (int i = 0; i < CSMSFrame::kResonanceSlots; ++i) many[i] = 5000.0 + 100.0 * i;
  SetResonances(a, many);
  SetResonances(b, many);
  // Both frames use the same 25 frequencies, all at 5000 Hz or above, so nothing merges and each
  // pair asks for two slots.
  ASSERT_EQ(a.Interpolate(b, out, kResonanceList, 0.5f, 0, 44100, 1.0f, 1), 0);
  EXPECT_EQ(out.resonanceCount, CSMSFrame::kResonanceSlots);
}

TEST(FrameInterpolation, EpRBlendsOrCopiesItsParameters) {
  CSMSFrame a;
  CSMSFrame b;
  ASSERT_EQ(a.AllocateEpRResonances(0, 1, 1), 0);
  ASSERT_EQ(b.AllocateEpRResonances(0, 1, 1), 0);
  a.epRGain = -10.0f;
  a.epRSlopeDepth = 20.0f;
  a.epRSlope = -0.001f;
  a.epRResonances[0]->Set(300.0, 0.0, 200.0);
  b.epRGain = -20.0f;
  b.epRSlopeDepth = 10.0f;
  b.epRSlope = -0.003f;
  b.epRResonances[0]->Set(1200.0, -10.0, 400.0);
  CSMSFrame out;
  // Gain, slope depth and slope blend linearly. The EpR resonance frequency blends in cents: 300
  // to 1200 Hz is two octaves, so halfway is 600 Hz. Its amplitude blends linearly from 0 to -10.
  ASSERT_EQ(a.Interpolate(b, out, kAll, 0.5f, 0, 44100, 1.0f, 0), 0);
  EXPECT_FLOAT_EQ(out.epRGain, -15.0f);
  EXPECT_FLOAT_EQ(out.epRSlopeDepth, 15.0f);
  EXPECT_FLOAT_EQ(out.epRSlope, -0.002f);
  ASSERT_EQ(out.epRResonanceCount, 1);
  EXPECT_NEAR(out.epRResonances[0]->frequency, 600.0, 1e-6);
  EXPECT_DOUBLE_EQ(out.epRResonances[0]->amplitude, -5.0);

  CSMSFrame none;
  // With no EpR data in the first frame, B's parameters are copied, while its -10 dB resonance
  // fades in from -100 dB: -100 + 90 × 0.5 = -55.
  ASSERT_EQ(none.Interpolate(b, out, kAll, 0.5f, 0, 44100, 1.0f, 0), 0);
  EXPECT_EQ(out.epRGain, -20.0f);
  ASSERT_EQ(out.epRResonanceCount, 1);
  EXPECT_DOUBLE_EQ(out.epRResonances[0]->amplitude, -100.0 + 90.0 * 0.5);
}

// ---------------------------------------------------------------------------------------------------
// Curves

TEST(FrameInterpolation, CurvesBlendOrCopy) {
  CSMSFrame a;
  CSMSFrame b;
  ASSERT_EQ(a.AllocateEpR(kSineEnvelope | kEpRResidualEnvelope, 1), 0);
  ASSERT_EQ(b.AllocateEpR(kSineEnvelope, 1), 0);
  ASSERT_EQ(b.AllocateSpecEnvelope(kSpectralEnvelope, 1), 0);
  SetCurve(*a.sineEnvelope, {{0.0, -10.0f}, {0.5, -20.0f}, {1.0, -30.0f}});
  SetCurve(*b.sineEnvelope, {{0.0, -30.0f}, {1.0, -50.0f}});
  a.epRResidualEnvelope->SetValue(0.5, -3.0f);
  b.spectralEnvelope->SetValue(tkz::kEnvelopeWholeCurve, 4.0f);
  CSMSFrame out;
  // Curves held by both frames blend by value at each position. At 0.5 A reads -20 and B, between
  // -30 and -50, reads -40, giving -30. Curves held by one frame only are copied.
  ASSERT_EQ(a.Interpolate(b, out, kAll, 0.5f, 0, 44100, 1.0f, 0), 0);
  EXPECT_FLOAT_EQ(out.sineEnvelope->GetValue(0.0), -20.0f);
  EXPECT_FLOAT_EQ(out.sineEnvelope->GetValue(0.5), -30.0f);
  EXPECT_FLOAT_EQ(out.epRResidualEnvelope->GetValue(0.5), -3.0f);  // A's alone
  EXPECT_FLOAT_EQ(out.spectralEnvelope->GetValue(0.0), 4.0f);      // B's alone
}

TEST(FrameInterpolation, SineEnvelopeFollowsTheWarpMarkers) {
  // A has a peak at 0.2 and B the same peak at 0.6; their markers say so.
  CSMSFrame a;
  CSMSFrame b;
  for (CSMSFrame* frame : {&a, &b}) {
    FrameLayout layout;
    layout.mask = kSineEnvelope | kWarpMarkers;
    ASSERT_EQ(frame->Allocate(layout, 1), 0);
  }
  SetCurve(*a.sineEnvelope, {{0.2, 10.0f}, {0.4, 0.0f}});
  SetCurve(*b.sineEnvelope, {{0.6, 10.0f}, {0.8, 0.0f}});
  SetCurve(*a.warpMarkers, {{0.2, 1.0f}});
  SetCurve(*b.warpMarkers, {{0.6, 1.0f}});
  CSMSFrame out;
  // Only kSineEnvelope is asked for, yet the output also gains warp markers.
  ASSERT_EQ(a.Interpolate(b, out, kSineEnvelope, 0.5f, 0, 44100, 1.0f, 0), 0);
  EXPECT_TRUE(out.Has(kWarpMarkers));
  // The peak lands halfway between, at 0.4, at its full height instead of two half-height bumps.
  EXPECT_NEAR(out.sineEnvelope->GetValue(0.4), 10.0f, 1e-4);
  // Last of all the output's markers become the plain blend of both frames' markers.
  CEnvelope markers;
  a.warpMarkers->Interpolate(*b.warpMarkers, markers, 0.5f, nullptr);
  ASSERT_EQ(out.warpMarkers->GetPointCount(), markers.GetPointCount());
  for (int i = 0; i < markers.GetPointCount(); ++i) {
    EXPECT_EQ(out.warpMarkers->PointAt(i).position, markers.PointAt(i).position);
    EXPECT_EQ(out.warpMarkers->PointAt(i).value, markers.PointAt(i).value);
  }

  // Without markers in B the curves are blended point by point.
  b.Free(kWarpMarkers, 0, 0);
  CSMSFrame unmarked;
  ASSERT_EQ(a.Interpolate(b, unmarked, kAll, 0.5f, 0, 44100, 1.0f, 0), 0);
  // A reads 10 at 0.2, and B, whose points start at 0.6, reads 10/3 there; the expected value is
  // their mean.
  EXPECT_NEAR(unmarked.sineEnvelope->GetValue(0.2), (10.0f + 10.0f / 3.0f) / 2.0f, 1e-4);
  // One frame's markers are copied.
  ASSERT_TRUE(unmarked.Has(kWarpMarkers));
  EXPECT_NEAR(unmarked.warpMarkers->PointAt(1).position, 0.2, 1e-12);
}

TEST(FrameInterpolation, EpRResidualEnvelopeMovesWithTheResonances) {
  CSMSFrame a;
  CSMSFrame b;
  for (CSMSFrame* frame : {&a, &b}) ASSERT_EQ(frame->AllocateEpREnvelope(0, 1), 0);
  // A bump at the first resonance of each frame: 2205 Hz (0.1) in A, 6615 Hz (0.3) in B.
  SetCurve(*a.epRResidualEnvelope, {{0.05, 0.0f}, {0.1, -5.0f}, {0.15, 0.0f}});
  SetCurve(*b.epRResidualEnvelope, {{0.25, 0.0f}, {0.3, -5.0f}, {0.35, 0.0f}});
  SetResonances(a, {2205.0});
  SetResonances(b, {6615.0});
  CSMSFrame out;
  ASSERT_EQ(a.Interpolate(b, out, kAll, 0.5f, 0, 44100, 1.0f, 0), 0);
  // The curves shift with the first resonances: halfway between 0.1 and 0.3, the bump lands at 0.2
  // at its full depth of -5 rather than as two half-depth bumps.
  EXPECT_NEAR(out.epRResidualEnvelope->GetValue(0.2), -5.0f, 1e-4);

  // Without resonances the envelopes are blended point by point.
  a.Free(kResonanceList, 0, 0);
  ASSERT_EQ(a.Interpolate(b, out, kAll, 0.5f, 0, 44100, 1.0f, 0), 0);
  // Point by point, A's -5 at 0.1 and B's 0 there average to -2.5.
  EXPECT_NEAR(out.epRResidualEnvelope->GetValue(0.1), -2.5f, 1e-4);
}

TEST(FrameInterpolation, UniformEpRResidualEnvelopesUseTheUniformWarp) {
  CSMSFrame a;
  CSMSFrame b;
  for (CSMSFrame* frame : {&a, &b}) {
    ASSERT_EQ(frame->AllocateEpREnvelope(0, 1), 0);
    // This Setup call yields a five-point curve for which GetUniform is true, ranging from -100 to
    // 10.
    frame->epRResidualEnvelope->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -100.0f,
                                      10.0f, 0.0f, 5, 1, 0);
  }
  for (int i = 0; i < 5; ++i) {
    a.epRResidualEnvelope->PointAt(i).value = -2.0f * i;
    b.epRResidualEnvelope->PointAt(i).value = -4.0f * i;
  }
  SetResonances(a, {1000.0});
  SetResonances(b, {1000.0});
  CSMSFrame out;
  // Both resonances sit at 1000 Hz, so the warp shifts nothing. Points 1 to 4 average A's -2i and
  // B's -4i to -3i.
  ASSERT_EQ(a.Interpolate(b, out, kAll, 0.5f, 0, 44100, 1.0f, 0), 0);
  const CEnvelope& e = *out.epRResidualEnvelope;
  ASSERT_EQ(e.GetPointCount(), 5);
  EXPECT_TRUE(e.GetUniform());
  EXPECT_EQ(e.PointAt(0).value, 0.0f);  // the set-up default: the uniform warp starts past point 0
  for (int i = 1; i < 5; ++i) EXPECT_NEAR(e.PointAt(i).value, -3.0f * i, 1e-4) << i;
}

}  // namespace
}  // namespace TKZ5
