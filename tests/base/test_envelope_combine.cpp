// Combining engine curves: interpolation, weighted sums and interpolation along a warp.

#include <gtest/gtest.h>

#include <memory>

#include "base/envelope.h"
#include "envelope_test_curves.h"

namespace TKZ5 {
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
using tkz::kEnvelopeSamples;

// Positions must match to 1e-9, but values only to 1e-4, because the expected values that come
// from lines through merged points carry float rounding.
void ExpectPointsNear(const CEnvelope& curve, const Points& expected) {
  const Points actual = PointsOf(curve);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i].first, expected[i].first, 1e-9) << "point " << i;
    EXPECT_NEAR(actual[i].second, expected[i].second, 1e-4) << "point " << i;
  }
}

// Each test in this suite runs once for each point storage passed in by the instantiation below,
// and the inputs are built with that storage.
class CombinePointStorages : public testing::TestWithParam<uint8_t> {};

TEST_P(CombinePointStorages, InterpolateTwoPointCurves) {
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {1.0, 10.0f}}, GetParam());
  SetPoints(b, {{0.0, 10.0f}, {1.0, 30.0f}}, GetParam());
  // At t = 0.5 each value is the mean of the two curves: (0 + 10) / 2 = 5 and (10 + 30) / 2 = 20,
  // and the output takes the inputs' storage.
  EXPECT_EQ(a.Interpolate(b, out, 0.5f, nullptr), 0);
  EXPECT_EQ(out.GetStorage(), GetParam());
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 5.0f}, {1.0, 20.0f}}));
  // At t = 0.25 the result is A + 0.25 * (B - A): 0 + 2.5 = 2.5 and 10 + 0.25 * 20 = 15.
  a.Interpolate(b, out, 0.25f, nullptr);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 2.5f}, {1.0, 15.0f}}));
}

TEST_P(CombinePointStorages, InterpolateAtTheEndsCopies) {
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {0.4, 3.0f}, {1.0, 10.0f}}, GetParam());
  SetPoints(b, {{0.0, 10.0f}, {1.0, 30.0f}}, GetParam());
  // The ends copy one input whole, point count included, so A's inner point at 0.4 appears only
  // when t is 0.
  a.Interpolate(b, out, 0.0f, nullptr);
  EXPECT_EQ(PointsOf(out), PointsOf(a));
  a.Interpolate(b, out, 1.0f, nullptr);
  EXPECT_EQ(PointsOf(out), PointsOf(b));
}

TEST_P(CombinePointStorages, InterpolateMergesThePointLists) {
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {0.5, 10.0f}, {1.0, 20.0f}}, GetParam());
  SetPoints(b, {{0.0, 10.0f}, {0.3, 40.0f}, {1.0, 0.0f}}, GetParam());
  // The output holds the union of both position lists; at 0.3 A's line gives 6 and B has 40, so
  // the mean is 23, and at 1 it is (20 + 0) / 2 = 10.
  a.Interpolate(b, out, 0.5f, nullptr);
  // B at 0.5 lies on its line from (0.3, 40) to (1, 0): 40 - 80/7.
  ExpectPointsNear(out, {{0.0, 5.0f}, {0.3, 23.0f}, {0.5, 10.0f + 0.5f * (40.0f - 80.0f / 7.0f - 10.0f)}, {1.0, 10.0f}});
  // A merged list is not marked uniform even though both inputs have points at 0 and 1.
  EXPECT_EQ(out.GetUniform(), 0);
}

TEST_P(CombinePointStorages, InterpolateWithAFactorCurve) {
  CEnvelope a, b, factor, out;
  SetPoints(a, {{0.0, 0.0f}, {0.5, 5.0f}, {1.0, 10.0f}}, GetParam());
  SetPoints(b, {{0.0, 10.0f}, {1.0, 30.0f}}, GetParam());
  SetPoints(factor, {{0.0, 0.0f}, {1.0, 1.0f}});
  // The expected values match a weight equal to the factor curve's value at each position: weight
  // 0 keeps A's 0 at 0, weight 0.5 gives 5 + 0.5 * (20 - 5) = 12.5 at 0.5, and weight 1 gives B's
  // 30 at 1.
  a.Interpolate(b, out, 0.9f, &factor);
  ExpectPointsNear(out, {{0.0, 0.0f}, {0.5, 12.5f}, {1.0, 30.0f}});
}

TEST_P(CombinePointStorages, InterpolateLineTowardsALongerCurve) {
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {1.0, 10.0f}}, GetParam());
  SetPoints(b, {{0.0, 10.0f}, {0.2, 0.0f}, {1.0, 20.0f}}, GetParam());
  // A's straight line is read at B's inner point: A is 2 at 0.2 and B is 0, so the mean is 1; the
  // end is (10 + 20) / 2 = 15.
  a.Interpolate(b, out, 0.5f, nullptr);
  ExpectPointsNear(out, {{0.0, 5.0f}, {0.2, 1.0f}, {1.0, 15.0f}});
}

TEST_P(CombinePointStorages, InterpolateWithAnEmptyCurve) {
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 2.0f}, {0.5, 4.0f}, {1.0, 6.0f}}, GetParam());
  SetPoints(b, {{0.0, 1.0f}, {1.0, 1.0f}}, GetParam());
  b.Clear(1);
  // B without points: A's points scaled by 1 - t, written into the output as it stands.
  out.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 0.0f, 100.0f, 0.0f, 1, 0, 0);
  a.Interpolate(b, out, 0.25f, nullptr);
  ExpectPointsNear(out, {{0.0, 1.5f}, {0.5, 3.0f}, {1.0, 4.5f}});
  // A without points: A's default at both ends.
  CEnvelope emptyA;
  // This curve is given a default of 7 before its points are cleared, and that default becomes the
  // value at both ends.
  emptyA.Setup(GetParam(), kEnvelopeReal, kEnvelopeLinear, 0.0f, 100.0f, 7.0f, 1, 0, 0);
  emptyA.Clear(1);
  CEnvelope out2;
  out2.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 0.0f, 100.0f, 0.0f, 1, 0, 0);
  emptyA.Interpolate(a, out2, 0.5f, nullptr);
  EXPECT_EQ(PointsOf(out2), (Points{{0.0, 7.0f}, {1.0, 7.0f}}));
}

TEST_P(CombinePointStorages, AddWeighted) {
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {1.0, 10.0f}}, GetParam());
  SetPoints(b, {{0.0, 10.0f}, {1.0, 30.0f}}, GetParam());
  // Equal weights of 0.5 give the same result as interpolating at 0.5, and status 0 reports
  // success.
  EXPECT_EQ(a.AddWeighted(b, out, 0.5f, 0.5f), 0);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 5.0f}, {1.0, 20.0f}}));
  CEnvelope a3, b3;
  SetPoints(a3, {{0.0, 0.0f}, {0.5, 10.0f}, {1.0, 20.0f}}, GetParam());
  SetPoints(b3, {{0.0, 10.0f}, {0.3, 40.0f}, {1.0, 0.0f}}, GetParam());
  // Weights 1 and 2 over the merged positions: at 0 it is 0 + 2 * 10 = 20, at 0.3 it is 6 + 2 * 40
  // = 86, and at 1 it is 20 + 2 * 0 = 20.
  a3.AddWeighted(b3, out, 1.0f, 2.0f);
  ExpectPointsNear(out, {{0.0, 20.0f}, {0.3, 86.0f}, {0.5, 10.0f + 2.0f * (40.0f - 80.0f / 7.0f)}, {1.0, 20.0f}});
  // A straight two-point A against a longer B.
  a.AddWeighted(b3, out, 2.0f, 1.0f);
  // A counts twice and B once: 10 at 0, 2 * 3 + 40 = 46 at 0.3, and 2 * 10 + 0 = 20 at 1.
  ExpectPointsNear(out, {{0.0, 10.0f}, {0.3, 46.0f}, {1.0, 20.0f}});
  // B without points: A weighted by its own weight.
  b.Clear(1);
  CEnvelope scaled;
  scaled.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -100.0f, 100.0f, 0.0f, 1, 0, 0);
  // With B empty, only A's weight of 3 applies: 0, 30 and 60. B's weight of 0.5 has no effect.
  a3.AddWeighted(b, scaled, 3.0f, 0.5f);
  ExpectPointsNear(scaled, {{0.0, 0.0f}, {0.5, 30.0f}, {1.0, 60.0f}});
}

// Runs every CombinePointStorages test once with inline points and once with referenced points.
INSTANTIATE_TEST_SUITE_P(InlineAndReferenced, CombinePointStorages,
                         testing::Values(kEnvelopePoints, kEnvelopeReferenced));

TEST(EnvelopeCombine, InterpolateUniformInlineCurvesPointByPoint) {
  CEnvelope a, b, out;
  // The last argument marks both curves uniform, which lets inline curves be blended point by
  // point.
  SetPoints(a, {{0.0, 0.0f}, {0.5, 2.0f}, {1.0, 4.0f}}, kEnvelopePoints, kEnvelopeLinear, -100.0f, 100.0f, 1);
  SetPoints(b, {{0.0, 4.0f}, {0.5, 6.0f}, {1.0, 8.0f}}, kEnvelopePoints, kEnvelopeLinear, -100.0f, 100.0f, 1);
  a.Interpolate(b, out, 0.25f, nullptr);
  // At 0.25 each point moves a quarter of the 4-unit gap: 1, 3 and 5. The output stays uniform.
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 1.0f}, {0.5, 3.0f}, {1.0, 5.0f}}));
  EXPECT_EQ(out.GetUniform(), 1);
  // Referenced curves take the general merge: the same values, not marked uniform.
  CEnvelope ra, rb, rout;
  SetPoints(ra, PointsOf(a), kEnvelopeReferenced, kEnvelopeLinear, -100.0f, 100.0f, 1);
  SetPoints(rb, PointsOf(b), kEnvelopeReferenced, kEnvelopeLinear, -100.0f, 100.0f, 1);
  ra.Interpolate(rb, rout, 0.25f, nullptr);
  EXPECT_EQ(PointsOf(rout), PointsOf(out));
  EXPECT_EQ(rout.GetUniform(), 0);
}

TEST(EnvelopeCombine, InterpolateSamples) {
  CEnvelope shortCurve, longCurve, out;
  SetSamples(shortCurve, {0.0f, 1.0f, 2.0f, 3.0f});
  SetSamples(longCurve, std::vector<float>(8, 10.0f));
  const std::vector<float> expected{5.0f, 5.25f, 5.5f, 5.75f, 6.0f, 6.25f, 6.5f, 6.5f};
  // The shorter curve is read at steps of 4 / 8 = 0.5 samples (0, 0.5, ..., 3, with the last held
  // at 3) and averaged with 10, giving 5, 5.25, ..., 6.5, 6.5. Swapping the operands gives the
  // same output.
  EXPECT_EQ(shortCurve.Interpolate(longCurve, out, 0.5f, nullptr), 0);
  EXPECT_EQ(SamplesOf(out), expected);
  longCurve.Interpolate(shortCurve, out, 0.5f, nullptr);
  EXPECT_EQ(SamplesOf(out), expected);
  // Equal counts, sample by sample.
  CEnvelope other;
  SetSamples(other, {4.0f, 4.0f, 4.0f, 4.0f});
  shortCurve.Interpolate(other, out, 0.5f, nullptr);
  EXPECT_EQ(SamplesOf(out), (std::vector<float>{2.0f, 2.5f, 3.0f, 3.5f}));
  // Two samples on each side; two against four (A read as a line over the output's samples).
  CEnvelope twoA, twoB;
  SetSamples(twoA, {0.0f, 2.0f});
  SetSamples(twoB, {4.0f, 6.0f});
  twoA.Interpolate(twoB, out, 0.5f, nullptr);
  EXPECT_EQ(SamplesOf(out), (std::vector<float>{2.0f, 4.0f}));
  // Two samples over four outputs step by 2 / 4 = 0.5, so A is read as 0, 0.5, 1 and 1.5, and each
  // of these is averaged with 4.
  twoA.Interpolate(other, out, 0.5f, nullptr);
  EXPECT_EQ(SamplesOf(out), (std::vector<float>{2.0f, 2.25f, 2.5f, 2.75f}));
}

TEST(EnvelopeCombine, StoragesThatDoNotMatch) {
  CEnvelope points, samples, out;
  SetPoints(points, {{0.0, 1.0f}, {1.0, 2.0f}});
  SetSamples(samples, {1.0f, 2.0f});
  SetPoints(out, {{0.0, 9.0f}, {1.0, 9.0f}});
  // Nothing is done, and the caller is told so.
  EXPECT_EQ(points.Interpolate(samples, out, 0.5f, nullptr), tkz::kEnvelopeModeMismatch);
  EXPECT_EQ(points.AddWeighted(samples, out, 0.5f, 0.5f), tkz::kEnvelopeModeMismatch);
  EXPECT_EQ(points.InterpolateWarped(samples, out, 0.5f, 0.5f, &points, 0.0), tkz::kEnvelopeModeMismatch);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 9.0f}, {1.0, 9.0f}}));  // untouched
  CEnvelope unsetA, unsetB;
  // Curves that were never set up return status 2. So do AddWeighted and InterpolateWarped when
  // both inputs are sample curves.
  EXPECT_EQ(unsetA.Interpolate(unsetB, out, 0.5f, nullptr), 2);
  EXPECT_EQ(unsetA.AddWeighted(unsetB, out, 0.5f, 0.5f), 2);
  EXPECT_EQ(samples.AddWeighted(samples, out, 0.5f, 0.5f), 2);
  EXPECT_EQ(samples.InterpolateWarped(samples, out, 0.5f, 0.5f, &points, 0.0), 2);
}

TEST(EnvelopeCombine, CreatingCombinedCurves) {
  CEnvelope a, b;
  SetPoints(a, {{0.0, 0.0f}, {1.0, 10.0f}});
  SetPoints(b, {{0.0, 10.0f}, {1.0, 30.0f}});
  CEnvelope* result = nullptr;
  // On success the factory allocates the result, and the caller must delete it.
  EXPECT_EQ(CEnvelope::CreateInterpolated(a, b, &result, 0.5f, nullptr), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(PointsOf(*result), (Points{{0.0, 5.0f}, {1.0, 20.0f}}));
  delete result;
  EXPECT_EQ(CEnvelope::CreateWeightedSum(a, b, &result, 1.0f, 1.0f), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(PointsOf(*result), (Points{{0.0, 10.0f}, {1.0, 40.0f}}));
  delete result;
  CEnvelope unset;
  // The result is preset to a live curve so the check below shows that failure writes null into
  // it.
  result = &a;
  EXPECT_EQ(CEnvelope::CreateInterpolated(unset, unset, &result, 0.5f, nullptr), 2);
  EXPECT_EQ(result, nullptr);
}

// ---- interpolation along a warp ------------------------------------------------------------------------

class WarpTest : public testing::Test {
 protected:
  // The identity warp maps each position of A onto the same position of B.
  void SetUp() override { SetPoints(identity, {{0.0, 0.0f}, {1.0, 1.0f}}); }
  CEnvelope identity;
};

TEST_F(WarpTest, BlendsAlongTheWarpAndStopsAtTheFirstLastPoint) {
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {0.5, 10.0f}, {1.0, 20.0f}}, kEnvelopePoints, kEnvelopeLinear, -200.0f, 200.0f);
  SetPoints(b, {{0.0, 10.0f}, {0.3, 40.0f}, {1.0, 0.0f}}, kEnvelopePoints, kEnvelopeLinear, -200.0f, 200.0f);
  EXPECT_EQ(a.InterpolateWarped(b, out, 0.5f, 0.5f, &identity, 0.0), 0);
  // The walk ends once B's next point reaches 1; the end value comes from the second-to-last values.
  ExpectPointsNear(out, {{0.0, 5.0f}, {0.3, 23.0f}, {1.0, 25.0f}});
  // The end rule reads the inputs' second-to-last values without writing them into A's or B's last
  // points.
  EXPECT_EQ(a.PointAt(2).value, 20.0f);
  EXPECT_EQ(b.PointAt(2).value, 0.0f);
}

TEST_F(WarpTest, FullWeightOnAKeepsItsInnerPoints) {
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {0.4, 8.0f}, {0.7, 2.0f}, {1.0, 6.0f}}, kEnvelopePoints, kEnvelopeLinear, 0.0f, 10.0f);
  SetPoints(b, {{0.0, 1.0f}, {0.5, 3.0f}, {0.8, 4.0f}, {1.0, 5.0f}}, kEnvelopePoints, kEnvelopeLinear, 0.0f, 10.0f);
  // The inputs are not changed, not even a last value outside the limits.
  a.PointAt(3).value = 50.0f;
  // With all weight on A, B contributes only its positions: A's line gives 8 - 6 * (0.1 / 0.3) = 6
  // at 0.5. The end takes A's second-to-last value 2 instead of the 50.
  a.InterpolateWarped(b, out, 1.0f, 0.0f, &identity, 0.0);
  ExpectPointsNear(out, {{0.0, 0.0f}, {0.4, 8.0f}, {0.5, 6.0f}, {0.7, 2.0f}, {1.0, 2.0f}});
  EXPECT_EQ(a.PointAt(3).value, 50.0f);
  EXPECT_EQ(b.PointAt(3).value, 5.0f);
}

TEST_F(WarpTest, ReferencedCurvesKeepTheirEndValues) {
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {0.5, 10.0f}, {1.0, 20.0f}}, kEnvelopeReferenced, kEnvelopeLinear, -200.0f, 200.0f);
  SetPoints(b, {{0.0, 10.0f}, {0.3, 40.0f}, {1.0, 0.0f}}, kEnvelopeReferenced, kEnvelopeLinear, -200.0f, 200.0f);
  a.InterpolateWarped(b, out, 0.5f, 0.5f, &identity, 0.0);
  // Referenced curves take the plain mean of the last values: (20 + 0) / 2 = 10.
  ExpectPointsNear(out, {{0.0, 5.0f}, {0.3, 23.0f}, {1.0, 10.0f}});
  EXPECT_EQ(out.GetStorage(), kEnvelopeReferenced);
}

TEST_F(WarpTest, FollowsAWarpSegmentBySegment) {
  // A's 0.5 corresponds to B's 0.25; the output places it at 0.375 with the mean of the two values.
  CEnvelope warp, a, b, out;
  SetPoints(warp, {{0.0, 0.0f}, {0.5, 0.25f}, {1.0, 1.0f}});
  SetPoints(a, {{0.0, 0.0f}, {0.5, 10.0f}, {0.75, 10.0f}, {1.0, 0.0f}});
  SetPoints(b, {{0.0, 0.0f}, {0.25, 20.0f}, {0.6, 20.0f}, {1.0, 0.0f}});
  a.InterpolateWarped(b, out, 0.5f, 0.5f, &warp, 0.0);
  const Points result = PointsOf(out);
  ASSERT_GE(result.size(), 3u);
  EXPECT_NEAR(result[1].first, 0.375, 1e-9);
  EXPECT_NEAR(result[1].second, 15.0f, 1e-4);
  // However the inner points fall, the output still ends at position 1.
  EXPECT_EQ(result.back().first, 1.0);
}

TEST_F(WarpTest, GridPlacesPointsOnMultiplesOfTheStep) {
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {0.5, 10.0f}, {1.0, 20.0f}}, kEnvelopeReferenced, kEnvelopeLinear, -200.0f, 200.0f);
  SetPoints(b, {{0.0, 10.0f}, {0.3, 40.0f}, {1.0, 0.0f}}, kEnvelopeReferenced, kEnvelopeLinear, -200.0f, 200.0f);
  // A grid step of 0.25 puts output points only at 0, 0.25, 0.5, 0.75 and 1, and marks the output
  // uniform.
  a.InterpolateWarped(b, out, 0.5f, 0.5f, &identity, 0.25);
  EXPECT_EQ(out.GetUniform(), 1);
  ExpectPointsNear(out, {{0.0, 5.0f}, {0.25, 23.0f}, {0.5, 0.0f}, {0.75, 0.0f}, {1.0, 10.0f}});
}

TEST_F(WarpTest, GridFillStaysOnTheAxisForStrayPositions) {
  // A point far off the axis (as a corrupt file may hold) must not ask for billions of grid points.
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {-1e15, 5.0f}, {0.5, 10.0f}, {1.0, 20.0f}});
  SetPoints(b, {{0.0, 10.0f}, {0.3, 40.0f}, {1.0, 0.0f}});
  EXPECT_EQ(a.InterpolateWarped(b, out, 0.5f, 0.5f, &identity, 0.25), 0);
  // Five multiples of 0.25 lie in [0, 1], so six points is a tight bound. Every position must also
  // stay on the axis.
  EXPECT_LE(out.GetPointCount(), 6);
  for (int32_t i = 0; i < out.GetPointCount(); ++i) {
    EXPECT_GE(out.PointAt(i).position, 0.0);
    EXPECT_LE(out.PointAt(i).position, 1.0);
  }
}

TEST_F(WarpTest, Statuses) {
  CEnvelope a, b, out, shortWarp;
  SetPoints(a, {{0.0, 0.0f}, {1.0, 1.0f}});
  SetPoints(b, {{0.0, 0.0f}, {1.0, 1.0f}});
  SetPoints(shortWarp, {{0.0, 0.0f}, {1.0, 1.0f}});
  shortWarp.Clear(1);
  // A null warp and a warp cleared of its points both return status 6, in both the general and the
  // uniform variant.
  EXPECT_EQ(a.InterpolateWarped(b, out, 0.5f, 0.5f, nullptr, 0.0), 6);
  EXPECT_EQ(a.InterpolateWarped(b, out, 0.5f, 0.5f, &shortWarp, 0.0), 6);
  EXPECT_EQ(a.InterpolateWarpedUniform(b, out, 0.5f, 0.5f, nullptr), 6);
  EXPECT_EQ(a.InterpolateWarpedUniform(b, out, 0.5f, 0.5f, &identity), 7);  // not uniform
  CEnvelope u5, u3, r5;
  SetPoints(u5, {{0.0, 0.0f}, {0.25, 1.0f}, {0.5, 2.0f}, {0.75, 3.0f}, {1.0, 4.0f}}, kEnvelopePoints, kEnvelopeLinear,
            -10.0f, 10.0f, 1);
  SetPoints(u3, {{0.0, 0.0f}, {0.5, 1.0f}, {1.0, 2.0f}}, kEnvelopePoints, kEnvelopeLinear, -10.0f, 10.0f, 1);
  SetPoints(r5, PointsOf(u5), kEnvelopeReferenced, kEnvelopeLinear, -10.0f, 10.0f, 1);
  EXPECT_EQ(u5.InterpolateWarpedUniform(u3, out, 0.5f, 0.5f, &identity), 7);  // spacings differ
  EXPECT_EQ(u5.InterpolateWarpedUniform(r5, out, 0.5f, 0.5f, &identity), 2);  // storages differ
  CEnvelope s1, s2;
  s1.Setup(kEnvelopeSamples, kEnvelopeReal, kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 3, 1, 0);
  s2.Setup(kEnvelopeSamples, kEnvelopeReal, kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 3, 1, 0);
  // Sample curves are refused by the uniform variant with status 2, even when their set-ups are
  // identical.
  EXPECT_EQ(s1.InterpolateWarpedUniform(s2, out, 0.5f, 0.5f, &identity), 2);
}

TEST_F(WarpTest, UniformCurvesBlendOnTheirGrid) {
  CEnvelope a, b, out;
  // Setup creates five uniform points spaced 0.25 apart with default 9. Their values are then
  // overwritten in both curves.
  a.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -10.0f, 10.0f, 9.0f, 5, 1, 0);
  b.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -10.0f, 10.0f, 9.0f, 5, 1, 0);
  for (int i = 0; i < 5; ++i) {
    a.PointAt(i).value = static_cast<float>(i);
    b.PointAt(i).value = static_cast<float>(i + 4);
  }
  // Each blended value is the mean of i and i + 4, which is i + 2.
  EXPECT_EQ(a.InterpolateWarpedUniform(b, out, 0.5f, 0.5f, &identity), 0);
  // Point 0 lies at the segment start and keeps the default of the set-up.
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 9.0f}, {0.25, 3.0f}, {0.5, 4.0f}, {0.75, 5.0f}, {1.0, 6.0f}}));
  EXPECT_EQ(out.GetUniform(), 1);
  // Referenced curves also write the grid index at the segment start.
  CEnvelope ra, rb, rout;
  SetPoints(ra, PointsOf(a), kEnvelopeReferenced, kEnvelopeLinear, -10.0f, 10.0f, 1);
  SetPoints(rb, PointsOf(b), kEnvelopeReferenced, kEnvelopeLinear, -10.0f, 10.0f, 1);
  // Same values as above, but here point 0 gets (0 + 4) / 2 = 2 instead of the set-up default.
  ra.InterpolateWarpedUniform(rb, rout, 0.5f, 0.5f, &identity);
  EXPECT_EQ(PointsOf(rout), (Points{{0.0, 2.0f}, {0.25, 3.0f}, {0.5, 4.0f}, {0.75, 5.0f}, {1.0, 6.0f}}));
}

TEST_F(WarpTest, UniformBlendStopsAtTheWarpsEnd) {
  // A warp whose blended end falls short of 1 leaves the later points as the set-up left them: point 1
  // at the default, the points the set-up leaves to its caller at 0 in a new store.
  CEnvelope a, b, out, warp;
  SetPoints(warp, {{0.0, 0.0f}, {0.5, 0.5f}});
  a.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -10.0f, 10.0f, 9.0f, 5, 1, 0);
  b.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -10.0f, 10.0f, 9.0f, 5, 1, 0);
  for (int i = 0; i < 5; ++i) a.PointAt(i).value = b.PointAt(i).value = static_cast<float>(i);
  // Both inputs hold i at point i, so the blend reproduces 1 at 0.25 and 2 at 0.5 before the warp
  // runs out.
  a.InterpolateWarpedUniform(b, out, 0.5f, 0.5f, &warp);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 9.0f}, {0.25, 1.0f}, {0.5, 2.0f}, {0.75, 0.0f}, {1.0, 0.0f}}));
}

}  // namespace
}  // namespace TKZ5
