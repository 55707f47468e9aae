// Combining analysis curves.

#include <gtest/gtest.h>

#include "npw/base/envelope.h"
#include "npw_envelope_test_curves.h"

namespace NPW {
namespace {

using test::Points;
using test::PointsOf;
using test::SamplesOf;
using test::SetPoints;
using test::SetSamples;
using tkz::kEnvelopeLinear;
using tkz::kEnvelopePoints;
using tkz::kEnvelopeReal;
using tkz::kEnvelopeReferenced;

void ExpectPointsNear(const CEnvelope& curve, const Points& expected) {
  const Points actual = PointsOf(curve);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i].first, expected[i].first, 1e-9) << "point " << i;
    EXPECT_NEAR(actual[i].second, expected[i].second, 1e-4) << "point " << i;
  }
}

class NpwCombineModes : public testing::TestWithParam<uint8_t> {};

TEST_P(NpwCombineModes, InterpolateAndAddWeightedTwoPointCurves) {
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {1.0, 10.0f}}, GetParam());
  SetPoints(b, {{0.0, 10.0f}, {1.0, 30.0f}}, GetParam());
  EXPECT_EQ(a.Interpolate(b, out, 0.25f, nullptr), 0);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 2.5f}, {1.0, 15.0f}}));
  EXPECT_EQ(out.GetStorage(), GetParam());
  EXPECT_EQ(a.AddWeighted(b, out, 0.5f, 0.5f), 0);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 5.0f}, {1.0, 20.0f}}));
}

TEST_P(NpwCombineModes, InterpolateHasAPointAtEveryPositionOfBoth) {
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {0.5, 10.0f}, {1.0, 20.0f}}, GetParam());
  SetPoints(b, {{0.0, 10.0f}, {0.3, 40.0f}, {1.0, 0.0f}}, GetParam());
  a.Interpolate(b, out, 0.5f, nullptr);
  ExpectPointsNear(out, {{0.0, 5.0f}, {0.3, 23.0f}, {0.5, 10.0f + 0.5f * (40.0f - 80.0f / 7.0f - 10.0f)}, {1.0, 10.0f}});
  a.Interpolate(b, out, 0.0f, nullptr);
  EXPECT_EQ(PointsOf(out), PointsOf(a));
  a.Interpolate(b, out, 1.0f, nullptr);
  EXPECT_EQ(PointsOf(out), PointsOf(b));
}

TEST_P(NpwCombineModes, AnEmptySecondCurveLeavesTheFirstScaledByItsOwnWeight) {
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 2.0f}, {0.5, 4.0f}, {1.0, 6.0f}}, GetParam());
  SetPoints(b, {{0.0, 1.0f}, {1.0, 1.0f}}, GetParam());
  b.Clear(1);
  SetPoints(out, {{0.0, 0.0f}, {1.0, 0.0f}});
  EXPECT_EQ(a.AddWeighted(b, out, 2.0f, 0.25f), 0);
  ExpectPointsNear(out, {{0.0, 4.0f}, {0.5, 8.0f}, {1.0, 12.0f}});
  CEnvelope identity, warped;
  SetPoints(identity, {{0.0, 0.0f}, {1.0, 1.0f}});
  SetPoints(warped, {{0.0, 0.0f}, {1.0, 0.0f}});
  EXPECT_EQ(a.InterpolateWarped(b, warped, 0.75f, 0.25f, &identity, 0.0), 0);
  ExpectPointsNear(warped, {{0.0, 1.5f}, {0.5, 3.0f}, {1.0, 4.5f}});
}

INSTANTIATE_TEST_SUITE_P(Modes1And3, NpwCombineModes, testing::Values(kEnvelopePoints, kEnvelopeReferenced));

TEST(NpwEnvelopeCombine, SampledCurvesOfDifferentLengths) {
  CEnvelope four, eight, out;
  SetSamples(four, {0.0f, 1.0f, 2.0f, 3.0f});
  SetSamples(eight, std::vector<float>(8, 10.0f));
  four.Interpolate(eight, out, 0.5f, nullptr);
  EXPECT_EQ(SamplesOf(out), (std::vector<float>{5.0f, 5.25f, 5.5f, 5.75f, 6.0f, 6.25f, 6.5f, 6.5f}));
}

TEST(NpwEnvelopeCombine, ModeMismatchIsReported) {
  CEnvelope points, samples, out;
  SetPoints(points, {{0.0, 1.0f}, {1.0, 2.0f}});
  SetSamples(samples, {1.0f, 2.0f});
  SetPoints(out, {{0.0, 9.0f}, {0.5, 9.0f}, {1.0, 9.0f}});
  EXPECT_EQ(points.Interpolate(samples, out, 0.5f, nullptr), tkz::kEnvelopeModeMismatch);
  EXPECT_EQ(points.AddWeighted(samples, out, 0.5f, 0.5f), tkz::kEnvelopeModeMismatch);
  EXPECT_EQ(points.InterpolateWarped(samples, out, 0.5f, 0.5f, &points, 0.0), tkz::kEnvelopeModeMismatch);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 9.0f}, {0.5, 9.0f}, {1.0, 9.0f}}));
  CEnvelope* made = &out;
  EXPECT_EQ(points.CreateInterpolated(samples, &made, 0.5f, nullptr), 2);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(points.CreateWeightedSum(points, &made, 0.5f, 0.5f), 0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(PointsOf(*made), (Points{{0.0, 1.0f}, {1.0, 2.0f}}));
  delete made;
}

TEST(NpwEnvelopeCombine, WarpedInterpolationLeavesItsInputsAlone) {
  CEnvelope a, b, out, identity;
  SetPoints(identity, {{0.0, 0.0f}, {1.0, 1.0f}});
  SetPoints(a, {{0.0, 0.0f}, {0.5, 10.0f}, {1.0, 20.0f}}, kEnvelopePoints, kEnvelopeLinear, -200.0f, 200.0f);
  SetPoints(b, {{0.0, 10.0f}, {0.3, 40.0f}, {1.0, 0.0f}}, kEnvelopePoints, kEnvelopeLinear, -200.0f, 200.0f);
  EXPECT_EQ(a.InterpolateWarped(b, out, 0.5f, 0.5f, &identity, 0.0), 0);
  ExpectPointsNear(out, {{0.0, 5.0f}, {0.3, 23.0f}, {1.0, 25.0f}});
  EXPECT_EQ(a.PointAt(2).value, 20.0f);
  EXPECT_EQ(b.PointAt(2).value, 0.0f);
  EXPECT_EQ(a.IsUntouched(), 1);  // not even written to and restored
  // A last value outside the limits (as read from a file) also survives.
  a.PointAt(2).value = 900.0f;
  a.InterpolateWarped(b, out, 0.5f, 0.5f, &identity, 0.0);
  EXPECT_EQ(a.PointAt(2).value, 900.0f);
  EXPECT_EQ(a.InterpolateWarped(b, out, 0.5f, 0.5f, nullptr, 0.0), 6);
}

TEST(NpwEnvelopeCombine, MultiplyRange) {
  CEnvelope one, factor, out;
  SetPoints(one, {{0.0, 1.0f}, {1.0, 1.0f}});
  SetPoints(factor, {{0.0, 2.0f}, {0.5, 4.0f}, {1.0, 2.0f}});
  EXPECT_EQ(one.MultiplyRange(&factor, nullptr, nullptr, 0.25, 0.75, out), 0);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 3.0f}, {0.5, 4.0f}, {1.0, 2.0f}}));
  EXPECT_EQ(one.MultiplyRange(nullptr, &factor, nullptr, 0.25, 0.75, out), 0);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 4.0f}, {0.5, 5.0f}, {1.0, 3.0f}}));

  CEnvelope flat, overrideCurve;
  SetPoints(flat, {{0.0, 1.0f}, {0.5, 1.0f}, {1.0, 1.0f}});
  SetPoints(overrideCurve, {{0.0, -1.0f}, {0.4, 5.0f}, {0.6, -1.0f}, {1.0, -1.0f}});
  flat.MultiplyRange(nullptr, nullptr, &overrideCurve, 0.0, 1.0, out);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 0.0f}, {0.4, 5.0f}, {0.5, 1.0f}, {0.6, 1.0f}, {1.0, 1.0f}}));

  EXPECT_EQ(one.MultiplyRange(&factor, nullptr, nullptr, 0.5, 0.5, out), tkz::kEnvelopeNoSpan);
  EXPECT_EQ(one.MultiplyRange(&factor, nullptr, nullptr, 1.5, 2.0, out), tkz::kEnvelopeNoSpan);
  CEnvelope samples;
  SetSamples(samples, {1.0f, 2.0f});
  EXPECT_EQ(samples.MultiplyRange(&factor, nullptr, nullptr, 0.0, 1.0, out), 2);
  EXPECT_EQ(one.MultiplyRange(&samples, nullptr, nullptr, 0.0, 1.0, out), 2);
  CEnvelope* made = nullptr;
  EXPECT_EQ(one.CreateRangeProduct(&factor, nullptr, nullptr, 0.6, 0.2, &made), tkz::kEnvelopeNoSpan);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(one.CreateRangeProduct(&factor, nullptr, nullptr, 0.25, 0.75, &made), 0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(PointsOf(*made), (Points{{0.0, 3.0f}, {0.5, 4.0f}, {1.0, 2.0f}}));
  delete made;
}

TEST(NpwEnvelopeCombine, Compose) {
  CEnvelope curve, warp, out;
  SetPoints(curve, {{0.0, 0.0f}, {0.5, 4.0f}, {1.0, 10.0f}});
  SetPoints(warp, {{0.0, 0.0f}, {1.0, 0.5f}});
  EXPECT_EQ(curve.Compose(&warp, out), 0);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 0.0f}, {0.5, 2.0f}, {1.0, 4.0f}}));
  EXPECT_EQ(out.GetUniform(), 1);
  EXPECT_EQ(curve.Compose(nullptr, out), 6);
  CEnvelope samples;
  SetSamples(samples, {1.0f});
  EXPECT_EQ(samples.Compose(&warp, out), 2);
  curve.Compose(&warp, curve);  // in place
  EXPECT_EQ(PointsOf(curve), (Points{{0.0, 0.0f}, {0.5, 2.0f}, {1.0, 4.0f}}));
}

TEST(NpwEnvelopeCombine, RemapSegments) {
  CEnvelope curve, out;
  curve.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -10.0f, 10.0f, 0.0f, 5, 1, 0);
  for (int i = 0; i < 5; ++i) curve.PointAt(i).value = static_cast<float>(i);
  // Source segments end at 0.5 s and 1.0 s, target segments at 0.25 s and 1.0 s (one point = 0.25 s).
  const float source[] = {0.5f, 1.0f};
  const float target[] = {0.25f, 1.0f};
  EXPECT_EQ(curve.RemapSegments(1, 2, source, target, out, 1.0f), 0);
  ExpectPointsNear(out, {{0.0, 0.0f}, {0.25, 2.0f}, {0.5, 8.0f / 3.0f}, {0.75, 10.0f / 3.0f}, {1.0, 0.0f}});
  // Only the first segment active: the second falls silent.
  curve.RemapSegments(0, 2, source, target, out, 1.0f);
  ExpectPointsNear(out, {{0.0, 0.0f}, {0.25, 0.0f}, {0.5, 0.0f}, {0.75, 0.0f}, {1.0, 0.0f}});
  CEnvelope referenced;
  SetPoints(referenced, PointsOf(curve), kEnvelopeReferenced, kEnvelopeLinear, -10.0f, 10.0f, 1);
  EXPECT_EQ(referenced.RemapSegments(1, 2, source, target, out, 1.0f), 2);
}

}  // namespace
}  // namespace NPW
