/*
 * Tests CSMSFrame::ConvertComponents, which turns stored components into the forms named by
 * request bits. It scales residuals by level 12, samples spectral envelopes into envelope
 * magnitudes and adds levels 10 and 11. It also turns harmonic numbers into hertz and takes peak
 * magnitudes from the EpR model or the sine envelope, optionally through a frequency warp.
 * Components a step uses up lose their bit, so a second run does not apply them again. Model
 * results are checked against GetSpectralValue called directly.
 */
#include "sms/frame_conversion.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <vector>

#include "base/curves/envelope.h"
#include "sms/frame.h"
#include "sms/resonance.h"

namespace TKZ5 {
namespace {

using namespace FrameBits;
using namespace ConversionRequest;

// The magnitude a peak gets when it has no frequency or lies at or above Nyquist.
constexpr float kMissing = CSMSFrame::kMissingMagnitude;

// Copies the first n entries so whole arrays compare in one expectation.
std::vector<float> Values(const FrameArray<float>& array, int n) { return {array.data(), array.data() + n}; }

// Every argument of the conversion, with the values the system passes by default.
struct Conversion {
  uint64_t request = 0;
  int32_t envelopePoints = 0;
  float harmonicSnap = 0.0f;
  const HarmonicLimits* limits = nullptr;
  // Peaks at or above nyquist get kMissing. topFrequency bounds the warp's upper stretch and the
  // sine envelope's frequency range.
  float topFrequency = 22050.0f;
  float nyquist = 22050.0f;
  float frequencyOffset = 0.0f;
  const FrequencyWarp* warp = nullptr;
  // Zero leaves lookup frequencies alone. 0.5 lowers each lookup by half the pitch, as the
  // pitch-factor test traces.
  float pitchFactor = 0.0f;
  int32_t nearestPoint = 0;

  int Run(CSMSFrame& frame) const {
    return frame.ConvertComponents(request, envelopePoints, harmonicSnap, limits, topFrequency, nyquist,
                                   frequencyOffset, warp, pitchFactor, nearestPoint, 1);
  }
};

// The cents bit decides whether pitch is read as cents (0 cents = 440 Hz here) or as hertz.
void SetPitch(CSMSFrame& frame, float pitch, bool cents) {
  ASSERT_EQ(frame.AllocateEpR(kPitch, 1), 0);
  frame.pitch = pitch;
  if (cents) frame.mask |= kPitchInCents;
}

// Allocates one peak per frequency with the requested arrays, frequencies only by default, and
// fills just the frequencies.
void SetFrequencies(CSMSFrame& frame, const std::vector<float>& frequencies, uint64_t arrays = kPeakFrequencies) {
  ASSERT_EQ(frame.AllocatePeaks(static_cast<int>(frequencies.size()), arrays, 1), 0);
  for (size_t i = 0; i < frequencies.size(); ++i) frame.peakFrequencies[static_cast<int>(i)] = frequencies[i];
}

// ---------------------------------------------------------------------------------------------------
// Residual, envelope and levels

TEST(FrameConversion, ResidualIsScaledByLevel12) {
  CSMSFrame frame;
  FrameLayout layout;
  layout.mask = kResidual | kLevel12;
  layout.residualSamples = 4;
  ASSERT_EQ(frame.Allocate(layout, 1), 0);
  const int16_t stored[4] = {100, -201, 30000, -30000};
  for (int i = 0; i < 4; ++i) frame.residual[i] = stored[i];
  // Level 0.5 halves each sample: 100 becomes 50, -201 becomes -100.5 and then -100, and 30000
  // becomes 15000.
  frame.level12 = 0.5f;
  Conversion c;
  c.request = kScaleResidual;
  ASSERT_EQ(c.Run(frame), 0);
  EXPECT_EQ(frame.residual[0], 50);
  EXPECT_EQ(frame.residual[1], -100);  // truncated toward 0
  EXPECT_EQ(frame.residual[2], 15000);
  // The level is used up and its bit cleared, which is why the overdrive case below sets it again.
  EXPECT_FALSE(frame.Has(kLevel12));
  EXPECT_TRUE(frame.Has(kResidual));

  // A scale that overdrives the samples clips them instead of wrapping round.
  frame.mask |= kLevel12;
  // 4 * 30000 = 120000 and 4 * -30000 = -120000 lie outside int16 and saturate.
  frame.level12 = 4.0f;
  ASSERT_EQ(c.Run(frame), 0);
  EXPECT_EQ(frame.residual[2], INT16_MAX);
  EXPECT_EQ(frame.residual[3], INT16_MIN);
}

TEST(FrameConversion, EnvelopeIsSampledFromTheCurve) {
  struct Case {
    const char* name;
    int32_t envelopePoints;
    int32_t phaseCount;  // 0: the frame has no envelope phases
    std::vector<float> expected;
  };
  // The curve holds five samples: 0, -10, ..., -40. The count is envelopePoints + 1, so 4 returns
  // them as they are and 8 adds interpolated midpoints. When envelope phases exist, their count of
  // 3 wins and the curve is read at its ends and middle.
  const Case cases[] = {
      {"same count copies", 4, 0, {0, -10, -20, -30, -40}},
      {"more points interpolate", 8, 0, {0, -5, -10, -15, -20, -25, -30, -35, -40}},
      {"phases give the count", 8, 3, {0, -20, -40}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CSMSFrame frame;
    ASSERT_EQ(frame.AllocateSpecEnvelope(kSpectralEnvelope | kLevel11, 1), 0);
    CEnvelope& curve = *frame.spectralEnvelope;
    for (int i = 0; i < 5; ++i) curve.SetValue(i, -10.0f * i);
    ASSERT_EQ(curve.GetSampleCount(), 5);
    if (k.phaseCount > 0) {
      ASSERT_EQ(frame.AllocateEnvelope(k.phaseCount, kEnvelopePhases, 1), 0);
    }
    frame.level11 = 3.0f;
    Conversion c;
    c.request = kSampleEnvelope;
    c.envelopePoints = k.envelopePoints;
    ASSERT_EQ(c.Run(frame), 0);
    ASSERT_TRUE(frame.Has(kEnvelopeMagnitudes));
    EXPECT_FALSE(frame.Has(kSpectralEnvelope));
    const int n = static_cast<int>(k.expected.size());
    ASSERT_EQ(frame.envelopeCount, n);
    EXPECT_EQ(Values(frame.envelopeMagnitudes, n), k.expected);

    // Level 11 adds 3 dB to the sampled magnitudes and is then cleared. Only the last value is
    // checked.
    c.request = kAddLevel11;
    ASSERT_EQ(c.Run(frame), 0);
    EXPECT_EQ(frame.envelopeMagnitudes[n - 1], k.expected[n - 1] + 3.0f);
    EXPECT_FALSE(frame.Has(kLevel11));
  }
}

TEST(FrameConversion, EnvelopeFromAPointCurveReplacesMagnitudesOfAnotherCount) {
  CSMSFrame frame;
  ASSERT_EQ(frame.AllocateEnvelope(7, kEnvelopeMagnitudes, 1), 0);
  ASSERT_EQ(frame.AllocateSpecEnvelope(kSpectralEnvelope, 1), 0);
  CEnvelope& curve = *frame.spectralEnvelope;
  // A point curve with one set point, -10 at position 1.0. The seven existing magnitudes are
  // replaced by the three that envelopePoints 2 asks for.
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -200.0f, 200.0f, 0.0f, 1, 0, 0);
  curve.SetValue(1.0, -10.0f);
  Conversion c;
  c.request = kSampleEnvelope;
  c.envelopePoints = 2;
  ASSERT_EQ(c.Run(frame), 0);
  ASSERT_EQ(frame.envelopeCount, 3);
  EXPECT_EQ(Values(frame.envelopeMagnitudes, 3), (std::vector<float>{0, -5, -10}));
}

TEST(FrameConversion, Level10IsAddedToRealMagnitudesOnly) {
  CSMSFrame frame;
  ASSERT_EQ(frame.AllocatePeaks(3, kPeakMagnitudes, 1), 0);
  ASSERT_EQ(frame.AllocateEpR(kLevel10, 1), 0);
  // Peak 1 keeps the kMissing it was allocated with and is left alone: -20 - 6 = -26 and 4 - 6 =
  // -2.
  frame.peakMagnitudes[0] = -20.0f;
  frame.peakMagnitudes[2] = 4.0f;
  frame.level10 = -6.0f;
  Conversion c;
  c.request = kAddLevel10;
  ASSERT_EQ(c.Run(frame), 0);
  EXPECT_EQ(Values(frame.peakMagnitudes, 3), (std::vector<float>{-26, kMissing, -2}));
  EXPECT_FALSE(frame.Has(kLevel10));
  // Nothing is added twice.
  ASSERT_EQ(c.Run(frame), 0);
  EXPECT_EQ(frame.peakMagnitudes[0], -26.0f);
}

// ---------------------------------------------------------------------------------------------------
// Frequencies

TEST(FrameConversion, HarmonicNumbersBecomeHertz) {
  struct Case {
    const char* name;
    std::vector<float> stored;
    float pitch;
    bool cents;
    float snap;
    std::vector<float> expected;
    bool pitchKept;
  };
  // 1200 cents is 880 Hz, so harmonic n becomes n * 880. {0, 2, 3} is still read as numbers, while
  // {100, 200} stays hertz. A snap of 1.0 rounds 0.97 to 1 and 3.1 to 3. With pitch -FLT_MAX
  // nothing converts and the pitch survives.
  const Case cases[] = {
      {"cents", {1, 2, 3}, 1200.0f, true, 0.0f, {880, 1760, 2640}, false},
      {"hertz", {1, 2, 3}, 220.0f, false, 0.0f, {220, 440, 660}, false},
      {"second peak marks numbers", {0, 2, 3}, 220.0f, false, 0.0f, {0, 440, 660}, false},
      {"absolute stays", {100, 200}, 220.0f, false, 0.0f, {100, 200}, false},
      {"snapped to numbers", {0.97f, 0, 3.1f}, 220.0f, false, 1.0f, {220, 0, 660}, false},
      {"unvoiced", {1, 2}, -FLT_MAX, true, 0.0f, {1, 2}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CSMSFrame frame;
    SetFrequencies(frame, k.stored);
    SetPitch(frame, k.pitch, k.cents);
    Conversion c;
    c.request = kAbsoluteFrequencies;
    c.harmonicSnap = k.snap;
    ASSERT_EQ(c.Run(frame), 0);
    const int n = static_cast<int>(k.expected.size());
    ASSERT_EQ(frame.peakCount, n);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(frame.peakFrequencies[i], k.expected[i], 1e-3) << i;
    // Converting uses up the pitch, so its bit goes except in the unvoiced case.
    EXPECT_EQ(frame.Has(kPitch), k.pitchKept);
  }
}

TEST(FrameConversion, HarmonicLimitsFillMissingHarmonicsUpToNyquist) {
  // The count is min(maxHarmonics, 100) but never below the 3 stored peaks. A limit of 2 keeps 3
  // peaks and fills in no frequency.
  struct Case {
    int32_t maximum;
    int32_t expectedCount;
  };
  // trunc(22050 / 220) = 100 harmonics fit below Nyquist.
  for (const Case k : {Case{150, 100}, Case{100, 100}, Case{50, 50}, Case{2, 3}}) {
    SCOPED_TRACE(k.maximum);
    CSMSFrame frame;
    SetFrequencies(frame, {1, 2, 0}, kPeakFrequencies | kPeakPhases);
    SetPitch(frame, 220.0f, false);
    HarmonicLimits limits;
    limits.maxHarmonics = k.maximum;
    Conversion c;
    c.request = kAbsoluteFrequencies;
    c.limits = &limits;
    ASSERT_EQ(c.Run(frame), 0);
    ASSERT_EQ(frame.peakCount, k.expectedCount);
    EXPECT_EQ(frame.Has(kPeakPhases), k.expectedCount == 3);  // freed when the array grows
    EXPECT_EQ(frame.peakFrequencies[1], 440.0f);
    // Harmonics without a frequency get theirs, within the limit.
    EXPECT_EQ(frame.peakFrequencies[2], k.maximum > 2 ? 660.0f : 0.0f);
    EXPECT_EQ(frame.peakFrequencies[k.expectedCount - 1], k.maximum > 2 ? 220.0f * k.expectedCount : 0.0f);
  }
}

TEST(FrameConversion, HarmonicLimitsMakeFrequenciesForAFrameWithoutThem) {
  HarmonicLimits limits;
  limits.maxHarmonics = 100;
  Conversion c;
  c.request = kAbsoluteFrequencies;
  c.limits = &limits;

  CSMSFrame bare;
  // A frame with only a pitch gets 100 harmonic frequencies, the last at 100 * 220 = 22000 Hz, and
  // loses the pitch.
  SetPitch(bare, 220.0f, false);
  ASSERT_EQ(c.Run(bare), 0);
  ASSERT_TRUE(bare.Has(kPeakFrequencies));
  ASSERT_EQ(bare.peakCount, 100);
  EXPECT_EQ(bare.peakFrequencies[99], 22000.0f);
  EXPECT_FALSE(bare.Has(kPitch));

  // With magnitudes stored, the count is capped by the 100 harmonics below Nyquist (120 becomes
  // 100) but not raised (40 stays 40).
  for (int stored : {120, 40}) {
    CSMSFrame withMagnitudes;
    ASSERT_EQ(withMagnitudes.AllocatePeaks(stored, kPeakMagnitudes, 1), 0);
    SetPitch(withMagnitudes, 220.0f, false);
    ASSERT_EQ(c.Run(withMagnitudes), 0);
    EXPECT_EQ(withMagnitudes.peakCount, std::min(stored, 100));
    EXPECT_EQ(withMagnitudes.peakFrequencies[withMagnitudes.peakCount - 1], 220.0f * withMagnitudes.peakCount);
  }
}

// ---------------------------------------------------------------------------------------------------
// Magnitudes from the EpR model

// EpR gain -10 with a list resonance of 0 dB at 1000 Hz.
void SetModel(CSMSFrame& frame) {
  ASSERT_EQ(frame.AllocateEpRResonances(0, 0, 1), 0);
  frame.epRGain = -10.0f;
  frame.epRSlopeDepth = 0.0f;
  frame.epRSlope = 0.0f;
  ASSERT_EQ(frame.AllocateResonanceList(0, 1, 1), 0);
  frame.resonances[0]->Set(1000.0, 0.0, 100.0);
}

float ModelAt(const CSMSFrame& frame, float f, float* phase) {
  float amplitude = 0.0f;
  float limit = 15000.0f;
  // Asks the model directly at f, with Nyquist 22050 and a limit of 15000, for the values the
  // conversion must reproduce.
  frame.GetSpectralValue(f, 22050.0f, &amplitude, phase, 0, &limit, 0, 2);
  return amplitude;
}

TEST(FrameConversion, ModelGivesMagnitudesAndPhases) {
  CSMSFrame frame;
  SetModel(frame);
  // frequencyOffset 100 lowers every lookup: 1000 is read at 900 and 500 at 400. 0 has no
  // frequency, 30000 is past Nyquist, 1100 is read at the resonance and 22000 sits just below
  // Nyquist.
  SetFrequencies(frame, {1000, 0, 30000, 500, 1100, 22000}, kPeakFrequencies | kPeakPhases);
  frame.peakPhases[3] = 1.5f;
  ASSERT_EQ(frame.AllocateEpR(kSineEnvelope | kLevel10, 1), 0);
  frame.level10 = -6.0f;
  Conversion c;
  c.request = kModelMagnitudes | kAddLevel10;
  c.frequencyOffset = 100.0f;
  ASSERT_EQ(c.Run(frame), 0);
  ASSERT_TRUE(frame.Has(kPeakMagnitudes));
  EXPECT_FALSE(frame.Has(kSineEnvelope));
  float phase = 0.0f;
  EXPECT_FLOAT_EQ(frame.peakMagnitudes[0], ModelAt(frame, 900.0f, &phase));
  // Peak 0 takes the model's phase, while the 1.5 stored on peak 3 is left alone.
  EXPECT_FLOAT_EQ(frame.peakPhases[0], phase);
  EXPECT_EQ(frame.peakMagnitudes[1], kMissing);
  EXPECT_EQ(frame.peakMagnitudes[2], kMissing);  // at or above Nyquist
  EXPECT_FLOAT_EQ(frame.peakMagnitudes[3], ModelAt(frame, 400.0f, &phase));
  EXPECT_EQ(frame.peakPhases[3], 1.5f);  // a stored phase is kept
  EXPECT_NEAR(frame.peakMagnitudes[4], -10.0f, 1e-4);  // 1100 - 100 lands on the resonance
  EXPECT_LT(frame.peakMagnitudes[5], 0.0f);
  // The level step does not run after the model.
  EXPECT_TRUE(frame.Has(kLevel10));

  c.frequencyOffset = -50.0f;
  ASSERT_EQ(c.Run(frame), 0);
  EXPECT_EQ(frame.peakMagnitudes[5], kMissing);  // 22000 + 50 reaches Nyquist
}

TEST(FrameConversion, ModelReadsHarmonicNumbersAndLowersByThePitchFactor) {
  CSMSFrame frame;
  SetModel(frame);
  SetFrequencies(frame, {1, 2, 3});
  SetPitch(frame, 0.0f, true);  // 440 Hz
  Conversion c;
  c.request = kModelMagnitudes;
  ASSERT_EQ(c.Run(frame), 0);
  float phase = 0.0f;
  // With pitch 440 Hz, harmonic number 2 is looked up at 2 * 440 = 880 Hz.
  EXPECT_FLOAT_EQ(frame.peakMagnitudes[1], ModelAt(frame, 880.0f, &phase));
  EXPECT_EQ(frame.peakFrequencies[1], 2.0f);  // the frequencies themselves stay
  // The factor lowers each lookup by factor * pitch: 880 - 0.5 * 440 = 660 for harmonic 2 and 440
  // - 220 = 220 for harmonic 1.
  c.pitchFactor = 0.5f;
  ASSERT_EQ(c.Run(frame), 0);
  EXPECT_FLOAT_EQ(frame.peakMagnitudes[1], ModelAt(frame, 660.0f, &phase));
  EXPECT_EQ(frame.peakMagnitudes[0], ModelAt(frame, 220.0f, &phase));
}

TEST(FrameConversion, FrequenciesMadeAbsoluteAreNotReadAsHarmonicNumbersAgain) {
  // The first harmonic is missing (0): after the frequency step the others are Hz.
  CSMSFrame frame;
  SetModel(frame);
  SetFrequencies(frame, {0, 2, 3});
  SetPitch(frame, 0.0f, true);  // 440 Hz
  Conversion c;
  c.request = kAbsoluteFrequencies | kModelMagnitudes;
  // The frequency step runs first. The model then looks up 880 and 1320 as they stand, not as 880
  // * 440 and 1320 * 440.
  ASSERT_EQ(c.Run(frame), 0);
  EXPECT_EQ(Values(frame.peakFrequencies, 3), (std::vector<float>{0, 880, 1320}));
  float phase = 0.0f;
  EXPECT_EQ(frame.peakMagnitudes[0], kMissing);
  EXPECT_FLOAT_EQ(frame.peakMagnitudes[1], ModelAt(frame, 880.0f, &phase));
  EXPECT_FLOAT_EQ(frame.peakMagnitudes[2], ModelAt(frame, 1320.0f, &phase));
}

// A frame whose model is only a residual envelope with the value f at f Hz: magnitudes show the
// frequency each peak was looked up at.
void SetFrequencyProbe(CSMSFrame& frame, const std::vector<float>& frequencies) {
  ASSERT_EQ(frame.AllocateEpRResonances(0, 0, 1), 0);
  frame.epRGain = 0.0f;
  frame.epRSlopeDepth = 0.0f;
  ASSERT_EQ(frame.AllocateEpREnvelope(0, 1), 0);
  CEnvelope& e = *frame.epRResidualEnvelope;
  e.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 30000.0f, 0.0f, 1, 0, 0);
  e.SetValue(1.0, 22050.0f);
  SetFrequencies(frame, frequencies);
}

TEST(FrameConversion, WarpMovesTheBandAndScalesAroundIt) {
  CEnvelope mapping;
  // Maps band position 0.5 to 0.8 and 1.0 to 1.0. Only the middle is used, by the "through the
  // curve" case.
  mapping.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 1, 0, 0);
  mapping.SetValue(1.0, 1.0f);
  mapping.SetValue(0.5, 0.8f);
  struct Case {
    const char* name;
    float f;
    int32_t shiftBelow;
    int32_t shiftAbove;
    const CEnvelope* mapping;
    float expected;
    float targetCentre = 2000.0f;
  };
  // Source band 800..1200 Hz onto target band 1500..2500 Hz, top 10 kHz. Below the band the model
  // scales about 0 Hz by At / Bs; a target band that starts at or below 0 Hz gives no usable factor and
  // leaves f where it is (it must not be shifted down to 0 Hz and lose its magnitude).
  const Case cases[] = {
      {"below scales", 400, 0, 0, nullptr, 750},
      {"below a target starting at 0 Hz stays", 400, 0, 0, nullptr, 400, 500.0f},
      {"below a target starting below 0 Hz stays", 400, 0, 0, nullptr, 400, 200.0f},
      {"below shifts", 400, 1, 0, nullptr, 1100},
      {"inside maps straight", 1000, 0, 0, nullptr, 2000},
      {"inside maps through the curve", 1000, 0, 0, &mapping, 2300},
      {"above scales towards the top", 6000, 0, 0, nullptr, 2500 + 4800.0f * 7500.0f / 8800.0f},
      {"above shifts", 6000, 0, 1, nullptr, 7300},
      {"above the top stays", 12000, 0, 0, nullptr, 12000},
  };
  // Below: 400 * 1500 / 800 = 750. With target centre 500 or 200 the target band starts at or
  // below 0, so 400 stays. shiftBelow adds 1500 - 800 = 700, giving 1100. Inside, 1000 is band
  // position 0.5, which the curve turns into 0.8: 1500 + 800 = 2300. Above, 1200..10000 is scaled
  // onto 2500..10000, or shiftAbove adds 1300, giving 7300. 12000 is past the top.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CSMSFrame frame;
    SetFrequencyProbe(frame, {k.f});
    FrequencyWarp warp;
    warp.sourceCentre = 1000.0f;
    warp.sourceWidth = 400.0f;
    warp.targetCentre = k.targetCentre;
    warp.targetWidth = 1000.0f;
    warp.mapping = k.mapping;
    warp.shiftBelow = k.shiftBelow;
    warp.shiftAbove = k.shiftAbove;
    Conversion c;
    c.request = kModelMagnitudes;
    c.topFrequency = 10000.0f;
    c.warp = &warp;
    ASSERT_EQ(c.Run(frame), 0);
    // The probe's magnitude equals the frequency it was looked up at, so it shows where the warp
    // sent the peak.
    EXPECT_NEAR(frame.peakMagnitudes[0], k.expected, 0.02f);
  }
}

// ---------------------------------------------------------------------------------------------------
// Magnitudes from the sine envelope

// Sine envelope on 0..10 kHz: inner points at 1 kHz (-10 dB) and 5 kHz (-20 dB).
void SetSineEnvelope(CSMSFrame& frame) {
  ASSERT_EQ(frame.AllocateEpR(kSineEnvelope, 1), 0);
  CEnvelope& e = *frame.sineEnvelope;
  e.SetValue(0.1, -10.0f);
  e.SetValue(0.5, -20.0f);
  e.SetValue(1.0, 0.0f);
}

TEST(FrameConversion, SineEnvelopeGivesMagnitudes) {
  HarmonicLimits limits;
  // Above the last inner point these limits roll off 0.001 dB per Hz and add -2 dB. At 8000 Hz:
  // -20 - 0.001 * 3000 - 2 = -25.
  limits.slopeDbPerHz = -0.001f;
  limits.offsetDb = -2.0f;
  struct Case {
    const char* name;
    float f;
    const HarmonicLimits* limits;
    int32_t nearest;
    float expected;
  };
  // Without limits, 3000 Hz is half way from -10 at 1 kHz to -20 at 5 kHz, giving -15. 8000 Hz is
  // 60% of the way from -20 at 5 kHz to 0 at 10 kHz, giving -8.
  const Case cases[] = {
      {"half the first inner point rolls off 7.5 dB", 500, nullptr, 0, -17.5f},
      {"between the inner points", 3000, nullptr, 0, -15.0f},
      {"nearest point", 3000, nullptr, 1, -20.0f},
      {"above, no limits", 8000, nullptr, 0, -8.0f},
      {"above, with the slope of the limits", 8000, &limits, 0, -25.0f},
      {"no frequency", 0, nullptr, 0, kMissing},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CSMSFrame frame;
    SetSineEnvelope(frame);
    SetFrequencies(frame, {k.f});
    ASSERT_EQ(frame.AllocateEpR(kLevel10, 1), 0);
    frame.level10 = 1.0f;
    Conversion c;
    c.request = kModelMagnitudes | kAddLevel10;
    c.topFrequency = 10000.0f;
    c.limits = k.limits;
    c.nearestPoint = k.nearest;
    ASSERT_EQ(c.Run(frame), 0);
    EXPECT_FALSE(frame.Has(kSineEnvelope));
    // Unlike after the EpR model, level 10 adds 1 dB to sine-envelope magnitudes. A peak without a
    // frequency stays kMissing with nothing added.
    EXPECT_NEAR(frame.peakMagnitudes[0], k.expected == kMissing ? kMissing : k.expected + 1.0f, 1e-4);
  }
}

TEST(FrameConversion, SineEnvelopeWarpKeepsItsInnerPointsAsAnchors) {
  // Between the anchors (1 kHz and 5 kHz) below the band 2800..3200 Hz, frequencies are scaled so that
  // 1 kHz stays and the band start moves to the target's.
  CSMSFrame frame;
  ASSERT_EQ(frame.AllocateEpR(kSineEnvelope, 1), 0);
  CEnvelope& e = *frame.sineEnvelope;
  e.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 20000.0f, 0.0f, 1, 0, 0);
  e.SetValue(0.1, 1000.0f);
  e.SetValue(0.9, 9000.0f);
  e.SetValue(1.0, 10000.0f);
  // The curve's value equals its frequency, so magnitudes show the warped lookup. Below the band,
  // 1 kHz stays and 2800 moves to 4500: 2000 becomes 4500 - 800 * 3500 / 1800 ≈ 2944. Above it,
  // the 9 kHz point stays and 3200 moves to 5500: 8000 becomes 5500 + 4800 * 3500 / 5800 ≈ 8397.
  SetFrequencies(frame, {2000.0f, 8000.0f});
  FrequencyWarp warp;
  warp.sourceCentre = 3000.0f;
  warp.sourceWidth = 400.0f;
  warp.targetCentre = 5000.0f;
  warp.targetWidth = 1000.0f;
  Conversion c;
  c.request = kModelMagnitudes;
  c.topFrequency = 10000.0f;
  c.warp = &warp;
  ASSERT_EQ(c.Run(frame), 0);
  EXPECT_NEAR(frame.peakMagnitudes[0], 4500.0f + (2000.0f - 2800.0f) * 3500.0f / 1800.0f, 0.05f);
  EXPECT_NEAR(frame.peakMagnitudes[1], 5500.0f + (8000.0f - 3200.0f) * 3500.0f / 5800.0f, 0.05f);
}

TEST(FrameConversion, HeldMagnitudesAreNotReplacedByTheSineEnvelope) {
  CSMSFrame frame;
  SetSineEnvelope(frame);
  SetFrequencies(frame, {3000}, kPeakFrequencies | kPeakMagnitudes);
  // A stored magnitude is kept. The sine envelope is not used up, so its bit stays set.
  frame.peakMagnitudes[0] = -3.0f;
  Conversion c;
  c.request = kModelMagnitudes;
  c.topFrequency = 10000.0f;
  ASSERT_EQ(c.Run(frame), 0);
  EXPECT_EQ(frame.peakMagnitudes[0], -3.0f);
  EXPECT_TRUE(frame.Has(kSineEnvelope));
}

}  // namespace
}  // namespace TKZ5
