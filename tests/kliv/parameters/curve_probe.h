#pragma once

// Reads back how a parameter curve is set up, in the terms the parameter tables use.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "npw/base/envelope.h"

namespace tkz::test {

enum class CurveShape {
  kNotSetUp,
  kPlain,           // continuous values, linear interpolation, points
  kInteger,         // whole values, step interpolation, points
  kIntegerLinear,   // whole values, linear interpolation, points
  kStep,            // continuous values, step interpolation, points
  kSampled,         // continuous values, linear interpolation, samples
  kIntegerSampled,  // whole values, step interpolation, samples
  kOther,
};

struct CurveDescription {
  CurveShape shape;
  float minimum;
  float maximum;
  float defaultValue;
  int32_t count;  // points, or samples of a sampled curve
};

inline CurveDescription Describe(const NPW::CEnvelope& curve) {
  CurveDescription description{CurveShape::kOther, curve.GetMinimum(), curve.GetMaximum(), curve.GetDefault(), 0};
  const bool integer = curve.GetValueKind() == kEnvelopeInteger;
  const bool real = curve.GetValueKind() == kEnvelopeReal;
  const bool linear = curve.GetInterpolation() == kEnvelopeLinear;
  const bool step = curve.GetInterpolation() == kEnvelopeStep;
  switch (curve.GetStorage()) {
    case kEnvelopeUnset:
      description.shape = CurveShape::kNotSetUp;
      break;
    case kEnvelopePoints:
      description.count = curve.GetPointCount();
      if (real && linear) description.shape = CurveShape::kPlain;
      if (integer && step) description.shape = CurveShape::kInteger;
      if (integer && linear) description.shape = CurveShape::kIntegerLinear;
      if (real && step) description.shape = CurveShape::kStep;
      break;
    case kEnvelopeSamples:
      description.count = curve.GetSampleCount();
      if (real && linear) description.shape = CurveShape::kSampled;
      if (integer && step) description.shape = CurveShape::kIntegerSampled;
      break;
    default:
      break;
  }
  return description;
}

// One row of a parameter set's curve table as the tests expect it, written out independently of the
// implementation's own table.
struct ExpectedCurve {
  uint32_t id;
  CurveShape shape;
  float minimum;
  float maximum;
  float defaultValue;
  int32_t count;  // points of a point curve, samples of a sampled curve
};

// Checks every row against the curve of its id.
inline void ExpectCurvesSetUpAs(std::span<const NPW::CEnvelope> curves, std::span<const ExpectedCurve> rows) {
  for (const ExpectedCurve& expected : rows) {
    SCOPED_TRACE("curve " + std::to_string(expected.id));
    ASSERT_LT(expected.id, curves.size());
    const CurveDescription actual = Describe(curves[expected.id]);
    EXPECT_EQ(actual.shape, expected.shape);
    if (expected.shape == CurveShape::kNotSetUp) {
      continue;
    }
    EXPECT_FLOAT_EQ(actual.minimum, expected.minimum);
    EXPECT_FLOAT_EQ(actual.maximum, expected.maximum);
    EXPECT_FLOAT_EQ(actual.defaultValue, expected.defaultValue);
    EXPECT_EQ(actual.count, expected.count);
  }
}

}  // namespace tkz::test
