// Statistics, searches and point edits of analysis curves.

#include <gtest/gtest.h>

#include "npw/base/envelope.h"
#include "base/curves/envelope_test_curves.h"

namespace NPW {
namespace {

using namespace tkz::test::envelope;

TEST(NpwEnvelopeStats, AverageOverASpan) {
  CEnvelope line;
  SetPoints(line, {{0.0, 0.0f}, {1.0, 10.0f}});
  struct Case {
    double a, b;
    float mean;
  };
  // The mean over 0.5 to 2.0 is 7.5, the mean from 5 to 10. So the part of the span past the last
  // point adds nothing; holding 10 there would give (0.5 × 7.5 + 1 × 10) / 1.5 ≈ 8.33. The span
  // 0.2 to 0.2 gives the line's value 2 at that point.
  for (const Case c : {Case{0.0, 1.0, 5.0f}, Case{0.2, 0.6, 4.0f}, Case{0.5, 2.0, 7.5f}, Case{0.2, 0.2, 2.0f}}) {
    float mean = -1.0f;
    EXPECT_EQ(line.GetAverage(c.a, c.b, &mean), 0);
    EXPECT_FLOAT_EQ(mean, c.mean) << c.a << ".." << c.b;
  }
  float mean = -1.0f;
  // A reversed span returns 1.
  EXPECT_EQ(line.GetAverage(0.5, 0.4, &mean), 1);
  EXPECT_EQ(line.GetAverage(1.5, 2.0, &mean), 1);  // beyond the points

  CEnvelope step;
  SetPoints(step, {{0.0, 2.0f}, {0.5, 4.0f}, {1.0, 4.0f}}, kEnvelopePoints, kEnvelopeStep);
  // The whole span 0.1 to 0.3 lies in the first step, which holds 2.
  step.GetAverage(0.1, 0.3, &mean);
  EXPECT_FLOAT_EQ(mean, 2.0f);
  // Half of 0.25 to 0.75 lies at 2 and half at 4, so the mean is 3.
  step.GetAverage(0.25, 0.75, &mean);
  EXPECT_FLOAT_EQ(mean, 3.0f);

  // Several intervals: the trapezoids between the points, trimmed to the span.
  CEnvelope bent;
  SetPoints(bent, {{0.0, 0.0f}, {0.25, 10.0f}, {0.5, 0.0f}, {1.0, 0.0f}}, kEnvelopeReferenced);
  bent.GetAverage(0.0, 0.5, &mean);
  EXPECT_FLOAT_EQ(mean, 5.0f);
  bent.GetAverage(0.125, 0.75, &mean);
  // The last piece, 0.5 to 0.75, holds 0 and only adds its width to the divisor 0.625.
  EXPECT_FLOAT_EQ(mean, (0.125f * 7.5f + 0.25f * 5.0f) / 0.625f);

  CEnvelope samples;
  SetSamples(samples, {1.0f, 2.0f});
  // Sample curves give no mean over a span of width 1 and return 1.
  EXPECT_EQ(samples.GetAverage(0.0, 1.0, &mean), 1);
  EXPECT_EQ(samples.GetAverage(0.5, 0.5, &mean), 0);  // a point span is just the value
  // The value at 0.5 lies halfway between the samples 1 and 2.
  EXPECT_FLOAT_EQ(mean, 1.5f);
}

TEST(NpwEnvelopeStats, AverageMagnitude) {
  CEnvelope curve;
  SetPoints(curve, {{0.0, -10.0f}, {0.5, -10.0f}, {1.0, 10.0f}});
  float mean = 0.0f;
  // The first half holds −10 and the second half averages 0, so the mean is −5.
  curve.GetAverage(0.0, 1.0, &mean);
  EXPECT_FLOAT_EQ(mean, -5.0f);
  // The expected 5 is the magnitude of the mean −5. The mean of |v| would be (10 + 5) / 2 = 7.5.
  curve.GetAverageMagnitude(0.0, 1.0, &mean);
  EXPECT_FLOAT_EQ(mean, 5.0f);
  curve.GetAverageMagnitude(0.25, 0.25, &mean);
  EXPECT_FLOAT_EQ(mean, 10.0f);
}

TEST(NpwEnvelopeStats, Centroid) {
  float centre = 0.0f;
  float spread = 0.0f;
  CEnvelope ramp;
  SetPoints(ramp, {{0.0, 0.0f}, {1.0, 2.0f}});
  // Under the line y = 2x the centre is ∫x·2x dx / ∫2x dx = (2/3) / 1 = 2/3.
  EXPECT_EQ(ramp.GetCentroid(&centre, &spread), 0);
  EXPECT_FLOAT_EQ(centre, 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(spread, 1.0f);
  CEnvelope step;
  SetPoints(step, {{0.0, 1.0f}, {0.5, 3.0f}, {1.0, 3.0f}}, kEnvelopePoints, kEnvelopeStep);
  // The moments are 1 × 0.5 × 0.25 + 3 × 0.5 × 0.75 = 1.25 over the area 2, which gives 0.625. A
  // null spread pointer is accepted.
  step.GetCentroid(&centre, nullptr);
  EXPECT_FLOAT_EQ(centre, 0.625f);
  CEnvelope samples;
  SetSamples(samples, {1.0f, 1.0f, 2.0f});
  // The sample positions 0, 1 and 2 are weighted by 1, 1 and 2, so the centre is (0 + 1 + 4) / 4 =
  // 1.25.
  samples.GetCentroid(&centre, &spread);
  EXPECT_FLOAT_EQ(centre, 1.25f);
  EXPECT_FLOAT_EQ(spread, 1.25f / 3.0f);
  CEnvelope flat;
  SetPoints(flat, {{0.0, 0.0f}, {0.5, 0.0f}, {1.0, 0.0f}});
  // With zero area the result is still 0, and the outputs are set to 0 rather than divided by
  // zero.
  EXPECT_EQ(flat.GetCentroid(&centre, &spread), 0);
  EXPECT_EQ(centre, 0.0f);
  EXPECT_EQ(spread, 0.0f);
  CEnvelope unset;
  // An unset curve returns 1.
  EXPECT_EQ(unset.GetCentroid(&centre, &spread), 1);
}

TEST(NpwEnvelopeStats, MaximumMinimumAndPeaks) {
  CEnvelope curve;
  SetPoints(curve, {{0.0, 0.0f}, {0.2, 5.0f}, {0.4, 3.0f}, {0.6, 8.0f}, {0.8, 2.0f}, {1.0, 9.0f}}, kEnvelopePoints,
            kEnvelopeLinear, -1.0f, 10.0f);
  float value = 0.0f;
  float prominence = 0.0f;
  double position = 0.0;
  int32_t index = 0;
  // The maximum of 9 at 1.0 lies outside 0 to 0.7, so 8 at 0.6 (point 3) wins.
  EXPECT_EQ(curve.FindMaximum(&value, &position, 0.0, 0.7, &index), 0);
  EXPECT_EQ(value, 8.0f);
  EXPECT_EQ(position, 0.6);  // exact: no single-precision rounding on this side
  EXPECT_EQ(index, 3);
  curve.FindMinimum(&value, &position, 0.1, 0.9);
  EXPECT_EQ(value, 2.0f);
  EXPECT_EQ(position, 0.8);
  // Both prominences match the peak minus the lower of its two neighbouring points: 8 − 2 and, in
  // the next call, 5 − 0.
  EXPECT_EQ(curve.FindPeak(&value, &prominence, &position, 0.0, 1.0, &index), 0);
  EXPECT_EQ(value, 8.0f);
  EXPECT_EQ(prominence, 6.0f);
  EXPECT_EQ(position, 0.6);
  EXPECT_EQ(index, 3);
  curve.FindPeak(&value, &prominence, &position, 0.0, 0.5, &index);
  EXPECT_EQ(value, 5.0f);
  EXPECT_EQ(prominence, 5.0f);
  // When no peak is found the code is 5, and the value becomes −1, the curve's minimum from the
  // set-up.
  EXPECT_EQ(curve.FindPeak(&value, &prominence, &position, 0.65, 0.9, &index), 5);  // the last point is no peak
  EXPECT_EQ(value, -1.0f);
  CEnvelope samples;
  SetSamples(samples, {1.0f, 3.0f});
  // Sample storage is refused with 2.
  EXPECT_EQ(samples.FindPeak(&value, &prominence, &position, 0.0, 1.0, &index), 2);
  // Equal maxima: the earlier one.
  CEnvelope twins;
  SetPoints(twins, {{0.0, 1.0f}, {0.3, 7.0f}, {0.6, 7.0f}, {1.0, 2.0f}});
  twins.FindMaximum(&value, &position, 0.0, 1.0, &index);
  EXPECT_EQ(index, 1);
}

TEST(NpwEnvelopeStats, PointSearches) {
  CEnvelope curve;
  SetPoints(curve, {{0.0, 1.0f}, {0.4, 2.0f}, {1.0, 3.0f}});
  // Each tie at a midpoint goes to the later point: 0.2 lies midway between 0 and 0.4 and gives 1.
  const std::pair<double, int32_t> nearest[] = {{0.19, 0}, {0.2, 1}, {0.5, 1}, {0.71, 2}};
  for (const auto& [x, expected] : nearest) EXPECT_EQ(curve.FindNearestPoint(x), expected) << x;
  CEnvelope four;
  SetPoints(four, {{0.0, 1.0f}, {0.25, 2.0f}, {0.5, 3.0f}, {1.0, 4.0f}});
  int32_t first = -1;
  // All four points lie in 0 to 1, yet only the two inner ones are counted, starting at index 1.
  // The end points are left out.
  EXPECT_EQ(four.FindPointsInRange(0.0, 1.0, &first), 2);
  EXPECT_EQ(first, 1);
  int32_t index = -1;
  double position = -1.0;
  float value = -1.0f;
  EXPECT_EQ(four.GetNearestPoint(0.45, &index, &position, &value), 0);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(position, 0.5);
  EXPECT_EQ(value, 3.0f);
  float meanPosition = 0.0f;
  // The points at 0.25 and 0.5 fall in the range, so the mean position is 0.375 and the mean value
  // (2 + 3) / 2 = 2.5.
  four.AveragePointsInRange(&meanPosition, &value, 0.2, 0.6);
  EXPECT_FLOAT_EQ(meanPosition, 0.375f);
  EXPECT_FLOAT_EQ(value, 2.5f);
}

TEST(NpwEnvelopeStats, PointEdits) {
  CEnvelope three;
  // The last argument, 4.0f, is the default that the reset restores.
  SetPoints(three, {{0.0, 1.0f}, {0.5, 2.0f}, {1.0, 3.0f}}, kEnvelopePoints, kEnvelopeLinear, 0.0f, 10.0f, 0, 0, 4.0f);
  // Both ends take the default 4, not their old values 1 and 3.
  three.RemovePointsInRange(0.25, 0.75);  // two or fewer would remain: reset
  EXPECT_EQ(PointsOf(three), (Points{{0.0, 4.0f}, {1.0, 4.0f}}));

  for (uint8_t mode : {kEnvelopePoints, kEnvelopeReferenced}) {
    CEnvelope five;
    SetPoints(five, {{0.0, 1.0f}, {0.2, 2.0f}, {0.4, 3.0f}, {0.6, 4.0f}, {1.0, 5.0f}}, mode);
    // This removes the points at 0.2 and 0.4, in both storage modes.
    five.RemovePointsInRange(0.1, 0.5);
    EXPECT_EQ(PointsOf(five), (Points{{0.0, 1.0f}, {0.6, 4.0f}, {1.0, 5.0f}}));
    five.RemovePoint(0);  // the ends stay
    five.RemovePoint(2);
    // Removing the end points does nothing; only the inner point at 0.6 goes.
    five.RemovePoint(1);
    EXPECT_EQ(PointsOf(five), (Points{{0.0, 1.0f}, {1.0, 5.0f}}));
    five.SetValue(0.5, 3.0f);  // the spare point slot is reused
    EXPECT_EQ(PointsOf(five), (Points{{0.0, 1.0f}, {0.5, 3.0f}, {1.0, 5.0f}}));
  }
  CEnvelope samples;
  SetSamples(samples, {1.0f, 2.0f, 3.0f});
  // On samples, index 0 is removed and an index past the end is ignored.
  samples.RemovePoint(0);
  samples.RemovePoint(5);
  EXPECT_EQ(SamplesOf(samples), (std::vector<float>{2.0f, 3.0f}));
  // The offset is added to every sample.
  samples.AddOffset(1.5f);
  EXPECT_EQ(SamplesOf(samples), (std::vector<float>{3.5f, 4.5f}));
}

TEST(NpwEnvelopeStats, SetFromArray) {
  const float values[] = {1.0f, 50.0f, 3.0f};
  CEnvelope points;
  points.Setup(kEnvelopePoints, tkz::kEnvelopeReal, kEnvelopeLinear, 0.0f, 10.0f, 0.0f, 1, 0, 0);
  // The three values are spread evenly over 0 to 1, and 50 stays even though the set-up's maximum
  // is 10.
  EXPECT_EQ(points.SetFromArray(values, 3), 0);
  EXPECT_EQ(PointsOf(points), (Points{{0.0, 1.0f}, {0.5, 50.0f}, {1.0, 3.0f}}));  // not limited
  EXPECT_EQ(points.GetUniform(), 1);
  CEnvelope samples;
  SetSamples(samples, {0.0f});
  // The sample store is replaced by the array.
  samples.SetFromArray(values, 3);
  EXPECT_EQ(SamplesOf(samples), (std::vector<float>{1.0f, 50.0f, 3.0f}));
  // A single value still leaves two points, as the one-point set-up does.
  points.SetFromArray(values, 1);
  EXPECT_EQ(points.PointAt(0).value, 1.0f);
  EXPECT_EQ(points.GetPointCount(), 2);
}

TEST(NpwEnvelopeStats, PeakMasking) {
  // Positions times 10000 are hertz; the peak of 60 dB at 1000 Hz raises the offsets by 20 dB.
  CEnvelope curve;
  SetPoints(curve, {{0.0, 0.0f}, {0.1, 60.0f}, {0.13, 0.0f}, {0.2, 0.0f}, {0.3, 0.0f}, {0.4, 0.0f}, {0.7, 0.0f},
                    {1.0, 0.0f}});
  // The scale 10000 turns positions into hertz, so 0.13 is 1300 Hz, 300 Hz above the peak.
  EXPECT_EQ(curve.ApplyPeakMasking(10000.0f), 0);
  const Points result = PointsOf(curve);
  EXPECT_FLOAT_EQ(result[2].second, 35.0f);  // 300 Hz away: 60 - 25
  EXPECT_FLOAT_EQ(result[3].second, 25.0f);  // 1000 Hz away: 60 - 35
  EXPECT_FLOAT_EQ(result[4].second, 20.0f);  // 2000 Hz: 60 - 35 - 1000 * 10 / 2000
  EXPECT_FLOAT_EQ(result[5].second, 15.0f);  // 3000 Hz: 60 - 45
  EXPECT_FLOAT_EQ(result[6].second, 0.0f);   // 6000 Hz: left alone
  EXPECT_FLOAT_EQ(result[7].second, 0.0f);   // the last point is never masked
  EXPECT_EQ(result[1].second, 60.0f);
}

TEST(NpwEnvelopeStats, SortSamples) {
  CEnvelope samples;
  // The limits ±5000 hold every value inside the curve's range.
  SetSamples(samples, {3.0f, 2500.0f, -1.0f, 2000.0f, 2.0f}, kEnvelopeLinear, 0.0f, -5000.0f, 5000.0f);
  EXPECT_EQ(samples.SortSamples(), 0);
  EXPECT_EQ(SamplesOf(samples), (std::vector<float>{-1.0f, 2.0f, 3.0f, 2000.0f, 2500.0f}));
  CEnvelope points(0);
  // Sorting is refused with 1 for this curve.
  EXPECT_EQ(points.SortSamples(), 1);
}

}  // namespace
}  // namespace NPW
