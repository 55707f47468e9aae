/*
 * Tests the resonance model and the EpR spectral evaluation of CSMSFrame. CResonance::Set clamps
 * the bandwidth and derives a linear gain. GainAt, LevelAt and ResponseAt give the response that
 * GetSpectralValue, ExcitationSlopeTerm, GetResonanceLimit and the segment evaluator add to the
 * frame's EpR excitation gain. Each EpR test builds its frame through EpRFrame first, so every
 * expected level starts from the -10 dB excitation set there.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "sms/amplitude.h"
#include "sms/epr_response.h"
#include "sms/frame.h"
#include "sms/resonance.h"
#include "sms/resonance_table.h"

namespace TKZ5 {
namespace {

using namespace FrameBits;

// The phase these tests expect back at a resonance's centre and above the phase limit; resonance
// phases are added to it.
constexpr float kBasePhase = 3.7699111843077517f;

TEST(Resonance, SetClampsBandwidthAndDerivesLinearGain) {
  CResonance r;
  EXPECT_EQ(r.tag, MakeTag("RESO"));
  // A bandwidth of 10 is raised to 20, and 2000 is cut to 1500. At -20 dB the gain is 32768 ×
  // 10^(-20/20) = 3276.8, on the same 32768 full scale that DbToAmplitude(0) gives below.
  r.Set(1000, -20, 10);
  EXPECT_EQ(r.bandwidth, 20.0);
  EXPECT_EQ(r.linearGain, static_cast<double>(3276.8f));
  r.Set(1000, -20, 2000);
  EXPECT_EQ(r.bandwidth, 1500.0);
  // -FLT_MAX dB is the silent level, so the linear gain must come out as exactly zero.
  r.Set(1000, -FLT_MAX, 100);
  EXPECT_EQ(r.linearGain, 0.0);
}

TEST(Resonance, ResponseFollowsTheTables) {
  CResonance r;
  r.Set(1000, 0, 20);
  EXPECT_DOUBLE_EQ(r.GainAt(1000), r.linearGain);
  // With a bandwidth of 20, a point 10 Hz off the centre is half a bandwidth away and the gain
  // falls to about half, the same on either side.
  EXPECT_NEAR(r.GainAt(1010) / r.linearGain, 0.499988, 1e-6);
  EXPECT_NEAR(r.GainAt(990) / r.linearGain, 0.499988, 1e-6);
  EXPECT_NEAR(r.LevelAt(1000), 0.0f, 1e-5);
  double gain = 0;
  double phase = 0;
  r.ResponseAt(1500, &gain, &phase);
  // Above the centre the phase turns negative. At 500 Hz, below the centre, the phase is exactly
  // 0.
  EXPECT_NEAR(phase, -2.959, 5e-4);
  r.ResponseAt(500, &gain, &phase);
  EXPECT_EQ(phase, 0.0);  // below the centre
  EXPECT_EQ(AmplitudeToDB(0.0f), -FLT_MAX);
  EXPECT_FLOAT_EQ(AmplitudeToDB(32768.0f), 0.0f);
  EXPECT_EQ(DbToAmplitude(-FLT_MAX), 0.0f);
  EXPECT_FLOAT_EQ(DbToAmplitude(0.0f), 32768.0f);
}

// A frame with an EpR excitation (no EpR resonance) and a list of resonances.
CSMSFrame& EpRFrame(CSMSFrame& frame, std::initializer_list<double> frequencies) {
  // An EpR group with no resonances, so only the excitation of -10 dB with a flat slope counts.
  // The slope depth and slope must be set, or the constructed marker values would enter the
  // excitation term.
  EXPECT_EQ(frame.AllocateEpRResonances(0, 0, 1), 0);
  frame.epRGain = -10.0f;
  frame.epRSlopeDepth = 0.0f;
  frame.epRSlope = 0.0f;
  // The resonance list is only allocated when frequencies are given, so EpRFrame(frame, {}) leaves
  // an EpR group with an empty list. Every resonance is 0 dB wide 100 Hz.
  if (frequencies.size() > 0) {
    EXPECT_EQ(frame.AllocateResonanceList(0, static_cast<int>(frequencies.size()), 1), 0);
    int i = 0;
    for (double f : frequencies) frame.resonances[i++]->Set(f, 0.0, 100.0);
  }
  return frame;
}

TEST(EpRResponse, ExcitationPlusResonanceAtItsCentre) {
  CSMSFrame frame;
  EpRFrame(frame, {1000});
  float amp = 0;
  float phase = 0;
  // At 1000 Hz the 0 dB resonance gives a linear gain of 32768, which is 0 dB. The result is
  // therefore -10 + 0 = -10 dB, and the phase is just the base.
  ASSERT_EQ(frame.GetSpectralValue(1000, 22050, &amp, &phase, 0, nullptr, 0, 2), 0);
  EXPECT_NEAR(amp, -10.0f, 1e-4);
  EXPECT_FLOAT_EQ(phase, kBasePhase);
}

TEST(EpRResponse, EmptyModelGivesZero) {
  CSMSFrame frame;
  // The outputs start at 1 so the test shows that an empty frame overwrites them with zeros.
  float amp = 1;
  float phase = 1;
  ASSERT_EQ(frame.GetSpectralValue(1000, 22050, &amp, &phase, 0, nullptr, 0, 2), 0);
  EXPECT_EQ(amp, 0.0f);
  EXPECT_EQ(phase, 0.0f);
  // An EpR group without any resonance adds its excitation only.
  EpRFrame(frame, {});
  ASSERT_EQ(frame.GetSpectralValue(1000, 22050, &amp, &phase, 0, nullptr, 0, 2), 0);
  EXPECT_EQ(amp, -10.0f);
  EXPECT_EQ(phase, 0.0f);
}

TEST(EpRResponse, PhaseAboveTheLimitStaysAtTheBase) {
  CSMSFrame frame;
  EpRFrame(frame, {1000, 1200});
  float amp = 0;
  float phase = 0;
  const float limit = 1100.0f;
  // The limit of 1100 Hz lies between the two resonances. At 1150 Hz, above it, no resonance phase
  // is added.
  ASSERT_EQ(frame.GetSpectralValue(1150, 22050, &amp, &phase, 0, &limit, 0, 2), 0);
  EXPECT_FLOAT_EQ(phase, kBasePhase);
  ASSERT_EQ(frame.GetSpectralValue(1050, 22050, &amp, &phase, 0, &limit, 0, 2), 0);
  // Below the limit each resonance adds its phase (the one above 1050 Hz adds 0), wrapped to >= 0.
  double gain = 0;
  double expected = 0;
  frame.resonances[0]->ResponseAt(1050, &gain, &expected);
  expected += kBasePhase;
  while (expected < 0) expected += 2 * M_PI;
  EXPECT_NEAR(phase, expected, 1e-5);
}

TEST(EpRResponse, NearOnlySumsTheWindowAroundTheNearestResonance) {
  CSMSFrame frame;
  EpRFrame(frame, {500, 1000, 1500, 2000, 2500, 3000});
  // With the near-only flag and a half width of 2, only indices 1 through 4 are summed. Resonance
  // 0 at 500 Hz is left out, so the two results differ.
  const float f = 2100.0f;  // nearest: 2000 Hz (index 3); window 1 .. 4
  double sum = 0;
  for (int i = 1; i < 5; ++i) sum += frame.resonances[i]->GainAt(f);
  float amp = 0;
  float phase = 0;
  ASSERT_EQ(frame.GetSpectralValue(f, 22050, &amp, &phase, 0, nullptr, 1, 2), 0);
  EXPECT_NEAR(amp, -10.0f + AmplitudeToDB(static_cast<float>(sum)), 1e-4);
  double all = 0;
  for (int i = 0; i < 6; ++i) all += frame.resonances[i]->GainAt(f);
  ASSERT_EQ(frame.GetSpectralValue(f, 22050, &amp, &phase, 0, nullptr, 0, 2), 0);
  EXPECT_NEAR(amp, -10.0f + AmplitudeToDB(static_cast<float>(all)), 1e-4);
}

TEST(EpRResponse, NearOnlyWindowOfAnyHalfWidthStaysInsideTheList) {
  CSMSFrame frame;
  EpRFrame(frame, {500, 1000, 1500, 2000});
  const float f = 1400.0f;
  double all = 0;
  for (int i = 0; i < 4; ++i) all += frame.resonances[i]->GainAt(f);
  struct Case { int32_t halfWidth; float expected; };
  // Extreme half widths check the window bounds: INT32_MAX covers all four resonances. Zero,
  // negative values and INT32_MIN sum nothing, so the level is -10 plus the silent level of a zero
  // gain.
  const Case cases[] = {
      {INT32_MAX, -10.0f + AmplitudeToDB(static_cast<float>(all))},  // the whole list
      {0, -10.0f + AmplitudeToDB(0.0f)},                              // an empty window
      {-5, -10.0f + AmplitudeToDB(0.0f)},
      {INT32_MIN, -10.0f + AmplitudeToDB(0.0f)},
  };
  for (const Case& c : cases) {
    float amp = 0;
    float phase = 0;
    ASSERT_EQ(frame.GetSpectralValue(f, 22050, &amp, &phase, 0, nullptr, 1, c.halfWidth), 0);
    EXPECT_NEAR(amp, c.expected, 1e-4) << c.halfWidth;
  }
}

TEST(EpRResponse, SlopeTermAndResonanceLimit) {
  CSMSFrame frame;
  // With no EpR data the slope term is zero.
  EXPECT_EQ(frame.ExcitationSlopeTerm(0, 1000), 0.0f);
  EpRFrame(frame, {14000, 16000, 18000});
  frame.epRSlopeDepth = 20.0f;
  frame.epRSlope = -0.001f;
  // Slope × frequency = -0.001 × 1000 = -1, so the term is 20 × (e^-1 - 1), about -12.64 dB.
  EXPECT_NEAR(frame.ExcitationSlopeTerm(0, 1000), 20.0f * (std::exp(-1.0f) - 1.0f), 1e-5);
  float limit = 0;
  // In all three cases checked, the limit is the midpoint of the first two resonances:
  // (14000+16000)/2, then (14500+15500)/2, then (14500+16500)/2 = 15500.
  frame.GetResonanceLimit(&limit, 0);
  EXPECT_EQ(limit, 15000.0f);
  frame.resonances[0]->Set(14500, 0, 100);
  frame.resonances[1]->Set(15500, 0, 100);
  frame.GetResonanceLimit(&limit, 0);
  EXPECT_EQ(limit, 15000.0f);
  frame.resonances[1]->Set(16500, 0, 100);
  frame.GetResonanceLimit(&limit, 0);
  EXPECT_EQ(limit, 15500.0f);
}

TEST(EpRResponse, SegmentEvaluatorTakesTheStrongerNeighbour) {
  CSMSFrame frame;
  EpRFrame(frame, {500, 1500, 2500});
  // The middle resonance is made 6 dB weaker, so the two neighbours differ in level and the
  // maximum below picks one of them.
  frame.resonances[1]->Set(1500, -6, 100);
  int count = 0;
  int epRIndex = 0;
  int listIndex = 2;
  // The caller owns the returned array and frees it with delete[] below. The indices come back
  // updated: 1 for the list and -1 for the EpR group.
  CResonance** all = frame.CollectResonances(0, -1, 0, &epRIndex, &listIndex, &count);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(count, 2);  // the EpR group holds none; list entry 0 is skipped
  EXPECT_EQ(listIndex, 1);
  EXPECT_EQ(epRIndex, -1);
  ResonanceSegments segments = BuildResonanceSegments(all, count, 11025.0f);
  ASSERT_EQ(segments.upper.size(), 2u);
  EXPECT_EQ(segments.upper[0], 2500.0f);
  EXPECT_EQ(segments.left[1], 0);
  EXPECT_EQ(segments.right[1], 1);
  int32_t cursor = 0;
  float amp = 0;
  // At 2400 Hz the evaluator takes the louder of the two neighbouring levels instead of summing
  // them. The cursor carries the current segment across calls, and 3000 Hz moves it to segment 1.
  ASSERT_EQ(EvaluateEpRAtFrequency(frame, all, count, -1, segments, &cursor, 2400.0f, 22050.0f, &amp, nullptr,
                                   0, nullptr, nullptr), 0);
  EXPECT_NEAR(amp, -10.0f + std::max(all[0]->LevelAt(2400), all[1]->LevelAt(2400)), 1e-4);
  ASSERT_EQ(EvaluateEpRAtFrequency(frame, all, count, -1, segments, &cursor, 3000.0f, 22050.0f, &amp, nullptr,
                                   0, nullptr, nullptr), 0);
  EXPECT_EQ(cursor, 1);
  delete[] all;
  const ResonanceSegments single = BuildResonanceSegments(frame.resonances, 1, 8000.0f);
  EXPECT_EQ(single.upper[0], 8000.0f);
  EXPECT_EQ(single.right[0], -1);
}

}  // namespace
}  // namespace TKZ5
