// Combining analysis curves: what only the analysis side has (the allocating forms, range products,
// composition, segment remapping, the untouched flag). Interpolation, weighted sums and warped
// interpolation run through the core both families share and are tested for both in
// tests/base/curves/test_envelope_combine.cpp.

#include <gtest/gtest.h>

#include "npw/base/envelope.h"
#include "base/curves/envelope_test_curves.h"

namespace NPW {
namespace {

using namespace tkz::test::envelope;

// A curve of points and a curve of samples cannot be combined, and the creating forms then return
// 2.
TEST(NpwEnvelopeCombine, CreatingCombinedCurves) {
  CEnvelope points, samples;
  SetPoints(points, {{0.0, 1.0f}, {1.0, 2.0f}});
  SetSamples(samples, {1.0f, 2.0f});
  // `made` starts out pointing at a live curve, so the next check shows that a failed creation
  // writes nullptr over it rather than leaving the old pointer.
  CEnvelope* made = &points;
  EXPECT_EQ(points.CreateInterpolated(samples, &made, 0.5f, nullptr), 2);  // modes differ
  EXPECT_EQ(made, nullptr);
  // A weighted sum of a curve with itself at 0.5 and 0.5 gives 0.5 × 1 + 0.5 × 1 = 1 and 0.5 × 2 +
  // 0.5 × 2 = 2, the same points again. The caller owns the new curve and must delete it.
  EXPECT_EQ(points.CreateWeightedSum(points, &made, 0.5f, 0.5f), 0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(PointsOf(*made), (Points{{0.0, 1.0f}, {1.0, 2.0f}}));
  delete made;
  // Interpolating a curve with itself reproduces it at any fraction, here 0.25.
  EXPECT_EQ(points.CreateInterpolated(points, &made, 0.25f, nullptr), 0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(PointsOf(*made), PointsOf(points));
  delete made;
}

TEST(NpwEnvelopeCombine, WarpedInterpolationWritesNothingIntoItsInputs) {
  CEnvelope a, b, out, identity;
  SetPoints(identity, {{0.0, 0.0f}, {1.0, 1.0f}});
  SetPoints(a, {{0.0, 0.0f}, {0.5, 10.0f}, {1.0, 20.0f}}, kEnvelopePoints, kEnvelopeLinear, -200.0f, 200.0f);
  SetPoints(b, {{0.0, 10.0f}, {0.3, 40.0f}, {1.0, 0.0f}}, kEnvelopePoints, kEnvelopeLinear, -200.0f, 200.0f);
  // The warp is the identity line from 0 to 1 and both weights are 0.5. Only the return value is
  // checked here; the output's points are not.
  EXPECT_EQ(a.InterpolateWarped(b, out, 0.5f, 0.5f, &identity, 0.0), 0);
  // Not even written to and restored: the curves still read as holding only their set-up values.
  EXPECT_EQ(a.IsUntouched(), 1);
  EXPECT_EQ(b.IsUntouched(), 1);
}

TEST(NpwEnvelopeCombine, MultiplyRange) {
  CEnvelope one, factor, out;
  SetPoints(one, {{0.0, 1.0f}, {1.0, 1.0f}});
  SetPoints(factor, {{0.0, 2.0f}, {0.5, 4.0f}, {1.0, 2.0f}});
  // Nothing is passed in the second and third slots, so only the first-slot factor shapes the
  // output.
  EXPECT_EQ(one.MultiplyRange(&factor, nullptr, nullptr, 0.25, 0.75, out), 0);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 3.0f}, {0.5, 4.0f}, {1.0, 2.0f}}));
  // Every expected value is one higher than in the first call (4, 5, 3 against 3, 4, 2). For a
  // curve that is 1 everywhere, that matches adding the second-slot curve instead of multiplying
  // by it.
  EXPECT_EQ(one.MultiplyRange(nullptr, &factor, nullptr, 0.25, 0.75, out), 0);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 4.0f}, {0.5, 5.0f}, {1.0, 3.0f}}));

  CEnvelope flat, overrideCurve;
  SetPoints(flat, {{0.0, 1.0f}, {0.5, 1.0f}, {1.0, 1.0f}});
  SetPoints(overrideCurve, {{0.0, -1.0f}, {0.4, 5.0f}, {0.6, -1.0f}, {1.0, -1.0f}});
  // The output's positions are the union of both curves' positions: {0, 0.5, 1} and {0, 0.4, 0.6,
  // 1} give {0, 0.4, 0.5, 0.6, 1}. The override's 5 at 0.4 appears in the output. The return value
  // is not checked.
  flat.MultiplyRange(nullptr, nullptr, &overrideCurve, 0.0, 1.0, out);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 0.0f}, {0.4, 5.0f}, {0.5, 1.0f}, {0.6, 1.0f}, {1.0, 1.0f}}));

  // An empty span (0.5 to 0.5) and a span wholly past the curve (1.5 to 2.0) both yield
  // kEnvelopeNoSpan.
  EXPECT_EQ(one.MultiplyRange(&factor, nullptr, nullptr, 0.5, 0.5, out), tkz::kEnvelopeNoSpan);
  EXPECT_EQ(one.MultiplyRange(&factor, nullptr, nullptr, 1.5, 2.0, out), tkz::kEnvelopeNoSpan);
  CEnvelope samples;
  SetSamples(samples, {1.0f, 2.0f});
  // Sample storage is refused with 2, whether it is the curve itself or the factor.
  EXPECT_EQ(samples.MultiplyRange(&factor, nullptr, nullptr, 0.0, 1.0, out), 2);
  EXPECT_EQ(one.MultiplyRange(&samples, nullptr, nullptr, 0.0, 1.0, out), 2);
  CEnvelope* made = nullptr;
  // A reversed span is refused like an empty one, and nothing is allocated.
  EXPECT_EQ(one.CreateRangeProduct(&factor, nullptr, nullptr, 0.6, 0.2, &made), tkz::kEnvelopeNoSpan);
  EXPECT_EQ(made, nullptr);
  // The allocating form gives the same points as MultiplyRange over the same span in the first
  // call.
  EXPECT_EQ(one.CreateRangeProduct(&factor, nullptr, nullptr, 0.25, 0.75, &made), 0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(PointsOf(*made), (Points{{0.0, 3.0f}, {0.5, 4.0f}, {1.0, 2.0f}}));
  delete made;
}

TEST(NpwEnvelopeCombine, Compose) {
  CEnvelope curve, warp, out;
  SetPoints(curve, {{0.0, 0.0f}, {0.5, 4.0f}, {1.0, 10.0f}});
  SetPoints(warp, {{0.0, 0.0f}, {1.0, 0.5f}});
  // The output is curve(warp(x)). The warp maps 0, 0.5 and 1 to 0, 0.25 and 0.5, where the curve
  // reads 0, 2 (halfway from 0 to 4) and 4.
  EXPECT_EQ(curve.Compose(&warp, out), 0);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 0.0f}, {0.5, 2.0f}, {1.0, 4.0f}}));
  EXPECT_EQ(out.GetUniform(), 1);
  // A missing warp gives 6, a code of its own, separate from the 2 for sample storage.
  EXPECT_EQ(curve.Compose(nullptr, out), 6);
  CEnvelope samples;
  SetSamples(samples, {1.0f});
  EXPECT_EQ(samples.Compose(&warp, out), 2);
  // The curve is both the source and the output, yet it gives the same result as the separate
  // output above.
  curve.Compose(&warp, curve);  // in place
  EXPECT_EQ(PointsOf(curve), (Points{{0.0, 0.0f}, {0.5, 2.0f}, {1.0, 4.0f}}));
}

TEST(NpwEnvelopeCombine, RemapSegments) {
  CEnvelope curve, out;
  // The set-up makes five uniform points at 0, 0.25, 0.5, 0.75 and 1. The loop gives them the
  // values 0 to 4, so the curve reads 4 per second.
  curve.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -10.0f, 10.0f, 0.0f, 5, 1, 0);
  for (int i = 0; i < 5; ++i) curve.PointAt(i).value = static_cast<float>(i);
  // Source segments end at 0.5 s and 1.0 s, target segments at 0.25 s and 1.0 s (one point = 0.25 s).
  const float source[] = {0.5f, 1.0f};
  const float target[] = {0.25f, 1.0f};
  // Target 0.5 lies a third of the way into the target segment 0.25 to 1.0. That maps to a third
  // of the way into the source segment 0.5 to 1.0, which is 2/3 s, where the curve reads 8/3.
  // Likewise 0.75 maps to 5/6 s and reads 10/3.
  EXPECT_EQ(curve.RemapSegments(1, 2, source, target, out, 1.0f), 0);
  ExpectPointsNear(out, {{0.0, 0.0f}, {0.25, 2.0f}, {0.5, 8.0f / 3.0f}, {0.75, 10.0f / 3.0f}, {1.0, 0.0f}});
  // Only the first segment active: the second falls silent.
  curve.RemapSegments(0, 2, source, target, out, 1.0f);
  ExpectPointsNear(out, {{0.0, 0.0f}, {0.25, 0.0f}, {0.5, 0.0f}, {0.75, 0.0f}, {1.0, 0.0f}});
  CEnvelope referenced;
  SetPoints(referenced, PointsOf(curve), kEnvelopeReferenced, kEnvelopeLinear, -10.0f, 10.0f, 1);
  // Referenced storage is refused with 2.
  EXPECT_EQ(referenced.RemapSegments(1, 2, source, target, out, 1.0f), 2);
}

}  // namespace
}  // namespace NPW
