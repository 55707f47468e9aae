// Searches over engine curves.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include "base/curves/envelope.h"
#include "base/curves/envelope_test_curves.h"

namespace TKZ5 {
namespace {

using namespace tkz::test::envelope;

// Each test with this fixture runs once for each storage listed in INSTANTIATE_TEST_SUITE_P below.
class SearchStorages : public testing::TestWithParam<uint8_t> {};

TEST_P(SearchStorages, NearestPointAndPointBefore) {
  CEnvelope curve;
  SetPoints(curve, {{0.0, 1.0f}, {0.2, 2.0f}, {0.6, 3.0f}, {1.0, 4.0f}}, GetParam());
  // The points sit at 0, 0.2, 0.6 and 1.0, and positions outside the curve go to the end points.
  // At 0.1, exactly half of 0.2 in binary, both neighbours are equally far and the later point
  // wins.
  const std::pair<double, int32_t> nearest[] = {{0.4, 2},  {0.39, 1}, {0.85, 3}, {0.09, 0}, {0.1, 1},
                                                {-5.0, 0}, {7.0, 3},  {0.8, 3},  {0.79, 2}};
  for (const auto& [x, index] : nearest) EXPECT_EQ(curve.FindNearestPoint(x), index) << x;
  // FindPointBefore gives the last point at or before x, so a point exactly at x counts. A
  // position before the start gives 0.
  const std::pair<double, int32_t> before[] = {{0.1, 0}, {0.2, 1}, {0.5, 1}, {0.6, 2}, {0.99, 2}, {1.0, 3}, {-1.0, 0}};
  for (const auto& [x, index] : before) EXPECT_EQ(curve.FindPointBefore(x), index) << x;
  int32_t index = -1;
  double position = -1.0;
  float value = -1.0f;
  // NearestPointInfo returns 0 and fills whichever outputs are not null. Passing null for all
  // three is accepted.
  EXPECT_EQ(curve.NearestPointInfo(0.39, &index, &position, &value), 0);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(position, 0.2);
  EXPECT_EQ(value, 2.0f);
  EXPECT_EQ(curve.NearestPointInfo(0.39, nullptr, nullptr, nullptr), 0);
}

TEST_P(SearchStorages, PointsInRange) {
  CEnvelope curve;
  SetPoints(curve, {{0.0, 1.0f}, {0.2, 2.0f}, {0.4, 3.0f}, {0.6, 4.0f}, {1.0, 5.0f}}, GetParam());
  int32_t first = -1;
  // The count covers points strictly inside the range and never the curve's two end points. So
  // (0.2, 0.6) counts only 0.4, and (-1, 2) counts points 1 to 3.
  EXPECT_EQ(curve.FindPointsInRange(0.2, 0.6, &first), 1);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(curve.FindPointsInRange(-1.0, 2.0, &first), 3);
  EXPECT_EQ(first, 1);
  first = -1;
  // A reversed range returns 0 and leaves first untouched.
  EXPECT_EQ(curve.FindPointsInRange(0.6, 0.2, &first), 0);
  EXPECT_EQ(first, -1);
  // An empty forward range still sets first to the next point after its start, index 3 at 0.6.
  EXPECT_EQ(curve.FindPointsInRange(0.45, 0.5, &first), 0);
  EXPECT_EQ(first, 3);
}

TEST_P(SearchStorages, MaximumMinimumAndMeanOfPoints) {
  CEnvelope curve;
  SetPoints(curve, {{0.0, 1.0f}, {0.3, 7.0f}, {0.6, 7.0f}, {1.0, 2.0f}}, GetParam(), tkz::kEnvelopeLinear, -10.0f, 10.0f);
  float value = 0.0f;
  double position = -1.0;
  int32_t index = -1;
  // The search includes end points and reports the first of equal maxima. Its position is 0.3
  // rounded through float.
  EXPECT_EQ(curve.FindMaximum(&value, &position, 0.0, 1.0, &index), 0);
  EXPECT_EQ(value, 7.0f);
  EXPECT_EQ(position, static_cast<double>(0.3f));  // reported in single precision
  EXPECT_EQ(index, 1);  // the first of equal maxima
  curve.FindMaximum(&value, &position, 0.5, 1.0, &index);
  EXPECT_EQ(index, 2);
  curve.FindMinimum(&value, &position, 0.1, 1.0);
  EXPECT_EQ(value, 2.0f);
  EXPECT_EQ(position, 1.0);
  EXPECT_EQ(curve.FindMaximum(nullptr, nullptr, 0.0, 1.0, nullptr), 0);
  // A range whose values never exceed the minimum yields the minimum at position 0.
  CEnvelope low;
  // When no value rises above the minimum -10, the report falls back to index 0 at position 0.
  SetPoints(low, {{0.0, -10.0f}, {1.0, -10.0f}}, GetParam(), tkz::kEnvelopeLinear, -10.0f, 10.0f);
  low.FindMaximum(&value, &position, 0.0, 1.0, &index);
  EXPECT_EQ(value, -10.0f);
  EXPECT_EQ(position, 0.0);
  EXPECT_EQ(index, 0);

  float meanPosition = 0.0f;
  float meanValue = 0.0f;
  // The points at 0.3 and 0.6 lie in the range, so the means are (0.3 + 0.6) / 2 = 0.45 and 7.
  EXPECT_EQ(curve.AveragePointsInRange(&meanPosition, &meanValue, 0.2, 0.7), 0);
  EXPECT_FLOAT_EQ(meanPosition, 0.45f);
  EXPECT_FLOAT_EQ(meanValue, 7.0f);
  // With no point inside, the position is the range's middle, 0.8. The value is interpolated there
  // between (0.6, 7) and (1.0, 2): 7 - 5 × 0.5 = 4.5.
  curve.AveragePointsInRange(&meanPosition, &meanValue, 0.65, 0.95);  // no point: the middle's value
  EXPECT_FLOAT_EQ(meanPosition, 0.8f);
  EXPECT_FLOAT_EQ(meanValue, 4.5f);
}

INSTANTIATE_TEST_SUITE_P(InlineAndReferenced, SearchStorages, testing::Values(kEnvelopePoints, kEnvelopeReferenced));

// On sample curves, positions are sample indexes. A maximum over 0 to 3 finds the first 5, at
// index 1.
TEST(EnvelopeSearch, SampleCurves) {
  CEnvelope curve;
  SetSamples(curve, {1.0f, 5.0f, 5.0f, 2.0f}, tkz::kEnvelopeLinear, 0.0f, 0.0f, 10.0f);
  float value = 0.0f;
  double position = -1.0;
  int32_t index = -1;
  EXPECT_EQ(curve.FindMaximum(&value, &position, 0.0, 3.0, &index), 0);
  EXPECT_EQ(value, 5.0f);
  EXPECT_EQ(position, 1.0);
  EXPECT_EQ(index, 1);
  curve.FindMaximum(&value, &position, 2.6, 9.0, &index);  // one sample: 3
  EXPECT_EQ(value, 2.0f);
  EXPECT_EQ(index, 3);
  // The range starts below 0, so the minimum search clamps it to sample 0.
  curve.FindMinimum(&value, &position, -4.0, 2.0);
  EXPECT_EQ(value, 1.0f);
  EXPECT_EQ(position, 0.0);
  // Searches meant for points answer 0 on samples; the nearest-point report takes sample 0.
  int32_t first = -1;
  EXPECT_EQ(curve.FindNearestPoint(0.7), 0);
  EXPECT_EQ(curve.FindPointBefore(0.7), 0);
  EXPECT_EQ(curve.FindPointsInRange(0.0, 1.0, &first), 0);
  float meanPosition = 0.0f;
  // AveragePointsInRange rejects sample curves with 2 rather than 0.
  EXPECT_EQ(curve.AveragePointsInRange(&meanPosition, &value, 0.0, 1.0), 2);
  curve.NearestPointInfo(0.7, &index, &position, &value);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(position, 0.0);
  EXPECT_EQ(value, 1.0f);
}

// After Clear(1) both searches return 5 on an empty store. An unset curve instead returns 0 and
// writes zeros to every output.
TEST(EnvelopeSearch, EmptyAndUnsetCurves) {
  CEnvelope samples;
  SetSamples(samples, {1.0f});
  samples.Clear(1);
  float value = 3.0f;
  double position = 3.0;
  int32_t index = 3;
  EXPECT_EQ(samples.FindMaximum(&value, &position, 0.0, 1.0, &index), 5);
  EXPECT_EQ(samples.FindMinimum(&value, &position, 0.0, 1.0), 5);
  CEnvelope points;
  SetPoints(points, {{0.0, 1.0f}, {1.0, 1.0f}});
  points.Clear(1);
  EXPECT_EQ(points.FindMaximum(&value, &position, 0.0, 1.0, &index), 5);
  float meanPosition = 0.0f;
  EXPECT_EQ(points.AveragePointsInRange(&meanPosition, &value, 0.0, 1.0), 5);
  CEnvelope unset;
  EXPECT_EQ(unset.FindMaximum(&value, &position, 0.0, 1.0, &index), 0);
  EXPECT_EQ(value, 0.0f);
  EXPECT_EQ(position, 0.0);
  EXPECT_EQ(index, 0);
}

// SortSamples returns 0 on sample curves and 1 on point curves.
TEST(EnvelopeSearch, SortSamples) {
  CEnvelope curve;
  SetSamples(curve, {3.0f, -1.0f, 2.0f});
  EXPECT_EQ(curve.SortSamples(), 0);
  EXPECT_EQ(SamplesOf(curve), (std::vector<float>{-1.0f, 2.0f, 3.0f}));
  // Values of 2000 and above sort like any other.
  SetSamples(curve, {2500.0f, 3.0f, 2000.0f, -1.0f, 2000.0f}, tkz::kEnvelopeLinear, 0.0f, -5000.0f, 5000.0f);
  curve.SortSamples();
  EXPECT_EQ(SamplesOf(curve), (std::vector<float>{-1.0f, 3.0f, 2000.0f, 2000.0f, 2500.0f}));
  CEnvelope points;
  SetPoints(points, {{0.0, 1.0f}, {1.0, 1.0f}});
  EXPECT_EQ(points.SortSamples(), 1);
}

// The sort against the standard library's stable sort: the same bits in the same order, equal values
// (0 and -0, NaNs of different payloads) keeping theirs, at lengths around the short runs and well above,
// in sorted, reversed and mixed orders.
TEST(EnvelopeSearch, SortSamplesIsStableAtEveryLength) {
  // This order puts every NaN after all numbers and treats NaNs as equal to each other. Under it,
  // 0 and -0 are equal too.
  const auto less = [](float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); };
  const float nanA = std::bit_cast<float>(0x7fc00001u);
  const float nanB = std::bit_cast<float>(0x7fc00002u);
  const float pool[] = {0.0f, -0.0f, 1.5f, -2.0f, nanA, 1.5f, nanB, 7.0f, -0.0f, 3.0f, 0.0f};
  // The seed carries over from one length and order to the next, so every run gets the same
  // sequence.
  uint32_t seed = 12345u;
  for (int n : {1, 2, 15, 16, 17, 33, 100, 257}) {
    for (int order = 0; order < 3; ++order) {
      SCOPED_TRACE(testing::Message() << n << " values, order " << order);
      std::vector<float> values(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Order 0 repeats the ramp 0 to 22, which is sorted only while n is at most 23. Order 1
        // reverses it, and order 2 draws from the pool.
        values[static_cast<size_t>(i)] = order == 2 ? pool[(seed >> 16) % std::size(pool)] : static_cast<float>(i % 23);
      }
      if (order == 1) std::reverse(values.begin(), values.end());
      std::vector<float> expected = values;
      std::stable_sort(expected.begin(), expected.end(), less);
      CEnvelope curve;
      SetSamples(curve, values, kEnvelopeLinear, 0.0f, -1000.0f, 1000.0f);
      ASSERT_EQ(curve.SortSamples(), 0);
      const std::vector<float> sorted = SamplesOf(curve);
      ASSERT_EQ(sorted.size(), expected.size());
      for (size_t i = 0; i < sorted.size(); ++i) {
        // Comparing bit patterns catches a swap of 0 and -0 or of the two NaNs, which a float
        // comparison cannot see.
        ASSERT_EQ(std::bit_cast<uint32_t>(sorted[i]), std::bit_cast<uint32_t>(expected[i])) << i;
      }
    }
  }
}

}  // namespace
}  // namespace TKZ5
