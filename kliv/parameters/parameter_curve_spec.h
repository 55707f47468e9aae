#pragma once

#include <cstdint>
#include <span>

namespace NPW {
class CEnvelope;
}

namespace tkz::kliv {

// How a parameter curve of the KLIV parameter sets is set up. Point curves start as the two points
// (0, default) and (1, default); sampled curves hold sampleCount samples indexed by sample number.
enum class CurveForm : uint8_t {
  kPlain,           // continuous values, linear interpolation
  kInteger,         // whole values (writes truncate toward zero), step interpolation
  kIntegerLinear,   // whole values, linear interpolation
  kStep,            // continuous values, step interpolation
  kSampled,         // continuous values, linear interpolation, sampled
  kIntegerSampled,  // whole values, step interpolation, sampled
  kNone,            // never set up: the curve stays empty and reads 0
};

struct CurvePoint {
  double position;
  float value;
};

// One row of a parameter set's curve table. Besides its range and default a curve may carry a shape
// that is written after its set-up (points, or one value per sample), and may get its unchanged mark
// back afterwards so that callers still treat the shaped curve as "not set by the user".
struct ParameterCurveSpec {
  const char* name = nullptr;
  CurveForm form = CurveForm::kPlain;
  float minimum = 0.0f;
  float maximum = 0.0f;
  float defaultValue = 0.0f;
  int32_t sampleCount = 0;
  std::span<const float> samples = {};     // written at sample positions 0, 1, 2, ...
  std::span<const CurvePoint> points = {}; // written in order after the set-up
  bool everySampleWritten = false;         // every sample is written with the default
  bool markedAfterShape = false;           // the unchanged mark is set again after the shape

  constexpr ParameterCurveSpec WithSamples(std::span<const float> values) const {
    ParameterCurveSpec copy = *this;
    copy.samples = values;
    return copy;
  }
  constexpr ParameterCurveSpec WithPoints(std::span<const CurvePoint> shape) const {
    ParameterCurveSpec copy = *this;
    copy.points = shape;
    return copy;
  }
  constexpr ParameterCurveSpec WithEveryDefaultSampleWritten() const {
    ParameterCurveSpec copy = *this;
    copy.everySampleWritten = true;
    return copy;
  }
  constexpr ParameterCurveSpec MarkedUnchanged() const {
    ParameterCurveSpec copy = *this;
    copy.markedAfterShape = true;
    return copy;
  }

  constexpr bool IsSampled() const {
    return form == CurveForm::kSampled || form == CurveForm::kIntegerSampled;
  }
};

constexpr ParameterCurveSpec Plain(const char* name, float minimum, float maximum, float defaultValue) {
  return {name, CurveForm::kPlain, minimum, maximum, defaultValue};
}
constexpr ParameterCurveSpec Integer(const char* name, float minimum, float maximum, float defaultValue) {
  return {name, CurveForm::kInteger, minimum, maximum, defaultValue};
}
constexpr ParameterCurveSpec IntegerLinear(const char* name, float minimum, float maximum,
                                           float defaultValue) {
  return {name, CurveForm::kIntegerLinear, minimum, maximum, defaultValue};
}
constexpr ParameterCurveSpec Step(const char* name, float minimum, float maximum, float defaultValue) {
  return {name, CurveForm::kStep, minimum, maximum, defaultValue};
}
constexpr ParameterCurveSpec Sampled(const char* name, int32_t count, float minimum, float maximum,
                                     float defaultValue) {
  return {name, CurveForm::kSampled, minimum, maximum, defaultValue, count};
}
constexpr ParameterCurveSpec IntegerSampled(const char* name, int32_t count, float minimum, float maximum,
                                            float defaultValue) {
  return {name, CurveForm::kIntegerSampled, minimum, maximum, defaultValue, count};
}
constexpr ParameterCurveSpec NotSetUp(const char* name) {
  return {name, CurveForm::kNone};
}

// Sets the curve up as the row describes and writes its shape. The curve's earlier content is emptied
// by the set-up; a row of form kNone leaves the curve as it is.
void ApplyCurveSpec(NPW::CEnvelope& curve, const ParameterCurveSpec& spec);

}  // namespace tkz::kliv
