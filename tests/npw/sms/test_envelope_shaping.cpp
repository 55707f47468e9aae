#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "epr_test_support.h"
#include "npw/base/envelope.h"
#include "npw/sms/frame.h"
#include "npw/sms/presence_boost.h"
#include "npw/sms/resonance.h"

namespace NPW {
namespace {

using namespace FrameBits;

constexpr double kPi = 3.141592653589793;

void SetEnvelope(CSMSFrame& frame, const std::vector<float>& magnitudes, const std::vector<float>& phases) {
  const uint64_t bits = phases.empty() ? EnvelopeMagnitudes : EnvelopeArrays;
  frame.AllocateEnvelope(static_cast<int32_t>(magnitudes.size()), bits, 1);
  for (size_t i = 0; i < magnitudes.size(); ++i) {
    frame.envelopeMagnitudes[i] = magnitudes[i];
    if (!phases.empty()) frame.envelopePhases[i] = phases[i];
  }
}

TEST(NpwEnvelopeMix, PowerSumsWithAndWithoutPhases) {
  const float twice = static_cast<float>(20.0 * std::log10(2.0));
  struct Case {
    const char* name;
    std::vector<float> sourcePhases, targetPhases;
    float magnitude, phase;
  };
  const float wrapped = static_cast<float>(3.5 - 2.0 * kPi);  // 3.5 rad as atan2 gives it
  for (const Case& c : {Case{"no phases", {}, {}, twice, 0.0f}, Case{"equal phases", {3.5f, 3.5f}, {3.5f, 3.5f}, twice, wrapped}}) {
    CSMSFrame source;
    CSMSFrame target;
    SetEnvelope(source, {0.0f, 0.0f}, c.sourcePhases);
    SetEnvelope(target, {0.0f, 0.0f}, c.targetPhases);
    EXPECT_EQ(source.MixEnvelopeInto(&target, 0), 0);
    for (int i = 0; i < 2; ++i) {
      EXPECT_NEAR(target.envelopeMagnitudes[i], c.magnitude, 1e-4) << c.name;
      if (!c.sourcePhases.empty()) {
        EXPECT_NEAR(target.envelopePhases[i], c.phase, 1e-5) << c.name;
      }
    }
  }
  // Opposite phases cancel: far below both inputs.
  CSMSFrame source;
  CSMSFrame target;
  SetEnvelope(source, {0.0f}, {0.0f});
  SetEnvelope(target, {0.0f}, {static_cast<float>(kPi)});
  source.MixEnvelopeInto(&target, 0);
  EXPECT_LT(target.envelopeMagnitudes[0], -100.0f);
}

TEST(NpwEnvelopeMix, DecibelSumReadsTheSourceAtTheTargetsPoints) {
  // A 3-point source into a 5-point target: read at 0, 0.5, 1, 1.5, 2.
  CSMSFrame source;
  CSMSFrame target;
  SetEnvelope(source, {0.0f, 10.0f, 30.0f}, {1.0f, 2.0f, 3.0f});
  SetEnvelope(target, {1.0f, 1.0f, 1.0f, 1.0f, 10000.0f}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
  source.MixEnvelopeInto(&target, 1);
  EXPECT_EQ(std::vector<float>(target.envelopeMagnitudes.data(), target.envelopeMagnitudes.data() + 5),
            (std::vector<float>{1.0f, 6.0f, 11.0f, 21.0f, 10000.0f}));  // a missing value stays missing
  // Phases of index trunc(q), not interpolated.
  EXPECT_EQ(std::vector<float>(target.envelopePhases.data(), target.envelopePhases.data() + 4),
            (std::vector<float>{1.0f, 1.0f, 2.0f, 2.0f}));
  // Other modes, missing targets and envelopes: nothing.
  const std::vector<float> before(target.envelopeMagnitudes.data(), target.envelopeMagnitudes.data() + 5);
  source.MixEnvelopeInto(&target, 2);
  source.MixEnvelopeInto(nullptr, 0);
  CSMSFrame empty;
  empty.MixEnvelopeInto(&target, 0);
  source.MixEnvelopeInto(&empty, 0);
  EXPECT_EQ(std::vector<float>(target.envelopeMagnitudes.data(), target.envelopeMagnitudes.data() + 5), before);
}

// A frame with a sampled envelope curve of n samples at `level` dB and envelope phases.
void ShapedFrame(CSMSFrame& frame, int n, float level) {
  frame.AllocateEnvelope(n, EnvelopePhases, 1);
  FrameLayout layout;
  layout.mask = EnvelopeCurve;
  frame.Allocate(layout, 1);
  frame.envelopeCurve->Setup(tkz::kEnvelopeSamples, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -200.0f, 200.0f, 0.0f, n, 0, 0);
  for (int i = 0; i < n; ++i) frame.envelopeCurve->Samples()[i] = level;
}

TEST(NpwEnvelopeShape, LoweringAndOffsetByLevel) {
  test::KnownModel model;
  model.gain = -12.0f;
  model.resonances = {{800.0, 10.0, 200.0}};
  struct Case {
    float level;
    int strong, keep;
    float offset;
  };
  for (const Case& c : {Case{1.0f, 1, 0, -12.0f + 10.0f}, Case{0.0f, 1, 0, -12.0f - 35.0f + 10.0f},
                        Case{0.0f, 0, 0, -12.0f - 35.0f + 10.0f}, Case{1.0f, 0, 0, -12.0f - 15.0f + 10.0f},
                        Case{0.3f, 1, 1, -12.0f + 10.0f}}) {
    CSMSFrame frame;
    ShapedFrame(frame, 101, -30.0f);
    CSMSFrame shape;
    test::SetModel(shape, model);
    EXPECT_EQ(frame.ShapeEnvelopeByEpR(c.level, &shape, 0, c.strong, c.keep, 22050.0f), 0);
    EXPECT_NEAR(frame.envelopeMagnitudeOffset, c.offset, 1e-4) << c.level << c.strong << c.keep;
    // The model's excitation is as it was.
    EXPECT_EQ(shape.sets[0].gain, -12.0f);
    EXPECT_EQ(shape.sets[0].slopeDepth, model.depth);
  }
  // A flat envelope takes the model's shape relative to the lowered gain: at each window's first
  // sample (after the first window) it reads the previous window's correction; at sample 0 the model.
  CSMSFrame frame;
  ShapedFrame(frame, 101, -30.0f);
  CSMSFrame shape;
  test::SetModel(shape, model);
  frame.ShapeEnvelopeByEpR(1.0f, &shape, 0, 1, 0, 22050.0f);
  float at0 = 0.0f;
  shape.EvaluateEpR(0.0f, 22050.0f, &at0, nullptr, 0, nullptr);
  EXPECT_NEAR(frame.envelopeCurve->Samples()[0], at0 - model.gain, 1e-3);
  // Beyond sample 0 each 10-sample window ramps from the previous window's correction to its own: the
  // window around sample `off` (f = off x 220.5 Hz) starts, at off - 5, on the model at the previous
  // window's frequency and passes the mean of the two at off.
  float limit = 0.0f;
  shape.GetResonanceLimit(&limit, 0);
  auto target = [&](int off) {
    float level = 0.0f;
    shape.EvaluateEpR(static_cast<float>(off) * 220.5f, 22050.0f, &level, nullptr, 0, &limit);
    return level - model.gain;
  };
  for (int off = 10; off <= 90; off += 10) {
    EXPECT_NEAR(frame.envelopeCurve->Samples()[off - 5], target(off - 10), 1e-3) << off;
    EXPECT_NEAR(frame.envelopeCurve->Samples()[off], 0.5f * (target(off - 10) + target(off)), 1e-3) << off;
  }

  // Without the required components only the offset rises.
  CSMSFrame bare;
  bare.envelopeMagnitudeOffset = 4.0f;
  bare.ShapeEnvelopeByEpR(1.0f, nullptr, 0, 1, 0, 22050.0f);
  EXPECT_EQ(bare.envelopeMagnitudeOffset, 14.0f);
}

TEST(NpwPresenceBoost, ResonancesOrEnvelopeCurveByControl) {
  struct Case {
    float control;
    float at2000, at6000;
  };
  for (const Case& c : {Case{1.0f, 10.0f, 0.0f}, Case{0.0f, -10.0f, 0.0f}, Case{0.75f, 5.0f, 0.0f}, Case{0.5f, 0.0f, 0.0f}}) {
    CSMSFrame frame;
    frame.AllocateResonanceList(0, 2);
    frame.sets[0].list[0]->Set(2000.0, 3.0, 200.0);
    frame.sets[0].list[1]->Set(6000.0, 3.0, 200.0);
    EXPECT_EQ(ApplyPresenceBoost(&frame, c.control, 22050.0f, 1.0f), 0);
    EXPECT_NEAR(frame.sets[0].list[0]->amplitude, 3.0 + c.at2000, 1e-4) << c.control;
    EXPECT_NEAR(frame.sets[0].list[1]->amplitude, 3.0 + c.at6000, 1e-4) << c.control;
  }
  // Without a list: the samples of the envelope curve; 2000 Hz is sample 2000 / 22050 x 441.
  CSMSFrame frame;
  ShapedFrame(frame, 442, 0.0f);
  ApplyPresenceBoost(&frame, 1.0f, 22050.0f, 2.0f);
  EXPECT_NEAR(frame.envelopeCurve->Samples()[40], 20.0f, 1e-3);  // 1995.7 Hz
  EXPECT_NEAR(frame.envelopeCurve->Samples()[0], 0.0f, 1e-6);
  EXPECT_NEAR(frame.envelopeCurve->Samples()[441], 0.0f, 1e-6);
  // The curve's ceiling: the 1274 and 3400 Hz points are stored at 10 dB.
  CEnvelope presence;
  BuildPresenceCurve(22050.0f, presence);
  EXPECT_FLOAT_EQ(presence.GetValue(1274.0 / 22050.0), 10.0f);
  EXPECT_FLOAT_EQ(presence.GetValue(514.0 / 22050.0), 8.6f);
  // Nothing for a null frame, a frame with neither component, or no frequency scale.
  CSMSFrame empty;
  EXPECT_EQ(ApplyPresenceBoost(nullptr, 1.0f, 22050.0f, 1.0f), 0);
  EXPECT_EQ(ApplyPresenceBoost(&empty, 1.0f, 22050.0f, 1.0f), 0);
  EXPECT_EQ(ApplyPresenceBoost(&frame, 1.0f, 0.0f, 1.0f), 0);
}

}  // namespace
}  // namespace NPW
