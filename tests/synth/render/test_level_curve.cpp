/*
 * Checks that LevelCurve interpolates levels linearly between its points, holds the end levels
 * outside them, and that a lookup through a Walk matches the plain lookup across and beyond the
 * range.
 */
#include "synth/render/level_curve.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace TKZ5 {
namespace {

TEST(LevelCurve, LinearBetweenPointsEndsOutsideAndTheWalkAgrees) {
  LevelCurve curve(4);
  curve.Set(1.0f, -200.0f);
  curve.Set(0.0f, -23.0f);
  curve.Set(0.25f, -20.0f);
  curve.Set(0.25f, -10.0f);  // a held position takes the new level
  ASSERT_EQ(curve.Size(), 3u);
  EXPECT_FLOAT_EQ(curve.At(-1.0f), -23.0f);
  // 0.125 is halfway between (0, -23) and (0.25, -10), which gives -16.5.
  EXPECT_FLOAT_EQ(curve.At(0.125f), -16.5f);
  EXPECT_FLOAT_EQ(curve.At(0.25f), -10.0f);
  EXPECT_FLOAT_EQ(curve.At(0.625f), -105.0f);
  EXPECT_FLOAT_EQ(curve.At(2.0f), -200.0f);
  LevelCurve::Walk walk;
  for (int i = -10; i <= 1034; ++i) {
    const float u = static_cast<float>(i) / 1024.0f;
    ASSERT_EQ(curve.At(u, walk), curve.At(u)) << i;
  }
  // Full: a further point is dropped, never allocated.
  curve.Set(0.5f, 0.0f);
  curve.Set(0.75f, 0.0f);
  EXPECT_EQ(curve.Size(), 4u);
  // The fourth point, (0.5, 0), was kept, so 0.75 is halfway between 0 and -200.
  EXPECT_FLOAT_EQ(curve.At(0.75f), -100.0f);
  curve.Clear();
  EXPECT_EQ(curve.At(0.5f), 0.0f);
}

}  // namespace
}  // namespace TKZ5
