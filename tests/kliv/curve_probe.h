#pragma once

// Reads back how a parameter curve is set up, in the terms the parameter tables use.

#include <cstdint>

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

}  // namespace tkz::test
