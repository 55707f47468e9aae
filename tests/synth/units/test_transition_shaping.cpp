/*
 * Exercises UnitTransition's shaping of frames near a join between two units: ShapeFrame's pull of
 * pitch, EpR gain, resonance amplitudes and residual envelope toward the other unit's join frame,
 * its level ramp at fricative joins, and AlignPhases' per-harmonic phase blending. VoicedFrame
 * builds synthetic harmonic frames and Join wraps a transition whose two join frames differ in
 * pitch and level. Each case builds a fresh frame, because shaping rewrites it in place.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>

#include "base/curves/envelope.h"
#include "synth/instance_fixture.h"
#include "synth/units/unit_frame_reader.h"
#include "synth/units/unit_transition.h"

namespace TKZ5 {
namespace {

using test::MakeModelFrame;

// A voiced frame at `cents` with `count` harmonics and an EpR model whose residual envelope is flat at
// `residual` dB.
void VoicedFrame(CSMSFrame& frame, float cents, float gain, double amplitude, float residual, int count = 10) {
  MakeModelFrame(frame, gain, {amplitude, amplitude}, cents);
  ASSERT_EQ(frame.AllocatePeaks(count, FrameBits::kPeaks, 1), 0);
  // Cents are measured from 440 Hz, so 1200 cents gives 880 Hz; peaks are exact integer multiples
  // of this fundamental.
  const float f0 = 440.0f * std::exp2(cents / 1200.0f);
  for (int i = 0; i < count; ++i) {
    frame.peakFrequencies[i] = f0 * static_cast<float>(i + 1);
    frame.peakMagnitudes[i] = -20.0f;
    frame.peakPhases[i] = 0.0f;
  }
  CEnvelope& envelope = *frame.epRResidualEnvelope;
  // Every point of the residual envelope is set, so any point read back holds the same level.
  for (int i = 0; i < envelope.GetPointCount(); ++i) envelope.PointAt(i).value = residual;
}

// Frame A sits at -10 dB gain, -20 dB resonances and -10 dB residual; frame B sits at -40 dB
// resonances and -30 dB residual, so each shaped value shows which side it moved toward.
struct Join {
  UnitTransition transition;
  CEnvelope warp;
  float joinGain = 1.0f;

  Join(float pitchA, float pitchB, float gainA = -10.0f, float gainB = -10.0f) {
    transition.joinFrameA = std::make_unique<CSMSFrame>();
    transition.joinFrameB = std::make_unique<CSMSFrame>();
    VoicedFrame(*transition.joinFrameA, pitchA, gainA, -20.0, -10.0f);
    VoicedFrame(*transition.joinFrameB, pitchB, gainB, -40.0, -30.0f);
    transition.prepared = 1;
  }
  uint8_t Shape(CSMSFrame& frame, int d, uint8_t realtime = 0, const PhoneticGroup* vowels = nullptr,
                const CDBSinger* singer = nullptr) {
    // The join is placed at frame 100, so `d` is the offset from it (negative before the join) at
    // a 22050 Hz sample rate.
    return transition.ShapeFrame(frame, 100 + d, 100, 22050.0f, vowels, joinGain, realtime, singer, warp);
  }
};

TEST(TransitionShaping, TheEightFrameWindowPullsThePitchTowardTheOtherUnit) {
  const struct {
    int d;
    uint8_t shaped;
    float weight;  // of B's pitch less A's
  } cases[] = {{-9, 0, 0.0f}, {-8, 1, 0.0f}, {-1, 1, 0.4375f}, {0, 1, -0.5f}, {4, 1, -0.25f}, {8, 1, 0.0f}, {9, 0, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    Join join(0.0f, 100.0f);
    CSMSFrame frame;
    VoicedFrame(frame, 0.0f, -10.0f, -20.0, -10.0f);
    EXPECT_EQ(join.Shape(frame, c.d), c.shaped);
    EXPECT_NEAR(frame.pitch, 100.0f * c.weight, 1e-3f);
    // The harmonics keep their ratios and follow the fundamental.
    const float f0 = 440.0f * std::exp2(frame.pitch / 1200.0f);
    EXPECT_NEAR(frame.peakFrequencies[4], 5.0f * f0, 1e-2f);
  }
}

TEST(TransitionShaping, AfterAStationaryUnitTheWindowFollowsTheGainsAndTheLead) {
  const struct {
    float gainA, gainB;
    int32_t lead;
    int lastShaped;  // before the join (negative) or after it
  } cases[] = {{-10.0f, -24.9f, 5, -20}, {-10.0f, -25.0f, 5, -15}, {-30.0f, -10.0f, 5, -20},
               {-10.0f, -10.0f, 3, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastShaped);
    Join join(0.0f, 100.0f, c.gainA, c.gainB);
    join.transition.previousStationary = 1;
    join.transition.newStationary = 0;
    join.transition.newLeadLength = c.lead;
    CSMSFrame frame;
    // The case's last shaped frame must report 1 and the next frame further out must report 0,
    // which pins the window edge exactly.
    const int step = c.lastShaped < 0 ? -1 : 1;
    VoicedFrame(frame, 0.0f, -10.0f, -20.0, -10.0f);
    EXPECT_EQ(join.Shape(frame, c.lastShaped), 1);
    // The frame is rebuilt because the previous Shape call rewrote it.
    VoicedFrame(frame, 0.0f, -10.0f, -20.0, -10.0f);
    EXPECT_EQ(join.Shape(frame, c.lastShaped + step), 0);
  }
  // A lead of 0 frames leaves the frames from the join on as they are.
  Join join(0.0f, 100.0f);
  join.transition.previousStationary = 1;
  join.transition.newLeadLength = 0;
  CSMSFrame frame;
  VoicedFrame(frame, 0.0f, -10.0f, -20.0, -10.0f);
  EXPECT_EQ(join.Shape(frame, 0), 0);
  EXPECT_EQ(frame.epRGain, -10.0f);
  EXPECT_EQ(frame.pitch, 0.0f);
  // In the after-join form only the gain is limited: below the frame's own by (G - quieter) x E.
  join.transition.newLeadLength = 4;  // window 8: E = -0.5 at the join
  VoicedFrame(frame, 0.0f, -10.0f, -20.0, -10.0f);
  join.transition.joinFrameB->epRGain = -20.0f;
  EXPECT_EQ(join.Shape(frame, 0), 1);
  // Worked: -10 + (-10 - (-20)) x (-0.5) = -15.
  EXPECT_NEAR(frame.epRGain, -15.0f, 1e-5f);
  EXPECT_EQ(frame.pitch, 0.0f);
}

TEST(TransitionShaping, TheEpRModelMovesTowardTheOtherJoinFrame) {
  const struct {
    int d;
    float gain;        // A -10 dB, B -30 dB, frame -10 dB
    double amplitude;  // A -20 dB, B -40 dB, frame -20 dB
    float residual;    // A -10 dB, B -30 dB, frame -20 dB
  } cases[] = {{-4, -15.0f, -25.0, -22.5f}, {-8, -10.0f, -20.0, -20.0f}, {2, -10.0f, -20.0, -16.25f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    Join join(0.0f, 0.0f, -10.0f, -30.0f);
    CSMSFrame frame;
    VoicedFrame(frame, 0.0f, -10.0f, -20.0, -20.0f);
    EXPECT_EQ(join.Shape(frame, c.d), 1);
    EXPECT_NEAR(frame.epRGain, c.gain, 1e-4f);
    EXPECT_NEAR(frame.resonances[1]->amplitude, c.amplitude, 1e-4);
    EXPECT_NEAR(frame.epRResidualEnvelope->PointAt(1).value, c.residual, 1e-4f);
  }
  // A frame without resonances gets only the pitch step.
  Join join(0.0f, 100.0f, -10.0f, -30.0f);
  CSMSFrame bare;
  // Only peaks and a pitch in cents are given, with no resonances or EpR envelope.
  bare.AllocatePeaks(2, FrameBits::kPeaks, 1);
  bare.mask |= FrameBits::kPitch | FrameBits::kPitchInCents;
  bare.pitch = 0.0f;
  EXPECT_EQ(join.Shape(bare, -4), 1);
  // 100 cents x 0.25 at d = -4.
  EXPECT_NEAR(bare.pitch, 25.0f, 1e-4f);
}

class UnvoicedJoinTest : public test::InstanceFixture {};

TEST_F(UnvoicedJoinTest, FricativeJoinsRampTheLevelFromTheQuieterUnit) {
  const struct {
    const char* phoneme;
    float previousLevel, newLevel;
    int d;
    float factor;
  } cases[] = {{"s", 0.01f, 1.0f, 0, 0.05f},
               {"s", 0.01f, 1.0f, 3, 0.05f + 0.95f * 0.75f},
               {"s", 0.01f, 1.0f, 4, 1.0f},
               {"s", 0.01f, 1.0f, -1, 1.0f},
               {"s", 0.5f, 1.0f, 0, 0.5f},
               {"s", 1.0f, 0.5f, -1, 0.5f + 0.5f * 0.25f},
               {"s", 1.0f, 0.5f, -4, 1.0f},
               {"s", 1.0f, 1.0f, 0, 1.0f},
               {"a", 0.01f, 1.0f, 0, 1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phoneme) + " " + std::to_string(c.d));
    UnitTransition transition;
    transition.joinFrameA = std::make_unique<CSMSFrame>();
    transition.joinFrameB = std::make_unique<CSMSFrame>();
    transition.joinPhoneme = Phoneme(c.phoneme);
    transition.newLeadLength = 10;      // r0 = 0.45: 4 frames
    transition.previousTailLength = 10;
    transition.previousLevel = c.previousLevel;
    transition.newLevel = c.newLevel;
    CSMSFrame frame;
    CEnvelope warp;
    float gain = 2.0f;
    // The return of 0 shows that the level ramp changes only the gain argument, not the frame.
    EXPECT_EQ(transition.ShapeFrame(frame, 50 + c.d, 50, 22050.0f, nullptr, gain, 0, Singer(), warp), 0);
    EXPECT_NEAR(gain, 2.0f * c.factor, 1e-6f);
    float untouched = 2.0f;
    transition.ShapeFrame(frame, 50 + c.d, 50, 22050.0f, nullptr, untouched, 0, nullptr, warp);
    EXPECT_EQ(untouched, 2.0f);  // without a singer nothing happens
  }
}

TEST(TransitionPhases, PhaseDifferencesAreUnwrappedPerHarmonicAndStopAtTheNyquistFrequency) {
  Join join(0.0f, 0.0f);
  UnitTransition& t = join.transition;
  for (auto* curve : {&t.phaseCurveA1, &t.phaseCurveA2}) *curve = std::make_unique<CEnvelope>();
  // The two curves differ by exactly 1.0, which is the phase difference each harmonic is expected
  // to receive.
  t.phaseCurveA1->Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 0.5f, 2, 0, 0);
  t.phaseCurveA2->Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 1.5f, 2, 0, 0);
  CEnvelope map;
  map.Setup(tkz::kEnvelopePoints, 1, 1, 0.0f, 1.0f, 0.0f, 1, 0, 0);
  map.SetValue(1.0, 1.0f);
  // 600 harmonics of 30 Hz all lie below the Nyquist frequency; the memory keeps the first 500.
  for (auto* frame : {t.joinFrameA.get(), t.joinFrameB.get()}) VoicedFrame(*frame, -4800.0f, -10.0f, -20.0, -10.0f, 600);
  CSMSFrame frame;
  VoicedFrame(frame, -4800.0f, -10.0f, -20.0, -10.0f, 600);
  EXPECT_EQ(t.AlignPhases(frame, 98, 100, map, 22050.0f, nullptr, 0), 1);
  // Frame 98 is two frames before the join in a 15-frame window, so the blend weight is 0.5 x (1 -
  // 2/15).
  const float g = 0.5f * (1.0f - 2.0f / 15.0f);
  EXPECT_NEAR(frame.peakPhases[0], g * 1.0f, 1e-5f);
  EXPECT_NEAR(frame.peakPhases[599], g * 1.0f, 1e-5f);
  EXPECT_NEAR(t.phaseMemory[499], 1.0f, 1e-6f);
  // Outside the 15-frame window nothing happens.
  EXPECT_EQ(t.AlignPhases(frame, 84, 100, map, 22050.0f, nullptr, 0), 0);

  // Harmonics of 100 Hz pass 22,050 Hz at the 221st: it and all above stay.
  Join high(-1980.0f, -1980.0f);  // about 140 Hz
  UnitTransition& u = high.transition;
  u.phaseCurveA2 = std::make_unique<CEnvelope>();
  u.phaseCurveA2->Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 1.0f, 2, 0, 0);
  for (auto* f : {u.joinFrameA.get(), u.joinFrameB.get()}) VoicedFrame(*f, -1980.0f, -10.0f, -20.0, -10.0f, 300);
  VoicedFrame(frame, -1980.0f, -10.0f, -20.0, -10.0f, 300);
  EXPECT_EQ(u.AlignPhases(frame, 100, 100, map, 22050.0f, nullptr, 0), 1);
  int changed = 0;
  // Harmonics left at their initial phase of 0 are the ones at or above the Nyquist frequency.
  for (int i = 0; i < 300; ++i) changed += frame.peakPhases[i] != 0.0f ? 1 : 0;
  const float f0 = 440.0f * std::exp2(-1980.0f / 1200.0f);
  EXPECT_EQ(changed, static_cast<int>(22050.0f / f0));
}

}  // namespace
}  // namespace TKZ5
