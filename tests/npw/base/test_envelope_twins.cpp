// The engine's and the analysis side's curves share one implementation; these tests pin down each place
// where the two families are meant to behave differently, on the same input.

#include <gtest/gtest.h>

#include <vector>

#include "base/curves/envelope.h"
#include "base/curves/envelope_test_curves.h"
#include "npw/base/envelope.h"

namespace {

using namespace tkz::test::envelope;

// Evaluates the same curve in both families.
struct Pair {
  TKZ5::CEnvelope engine;
  NPW::CEnvelope analysis;
  // Both curves get exactly the same arguments, so any difference in a test comes from the family
  // alone.
  void Set(const Points& points, uint8_t storage = kEnvelopePoints, uint8_t interpolation = kEnvelopeLinear,
           float minimum = -1000.0f, float maximum = 1000.0f, int32_t uniform = 0, int32_t minAsSilence = 0) {
    SetPoints(engine, points, storage, interpolation, minimum, maximum, uniform, minAsSilence);
    SetPoints(analysis, points, storage, interpolation, minimum, maximum, uniform, minAsSilence);
  }
};

TEST(EnvelopeTwins, InlineEndsAtTheStoredPositionsOnTheAnalysisSide) {
  Pair pair;
  pair.Set({{0.2, 10.0f}, {1.0, 20.0f}});
  // From (0.2, 10) to (1, 20) the slope is 12.5 per unit, so at 0.1 the engine reads 10 − 1.25 =
  // 8.75. The analysis side holds the first value, 10.
  EXPECT_FLOAT_EQ(pair.engine.GetValue(0.1), 8.75f);  // the engine's ends are 0 and 1: the line reaches back
  EXPECT_EQ(pair.analysis.GetValue(0.1), 10.0f);
}

TEST(EnvelopeTwins, OnlyTheAnalysisSideKeepsASearchHint) {
  Pair pair;
  pair.Set({{0.0, 0.0f}, {0.5, 1.0f}, {1.0, 0.0f}});
  pair.engine.GetValue(0.7);
  pair.analysis.GetValue(0.7);
  EXPECT_EQ(pair.engine.GetSearchHint(), -1);
  // Position 0.7 lies in the interval that starts at point 1, so the analysis hint is 1. The
  // engine keeps −1.
  EXPECT_EQ(pair.analysis.GetSearchHint(), 1);
}

TEST(EnvelopeTwins, SilenceAwayFromTheUniformPath) {
  Pair linear;
  linear.Set({{0.0, -200.0f}, {1.0, 50.0f}}, kEnvelopePoints, kEnvelopeLinear, -200.0f, 200.0f, 0, 1);
  EXPECT_EQ(linear.engine.GetValue(0.3), 50.0f);      // out of silence at once
  // 0.3 lies nearer the silent point at 0 than the point at 1.
  EXPECT_EQ(linear.analysis.GetValue(0.3), -200.0f);  // the nearer point
  Pair cubic;
  cubic.Set({{0.0, 5.0f}, {1.0 / 3.0, 10.0f}, {2.0 / 3.0, 20.0f}, {1.0, -200.0f}}, kEnvelopePoints, kEnvelopeCubic,
            -200.0f, 200.0f, 0, 1);
  EXPECT_FLOAT_EQ(cubic.engine.GetValue(0.5), 29.0625f);  // only the interval's own ends count
  EXPECT_EQ(cubic.analysis.GetValue(0.5), 20.0f);         // a silent outer neighbour counts too
  Pair two;
  two.Set({{0.0, 0.0f}, {1.0, 10.0f}}, kEnvelopePoints, kEnvelopeCubic);
  EXPECT_FLOAT_EQ(two.engine.GetValue(0.25), 2.34375f);
  // The analysis value 2.5 is 0.25 × 10, a straight line.
  EXPECT_EQ(two.analysis.GetValue(0.25), 2.5f);  // two points: linear
}

TEST(EnvelopeTwins, CubicOnReferencedPoints) {
  Pair pair;
  pair.Set({{0.0, 0.0f}, {1.0 / 3.0, 1.0f}, {2.0 / 3.0, 8.0f}, {1.0, 27.0f}}, kEnvelopeReferenced, kEnvelopeCubic);
  // The values are (3x)³, so the engine's cubic reads 1.5³ = 3.375 at 0.5.
  EXPECT_NEAR(pair.engine.GetValue(0.5), 3.375f, 1e-5);
  EXPECT_EQ(pair.analysis.GetValue(0.5), 27.0f);
}

TEST(EnvelopeTwins, PrecisionOfLinearAndUniformCubicValues) {
  // 1 - 1e8 is not a float: the analysis side scales the rounded difference.
  Pair linear;
  linear.Set({{0.0, 1e8f}, {1.0, 1.0f}}, kEnvelopePoints, kEnvelopeLinear, -2e8f, 2e8f);
  // In exact terms 1e8 + (1 − 1e8) × 0.99999999 = 1.99999999, which rounds to 2. If the difference
  // rounds to −1e8 first, the result is 1e8 − 99999999 = 1.
  EXPECT_EQ(linear.engine.GetValue(0.99999999), 2.0f);
  EXPECT_EQ(linear.analysis.GetValue(0.99999999), 1.0f);
  // Uniform cubic weights in double (engine) and single precision (analysis).
  Pair cubic;
  cubic.Set({{0.0, 3.0f}, {0.25, -7.0f}, {0.5, 11.0f}, {0.75, 5.0f}, {1.0, -13.0f}}, kEnvelopePoints, kEnvelopeCubic,
            -100.0f, 100.0f, 1);
  const double x = 0.3;
  // 0.3 lies in the interval from 0.25 to 0.5, so t = 0.2 is the fraction past point 1. The four
  // weights belong to points 0 to 3.
  const double t = x / 0.25 - 1.0;
  const float s = static_cast<float>(t);
  const float doubleWeights = static_cast<float>(-t * (t - 1) * (t - 2) / 6) * 3.0f +
                              static_cast<float>((t + 1) * (t - 1) * (t - 2) / 2) * -7.0f +
                              static_cast<float>(-(t + 1) * t * (t - 2) / 2) * 11.0f +
                              static_cast<float>((t + 1) * t * (t - 1) / 6) * 5.0f;
  const float singleWeights = -s * (s - 1.0f) * (s - 2.0f) / 6.0f * 3.0f +
                              (s + 1.0f) * (s - 1.0f) * (s - 2.0f) / 2.0f * -7.0f +
                              -(s + 1.0f) * s * (s - 2.0f) / 2.0f * 11.0f + (s + 1.0f) * s * (s - 1.0f) / 6.0f * 5.0f;
  EXPECT_NEAR(cubic.engine.GetValue(x), doubleWeights, 1e-5);
  EXPECT_NEAR(cubic.analysis.GetValue(x), singleWeights, 1e-5);
}

TEST(EnvelopeTwins, UniformSpacingOfTheSetUp) {
  TKZ5::CEnvelope engine;
  NPW::CEnvelope analysis;
  engine.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 11, 1, 0);
  analysis.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 11, 1, 0);
  // The engine's tenth position misses 1.0, while the analysis side computes 10 / 10 directly.
  EXPECT_NE(engine.PointAt(10).position, 1.0);  // ten additions of 0.1
  EXPECT_EQ(analysis.PointAt(10).position, 1.0);
}

TEST(EnvelopeTwins, SetupEmptiesTheOldContentOnTheAnalysisSide) {
  Pair pair;
  pair.Set({{0.0, 1.0f}, {0.5, 2.0f}, {1.0, 3.0f}});
  pair.engine.Setup(kEnvelopeSamples, kEnvelopeReal, kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 2, 0, 0);
  pair.analysis.Setup(kEnvelopeSamples, kEnvelopeReal, kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 2, 0, 0);
  // After the set-up the engine still reports the three old points; the analysis side reports
  // none.
  EXPECT_EQ(pair.engine.GetPointCount(), 3);
  EXPECT_EQ(pair.analysis.GetPointCount(), 0);
}

TEST(EnvelopeTwins, CopyingAnUnsetCurve) {
  TKZ5::CEnvelope engineSource, engineTarget(0);
  NPW::CEnvelope analysisSource, analysisTarget(0);
  engineSource.CopyTo(engineTarget);
  analysisSource.CopyTo(analysisTarget);
  EXPECT_EQ(engineTarget.GetStorage(), tkz::kEnvelopeUnset);
  // The same copy leaves the engine target unset but the analysis target holding points.
  EXPECT_EQ(analysisTarget.GetStorage(), kEnvelopePoints);
}

TEST(EnvelopeTwins, PositionsReportedBySearches) {
  Pair pair;
  pair.Set({{0.0, 1.0f}, {0.3, 7.0f}, {1.0, 2.0f}});
  double engine = 0.0, analysis = 0.0;
  pair.engine.FindMaximum(nullptr, &engine, 0.0, 1.0, nullptr);
  pair.analysis.FindMaximum(nullptr, &analysis, 0.0, 1.0, nullptr);
  // The engine reports 0.3 after rounding to float; the analysis side keeps the double 0.3.
  EXPECT_EQ(engine, static_cast<double>(0.3f));
  EXPECT_EQ(analysis, 0.3);
}

TEST(EnvelopeTwins, LayoutOfAnUnsetCurveWithOneSample) {
  TKZ5::CEnvelope engine;
  NPW::CEnvelope analysis;
  engine.Setup(tkz::kEnvelopeUnset, 0, 0, 0.0f, 0.0f, 0.0f, 1, 0, 0);
  analysis.Setup(tkz::kEnvelopeUnset, 0, 0, 0.0f, 0.0f, 0.0f, 1, 0, 0);
  // The two written bodies differ only in the leading word; the rest, including the one 0.0f
  // value, is the same.
  EXPECT_EQ(WrittenBody(engine), Body(0x3, 4, 0.0f, 0.0f, 0.0f).F32(0.0f).Get());  // the sample list
  EXPECT_EQ(WrittenBody(analysis), Body(0x1, 4, 0.0f, 0.0f, 0.0f).F32(0.0f).Get());  // the single value
}

TEST(EnvelopeTwins, WarpedPlacementWithWeightsThatDoNotSumToOne) {
  Pair a, b, warp;
  warp.Set({{0.0, 0.0f}, {0.5, 0.25f}, {1.0, 1.0f}});
  a.Set({{0.0, 0.0f}, {0.5, 10.0f}, {0.75, 10.0f}, {1.0, 0.0f}});
  b.Set({{0.0, 0.0f}, {0.25, 20.0f}, {0.6, 20.0f}, {1.0, 0.0f}});
  TKZ5::CEnvelope engineOut;
  NPW::CEnvelope analysisOut;
  a.engine.InterpolateWarped(b.engine, engineOut, 0.5f, 0.25f, &warp.engine, 0.0);
  a.analysis.InterpolateWarped(b.analysis, analysisOut, 0.5f, 0.25f, &warp.analysis, 0.0);
  // A's point at 0.75 lies at 0.3125 + 0.25 x (1 + w x 0.5) with w = B's weight (engine) or 1 - A's
  // weight (analysis); the analysis side places B's point at 0.6 first.
  const Points engine = PointsOf(engineOut);
  const Points analysis = PointsOf(analysisOut);
  ASSERT_EQ(engine.size(), 4u);
  ASSERT_EQ(analysis.size(), 4u);
  // With the engine's w = 0.25: 0.3125 + 0.25 × (1 + 0.25 × 0.5) = 0.59375.
  EXPECT_NEAR(engine[2].first, 0.59375, 1e-9);
  EXPECT_NEAR(analysis[2].first, 0.3125 + 0.35 * (1.0 + 0.5 * (0.5 / 0.75 - 1.0)), 1e-9);
}

TEST(EnvelopeTwins, UniformWarpsLastSegment) {
  TKZ5::CEnvelope engineA, engineOut, engineWarp;
  NPW::CEnvelope analysisA, analysisOut, analysisWarp;
  engineA.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -10.0f, 10.0f, 9.0f, 5, 1, 0);
  analysisA.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -10.0f, 10.0f, 9.0f, 5, 1, 0);
  for (int i = 0; i < 5; ++i) engineA.PointAt(i).value = analysisA.PointAt(i).value = static_cast<float>(i);
  SetPoints(engineWarp, {{0.0, 0.0f}, {0.5, 0.5f}});
  SetPoints(analysisWarp, {{0.0, 0.0f}, {0.5, 0.5f}});
  // The warp covers only 0 to 0.5, so the points at 0.75 and 1.0 lie beyond it.
  engineA.InterpolateWarpedUniform(engineA, engineOut, 0.5f, 0.5f, &engineWarp);
  analysisA.InterpolateWarpedUniform(analysisA, analysisOut, 0.5f, 0.5f, &analysisWarp);
  EXPECT_EQ(engineOut.PointAt(3).value, 0.0f);  // beyond the warp: as the set-up left it
  EXPECT_EQ(analysisOut.PointAt(3).value, 3.0f);  // the last segment runs to the last point
  EXPECT_EQ(analysisOut.PointAt(4).value, 4.0f);
}

TEST(EnvelopeTwins, TheSameBodyReadsTheSameCurve) {
  const auto body = Body(0x800000 | 0x400000 | 0x20000 | 0x40000 | 2, 12, -1.0f, 1.0f, 0.0f)
                        .U16(0).U16(20000).U16(65535)
                        .U16(65535).U16(0).U16(30000)
                        .Get();
  TKZ5::CEnvelope engine;
  NPW::CEnvelope analysis;
  ASSERT_EQ(ReadBodyFrom(engine, body), 0);
  ASSERT_EQ(ReadBodyFrom(analysis, body), 0);
  // Both families parse the same bytes into the same points, even though they write some bodies
  // differently.
  EXPECT_EQ(PointsOf(engine), PointsOf(analysis));
}

}  // namespace
