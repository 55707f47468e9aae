// Evaluation and editing of engine curves.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/curves/envelope.h"
#include "base/curves/envelope_test_curves.h"
#include "platform/random.h"

namespace TKZ5 {
namespace {

using namespace tkz::test::envelope;

// One check for ExpectValues: the position handed to GetValue and the float it must return there.
struct ValueCase {
  double position;
  float expected;
};

// Each case is checked with EXPECT_FLOAT_EQ and tagged with its position, so one wrong value still
// lets the remaining cases run and report.
void ExpectValues(const CEnvelope& curve, std::initializer_list<ValueCase> cases) {
  for (const ValueCase& c : cases) EXPECT_FLOAT_EQ(curve.GetValue(c.position), c.expected) << "at " << c.position;
}

// Runs every TEST_P below once for each storage byte listed in the instantiation at the end of the
// suite: inline points and referenced points.
class PointStorages : public testing::TestWithParam<uint8_t> {};

TEST_P(PointStorages, LinearAndEnds) {
  CEnvelope curve;
  SetPoints(curve, {{0.0, 0.0f}, {0.5, 10.0f}, {1.0, 0.0f}}, GetParam());
  // Worked: 0.25 is halfway from (0, 0) to (0.5, 10), giving 5. Positions outside 0..1 read the
  // end values, so -1 and 2 both read 0.
  ExpectValues(curve, {{0.25, 5.0f}, {0.5, 10.0f}, {0.75, 5.0f}, {-1.0, 0.0f}, {2.0, 0.0f}, {0.0, 0.0f}});
}

TEST_P(PointStorages, MinAsSilenceHoldsAndJumps) {
  CEnvelope curve;
  // The limits are 0 to 100 and the final argument is 1. Plain linear reading would give 5 at 0.25
  // and at 0.75. Both read 10 here, while the end points themselves still read 0.
  SetPoints(curve, {{0.0, 0.0f}, {0.5, 10.0f}, {1.0, 0.0f}}, GetParam(), kEnvelopeLinear, 0.0f, 100.0f, 0, 1);
  // Left value silent: the next value applies at once; right value silent: the left value holds.
  ExpectValues(curve, {{0.25, 10.0f}, {0.75, 10.0f}, {0.0, 0.0f}, {1.0, 0.0f}});
}

TEST_P(PointStorages, StepTakesTheLeftPoint) {
  CEnvelope curve;
  SetPoints(curve, {{0.0, 1.0f}, {0.5, 3.0f}, {1.0, 5.0f}}, GetParam(), kEnvelopeStep);
  // Between points the value of the point on the left is used: 0.2 reads 1 and 0.7 reads 3. A
  // position exactly on a point reads that point.
  ExpectValues(curve, {{0.2, 1.0f}, {0.5, 3.0f}, {0.7, 3.0f}, {1.0, 5.0f}});
}

TEST_P(PointStorages, CubicThroughFourPoints) {
  CEnvelope curve;
  // The values are (3x)^3, so the middle interval reproduces the cube: at 0.5, 1.5^3 = 3.375. In
  // the end intervals the true cube would give 0.125 and 15.625.
  SetPoints(curve, {{0.0, 0.0f}, {1.0 / 3.0, 1.0f}, {2.0 / 3.0, 8.0f}, {1.0, 27.0f}}, GetParam(), kEnvelopeCubic);
  EXPECT_NEAR(curve.GetValue(0.5), 3.375f, 1e-5);
  // At the ends the missing neighbour repeats the end value.
  EXPECT_NEAR(curve.GetValue(1.0 / 6.0), 0.0625f, 1e-5);
  EXPECT_NEAR(curve.GetValue(5.0 / 6.0), 17.9375f, 1e-5);
  // A position exactly on a point returns the stored value, not an approximation.
  EXPECT_FLOAT_EQ(curve.GetValue(1.0 / 3.0), 1.0f);
  // Two points are interpolated with the end values repeated, which is not a straight line.
  CEnvelope two;
  SetPoints(two, {{0.0, 0.0f}, {1.0, 10.0f}}, GetParam(), kEnvelopeCubic);
  // A straight line would give 2.5 here.
  EXPECT_FLOAT_EQ(two.GetValue(0.25), 2.34375f);
}

TEST_P(PointStorages, UnknownInterpolationReadsTheLastValue) {
  CEnvelope curve;
  // An interpolation byte of 0 is not one of the named kinds. Between points it reads the last
  // point's value, 5, while a position exactly on a point still reads that point.
  SetPoints(curve, {{0.0, 1.0f}, {0.5, 3.0f}, {1.0, 5.0f}}, GetParam(), 0);
  ExpectValues(curve, {{0.25, 5.0f}, {0.0, 1.0f}});
}

TEST_P(PointStorages, UniformCurvesAreIndexedDirectly) {
  CEnvelope curve;
  // Marked uniform with spacing 0.25, though the inner positions lie elsewhere: the flag decides.
  SetPoints(curve, {{0.0, 0.0f}, {0.25, 4.0f}, {0.6, 8.0f}, {0.8, 12.0f}, {1.0, 16.0f}}, GetParam(), kEnvelopeLinear,
            -100.0f, 100.0f, 1);
  // Worked: 0.55 / 0.25 = 2.2, so the curve reads between points 2 and 3 (8 and 12): 8 + 0.2 x 4 =
  // 8.8, even though point 2 really sits at 0.6.
  EXPECT_FLOAT_EQ(curve.GetValue(0.55), 8.8f);  // interval 2 at fraction 0.2
  curve.SetUniform(0);
  // With the flag off, a search finds 0.55 between 0.25 and 0.6, a fraction of 0.3 / 0.35.
  EXPECT_FLOAT_EQ(curve.GetValue(0.55), 4.0f + 4.0f * 0.3f / 0.35f);
}

TEST_P(PointStorages, SearchAgreesWithAScanOnALongCurve) {
  CEnvelope curve;
  Points points;
  // (i * 37) % 23 gives a jagged sequence, so reading from the wrong interval shows up as a wrong
  // value.
  for (int i = 0; i < 100; ++i) points.emplace_back(i / 99.0, static_cast<float>((i * 37) % 23));
  points.back().first = 1.0;
  SetPoints(curve, points, GetParam());
  // A fixed seed makes the 2000 positions the same on every run. ASSERT stops at the first
  // mismatch instead of reporting thousands.
  tkz::platform::SeedRandom(5);
  for (int k = 0; k < 2000; ++k) {
    const double x = tkz::platform::NextRandom() / 32767.0;
    const double expected = LineThrough(points, x);
    ASSERT_NEAR(curve.GetValue(x), expected, 1e-4) << x;
  }
}

TEST_P(PointStorages, EditsByPosition) {
  CEnvelope curve;
  SetPoints(curve, {{0.0, 0.0f}, {0.25, 1.0f}, {0.5, 2.0f}, {0.75, 3.0f}, {1.0, 4.0f}}, GetParam(), kEnvelopeLinear,
            -10.0f, 10.0f, 1);
  // 0.9 falls between 0.75 and 1.0, so it is inserted as point 4 and the end point moves to index
  // 5.
  curve.SetValue(0.9, 7.0f);  // just before the last point: stays uniform
  EXPECT_EQ(curve.GetUniform(), 1);
  EXPECT_EQ(PointsOf(curve)[4], (std::pair<double, float>{0.9, 7.0f}));
  // Inserting 0.3 among the evenly spaced inner points clears the uniform flag.
  curve.SetValue(0.3, 5.0f);  // between 0.25 and 0.5
  EXPECT_EQ(curve.GetUniform(), 0);
  EXPECT_EQ(PointsOf(curve),
            (Points{{0.0, 0.0f}, {0.25, 1.0f}, {0.3, 5.0f}, {0.5, 2.0f}, {0.75, 3.0f}, {0.9, 7.0f}, {1.0, 4.0f}}));
  // 0.5 already exists, so its value is replaced rather than a point being added. The -20 is
  // stored as the minimum, -10.
  curve.SetValue(0.5, -20.0f);  // replaces, limited to the minimum
  EXPECT_EQ(PointsOf(curve)[3], (std::pair<double, float>{0.5, -10.0f}));
  // Setting positions 0 and 1 replaces the end values; the count stays at 7.
  curve.SetValue(0.0, 9.0f);
  curve.SetValue(1.0, 8.0f);
  EXPECT_EQ(curve.PointAt(0).value, 9.0f);
  EXPECT_EQ(curve.PointAt(6).value, 8.0f);
  EXPECT_EQ(curve.GetPointCount(), 7);
  // kEnvelopeWholeCurve drops every inner point and leaves the two ends, both holding the given
  // value.
  curve.SetValue(kEnvelopeWholeCurve, 4.0f);
  EXPECT_EQ(PointsOf(curve), (Points{{0.0, 4.0f}, {1.0, 4.0f}}));
}

TEST_P(PointStorages, ReplacingAValueSwitchesUniformOff) {
  CEnvelope curve;
  SetPoints(curve, {{0.0, 0.0f}, {0.25, 1.0f}, {0.5, 2.0f}, {0.75, 3.0f}, {1.0, 4.0f}}, GetParam(), kEnvelopeLinear,
            -10.0f, 10.0f, 1);
  // Replacing an existing point's value still turns the uniform flag off, even though no point
  // moved.
  curve.SetValue(0.5, 6.0f);
  EXPECT_EQ(curve.GetUniform(), 0);
  EXPECT_EQ(curve.GetPointCount(), 5);
  EXPECT_EQ(curve.PointAt(2).value, 6.0f);
}

TEST_P(PointStorages, AFullStoreGrowsByTheStep) {
  CEnvelope curve;
  curve.Setup(GetParam(), kEnvelopeReal, kEnvelopeLinear, 0.0f, 100.0f, 0.0f, 1, 0, 0);
  // A fresh curve already holds two end points, so 30 inserts give 32. Each i / 31 lands in order,
  // at index i.
  for (int i = 1; i <= 30; ++i) curve.SetValue(i / 31.0, static_cast<float>(i));
  EXPECT_EQ(curve.GetPointCount(), 32);
  // 32 points end up with room for 50.
  EXPECT_EQ(curve.GetPointCapacity(), 50);
  for (int i = 1; i <= 30; ++i) {
    EXPECT_EQ(curve.PointAt(i).position, i / 31.0);
    EXPECT_EQ(curve.PointAt(i).value, static_cast<float>(i));
  }
  EXPECT_EQ(curve.PointAt(31).position, 1.0);
}

INSTANTIATE_TEST_SUITE_P(InlineAndReferenced, PointStorages, testing::Values(kEnvelopePoints, kEnvelopeReferenced));

// 5e-9 is inside the 1e-8 tolerance of 0, so the inline curve overwrites the end points.
TEST(EnvelopeValues, EndTolerancesOfTheTwoPointStorages) {
  // Inline curves take a position within 1e-8 of an end as that end; referenced curves insert a point.
  CEnvelope inlineCurve;
  SetPoints(inlineCurve, {{0.0, 0.0f}, {1.0, 0.0f}});
  inlineCurve.SetValue(5e-9, 3.0f);
  inlineCurve.SetValue(1.0 - 5e-9, 4.0f);
  EXPECT_EQ(PointsOf(inlineCurve), (Points{{0.0, 3.0f}, {1.0, 4.0f}}));
  CEnvelope referenced;
  SetPoints(referenced, {{0.0, 0.0f}, {1.0, 0.0f}}, kEnvelopeReferenced);
  referenced.SetValue(5e-9, 3.0f);
  EXPECT_EQ(PointsOf(referenced), (Points{{0.0, 0.0f}, {5e-9, 3.0f}, {1.0, 0.0f}}));
}

TEST(EnvelopeValues, PreparedValues) {
  CEnvelope integer;
  integer.Setup(kEnvelopePoints, kEnvelopeInteger, kEnvelopeLinear, -10.0f, 10.0f, 0.0f, 1, 0, 0);
  const std::pair<float, float> cases[] = {{3.9f, 3.0f}, {-3.9f, -3.0f}, {55.0f, 10.0f}, {-55.0f, -10.0f}};
  for (const auto& [value, stored] : cases) {
    // Integer curves drop the fraction toward zero (3.9 gives 3, -3.9 gives -3) and then limit to
    // the range (55 gives 10).
    integer.SetValue(0.5, value);
    EXPECT_EQ(integer.GetValue(0.5), stored) << value;
  }
  CEnvelope unsetKind;
  // With a kind byte of 0, GetValueAt reads 0, which is neither the written 3 nor the default 5.
  unsetKind.Setup(kEnvelopePoints, 0, kEnvelopeLinear, -10.0f, 10.0f, 5.0f, 1, 0, 0);
  unsetKind.SetValueAt(0, 3.0f);
  EXPECT_EQ(unsetKind.GetValueAt(0), 0.0f);
}

TEST(EnvelopeValues, IndexedAccess) {
  CEnvelope curve;
  SetPoints(curve, {{0.0, 1.0f}, {0.5, 2.0f}, {1.0, 3.0f}}, kEnvelopePoints, kEnvelopeLinear, 0.0f, 5.0f);
  EXPECT_EQ(curve.GetValueAt(1), 2.0f);
  // Indexes outside 0..count-1 read 0.
  EXPECT_EQ(curve.GetValueAt(3), 0.0f);
  EXPECT_EQ(curve.GetValueAt(-1), 0.0f);
  // 9 is stored as the maximum, 5. Index 3 is past the last point, so the write is ignored.
  curve.SetValueAt(1, 9.0f);
  curve.SetValueAt(3, 1.0f);
  EXPECT_EQ(PointsOf(curve), (Points{{0.0, 1.0f}, {0.5, 5.0f}, {1.0, 3.0f}}));
  curve.AddOffset(10.0f);  // not limited
  EXPECT_EQ(curve.GetValueAt(1), 15.0f);
}

TEST(EnvelopeValues, SampleEvaluation) {
  CEnvelope step;
  // Samples sit at integer positions 0, 1, 2. The fourth argument is the default, 7, which is read
  // past the end.
  SetSamples(step, {1.0f, 2.0f, 3.0f}, kEnvelopeStep, 7.0f, 0.0f, 10.0f);
  // Nearest sample, halves upward; half a sample past the end the default.
  ExpectValues(step, {{0.5, 2.0f}, {0.49, 1.0f}, {-3.0, 1.0f}, {2.4, 3.0f}, {2.5, 7.0f}, {5.0, 7.0f}});
  CEnvelope linear;
  SetSamples(linear, {1.0f, 2.0f, 3.0f}, kEnvelopeLinear, 7.0f, 0.0f, 10.0f);
  // 1.25 is a quarter of the way from 2 to 3, giving 2.25. 2.4 reads 3 because no sample follows
  // sample 2.
  ExpectValues(linear, {{0.5, 1.5f}, {1.25, 2.25f}, {2.0, 3.0f}, {2.4, 3.0f}, {2.5, 7.0f}});
  CEnvelope cubic;
  SetSamples(cubic, {0.0f, 1.0f, 8.0f, 27.0f}, kEnvelopeCubic);
  EXPECT_NEAR(cubic.GetValue(1.5), 3.375f, 1e-5);
  // Same numbers as the point-curve cubic case, with samples at 0, 1, 2, 3.
  EXPECT_NEAR(cubic.GetValue(0.5), 0.0625f, 1e-5);
  // Unusual positions read safely.
  EXPECT_EQ(linear.GetValue(std::numeric_limits<double>::quiet_NaN()), 1.0f);
  EXPECT_EQ(linear.GetValue(std::numeric_limits<double>::infinity()), 7.0f);
}

TEST(EnvelopeValues, SampleEdits) {
  CEnvelope curve;
  SetSamples(curve, {1.0f, 2.0f, 3.0f}, kEnvelopeLinear, 0.0f, 0.0f, 10.0f);
  // 6.2 rounds to sample 6. Samples 3 to 5 are created between and read 0.
  curve.SetValue(6.2, 9.0f);  // grows to seven samples
  EXPECT_EQ(SamplesOf(curve), (std::vector<float>{1.0f, 2.0f, 3.0f, 0.0f, 0.0f, 0.0f, 9.0f}));
  EXPECT_EQ(curve.GetSampleCapacity(), 25);
  // 0.6 rounds to 1, -2 writes sample 0 and 6.0 writes sample 6; none of them changes the count.
  curve.SetValue(0.6, 4.0f);
  curve.SetValue(-2.0, 5.0f);
  curve.SetValue(6.0, 6.0f);
  EXPECT_EQ(SamplesOf(curve), (std::vector<float>{5.0f, 4.0f, 3.0f, 0.0f, 0.0f, 0.0f, 6.0f}));
  curve.SetValue(6.3, 8.0f);  // rounds back to the last sample
  EXPECT_EQ(curve.GetSampleCount(), 7);
  EXPECT_EQ(curve.GetValueAt(6), 8.0f);
  // Unlike a point curve, the whole-curve value keeps all 7 samples and sets each of them.
  curve.SetValue(kEnvelopeWholeCurve, 2.0f);
  EXPECT_EQ(SamplesOf(curve), std::vector<float>(7, 2.0f));
  // Position 30 grows the curve to 31 samples with capacity 50.
  curve.SetValue(30.0, 1.0f);
  EXPECT_EQ(curve.GetSampleCount(), 31);
  EXPECT_EQ(curve.GetSampleCapacity(), 50);
}

TEST(EnvelopeValues, SamplePositionsFarPastTheEndAreRefused) {
  CEnvelope curve;
  SetSamples(curve, {1.0f, 2.0f, 3.0f});
  // Positions at or above kEnvelopeMaxSampleCount, infinity and NaN all leave the samples
  // untouched.
  curve.SetValue(1e12, 4.0f);
  curve.SetValue(std::numeric_limits<double>::infinity(), 4.0f);
  curve.SetValue(std::numeric_limits<double>::quiet_NaN(), 4.0f);
  curve.SetValue(static_cast<double>(tkz::kEnvelopeMaxSampleCount), 4.0f);
  EXPECT_EQ(SamplesOf(curve), (std::vector<float>{1.0f, 2.0f, 3.0f}));
  curve.SetValue(static_cast<double>(tkz::kEnvelopeMaxSampleCount - 1), 4.0f);  // the largest allowed
  EXPECT_EQ(curve.GetSampleCount(), tkz::kEnvelopeMaxSampleCount);
}

TEST(EnvelopeValues, EmptyAndUnsetCurvesReadZero) {
  CEnvelope unset;
  // A default-constructed curve reads 0 both by position and by index.
  EXPECT_EQ(unset.GetValue(0.3), 0.0f);
  EXPECT_EQ(unset.GetValueAt(0), 0.0f);
  CEnvelope samples;
  SetSamples(samples, {4.0f}, kEnvelopeLinear, 2.0f);
  samples.Clear(1);
  // After Clear(1) the curve reads 0, not its default of 2.
  EXPECT_EQ(samples.GetValue(0.0), 0.0f);
  samples.SetValue(2.0, 3.0f);  // an emptied sample curve grows again
  EXPECT_EQ(SamplesOf(samples), (std::vector<float>{0.0f, 0.0f, 3.0f}));
}

}  // namespace
}  // namespace TKZ5
