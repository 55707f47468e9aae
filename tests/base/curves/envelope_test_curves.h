#pragma once

// Builders and readers of curves of either family (TKZ5::CEnvelope, NPW::CEnvelope) for the curve tests.
// A test file says `using namespace tkz::test::envelope;` and finds here the curve constants, the
// builders, and the body helpers over the curve's own chunk stream.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/curves/envelope_core.h"
#include "support/byte_builder.h"

namespace tkz::test::envelope {

using tkz::test::ByteBuilder;
using tkz::test::MemoryFile;

using tkz::kEnvelopeCubic;
using tkz::kEnvelopeInteger;
using tkz::kEnvelopeLinear;
using tkz::kEnvelopePoints;
using tkz::kEnvelopeReal;
using tkz::kEnvelopeReferenced;
using tkz::kEnvelopeSamples;
using tkz::kEnvelopeStep;
using tkz::kEnvelopeUnset;
using tkz::kEnvelopeWholeCurve;

using Points = std::vector<std::pair<double, float>>;

// A real-valued point curve holding exactly the given points.
template <class Curve>
void SetPoints(Curve& curve, const Points& points, uint8_t storage = kEnvelopePoints,
               uint8_t interpolation = kEnvelopeLinear, float minimum = -1000.0f, float maximum = 1000.0f,
               int32_t uniform = 0, int32_t minAsSilence = 0, float defaultValue = 0.0f) {
  curve.Setup(storage, kEnvelopeReal, interpolation, minimum, maximum, defaultValue,
              static_cast<int32_t>(points.size()), uniform, minAsSilence);
  for (size_t i = 0; i < points.size(); ++i) curve.PointAt(static_cast<int32_t>(i)) = {points[i].first, points[i].second};
}

// A real-valued sample curve holding exactly the given samples.
template <class Curve>
void SetSamples(Curve& curve, const std::vector<float>& samples, uint8_t interpolation = kEnvelopeLinear,
                float defaultValue = 0.0f, float minimum = -1000.0f, float maximum = 1000.0f) {
  curve.Setup(kEnvelopeSamples, kEnvelopeReal, interpolation, minimum, maximum, defaultValue,
              static_cast<int32_t>(samples.size()), 0, 0);
  for (size_t i = 0; i < samples.size(); ++i) curve.Samples()[i] = samples[i];
}

template <class Curve>
Points PointsOf(const Curve& curve) {
  Points points;
  for (int32_t i = 0; i < curve.GetPointCount(); ++i) points.emplace_back(curve.PointAt(i).position, curve.PointAt(i).value);
  return points;
}

template <class Curve>
std::vector<float> SamplesOf(const Curve& curve) {
  return std::vector<float>(curve.Samples(), curve.Samples() + curve.GetSampleCount());
}

// The straight-line value at x of points rising from 0 to 1, found by a plain scan: the reference for
// evaluation by search.
inline double LineThrough(const Points& points, double x) {
  size_t right = 1;
  while (right < points.size() - 1 && points[right].first <= x) ++right;
  const auto& [p0, v0] = points[right - 1];
  const auto& [p1, v1] = points[right];
  return x >= 1.0 ? v1 : v0 + (static_cast<double>(v1) - v0) * (x - p0) / (p1 - p0);
}

// Positions within 1e-9, values within 1e-4.
template <class Curve>
void ExpectPointsNear(const Curve& curve, const Points& expected) {
  const Points actual = PointsOf(curve);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i].first, expected[i].first, 1e-9) << "point " << i;
    EXPECT_NEAR(actual[i].second, expected[i].second, 1e-4) << "point " << i;
  }
}

// The fixed part of an "ENV " body: flags, data length, minimum, maximum, default.
inline ByteBuilder Body(uint32_t flags, uint32_t length, float minimum, float maximum, float defaultValue) {
  ByteBuilder bytes;
  bytes.U32(flags).U32(length).F32(minimum).F32(maximum).F32(defaultValue);
  return bytes;
}

// The body the curve writes through its family's stream.
template <class Curve>
std::vector<uint8_t> WrittenBody(Curve& curve) {
  FILE* file = std::tmpfile();
  typename Curve::StreamType stream(file, 0);
  EXPECT_EQ(curve.WriteBody(stream), 0);
  std::vector<uint8_t> bytes(static_cast<size_t>(stream.GetPosition()));
  std::rewind(file);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
  return bytes;
}

// Reads `bytes` as a body into the curve; the reader's status.
template <class Curve>
int ReadBodyFrom(Curve& curve, const std::vector<uint8_t>& bytes) {
  MemoryFile file(bytes);
  typename Curve::StreamType stream(file.get(), 0);
  return curve.ReadBody(stream);
}

}  // namespace tkz::test::envelope
