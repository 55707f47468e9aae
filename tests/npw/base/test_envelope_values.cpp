// Set-up, evaluation and editing of analysis curves.

#include <gtest/gtest.h>

#include "npw/base/envelope.h"
#include "base/curves/envelope_test_curves.h"
#include "platform/random.h"

namespace NPW {
namespace {

using namespace tkz::test::envelope;

// Construction and the coded set-ups of both families are tested together in test_envelope_model.cpp;
// here the analysis side's own fields.
TEST(NpwEnvelope, SearchHintAndUntouchedFlagAfterConstruction) {
  CEnvelope curve;
  EXPECT_EQ(curve.GetSearchHint(), -1);
  EXPECT_EQ(curve.IsUntouched(), 0);
  curve.SetValue(0.5, 1.0f);  // mode 0: nothing but the flag
  EXPECT_EQ(curve.GetValue(0.5), 0.0f);
  EXPECT_EQ(curve.IsUntouched(), 0);
  CEnvelope_SineEnv sine;
  EXPECT_EQ(sine.IsUntouched(), 1);
  EXPECT_EQ(sine.GetSearchHint(), -1);
}

TEST(NpwEnvelope, OnePointSetUpHoldsTheDefaultEverywhere) {
  for (uint8_t mode : {kEnvelopePoints, kEnvelopeReferenced}) {
    CEnvelope curve;
    curve.Setup(mode, kEnvelopeReal, kEnvelopeLinear, 0.0f, 10.0f, 4.0f, 1, 0, 0);
    EXPECT_EQ(PointsOf(curve), (Points{{0.0, 4.0f}, {1.0, 4.0f}}));
    for (double x : {-1.0, 0.0, 0.3, 1.0, 2.0}) EXPECT_EQ(curve.GetValue(x), 4.0f);
  }
  CEnvelope limits;
  limits.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 10.0f, 5.0f, 7.0f, 1, 0, 0);
  EXPECT_EQ(limits.GetMaximum(), 10.0f);
  EXPECT_EQ(limits.GetDefault(), 10.0f);
  // Uniform points lie at i / (n - 1) exactly.
  limits.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 11, 1, 0);
  EXPECT_EQ(limits.PointAt(10).position, 1.0);
  EXPECT_EQ(limits.PointAt(3).position, 3.0 / 10.0);
}

TEST(NpwEnvelope, WholeCurveValuesAndIntegerKind) {
  CEnvelope curve;
  SetPoints(curve, {{0.0, 1.0f}, {0.25, 2.0f}, {0.5, 3.0f}, {0.75, 4.0f}, {1.0, 5.0f}});
  curve.SetValue(tkz::kEnvelopeWholeCurve, 6.0f);
  EXPECT_EQ(PointsOf(curve), (Points{{0.0, 6.0f}, {1.0, 6.0f}}));
  CEnvelope integer;
  integer.Setup(kEnvelopePoints, kEnvelopeInteger, kEnvelopeLinear, -10.0f, 10.0f, 2.5f, 1, 0, 0);
  integer.SetValue(0.5, 3.7f);
  EXPECT_EQ(integer.GetValue(0.5), 3.0f);
  EXPECT_EQ(integer.IsUntouched(), 0);
  integer.Reset();
  EXPECT_EQ(PointsOf(integer), (Points{{0.0, 3.0f}, {1.0, 3.0f}}));
}

TEST(NpwEnvelope, SampleCurves) {
  CEnvelope curve;
  SetSamples(curve, {1.0f, 2.0f, 3.0f, 4.0f}, kEnvelopeLinear, 9.0f, 0.0f, 10.0f);
  EXPECT_EQ(curve.GetValue(3.6), 9.0f);
  EXPECT_EQ(curve.GetValue(3.4), 4.0f);
  EXPECT_EQ(curve.GetValueAtIndex(2), 3.0f);
  EXPECT_EQ(curve.GetValueAtIndex(4), 0.0f);
  curve.SetValue(6.0, 7.0f);
  EXPECT_EQ(SamplesOf(curve), (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f, 0.0f, 0.0f, 7.0f}));
  // A position far past the end is refused instead of growing the store without limit.
  curve.SetValue(5e9, 1.0f);
  EXPECT_EQ(curve.GetSampleCount(), 7);
}

TEST(NpwEnvelope, MinAsSilenceTakesTheNearerPoint) {
  CEnvelope curve;
  SetPoints(curve, {{0.0, -200.0f}, {1.0, 50.0f}}, kEnvelopePoints, kEnvelopeLinear, -200.0f, 200.0f, 0, 1);
  EXPECT_EQ(curve.GetValue(0.3), -200.0f);
  EXPECT_EQ(curve.GetValue(0.7), 50.0f);
  // On the uniform path a silent left end gives the right value at once.
  curve.SetUniform(1);
  for (double x : {0.01, 0.3, 0.7, 0.99}) EXPECT_EQ(curve.GetValue(x), 50.0f) << x;
  // Referenced curves use the hold-and-jump rule everywhere.
  CEnvelope referenced;
  SetPoints(referenced, {{0.0, -200.0f}, {1.0, 50.0f}}, kEnvelopeReferenced, kEnvelopeLinear, -200.0f, 200.0f, 0, 1);
  EXPECT_EQ(referenced.GetValue(0.3), 50.0f);
}

TEST(NpwEnvelope, CubicRules) {
  CEnvelope two;
  SetPoints(two, {{0.0, 0.0f}, {1.0, 10.0f}}, kEnvelopePoints, kEnvelopeCubic);
  EXPECT_EQ(two.GetValue(0.25), 2.5f);  // two points: linear
  CEnvelope four;
  SetPoints(four, {{0.0, 0.0f}, {1.0 / 3.0, 1.0f}, {2.0 / 3.0, 8.0f}, {1.0, 27.0f}}, kEnvelopePoints, kEnvelopeCubic);
  EXPECT_NEAR(four.GetValue(0.5), 3.375f, 1e-5);
  EXPECT_EQ(four.GetSearchHint(), 1);
  EXPECT_NEAR(four.GetValue(5.0 / 6.0), 17.9375f, 1e-5);
  EXPECT_EQ(four.GetSearchHint(), 3);  // the last interval
  // A silent outer neighbour makes the interval take its nearer point.
  CEnvelope silent;
  SetPoints(silent, {{0.0, 5.0f}, {1.0 / 3.0, 10.0f}, {2.0 / 3.0, 20.0f}, {1.0, -200.0f}}, kEnvelopePoints,
            kEnvelopeCubic, -200.0f, 200.0f, 0, 1);
  EXPECT_EQ(silent.GetValue(0.4), 10.0f);
  EXPECT_EQ(silent.GetValue(0.6), 20.0f);
  // Referenced curves know linear and step only: cubic reads the last value.
  CEnvelope referenced;
  SetPoints(referenced, PointsOf(four), kEnvelopeReferenced, kEnvelopeCubic);
  EXPECT_EQ(referenced.GetValue(0.5), 27.0f);
  EXPECT_EQ(referenced.GetValue(0.0), 0.0f);
}

TEST(NpwEnvelope, TheSearchHintNeverChangesAResult) {
  CEnvelope hinted;
  CEnvelope referenced;
  Points points;
  for (int i = 0; i < 100; ++i) points.emplace_back(i / 99.0, static_cast<float>((i * 53) % 31));
  SetPoints(hinted, points);
  SetPoints(referenced, points, kEnvelopeReferenced);
  // Sweeps up and down and random jumps; the referenced curve keeps no hint.
  std::vector<double> positions;
  for (int k = 0; k <= 1000; ++k) positions.push_back(k / 1000.0);
  for (int k = 1000; k >= 0; k -= 3) positions.push_back(k / 1000.0 + 0.0001);
  tkz::platform::SeedRandom(11);
  for (int k = 0; k < 2000; ++k) positions.push_back(tkz::platform::NextRandom() / 32767.0);
  for (double x : positions) {
    const double expected = LineThrough(points, x);
    ASSERT_NEAR(hinted.GetValue(x), expected, 1e-4) << x;
    ASSERT_EQ(hinted.GetValue(x), referenced.GetValue(x)) << x;
  }
  EXPECT_EQ(referenced.GetSearchHint(), -1);
}

TEST(NpwEnvelope, StepAndUnknownInterpolation) {
  CEnvelope step;
  SetPoints(step, {{0.0, 1.0f}, {0.5, 3.0f}, {1.0, 5.0f}}, kEnvelopePoints, kEnvelopeStep);
  EXPECT_EQ(step.GetValue(0.7), 3.0f);
  CEnvelope unknown;
  SetPoints(unknown, {{0.0, 1.0f}, {0.5, 3.0f}, {1.0, 5.0f}}, kEnvelopePoints, 7);
  EXPECT_EQ(unknown.GetValue(0.2), 5.0f);
  EXPECT_EQ(unknown.GetSearchHint(), 2);
}

TEST(NpwEnvelope, EditsByIndexAndTheUntouchedFlag) {
  CEnvelope curve(0);
  EXPECT_EQ(curve.IsUntouched(), 1);
  curve.SetValueAt(2, 1.0f);
  EXPECT_EQ(curve.IsUntouched(), 1);
  curve.SetValueAt(1, 500.0f);
  EXPECT_EQ(curve.GetValueAtIndex(1), 200.0f);
  EXPECT_EQ(curve.IsUntouched(), 0);
  curve.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 1, 0, 0);
  EXPECT_EQ(curve.IsUntouched(), 1);
}

TEST(NpwEnvelope, CopyAndClone) {
  CEnvelope source;
  SetPoints(source, {{0.0, 1.0f}, {0.4, 2.0f}, {1.0, 3.0f}}, kEnvelopeReferenced, kEnvelopeStep, 0.0f, 5.0f, 0, 1);
  CEnvelope* clone = nullptr;
  EXPECT_EQ(source.Clone(&clone), 0);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->GetStorage(), kEnvelopeReferenced);
  EXPECT_EQ(PointsOf(*clone), PointsOf(source));
  EXPECT_EQ(clone->GetMinAsSilence(), 1);
  delete clone;
  // An unset curve copies nothing: the target stays as it was.
  CEnvelope unset;
  CEnvelope target;
  SetPoints(target, {{0.0, 7.0f}, {1.0, 8.0f}});
  EXPECT_EQ(unset.CopyTo(target), 0);
  EXPECT_EQ(PointsOf(target), (Points{{0.0, 7.0f}, {1.0, 8.0f}}));
}

}  // namespace
}  // namespace NPW
