/*
 * Checks the evaluation side of the EpR model: estimating the excitation line from peaks or from
 * the peak envelope, clamping its values, re-expressing resonance amplitudes against a new
 * excitation, the resonance limit, level and phase evaluation, the residual grid, sorting,
 * collecting and segment tables. Each test builds a CSMSFrame by hand, calls one frame operation
 * or free function, and compares the result with a value worked out directly from ExcitationLevel,
 * GetResponse or GetResponseDB. Frequencies go into envelopes divided by kScale and come back
 * multiplied by it.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "epr_test_support.h"
#include "npw/base/envelope.h"
#include "npw/sms/epr_model.h"
#include "npw/sms/frame.h"
#include "npw/sms/resonance.h"

namespace NPW {
namespace {

using namespace FrameBits;
using test::kScale;

// Expected phases below are written as multiples of pi.
constexpr double kPi = 3.141592653589793;

// Peaks at 300, 600, ... Hz on the excitation 90 exp(-0.0003 f) - 100 (gain -10, depth 90): a line in
// ln(level + 100), which the estimate recovers exactly.
void ExcitationPeaks(CSMSFrame& frame, float firstHz, int count) {
  // Both the magnitude and the frequency arrays are needed, since the estimate reads a level and a
  // frequency for each peak.
  frame.AllocatePeaks(count, PeakMagnitudes | PeakFrequencies);
  for (int i = 0; i < count; ++i) {
    const float f = firstHz + 300.0f * i;
    frame.peakFrequencies[i] = f;
    // At 300 Hz this gives 90 * exp(-0.09) - 100 = 90 * 0.91393 - 100, about -17.75 dB; ln(level +
    // 100) then falls by 0.0003 per Hz.
    frame.peakMagnitudes[i] = static_cast<float>(90.0 * std::exp(-0.0003 * f) - 100.0);
  }
}

TEST(NpwEpRExcitation, RecoversAnExponentialExcitationFromThePeaks) {
  CSMSFrame frame;
  ExcitationPeaks(frame, 300.0f, 30);
  // The last argument 0 only estimates the excitation; the adapting tests pass 1 and also
  // re-express the resonance amplitudes.
  ASSERT_EQ(frame.ApplyEpR(0, kScale, 0), 0);
  EXPECT_TRUE(frame.Has(EpR0));
  EXPECT_NEAR(frame.sets[0].gain, -10.0f, 1e-2);
  EXPECT_NEAR(frame.sets[0].slopeDepth, 90.0f, 1e-2);
  EXPECT_NEAR(frame.sets[0].slope, -0.0003f, 1e-7);
  // Set 1 is estimated alike and independently.
  ASSERT_EQ(frame.ApplyEpR(1, kScale, 0), 0);
  EXPECT_TRUE(frame.Has(EpR1));
  EXPECT_NEAR(frame.sets[1].slope, -0.0003f, 1e-7);
}

TEST(NpwEpRExcitation, ReferenceLevelIsTheFirstPeakAbove250HzOrTheLoudestBelow) {
  // First peak above 250 Hz: the curve passes through its magnitude, even when it lies off the line.
  CSMSFrame high;
  ExcitationPeaks(high, 300.0f, 30);
  high.peakMagnitudes[0] += 4.0f;
  high.ApplyEpR(0, kScale, 0);
  // The first peak was raised 4 dB off the line, yet the excitation still meets that raised
  // magnitude at 300 Hz within 1e-3 dB.
  EXPECT_NEAR(ExcitationLevel(high, 0, 300.0f), high.peakMagnitudes[0], 1e-3);

  // First peak at 100 Hz: the loudest valid peak up to 250 Hz (the 200 Hz one here; 10000 skipped).
  CSMSFrame low;
  ExcitationPeaks(low, 100.0f, 30);
  low.AllocatePeaks(31, PeakMagnitudes | PeakFrequencies);
  low.peakFrequencies[1] = 200.0f;
  low.peakMagnitudes[1] = low.peakMagnitudes[0] + 2.0f;
  for (int i = 2; i < 31; ++i) {
    // From entry 2 on, the peaks sit at 400, 700, 1000, ... Hz, so entries 0 and 1 (100 and 200
    // Hz) are the only ones up to 250 Hz.
    low.peakFrequencies[i] = 100.0f + 300.0f * (i - 1);
    low.peakMagnitudes[i] = static_cast<float>(90.0 * std::exp(-0.0003 * low.peakFrequencies[i]) - 100.0);
  }
  low.peakMagnitudes[2] = CSMSFrame::kNoMagnitude;
  low.ApplyEpR(0, kScale, 0);
  // The 200 Hz peak is 2 dB louder than the 100 Hz one, and its magnitude is the level the
  // excitation must reach at the first peak's 100 Hz.
  EXPECT_NEAR(ExcitationLevel(low, 0, 100.0f), low.peakMagnitudes[1], 1e-3);
}

// Many close peaks with awkward frequencies: the centroid sums round differently in single and double
// precision, and the stored slope is the one of the single-precision sums.
TEST(NpwEpRExcitation, CentroidIsAccumulatedInSinglePrecision) {
  constexpr int kCount = 1500;
  CSMSFrame frame;
  frame.AllocatePeaks(kCount, PeakMagnitudes | PeakFrequencies);
  for (int i = 0; i < kCount; ++i) {
    frame.peakFrequencies[i] = 300.1f + 6.6613f * i;
    frame.peakMagnitudes[i] = -20.0f - 0.0137f * i - 3.0f * static_cast<float>(i % 7);
  }
  float sumX = 0.0f, sumY = 0.0f;
  double wideX = 0.0, wideY = 0.0;
  int n = 0;
  // The sums stop at the first peak above 10000 Hz: with 300.1 + 6.6613 i, peak 1456 lies at about
  // 9998.95 Hz and peak 1457 at about 10005.6 Hz, so n is 1457.
  for (int i = 0; i < kCount && frame.peakFrequencies[i] <= 10000.0f; ++i, ++n) {
    // x is measured from the first peak, and y is the excitation in its linear form, ln(level +
    // 100).
    const float x = frame.peakFrequencies[i] - frame.peakFrequencies[0];
    const float y = std::log(frame.peakMagnitudes[i] + 100.0f);
    sumX += x;
    sumY += y;
    wideX += x;
    wideY += y;
  }
  const float top = std::log(frame.peakMagnitudes[0] + 100.0f);
  // The slope of the line through the first point and the centroid of all points, each sum kept in
  // float.
  const float narrow = (sumY / n - top) / (sumX / n);
  const float wide = (static_cast<float>(wideY) / n - top) / (static_cast<float>(wideX) / n);
  // Unless the float and double sums give slopes more than one part in a million apart, the test
  // could not show which precision the estimate uses.
  ASSERT_GT(std::fabs(narrow - wide), 1e-6f * std::fabs(narrow));  // the fixture tells the two apart
  // The expected slope must lie inside the clamp range [-0.0009, -0.00003] used by sanitising, so
  // clamping cannot hide a wrong slope.
  ASSERT_GT(narrow, -0.0009f);
  ASSERT_LT(narrow, -0.00003f);
  ASSERT_EQ(frame.ApplyEpR(0, kScale, 0), 0);
  EXPECT_NEAR(frame.sets[0].slope, narrow, 2e-7f * std::fabs(narrow));
}

TEST(NpwEpRExcitation, SanitisingKeepsEveryValueWithinItsRange) {
  struct Case {
    float gain, depth, slope;
    float wantGain, wantDepth, wantSlope;
  };
  // The ranges: gain at most -3, depth 20 to 100, slope -0.0009 to -0.00003. NaN becomes -3, 80
  // and -0.0009; -FLT_MAX gain is already in range and stays; infinities clamp to the nearer
  // bound.
  const Case cases[] = {
      {NAN, NAN, NAN, -3.0f, 80.0f, -0.0009f},
      {5.0f, 150.0f, 0.1f, -3.0f, 100.0f, -0.00003f},
      {-20.0f, 5.0f, -0.5f, -20.0f, 20.0f, -0.0009f},
      {-FLT_MAX, INFINITY, -INFINITY, -FLT_MAX, 100.0f, -0.0009f},
  };
  for (const Case& c : cases) {
    CSMSFrame frame;  // two peaks: too few to estimate, the stored values are sanitised
    frame.AllocatePeaks(2, PeakMagnitudes | PeakFrequencies);
    frame.peakFrequencies[0] = 300.0f;
    frame.peakFrequencies[1] = 600.0f;
    frame.peakMagnitudes[0] = frame.peakMagnitudes[1] = -30.0f;
    frame.sets[0].gain = c.gain;
    frame.sets[0].slopeDepth = c.depth;
    frame.sets[0].slope = c.slope;
    frame.ApplyEpR(0, kScale, 0);
    // With too few peaks no EpR bit is set, but the stored values are still clamped.
    EXPECT_FALSE(frame.Has(EpR0));
    EXPECT_EQ(frame.sets[0].gain, c.wantGain);
    EXPECT_EQ(frame.sets[0].slopeDepth, c.wantDepth);
    EXPECT_EQ(frame.sets[0].slope, c.wantSlope);
  }
}

TEST(NpwEpRExcitation, AdaptingKeepsEveryResonanceAtItsAbsoluteLevel) {
  for (bool hadEpR : {true, false}) {
    CSMSFrame frame;
    ExcitationPeaks(frame, 300.0f, 30);
    frame.AllocateResonanceList(0, 3);
    const double centres[3] = {600.0, 1800.0, 4000.0};
    for (int i = 0; i < 3; ++i) frame.sets[0].list[i]->Set(centres[i], -6.0 + i, 200.0);
    if (hadEpR) {
      frame.AllocateEpR(0, 1);
      frame.sets[0].gain = -20.0f;
      frame.sets[0].slopeDepth = 40.0f;
      frame.sets[0].slope = -0.0001f;
      frame.sets[0].epR[0]->Set(250.0, 3.0, 300.0);
    }
    std::vector<double> before;
    for (int i = 0; i < 3; ++i) {
      // Without an excitation before, a resonance's absolute level is its bare amplitude.
      before.push_back((hadEpR ? ExcitationLevel(frame, 0, static_cast<float>(centres[i])) : 0.0) +
                       frame.sets[0].list[i]->amplitude);
    }
    const double epRBefore = hadEpR ? ExcitationLevel(frame, 0, 250.0f) + frame.sets[0].epR[0]->amplitude : 0.0;
    // Passing 1 re-expresses each amplitude against the newly estimated excitation, so excitation
    // plus amplitude at every centre stays within 1e-3 dB and the centres themselves do not move.
    frame.ApplyEpR(0, kScale, 1);
    ASSERT_TRUE(frame.Has(EpR0));
    for (int i = 0; i < 3; ++i) {
      const double after = ExcitationLevel(frame, 0, static_cast<float>(centres[i])) + frame.sets[0].list[i]->amplitude;
      EXPECT_NEAR(after, before[i], 1e-3) << "resonance " << i << (hadEpR ? " with" : " without") << " EpR before";
      EXPECT_EQ(frame.sets[0].list[i]->centre, centres[i]);
    }
    if (hadEpR) {
      EXPECT_NEAR(ExcitationLevel(frame, 0, 250.0f) + frame.sets[0].epR[0]->amplitude, epRBefore, 1e-3);
    } else {
      // An EpR resonance is not created when the set had none before.
      EXPECT_EQ(frame.sets[0].epRCount, 0);
    }
  }
}

// A set that has no excitation before and gets none (too few points to estimate one) keeps its
// resonance amplitudes: nothing adds the sanitised excitation values back when the model is evaluated,
// so taking them off would move every resonance (by almost 5 dB at 600 Hz here).
TEST(NpwEpRExcitation, AdaptingWithoutAnExcitationKeepsTheAmplitudes) {
  CSMSFrame frame;
  // Two peaks are too few to estimate, as in the sanitising test.
  ExcitationPeaks(frame, 300.0f, 2);
  frame.AllocateResonanceList(0, 2);
  frame.sets[0].list[0]->Set(600.0, -6.0, 200.0);
  frame.sets[0].list[1]->Set(1800.0, -4.0, 200.0);
  float before = 0.0f;
  frame.EvaluateEpR(600.0f, kScale, &before, nullptr, 0, nullptr);
  frame.ApplyEpR(0, kScale, 1);
  ASSERT_FALSE(frame.Has(EpR0));
  EXPECT_EQ(frame.sets[0].list[0]->amplitude, -6.0);
  EXPECT_EQ(frame.sets[0].list[1]->amplitude, -4.0);
  float after = 0.0f;
  frame.EvaluateEpR(600.0f, kScale, &after, nullptr, 0, nullptr);
  // The evaluated level at 600 Hz is unchanged to float precision.
  EXPECT_FLOAT_EQ(after, before);
}

// From the peak envelope the line is anchored at the pitch: with point 1 at the first harmonic the
// excitation meets the reference level there (x counts from point 1, whose frequency the pitch is).
TEST(NpwEpRExcitation, PeakEnvelopeLineIsAnchoredAtThePitch) {
  CSMSFrame frame;
  frame.AllocateVoiceModel(PeakEnvelopeCurve, 1);
  for (int i = 1; i <= 20; ++i) {
    const double f = 300.0 * i;
    // i % 3 adds 0, 1 or 2 dB, so the points leave the pure exponential line and the anchor point
    // can be told apart.
    frame.peakEnvelopeCurve->SetValue(f / kScale, static_cast<float>(90.0 * std::exp(-0.0003 * f) - 100.0 + (i % 3)));
  }
  frame.mask |= Pitch;
  frame.pitch = 300.0f;
  frame.ApplyEpR(0, kScale, 0);
  ASSERT_TRUE(frame.Has(EpR0));
  // The +1.0 is the i % 3 offset of the point at i = 1, the 300 Hz first harmonic.
  const float reference = static_cast<float>(90.0 * std::exp(-0.0003 * 300.0) - 100.0 + 1.0);
  EXPECT_NEAR(ExcitationLevel(frame, 0, 300.0f), reference, 1e-3);
}

TEST(NpwEpRExcitation, ExcitationFromThePeakEnvelopeWithoutPeaks) {
  CSMSFrame frame;
  frame.AllocateVoiceModel(PeakEnvelopeCurve, 1);
  ASSERT_NE(frame.peakEnvelopeCurve, nullptr);
  for (int i = 1; i <= 20; ++i) {
    const double f = 300.0 * i;
    frame.peakEnvelopeCurve->SetValue(f / kScale, static_cast<float>(90.0 * std::exp(-0.0003 * f) - 100.0));
  }
  // Neither peaks nor a pitch are set here; the slope comes from the envelope points alone, within
  // 1e-6.
  frame.ApplyEpR(0, kScale, 0);
  EXPECT_TRUE(frame.Has(EpR0));
  EXPECT_NEAR(frame.sets[0].slope, -0.0003f, 1e-6);
}

TEST(NpwEpRLimit, LimitIsTheMidpointOfTheFirstPairAcross15000Hz) {
  struct Case {
    std::vector<double> centres;
    float limit;
  };
  // 14000 and 17000 straddle 15000, giving 15500. In the second case 500 and 16000 are the first
  // pair across, giving 8250. A lone centre, or no pair across, gives 15000.
  const Case cases[] = {{{500, 14000, 17000}, 15500.0f},
                        {{500, 16000, 17000}, 8250.0f},
                        {{16000}, 15000.0f},
                        {{500, 1000}, 15000.0f}};
  for (const Case& c : cases) {
    CSMSFrame frame;
    frame.AllocateResonanceList(0, static_cast<int32_t>(c.centres.size()));
    for (size_t i = 0; i < c.centres.size(); ++i) frame.sets[0].list[i]->SetCentre(c.centres[i]);
    float limit = 0.0f;
    EXPECT_EQ(frame.GetResonanceLimit(&limit, 0), 0);
    // The limit is compared exactly, so the midpoint must come out with no rounding.
    EXPECT_EQ(limit, c.limit);
  }
}

TEST(NpwEpREvaluation, LevelIsExcitationPlusResidualPlusSummedResponses) {
  test::KnownModel model;
  model.resonances = {{800.0, 10.0, 200.0}, {2500.0, 5.0, 300.0}};
  CSMSFrame frame;
  test::SetModel(frame, model);
  frame.AllocateEpRResidualEnvelope(0, 1);
  // A single residual point with value 2.5 makes the residual 2.5 dB at every tested frequency, as
  // the expectation below assumes.
  frame.sets[0].residualEnvelope->SetValue(123456.0, 2.5f);
  for (float f : {100.0f, 800.0f, 1700.0f, 2500.0f, 9000.0f}) {
    float level = 0.0f;
    float phase = 0.0f;
    frame.EvaluateEpR(f, kScale, &level, &phase, 0, nullptr);
    const double sum = frame.sets[0].list[0]->GetResponse(f) + frame.sets[0].list[1]->GetResponse(f);
    // The responses are summed linearly, then converted to dB against 32768, and added to the
    // excitation and the residual.
    EXPECT_NEAR(level, ExcitationLevel(frame, 0, f) + 2.5 + 20.0 * std::log10(sum / 32768.0), 1e-3) << f;
    EXPECT_GE(phase, 0.0f);
  }
}

TEST(NpwEpREvaluation, PhaseRulesAndSetsWithoutResonances) {
  CSMSFrame frame;
  // These are the same centres as the first limit case, so the limit here is 15500 Hz.
  frame.AllocateResonanceList(0, 3);
  const double centres[3] = {500, 14000, 17000};
  for (int i = 0; i < 3; ++i) frame.sets[0].list[i]->SetCentre(centres[i]);
  float level = 0.0f;
  float phase = 0.0f;
  // At and above the 15500 Hz limit the phase is fixed at 1.2 pi.
  for (float f : {15500.0f, 16000.0f, 20000.0f}) {
    frame.EvaluateEpR(f, kScale, &level, &phase, 0, nullptr);
    EXPECT_FLOAT_EQ(phase, static_cast<float>(1.2 * kPi)) << f;
  }
  // Below the limit the phase terms enter; the result stays in [0, 2 pi).
  frame.EvaluateEpR(14100.0f, kScale, &level, &phase, 0, nullptr);
  EXPECT_GE(phase, 0.0f);
  EXPECT_LT(phase, static_cast<float>(2.0 * kPi));
  EXPECT_NE(phase, static_cast<float>(1.2 * kPi));

  // Neither list nor EpR resonances: excitation only, phase 0.
  CSMSFrame bare;
  bare.AllocateEpR(0, 1);
  bare.sets[0].epRCount = 0;
  bare.sets[0].gain = -12.0f;
  bare.sets[0].slopeDepth = 30.0f;
  bare.sets[0].slope = -0.0002f;
  // The phase is preset to 1 so that resetting it to 0 is actually observed.
  phase = 1.0f;
  bare.EvaluateEpR(1000.0f, kScale, &level, &phase, 0, nullptr);
  EXPECT_NEAR(level, ExcitationLevel(bare, 0, 1000.0f), 1e-5);
  EXPECT_EQ(phase, 0.0f);
  // An empty list under a set list bit: no resonance sum, -FLT_MAX.
  bare.mask |= ResonanceList0;
  // With the list bit set but no resonances in the list, the summed response is empty and the
  // level comes out below -1e38.
  bare.EvaluateEpR(1000.0f, kScale, &level, &phase, 0, nullptr);
  EXPECT_LT(level, -1e38f);
}

TEST(NpwEpRResidual, GridOf30HzAndTheModelMeetsThePeaks) {
  test::KnownModel model;
  model.resonances = {{700.0, 8.0, 250.0}, {2600.0, 4.0, 300.0}};
  CSMSFrame frame;
  // 60 harmonics of 150 Hz reach 9000 Hz; grid points above that, such as point 700 at 21000 Hz,
  // keep 0.
  test::SampleModel(frame, model, 150.0f, 60);
  // The stored model differs from the one that made the peaks: the residual makes up the difference.
  test::SetModel(frame, model);
  // Lowering the first amplitude from 8 to 5 dB and setting the gain to -12 makes the stored model
  // differ from the one sampled into the peaks.
  frame.sets[0].list[0]->SetAmplitude(5.0);
  frame.sets[0].gain = -12.0f;
  ASSERT_EQ(frame.ApplyEpREnvelope(0, kScale), 0);
  ASSERT_TRUE(frame.Has(EpRResidualEnvelope0));
  const CEnvelope& curve = *frame.sets[0].residualEnvelope;
  ASSERT_EQ(curve.GetPointCount(), 736);  // 735 grid points from 0 to 22020 Hz, and the end at 1
  for (int i : {0, 1, 100, 734}) EXPECT_NEAR(curve.PointAt(i).position * kScale, 30.0 * i, 1e-6);
  EXPECT_EQ(curve.PointAt(735).position, 1.0);
  EXPECT_NE(curve.GetUniform(), 0);
  // Peaks 2 to 49 must be met within 0.3 dB once the residual is added.
  for (int i = 2; i < 50; ++i) {
    const float f = frame.peakFrequencies[i];
    float level = 0.0f;
    frame.EvaluateEpR(f, kScale, &level, nullptr, 0, nullptr);
    EXPECT_NEAR(level, frame.peakMagnitudes[i], 0.3) << f;
  }
  // Points above the last harmonic keep 0.
  EXPECT_EQ(curve.PointAt(700).value, 0.0f);

  // An unvoiced frame without peak frequencies: a zero grid.
  CSMSFrame unvoiced;
  // The grid is still allocated with all 736 points, each at 0.
  unvoiced.ApplyEpREnvelope(0, kScale);
  ASSERT_NE(unvoiced.sets[0].residualEnvelope, nullptr);
  EXPECT_EQ(unvoiced.sets[0].residualEnvelope->GetPointCount(), 736);
  EXPECT_EQ(unvoiced.sets[0].residualEnvelope->PointAt(10).value, 0.0f);
}

TEST(NpwEpROrdering, SortsByCentreKeepingValuesAndDropsFarCentres) {
  CSMSFrame frame;
  frame.AllocateResonanceList(0, 4);
  frame.sets[0].list[0]->Set(3000, -3, 300);
  frame.sets[0].list[1]->Set(1000, -1, 100);
  frame.sets[0].list[2]->Set(2000, -2, 200);
  // A centre at 1500000 Hz is dropped, leaving three resonances.
  frame.sets[0].list[3]->Set(1500000, -4, 400);
  ASSERT_EQ(frame.SortResonances(), 0);
  ASSERT_EQ(frame.sets[0].listCount, 3);
  for (int i = 0; i < 3; ++i) {
    // Each centre keeps its own amplitude and bandwidth, so whole resonances move rather than
    // single fields.
    EXPECT_EQ(frame.sets[0].list[i]->centre, 1000.0 * (i + 1));
    EXPECT_EQ(frame.sets[0].list[i]->amplitude, -(i + 1.0));
    EXPECT_EQ(frame.sets[0].list[i]->bandwidth, 100.0 * (i + 1));
  }
  // Equal centres keep their order; the flag off leaves a table alone.
  CResonance a, b;
  a.Set(700, -7, 70);
  b.Set(700, -8, 80);
  CResonance* table[2] = {&a, &b};
  int32_t n = 2;
  // With the flag on and equal centres, neither resonance's values change.
  SortResonanceTable(1, &n, table);
  EXPECT_EQ(a.amplitude, -7.0);
  EXPECT_EQ(b.amplitude, -8.0);
  table[0] = &b;
  table[1] = &a;
  // With the flag off, the count is left at 2.
  SortResonanceTable(0, &n, table);
  EXPECT_EQ(n, 2);
}

TEST(NpwEpRCollection, EpRThenListLeavingOutTheSkippedAndLocating) {
  CSMSFrame frame;
  frame.AllocateResonanceList(0, 3);
  frame.AllocateEpR(0, 1);
  std::vector<CResonance*> all;
  int32_t n = 0;
  int locate = 2;
  // The table comes out as the EpR resonance first, then list entries 0 and 2; list entry 1 is
  // left out, and locate keeps 2.
  frame.CollectResonances(all, &n, 0, -1, 1, &locate);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(all[0], frame.sets[0].epR[0]);
  EXPECT_EQ(all[1], frame.sets[0].list[0]);
  EXPECT_EQ(all[2], frame.sets[0].list[2]);
  EXPECT_EQ(locate, 2);
  locate = 1;
  // With these arguments only two entries are collected, and locate comes back as -1.
  frame.CollectResonances(all, &n, 0, 0, 1, &locate);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(locate, -1);
  CSMSFrame empty;
  // Set 1 has nothing allocated, so n is 0.
  empty.CollectResonances(all, &n, 1, -1, -1, nullptr);
  EXPECT_EQ(n, 0);
}

TEST(NpwEpRSegments, TableShapeAndASweepTakesTheStrongerNeighbour) {
  CResonance r[3];
  r[0].Set(500, 0, 200);
  r[1].Set(1500, -6, 200);
  r[2].Set(3000, 3, 300);
  CResonance* table[3] = {&r[0], &r[1], &r[2]};
  ResonanceSegmentTable segments;
  // With one resonance there is a single segment, reaching up to F (22050) and with no right
  // neighbour (-1).
  BuildResonanceSegments(table, 1, 22050.0f, &segments);
  ASSERT_EQ(segments.Count(), 1);
  EXPECT_EQ(segments.upperBound[0], 22050.0f);
  EXPECT_EQ(segments.right[0], -1);
  BuildResonanceSegments(table, 3, 22050.0f, &segments);
  ASSERT_EQ(segments.Count(), 3);
  // Each segment ends at the next resonance's centre, and the last one ends at F; the last
  // segment's left and right are resonances 1 and 2.
  EXPECT_EQ(segments.upperBound[0], 1500.0f);
  EXPECT_EQ(segments.upperBound[1], 3000.0f);
  EXPECT_EQ(segments.upperBound[2], 22050.0f);
  EXPECT_EQ(segments.left[2], 1);
  EXPECT_EQ(segments.right[2], 2);

  CSMSFrame frame;
  frame.AllocateEpR(0, 1);
  frame.sets[0].epRCount = 0;
  frame.sets[0].gain = -10.0f;
  frame.sets[0].slopeDepth = 40.0f;
  frame.sets[0].slope = -0.0002f;
  int32_t cursor = 0;
  int32_t previous = 0;
  // The sweep visits 1025 rising frequencies from 0 to 22050 Hz; the cursor may only move forward
  // and never passes the last segment.
  for (int k = 0; k <= 1024; ++k) {
    const float f = k * 22050.0f / 1024.0f;
    float level = 0.0f;
    EvaluateEpRAtFrequency(frame, table, 3, -1, segments, &cursor, f, 22050.0f, &level, nullptr, nullptr, nullptr);
    EXPECT_GE(cursor, previous);
    EXPECT_LE(cursor, 2);
    previous = cursor;
    // The segment is chosen from the upper bounds 1500, 3000 and 22050 checked above.
    const int32_t s = f <= 1500.0f ? 0 : (f <= 3000.0f ? 1 : 2);
    const double left = r[segments.left[s]].GetResponseDB(f);
    const double right = r[segments.right[s]].GetResponseDB(f);
    // The level is the excitation plus the dB response of whichever segment neighbour is stronger
    // at f.
    EXPECT_NEAR(level, ExcitationLevel(frame, 0, f) + static_cast<float>(std::max(left, right)), 1e-3) << f;
  }
}

TEST(NpwEpRSegments, PhaseBelow400HzAndAboveTheResonances) {
  CResonance r[2];
  r[0].Set(1000, 0, 200);
  r[1].Set(2500, 0, 200);
  CResonance* table[2] = {&r[0], &r[1]};
  ResonanceSegmentTable segments;
  BuildResonanceSegments(table, 2, 22050.0f, &segments);
  CSMSFrame frame;
  int32_t cursor = 0;
  float level = 0.0f;
  float phase = 0.0f;
  EvaluateEpRAtFrequency(frame, table, 2, 0, segments, &cursor, 100.0f, 22050.0f, &level, &phase, nullptr, nullptr);
  // At 100 Hz, below 400 Hz, the phase is expected to be 0.975 pi.
  EXPECT_NEAR(phase, 0.975 * kPi, 1e-5);
  // Well above both resonances (and below the limit): 1.2 pi less 0.8 pi per resonance passed, wrapped.
  cursor = 0;
  EvaluateEpRAtFrequency(frame, table, 2, 0, segments, &cursor, 5000.0f, 22050.0f, &level, &phase, nullptr, nullptr);
  // 1.2 pi - 1.6 pi = -0.4 pi, and wrapping adds 2 pi, giving 1.6 pi.
  EXPECT_NEAR(phase, 1.2 * kPi - 2 * 0.8 * kPi + 2 * kPi, 1e-5);
  // Above the limit the base phase stays.
  const float limit = 4000.0f;
  cursor = 0;
  // Passing a 4000 Hz limit puts 5000 Hz above it, so the phase stays at 1.2 pi.
  EvaluateEpRAtFrequency(frame, table, 2, 0, segments, &cursor, 5000.0f, 22050.0f, &level, &phase, &limit, nullptr);
  EXPECT_NEAR(phase, 1.2 * kPi, 1e-5);
  // No resonances: phase 0.
  EvaluateEpRAtFrequency(frame, table, 0, 0, segments, &cursor, 5000.0f, 22050.0f, &level, &phase, nullptr, nullptr);
  EXPECT_EQ(phase, 0.0f);
}

TEST(NpwEpRSegments, SubtractingTheStrongerNeighbourFromACurve) {
  CSMSFrame frame;
  frame.AllocateResonanceList(0, 2);
  frame.sets[0].list[0]->Set(1000, 0, 200);
  frame.sets[0].list[1]->Set(3000, -5, 200);
  CEnvelope curve;
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000, 20000, 0, 2, 0, 0);
  // Every point starts at 0 dB, so after subtraction a point's value is just minus the stronger
  // response.
  for (int i = 1; i < 40; ++i) curve.SetValue(i * 100.0 / kScale, 0.0f);
  frame.SubtractResonanceSegments(0, &curve, kScale, -1, -1);
  for (int j = 1; j < 40; ++j) {
    // The frequency is rounded through float, presumably to match how it is computed for the
    // subtraction, before the responses are taken.
    const double f = static_cast<float>(kScale * curve.PointAt(j).position);
    const double want = -std::max(frame.sets[0].list[0]->GetResponseDB(f), frame.sets[0].list[1]->GetResponseDB(f));
    EXPECT_NEAR(curve.PointAt(j).value, want, 1e-3) << f;
  }
}

}  // namespace
}  // namespace NPW
