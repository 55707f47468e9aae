/*
 * Checks that IntPow raises a float to an integer power with a double result, giving exact values
 * for small powers, a square computed at double precision rather than float, and infinity for zero
 * raised to a negative power.
 */
#include "effects/int_pow.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct IntPowCase {
  float base;
  int32_t power;
  double expected;
};

TEST(IntPow, MatchesExactPowers) {
  const IntPowCase cases[] = {
      {1.5f, 2, 2.25},  {2.0f, -1, 0.5},  {0.0f, 0, 1.0},     {-3.0f, 3, -27.0},
      {2.0f, 10, 1024.0}, {-2.0f, 2, 4.0}, {4.0f, -2, 0.0625}, {7.0f, 1, 7.0},
  };
  for (const IntPowCase& c : cases) {
    EXPECT_EQ(IntPow(c.base, c.power), c.expected) << c.base << "^" << c.power;
  }
}

TEST(IntPow, SquareKeepsDoublePrecision) {
  // 0.1f squared in double differs from the float product rounded back to float.
  const double wide = 0.1f;
  // Equality is exact here because both sides multiply the same widened double.
  EXPECT_EQ(IntPow(0.1f, 2), wide * wide);
  EXPECT_NE(IntPow(0.1f, 2), static_cast<double>(0.1f * 0.1f));
}

TEST(IntPow, ZeroToNegativePowerIsInfinite) {
  EXPECT_TRUE(std::isinf(IntPow(0.0f, -1)));
}

}  // namespace
