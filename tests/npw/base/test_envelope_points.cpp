// Reading single points and samples of analysis curves by index.

#include <gtest/gtest.h>

#include <limits>

#include "base/curves/envelope_test_curves.h"
#include "npw/base/envelope.h"

namespace NPW {
namespace {

using namespace tkz::test::envelope;

TEST(NpwEnvelopePoints, GetPointOfPointsAndSamples) {
  CEnvelope points;
  SetPoints(points, {{0.0, 1.0f}, {0.25, 7.0f}, {1.0, 3.0f}});
  CEnvelope samples;
  SetSamples(samples, {4.0f, 5.0f, 6.0f});
  CEnvelope unset;
  struct Case {
    const CEnvelope* curve;
    int32_t index;
    double position;
    float value;
  };
  for (const Case& c : {Case{&points, 1, 0.25, 7.0f}, Case{&points, 2, 1.0, 3.0f}, Case{&points, 3, 0.0, 0.0f},
                        Case{&points, -1, 0.0, 0.0f}, Case{&samples, 2, 2.0, 6.0f}, Case{&samples, 3, 0.0, 0.0f},
                        Case{&unset, 0, 0.0, 0.0f}}) {
    double position = -9.0;
    float value = -9.0f;
    EXPECT_EQ(c.curve->GetPoint(c.index, &position, &value), 0);
    EXPECT_EQ(position, c.position) << c.index;
    EXPECT_EQ(value, c.value) << c.index;
  }
  // Either output may be left out.
  float value = 0.0f;
  EXPECT_EQ(points.GetPoint(1, nullptr, &value), 0);
  EXPECT_EQ(value, 7.0f);
  EXPECT_EQ(points.GetPoint(1, nullptr, nullptr), 0);
}

TEST(NpwEnvelopePoints, GetSampleValueSteppedAndLinear) {
  CEnvelope linear;
  SetSamples(linear, {0.0f, 10.0f, 20.0f, 40.0f}, tkz::kEnvelopeLinear, -5.0f);
  CEnvelope stepped;
  SetSamples(stepped, {0.0f, 10.0f, 20.0f, 40.0f}, tkz::kEnvelopeStep, -5.0f);
  struct Case {
    const CEnvelope* curve;
    double x;
    int32_t index;
    float want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : {Case{&linear, 2.5, 2, 30.0f},      // the mean of samples 2 and 3
                        Case{&linear, 1.25, 1, 12.5f},
                        Case{&stepped, 2.5, 2, 20.0f},      // sample i
                        Case{&linear, -1.0, 0, 0.0f},       // sample 0 at or before 0
                        Case{&linear, nan, 0, 0.0f},
                        Case{&linear, 3.0, 3, 40.0f},       // the last sample
                        Case{&linear, 3.4, 3, 40.0f},
                        Case{&linear, 3.5, 3, -5.0f},       // half a sample past the end: the default
                        Case{&linear, 1.5, 99, 40.0f},      // an index past the curve is held inside it
                        Case{&linear, 1.5, -7, 15.0f}}) {
    EXPECT_FLOAT_EQ(c.curve->GetSampleValue(c.x, c.index), c.want) << c.x << " " << c.index;
  }
  // Past the end it reads as the curve's own evaluation does, default half a sample on: the curve has no
  // beyond-end flag to choose the last sample there instead.
  for (const double x : {3.0, 3.4, 3.5, 3.6, 7.0}) {
    EXPECT_EQ(linear.GetSampleValue(x, 3), linear.GetValue(x)) << x;
    EXPECT_EQ(stepped.GetSampleValue(x, 3), stepped.GetValue(x)) << x;
  }
  CEnvelope points;
  SetPoints(points, {{0.0, 1.0f}, {1.0, 3.0f}});
  EXPECT_EQ(points.GetSampleValue(0.5, 0), 0.0f);
  CEnvelope empty;
  EXPECT_EQ(empty.GetSampleValue(0.5, 0), 0.0f);
}

}  // namespace
}  // namespace NPW
