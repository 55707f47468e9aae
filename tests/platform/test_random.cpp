#include "platform/random.h"

#include <gtest/gtest.h>

#include <thread>

namespace tkz::platform {
namespace {

// The first values of the classic 15-bit sequence for seed 1 and seed 0.
TEST(Random, ReproducesTheClassicSequence) {
  SeedRandom(1);
  const int seed1[] = {41, 18467, 6334, 26500, 19169};
  for (int expected : seed1) EXPECT_EQ(NextRandom(), expected);
  SeedRandom(0);
  const int seed0[] = {38, 7719, 21238, 2437, 8855};
  for (int expected : seed0) EXPECT_EQ(NextRandom(), expected);
}

// A sequence of its own gives the classic values and neither follows nor moves the thread's state.
TEST(Random, SequenceWithItsOwnState) {
  RandomSequence own(1);
  SeedRandom(0);
  const int seed1[] = {41, 18467, 6334, 26500, 19169};
  for (int expected : seed1) EXPECT_EQ(own.Next(), expected);
  EXPECT_EQ(NextRandom(), 38);  // the thread's sequence after seed 0, untouched
  own.Seed(0);
  EXPECT_EQ(own.Next(), 38);
  EXPECT_EQ(NextRandom(), 7719);
}

TEST(Random, StaysWithinFifteenBits) {
  SeedRandom(12345);
  for (int i = 0; i < 100000; ++i) {
    const int value = NextRandom();
    ASSERT_GE(value, 0);
    ASSERT_LE(value, kRandomMax);
  }
}

TEST(Random, EachThreadStartsFromSeedOne) {
  SeedRandom(777);
  NextRandom();
  int first = -1;
  std::thread other([&] { first = NextRandom(); });
  other.join();
  EXPECT_EQ(first, 41);
}

}  // namespace
}  // namespace tkz::platform
