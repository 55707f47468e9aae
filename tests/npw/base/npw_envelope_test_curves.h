/*
 * Builds CEnvelope curves from point lists or sample arrays and reads them back for comparison in
 * the curve tests. SetPoints and SetSamples first call Setup with the count and layout, then fill
 * the storage Setup sized, through PointAt or Samples(). PointsOf and SamplesOf copy the points or
 * samples out, in order.
 */
#pragma once

// Small builders of analysis curves for the curve tests.

#include <utility>
#include <vector>

#include "npw/base/envelope.h"

namespace NPW::test {

using Points = std::vector<std::pair<double, float>>;

// By default this gives a linear point curve limited to -1000 .. 1000, with the uniform and
// min-as-silence arguments 0.
inline void SetPoints(CEnvelope& curve, const Points& points, uint8_t mode = tkz::kEnvelopePoints,
                      uint8_t interpolation = tkz::kEnvelopeLinear, float minimum = -1000.0f, float maximum = 1000.0f,
                      int32_t uniform = 0, int32_t minAsSilence = 0, float defaultValue = 0.0f) {
  curve.Setup(mode, tkz::kEnvelopeReal, interpolation, minimum, maximum, defaultValue,
              static_cast<int32_t>(points.size()), uniform, minAsSilence);
  // Each point is written straight into its slot after Setup has sized the list.
  for (size_t i = 0; i < points.size(); ++i) curve.PointAt(static_cast<int32_t>(i)) = {points[i].first, points[i].second};
}

inline void SetSamples(CEnvelope& curve, const std::vector<float>& samples, uint8_t interpolation = tkz::kEnvelopeLinear,
                       float defaultValue = 0.0f, float minimum = -1000.0f, float maximum = 1000.0f) {
  curve.Setup(tkz::kEnvelopeSamples, tkz::kEnvelopeReal, interpolation, minimum, maximum, defaultValue,
              static_cast<int32_t>(samples.size()), 0, 0);
  for (size_t i = 0; i < samples.size(); ++i) curve.Samples()[i] = samples[i];
}

inline Points PointsOf(const CEnvelope& curve) {
  Points points;
  // Each pair is the point's position and value, in point order.
  for (int32_t i = 0; i < curve.GetPointCount(); ++i) points.emplace_back(curve.PointAt(i).position, curve.PointAt(i).value);
  return points;
}

inline std::vector<float> SamplesOf(const CEnvelope& curve) {
  return std::vector<float>(curve.Samples(), curve.Samples() + curve.GetSampleCount());
}

}  // namespace NPW::test
