/*
 * Sets up NPW envelopes from the rows of a parameter curve table. ApplyCurveSpec derives the
 * storage, value kind and interpolation from the row's form and runs Setup, which empties the
 * curve. It then writes, in order, the default into every sample, the listed samples and the
 * listed points, so a later write overrides an earlier one. When the row asks for it, the curve is
 * set up a second time with its current content, so the shaped curve again carries the mark that a
 * fresh set-up gives.
 */
#include "kliv/parameters/parameter_curve_spec.h"

#include <vector>

#include "npw/base/envelope.h"

namespace tkz::kliv {

namespace {

// Only the three integer forms store whole values. kStep, kSampled and kPlain store reals.
uint8_t ValueKindOf(CurveForm form) {
  switch (form) {
    case CurveForm::kInteger:
    case CurveForm::kIntegerLinear:
    case CurveForm::kIntegerSampled:
      return kEnvelopeInteger;
    default:
      return kEnvelopeReal;
  }
}

// kIntegerLinear is integer-valued but interpolates linearly, so it falls to the default case.
uint8_t InterpolationOf(CurveForm form) {
  switch (form) {
    case CurveForm::kInteger:
    case CurveForm::kIntegerSampled:
    case CurveForm::kStep:
      return kEnvelopeStep;
    default:
      return kEnvelopeLinear;
  }
}

// Sets the curve up again with the content it holds now, so that it carries the unchanged mark of a
// fresh set-up while keeping a shape that was written point by point.
void MarkUnchangedKeepingShape(NPW::CEnvelope& curve) {
  // Samples are copied out, the curve is set up again with the same count, and the copies are
  // written back directly.
  const uint8_t storage = curve.GetStorage();
  if (storage == kEnvelopeSamples) {
    const std::vector<float> samples(curve.Samples(), curve.Samples() + curve.GetSampleCount());
    curve.Setup(storage, curve.GetValueKind(), curve.GetInterpolation(), curve.GetMinimum(),
                curve.GetMaximum(), curve.GetDefault(), static_cast<int32_t>(samples.size()),
                curve.GetUniform(), curve.GetMinAsSilence());
    for (size_t i = 0; i < samples.size(); ++i) {
      curve.Samples()[i] = samples[i];
    }
    return;
  }
  // A curve that holds neither samples nor points is left without its mark renewed.
  if (!curve.IsPointCurve()) {
    return;
  }
  // The points are copied before Setup because Setup empties the curve.
  std::vector<EnvelopePoint> points;
  for (int32_t i = 0; i < curve.GetPointCount(); ++i) {
    points.push_back(curve.PointAt(i));
  }
  curve.Setup(storage, curve.GetValueKind(), curve.GetInterpolation(), curve.GetMinimum(),
              curve.GetMaximum(), curve.GetDefault(), static_cast<int32_t>(points.size()),
              curve.GetUniform(), curve.GetMinAsSilence());
  for (size_t i = 0; i < points.size(); ++i) {
    curve.PointAt(static_cast<int32_t>(i)) = points[i];
  }
}

}  // namespace

void ApplyCurveSpec(NPW::CEnvelope& curve, const ParameterCurveSpec& spec) {
  if (spec.form == CurveForm::kNone) {
    return;
  }
  const uint8_t storage = spec.IsSampled() ? kEnvelopeSamples : kEnvelopePoints;
  // Point curves are set up with a count of 1. Sampled curves get one slot for each of sampleCount
  // samples.
  const int32_t count = spec.IsSampled() ? spec.sampleCount : 1;
  curve.Setup(storage, ValueKindOf(spec.form), InterpolationOf(spec.form), spec.minimum, spec.maximum,
              spec.defaultValue, count, 0, 0);
  if (spec.everySampleWritten) {
    for (int32_t i = 0; i < spec.sampleCount; ++i) {
      curve.SetValue(i, spec.defaultValue);
    }
  }
  for (size_t i = 0; i < spec.samples.size(); ++i) {
    curve.SetValue(static_cast<double>(i), spec.samples[i]);
  }
  for (const CurvePoint& point : spec.points) {
    curve.SetValue(point.position, point.value);
  }
  if (spec.markedAfterShape) {
    MarkUnchangedKeepingShape(curve);
  }
}

}  // namespace tkz::kliv
