/*
 * Checks the frame morph. BlendCurves mixes two envelopes, each read at a frequency's fraction of
 * a divisor. MorphFrames blends frame B into frame A one component at a time: pitch with an octave
 * guard, peaks with fades for unmatched ones, per-peak weight curves, envelope phases and
 * magnitudes, residual scale and samples, and tilt correction. The result is written into A, and
 * B's pitch is left as it was. The helpers below set each value together with its mask bit, and
 * the last test feeds damaged or null frames and expects 0 back.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/sms/curve_blend.h"
#include "npw/sms/frame.h"
#include "npw/sms/frame_morph.h"

namespace NPW {
namespace {

using namespace FrameBits;

// Raises the Pitch bit with a pitch in Hz; PitchInCents stays clear, so the value is not read as
// cents.
void SetPitch(CSMSFrame& frame, float hz) {
  frame.mask |= Pitch;
  frame.pitch = hz;
}

// Allocates frequency and magnitude arrays only, without phases; levels must be at least as long
// as frequencies, since it is indexed by the frequency count.
void SetPeaks(CSMSFrame& frame, const std::vector<float>& frequencies, const std::vector<float>& levels) {
  frame.AllocatePeaks(static_cast<int32_t>(frequencies.size()), PeakFrequencies | PeakMagnitudes);
  for (size_t i = 0; i < frequencies.size(); ++i) {
    frame.peakFrequencies[i] = frequencies[i];
    frame.peakMagnitudes[i] = levels[i];
  }
}

// Raising PeakMagnitudeOffset gives the frame relative levels; the fade test uses it to switch
// from absolute to relative magnitudes.
void SetPeakOffset(CSMSFrame& frame, float dB) {
  frame.mask |= PeakMagnitudeOffset;
  frame.peakMagnitudeOffset = dB;
}

// Copies only the first peakCount magnitudes, so a comparison also checks the count the morph
// left.
std::vector<float> Magnitudes(const CSMSFrame& frame) {
  return std::vector<float>(frame.peakMagnitudes.data(), frame.peakMagnitudes.data() + frame.peakCount);
}

TEST(NpwCurveBlend, FirstSecondOrMixedAtTheRatio) {
  CEnvelope low;
  low.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -100.0f, 100.0f, 0.0f, 2, 0, 0);
  low.PointAt(0).value = 0.0f;
  low.PointAt(1).value = 10.0f;
  CEnvelope high;
  high.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -100.0f, 100.0f, 0.0f, 2, 0, 0);
  high.PointAt(0).value = 20.0f;
  high.PointAt(1).value = 20.0f;
  // p = 5512.5 / 22050 = 0.25: the first curve reads 2.5, the second 20.
  EXPECT_FLOAT_EQ(BlendCurves(99.0f, 5512.5f, 22050.0f, &low, &high, 0.5f, true, false), 2.5f);
  EXPECT_FLOAT_EQ(BlendCurves(99.0f, 5512.5f, 22050.0f, &low, &high, 0.5f, false, true), 20.0f);
  // Neither flag set: the ratio weighs the second curve, 2.5 + (20 - 2.5) * 0.5 = 11.25.
  EXPECT_FLOAT_EQ(BlendCurves(99.0f, 5512.5f, 22050.0f, &low, &high, 0.5f, false, false), 11.25f);
  // With both flags set, the first flag takes precedence.
  EXPECT_FLOAT_EQ(BlendCurves(99.0f, 5512.5f, 22050.0f, &low, &high, 0.5f, true, true), 2.5f);
  // A zero divisor reads both curves at 0; a missing curve reads 0.
  EXPECT_FLOAT_EQ(BlendCurves(0.0f, 5512.5f, 0.0f, &low, &high, 0.5f, false, false), 10.0f);
  // The absent first curve counts as 0: 0 + (20 - 0) * 0.25 = 5.
  EXPECT_FLOAT_EQ(BlendCurves(0.0f, 5512.5f, 22050.0f, nullptr, &high, 0.25f, false, false), 5.0f);
}

TEST(NpwFrameMorph, PitchWithTheOctaveGuard) {
  struct Case {
    float a, b;
    uint8_t octave;
    float want;
  };
  // An octave step happens only when the pitches are more than 1.5 apart: 220 / 100 = 2.2 steps,
  // while 140 / 100 = 1.4 does not. In these cases mode 1 moves B an octave towards A, and modes 2
  // and 3 move A towards B. The 0.5 blend is then the mean, e.g. (100 + 110) / 2 = 105.
  for (const Case& c : {Case{100.0f, 220.0f, 1, 105.0f},   // B counts as 110
                        Case{100.0f, 220.0f, 2, 210.0f},   // A counts as 200
                        Case{100.0f, 140.0f, 1, 120.0f},   // within 1.5: no octave step
                        Case{100.0f, 220.0f, 0, 160.0f},   // guard off
                        Case{220.0f, 100.0f, 1, 210.0f},   // B counts as 200
                        Case{220.0f, 100.0f, 3, 105.0f}}) {  // A counts as 110
    CSMSFrame a;
    CSMSFrame b;
    SetPitch(a, c.a);
    SetPitch(b, c.b);
    MorphParameters morph;
    morph.HybSinePitch = 0.5f;
    morph.HybOctaveCorrection = c.octave;
    // The morphed pitch lands in A only; the check on B's pitch below proves B is left alone.
    EXPECT_EQ(MorphFrames(&a, &b, morph), 0);
    EXPECT_FLOAT_EQ(a.pitch, c.want) << c.a << " " << c.b << " mode " << int(c.octave);
    EXPECT_EQ(b.pitch, c.b);
  }
  // A pitch stored in cents is blended in Hz and stored back in cents.
  CSMSFrame a;
  CSMSFrame b;
  a.mask |= Pitch | PitchInCents;
  // Cents relative to 440 Hz. After the Hz blend (100 with 220 halved to 110), GetPitchHz reads
  // 105 Hz back out of A.
  a.pitch = static_cast<float>(1200.0 * std::log2(100.0 / 440.0));
  SetPitch(b, 220.0f);
  MorphParameters morph;
  morph.HybSinePitch = 0.5f;
  morph.HybOctaveCorrection = 1;
  MorphFrames(&a, &b, morph);
  EXPECT_NEAR(a.GetPitchHz(), 105.0f, 0.01f);
  // Two pitches below 440 Hz held in cents (negative values): blended as any other pair. (Taken as the
  // stored values, neither would be above 0 and the pitch would not be morphed at all; nor would a ratio
  // of cents tell an octave.)
  CSMSFrame low;
  CSMSFrame other;
  low.mask |= Pitch | PitchInCents;
  // 330 / 220 is exactly 1.5, not more, so there is no octave step: (220 + 330) / 2 = 275, and A
  // keeps its PitchInCents bit.
  low.pitch = static_cast<float>(1200.0 * std::log2(220.0 / 440.0));
  other.mask |= Pitch | PitchInCents;
  other.pitch = static_cast<float>(1200.0 * std::log2(330.0 / 440.0));
  morph.HybOctaveCorrection = 1;
  MorphFrames(&low, &other, morph);
  EXPECT_TRUE(low.Has(PitchInCents));
  EXPECT_NEAR(low.GetPitchHz(), 275.0f, 0.01f);
}

TEST(NpwFrameMorph, VoicedWithUnvoicedConvertsBothInsteadOfBlendingPitch) {
  CSMSFrame a;
  CSMSFrame b;
  SetPitch(a, 200.0f);
  SetPeaks(a, {1.0f, 2.0f, 3.0f}, {-10.0f, -20.0f, -30.0f});  // harmonic numbers
  SetPeaks(b, {300.0f, 500.0f, 700.0f}, {-10.0f, -20.0f, -30.0f});
  MorphParameters morph;
  // HybSinePitch 1 would take all of B's pitch, but B is unvoiced; HybSineFreq 0 keeps A's
  // converted frequencies, 1, 2 and 3 times 200 Hz.
  morph.HybSinePitch = 1.0f;
  morph.HybSineFreq = 0.0f;
  MorphFrames(&a, &b, morph);
  // The pitch value stays 200 even though the Pitch bit is cleared.
  EXPECT_EQ(a.pitch, 200.0f);
  // The conversion made A's frequencies absolute (and took the pitch off), so they stay A's.
  EXPECT_FALSE(a.Has(Pitch));
  EXPECT_EQ(std::vector<float>(a.peakFrequencies.data(), a.peakFrequencies.data() + 3),
            (std::vector<float>{200.0f, 400.0f, 600.0f}));
}

TEST(NpwFrameMorph, PeaksOnlyOneFrameHasFadeOut) {
  struct Case {
    std::string name;
    bool relative;
    float amp;
    std::vector<float> want;
  };
  // A has three peaks, B two: A's third fades by 40 dB (absolute) or towards 0 (relative levels).
  const std::vector<Case> cases = {
      {"absolute, keep A", false, 0.0f, {-10.0f, -20.0f, -30.0f}},
      {"absolute, take B", false, 1.0f, {-12.0f, -22.0f, -70.0f}},
      {"absolute, halfway", false, 0.5f, {-11.0f, -21.0f, -50.0f}},
      {"relative, keep A", true, 0.0f, {-10.0f, -20.0f, -30.0f}},
      {"relative, take B", true, 1.0f, {-12.0f, -22.0f, 0.0f}},
  };
  // Halfway case: A's unmatched -30 heads for -70, so -30 + (-70 + 30) * 0.5 = -50. Matched peaks
  // give -10 + (-12 + 10) * 0.5 = -11.
  for (const Case& c : cases) {
    CSMSFrame a;
    CSMSFrame b;
    SetPeaks(a, {100.0f, 200.0f, 300.0f}, {-10.0f, -20.0f, -30.0f});
    SetPeaks(b, {100.0f, 200.0f}, {-12.0f, -22.0f});
    if (c.relative) {
      // A zero offset on both frames selects relative levels, where the unmatched peak fades
      // towards 0 rather than 40 dB down.
      SetPeakOffset(a, 0.0f);
      SetPeakOffset(b, 0.0f);
    }
    MorphParameters morph;
    morph.HybSineAmp = c.amp;
    MorphFrames(&a, &b, morph);
    EXPECT_EQ(Magnitudes(a), c.want) << c.name;
  }
  // B longer: A grows to B's count, B's extra peak fading in; A's missing magnitude stays missing
  // where B has none either.
  CSMSFrame a;
  CSMSFrame b;
  // 10000 marks a missing magnitude; both frames miss the second one, so it stays 10000.
  SetPeaks(a, {100.0f, 200.0f}, {-10.0f, 10000.0f});
  SetPeaks(b, {100.0f, 200.0f, 300.0f}, {-12.0f, 10000.0f, -30.0f});
  MorphParameters morph;
  morph.HybSineAmp = 0.25f;
  morph.HybSineFreq = 0.5f;
  MorphFrames(&a, &b, morph);
  ASSERT_EQ(a.peakCount, 3);
  // First peak: -10 + (-12 + 10) * 0.25 = -10.5. Third: A's absent peak starts 40 dB under B's
  // -30, so -70 + (-30 + 70) * 0.25 = -60.
  EXPECT_EQ(Magnitudes(a), (std::vector<float>{-10.5f, 10000.0f, -60.0f}));
  // The grown peak carries B's 300 Hz with HybSineFreq 0.5.
  EXPECT_EQ(a.peakFrequencies[2], 300.0f);
}

TEST(NpwFrameMorph, SineWeightCurvesWeighEachPeakByItsFrequency) {
  // Weight 0 below 5512.5 Hz and 1 above (a step at position 0.25): low peaks keep A, high take B.
  CEnvelope step;
  step.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeStep, -10.0f, 10.0f, 0.0f, 2, 0, 0);
  step.PointAt(0).value = 0.0f;
  step.PointAt(1).value = 1.0f;
  step.SetValue(0.25, 1.0f);
  CEnvelope zero;
  zero.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -10.0f, 10.0f, 0.0f, 2, 0, 0);
  CSMSFrame a;
  CSMSFrame b;
  SetPeaks(a, {1000.0f, 8000.0f}, {-10.0f, -20.0f});
  SetPeaks(b, {1000.0f, 8000.0f}, {-30.0f, -40.0f});
  MorphParameters morph;
  morph.HybSineAmp = 0.5f;  // not used with a weight pair
  morph.HybSineShapeWeight1 = &zero;
  morph.HybSineShapeWeight2 = &step;
  morph.HybSineSpectralShape = 1.0f;  // the second curve alone
  MorphFrames(&a, &b, morph);
  // 1000 Hz sits at 1000 / 22050, below 0.25, with weight 0 and keeps A's -10. 8000 Hz sits near
  // 0.36 with weight 1 and takes B's -40.
  EXPECT_EQ(Magnitudes(a), (std::vector<float>{-10.0f, -40.0f}));
}

TEST(NpwFrameMorph, EnvelopePhasesKeptBelowOneHalfAndResampled) {
  struct Case {
    float phase;
    int32_t countA, countB;
    std::vector<float> want;
  };
  // A's phases are 0, 1, 2, ...; B's 10, 11, ...
  for (const Case& c : {Case{0.49f, 3, 3, {0.0f, 1.0f, 2.0f}}, Case{0.5f, 3, 3, {10.0f, 11.0f, 12.0f}},
                        Case{0.49f, 3, 5, {0.0f, 0.0f, 1.0f, 1.0f, 2.0f}},
                        Case{0.5f, 3, 5, {10.0f, 11.0f, 12.0f, 13.0f, 14.0f}},
                        Case{0.5f, 5, 3, {10.0f, 10.0f, 11.0f, 11.0f, 12.0f}}}) {
    CSMSFrame a;
    CSMSFrame b;
    a.AllocateEnvelope(c.countA, EnvelopeArrays, 1);
    b.AllocateEnvelope(c.countB, EnvelopeArrays, 1);
    for (int i = 0; i < c.countA; ++i) a.envelopePhases[i] = static_cast<float>(i);
    for (int i = 0; i < c.countB; ++i) b.envelopePhases[i] = 10.0f + i;
    MorphParameters morph;
    morph.HybSpecPhase = c.phase;
    MorphFrames(&a, &b, morph);
    ASSERT_EQ(a.envelopeCount, static_cast<int32_t>(c.want.size()));
    EXPECT_EQ(std::vector<float>(a.envelopePhases.data(), a.envelopePhases.data() + a.envelopeCount), c.want)
        << c.phase << " " << c.countA << "/" << c.countB;
  }
}

TEST(NpwFrameMorph, EnvelopeMagnitudesAcrossPointCounts) {
  CSMSFrame a;
  CSMSFrame b;
  a.AllocateEnvelope(3, EnvelopeMagnitudes, 1);
  b.AllocateEnvelope(5, EnvelopeMagnitudes, 1);
  for (int i = 0; i < 3; ++i) a.envelopeMagnitudes[i] = -10.0f * i;
  // A has 0, -10 and -20 over three points, B -100 over five; HybSpecAmp 0.25 leaves A a weight of
  // 0.75.
  for (int i = 0; i < 5; ++i) b.envelopeMagnitudes[i] = -100.0f;
  MorphParameters morph;
  morph.HybSpecAmp = 0.25f;
  MorphFrames(&a, &b, morph);
  // Point i: B[i] + (A[j] - B[i]) 0.75 with j = i / 2.
  ASSERT_EQ(a.envelopeCount, 5);
  // For example, point 2: -100 + (-10 + 100) * 0.75 = -32.5.
  EXPECT_EQ(std::vector<float>(a.envelopeMagnitudes.data(), a.envelopeMagnitudes.data() + 5),
            (std::vector<float>{-25.0f, -25.0f, -32.5f, -32.5f, -40.0f}));
}

TEST(NpwFrameMorph, ResidualScaleAtALevelOffsetAndAgainstTheWaveform) {
  struct Case {
    const char* name;
    float levelOffset, scaleA, scaleB, waveAmp, waveform;
    float want;
  };
  // With every mix at 0 and no level offset, A keeps its own scale of 2. A zero scale under a
  // level offset comes out as 1, not 0.
  for (const Case& c : {
           Case{"level offset -6 re -10 dB", -6.0f, 1.0f, 1.0f, 0.0f, 0.0f, 5193.38f},
           Case{"level offset over a silent residual", -6.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f},
           Case{"amplitude alone: v / g", 0.0f, 2.0f, 4.0f, 0.5f, 0.0f, 1.5f},
           Case{"against the waveform level", 0.0f, 2.0f, 4.0f, 0.5f, 1.0f, 0.875f},
           Case{"no change", 0.0f, 2.0f, 4.0f, 0.0f, 0.0f, 2.0f},
       }) {
    CSMSFrame a;
    CSMSFrame b;
    SetPeakOffset(a, -10.0f);
    SetPeakOffset(b, -10.0f);
    a.mask |= ResidualScale;
    b.mask |= ResidualScale;
    a.residualScale = c.scaleA;
    b.residualScale = c.scaleB;
    MorphParameters morph;
    morph.levelOffset = c.levelOffset;
    morph.HybWaveAmp = c.waveAmp;
    morph.HybWaveform = c.waveform;
    MorphFrames(&a, &b, morph);
    EXPECT_NEAR(a.residualScale, c.want, 0.01) << c.name;
  }
}

TEST(NpwFrameMorph, ResidualSamplesBlendAndGrow) {
  CSMSFrame a;
  CSMSFrame b;
  // The fourth value sets the residual sample count, 2 for A and 4 for B, as the count check
  // confirms.
  a.Allocate({Residual, 0, 0, 2}, 1);
  b.Allocate({Residual, 0, 0, 4}, 1);
  ASSERT_EQ(a.residualCount, 2);
  a.residual[0] = 100;
  a.residual[1] = -100;
  for (int i = 0; i < 4; ++i) b.residual[i] = 1000;
  MorphParameters morph;
  morph.HybWaveform = 0.5f;
  MorphFrames(&a, &b, morph);
  ASSERT_EQ(a.residualCount, 4);
  // Samples A lacks count as 0: 100 + (1000 - 100) * 0.5 = 550, -100 + 1100 * 0.5 = 450, then 0 +
  // 1000 * 0.5 = 500 for each grown sample.
  EXPECT_EQ(std::vector<int16_t>(a.residual.data(), a.residual.data() + 4), (std::vector<int16_t>{550, 450, 500, 500}));
  // Only B has samples: A takes them scaled.
  CSMSFrame empty;
  // The empty frame has no Residual bit and no samples; it gains both, each sample at half of B's
  // 1000.
  MorphFrames(&empty, &b, morph);
  ASSERT_EQ(empty.residualCount, 4);
  EXPECT_TRUE(empty.Has(Residual));
  EXPECT_EQ(empty.residual[3], 500);
}

TEST(NpwFrameMorph, TiltCorrectionAroundTheFirstLocalMaximum) {
  // First fall after 200 Hz: K = 250 (clamped). o = 6 dB, HybSineAmp 1, shape 0: J = 3.
  CSMSFrame a;
  CSMSFrame b;
  const std::vector<float> frequencies = {200.0f, 400.0f, 1500.0f, 2750.0f, 3000.0f};
  SetPeaks(a, frequencies, {0.0f, -1.0f, -5.0f, -10.0f, -12.0f});
  SetPeakOffset(a, 0.0f);
  SetPeakOffset(b, 6.0f);
  MorphParameters morph;
  morph.HybSineAmp = 1.0f;
  morph.HybTiltCorrection = 1;
  MorphFrames(&a, &b, morph);
  // c sets the slope so the correction reaches 0 at 6K = 1500 Hz: 3 - c * log10(1500 / 250) = 0.
  const double c = 3.0 / std::log10(6.0);
  // The final conversion adds A's new offset (6 dB) to every magnitude.
  const std::vector<float> want = {6.0f - 3.0f, static_cast<float>(5.0 - (3.0 - c * std::log10(1.6))), 1.0f,
                                   -4.0f - 3.0f, -6.0f - 3.0f};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(a.peakMagnitudes[i], want[i], 1e-4) << frequencies[i];
}

TEST(NpwFrameMorph, DamagedFramesGiveDefinedResults) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::function<void(CSMSFrame&, CSMSFrame&)> build;
  };
  // Each case must still return 0: NaN pitches, magnitudes at plus and minus FLT_MAX against a
  // 10000 peak, envelopes of 1 and 7 points, mask bits without arrays, and a residual count
  // without storage.
  const std::vector<Case> cases = {
      {"empty frames", [](CSMSFrame&, CSMSFrame&) {}},
      {"NaN pitches", [nan](CSMSFrame& a, CSMSFrame& b) {
         SetPitch(a, nan);
         SetPitch(b, 200.0f);
       }},
      {"extreme magnitudes and counts", [](CSMSFrame& a, CSMSFrame& b) {
         SetPeaks(a, {-FLT_MAX, FLT_MAX}, {-FLT_MAX, FLT_MAX});
         SetPeaks(b, {0.0f}, {10000.0f});
         a.AllocateEnvelope(1, EnvelopeArrays, 1);
         b.AllocateEnvelope(7, EnvelopeArrays, 1);
       }},
      {"peak arrays without elements", [](CSMSFrame& a, CSMSFrame& b) {
         a.mask |= PeakMagnitudes;
         b.mask |= PeakMagnitudes | PeakPhases;
         a.mask |= EnvelopeMagnitudes;
         b.mask |= EnvelopeMagnitudes;
       }},
      {"residual without samples", [](CSMSFrame& a, CSMSFrame& b) {
         a.mask |= Residual | ResidualScale;
         b.mask |= ResidualScale;
         a.residualCount = 5;  // a count without storage
         b.residualScale = FLT_MAX;
       }},
  };
  for (const Case& c : cases) {
    CSMSFrame a;
    CSMSFrame b;
    c.build(a, b);
    MorphParameters morph;
    morph.HybSineAmp = 0.5f;
    morph.HybSineFreq = 0.5f;
    morph.HybSpecAmp = 0.5f;
    // HybWaveform 2 lies above the 0 to 1 range used elsewhere in this file, adding an
    // out-of-range mix to the damaged input.
    morph.HybWaveform = 2.0f;
    morph.HybWaveAmp = 0.5f;
    morph.HybTiltCorrection = 1;
    morph.HybOctaveCorrection = 1;
    morph.levelOffset = -3.0f;
    EXPECT_EQ(MorphFrames(&a, &b, morph), 0) << c.name;
  }
  CSMSFrame a;
  // A null frame on either side also returns 0.
  EXPECT_EQ(MorphFrames(nullptr, &a, MorphParameters{}), 0);
  EXPECT_EQ(MorphFrames(&a, nullptr, MorphParameters{}), 0);
}

}  // namespace
}  // namespace NPW
