#include "base/random/random_generators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include "base/random/fluctuation_source.h"
#include "platform/random.h"

namespace TKZ5 {
namespace {

// Leaves the Gaussian pair cache shared by every CRandomGen empty, whatever earlier draws left in
// it: a draw that returns the waiting value does not step its generator.
void DrainGaussianPairCache() {
  CRandomGen probe;
  probe.SetSeed(1);
  probe.NextGaussian();
  if (probe.Seed() != 1) probe.NextGaussian();
}

// Reference values below are worked out by hand from the minimal-standard recurrence
// (16807 x seed mod 2^31 - 1, 8 warm-up steps, 32-slot shuffle) and from seed x 1566083941 + 1.

TEST(CRandomFunctionTest, UniformFromSeedMinusOneIsReproducibleAndLeavesTheStateInTheSeed) {
  struct Step {
    float value;
    int32_t seedAfter;
  };
  constexpr Step kExpected[] = {
      {0.41599935f, 530511967}, {0.091964893f, 2110010672}, {0.75641048f, 1551901393},
      {0.52970022f, 1617819336}, {0.93043649f, 1399125485},
  };
  CRandomFunction generator;
  for (int run = 0; run < 2; ++run) {
    int32_t seed = -1;
    for (const Step& step : kExpected) {
      EXPECT_FLOAT_EQ(generator.Uniform(seed), step.value) << "run " << run;
      EXPECT_EQ(seed, step.seedAfter) << "run " << run;
    }
  }
}

TEST(CRandomFunctionTest, SeedsBelowOneRestartLikeSeedOne) {
  // 0, -1 and the most negative seed all restart from 1; a shared state that is already running is
  // discarded.
  // -(2^31 - 1) is the modulus itself, from which the recurrence would only ever give 0 (a value of
  // 0 and a table of zeros).
  CRandomFunction generator;
  for (int32_t start : {0, -1, std::numeric_limits<int32_t>::min(), -2147483647}) {
    int32_t warm = -7;
    generator.Uniform(warm);
    int32_t seed = start;
    EXPECT_FLOAT_EQ(generator.Uniform(seed), 0.41599935f) << start;
    EXPECT_EQ(seed, 530511967) << start;
  }
}

TEST(CRandomFunctionTest, GaussianReturnsPairsAndANegativeSeedDiscardsTheWaitingValue) {
  CRandomFunction generator;
  int32_t seed = -1;
  EXPECT_FLOAT_EQ(generator.Gaussian(seed), -0.83685398f);
  EXPECT_EQ(seed, 2110010672);
  // The second value of the pair is returned without stepping the generator.
  EXPECT_FLOAT_EQ(generator.Gaussian(seed), -0.17227997f);
  EXPECT_EQ(seed, 2110010672);
  EXPECT_FLOAT_EQ(generator.Gaussian(seed), 0.18711761f);
  EXPECT_FLOAT_EQ(generator.Gaussian(seed), 1.6154398f);

  // A value is waiting now; a negative seed restarts instead of returning it.
  generator.Gaussian(seed);
  int32_t restart = -1;
  EXPECT_FLOAT_EQ(generator.Gaussian(restart), -0.83685398f);
}

TEST(CRandomFunctionTest, GaussianScaledIsAFreshDrawFromSeedMinusFiftyTimesHalfX) {
  CRandomFunction generator;
  int32_t seed = -50;
  const float fresh = generator.Gaussian(seed);
  EXPECT_FLOAT_EQ(generator.GaussianScaled(4.0f), fresh * 2.0f);
  EXPECT_EQ(generator.NoOperation(), 0);
}

TEST(CRandomGenTest, ConstructedFromTheClockWithRangeTwo) {
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  CRandomGen generator;
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_GE(generator.Seed(), before);
  EXPECT_LE(generator.Seed(), after);
  EXPECT_EQ(generator.RangeCode(), 2);
  EXPECT_EQ(generator.Scale(), 30.0);
  EXPECT_EQ(generator.Low(), -60);
  EXPECT_EQ(generator.High(), 60);
}

TEST(CRandomGenTest, SetRangeSelectsOneOfFiveRangesAndIgnoresOtherCodes) {
  struct Case {
    int32_t code;
    int32_t expectedCode, low, high;
    double scale;
  };
  constexpr Case kCases[] = {
      {0, 0, -20, 20, 10.0},   {1, 1, -40, 40, 20.0},   {2, 2, -60, 60, 30.0},  {3, 3, -120, 120, 60.0},
      {4, 4, -240, 240, 120.0}, {5, 4, -240, 240, 120.0}, {-1, 4, -240, 240, 120.0},
  };
  CRandomGen generator;
  for (const Case& c : kCases) {
    generator.SetRange(c.code);
    EXPECT_EQ(generator.RangeCode(), c.expectedCode) << c.code;
    EXPECT_EQ(generator.Low(), c.low) << c.code;
    EXPECT_EQ(generator.High(), c.high) << c.code;
    EXPECT_EQ(generator.Scale(), c.scale) << c.code;
  }
}

TEST(CRandomGenTest, StepsTheThirtyTwoBitCongruentialSequence) {
  CRandomGen generator;
  generator.SetSeed(12345);
  for (uint32_t expected : {1658452350u, 3821459639u, 3473333556u, 1437630853u}) {
    EXPECT_EQ(generator.NextRaw(), expected);
    EXPECT_EQ(generator.Seed(), expected);
  }
  // Two steps at once.
  generator.SetSeed(987654321u);
  generator.NextRaw();
  EXPECT_EQ(generator.NextRaw(), 987654321u * 2203506137u + 1566083942u);

  generator.SetSeed(12345);
  EXPECT_EQ(generator.NextInt(100), 38);
  generator.SetSeed(12345);
  EXPECT_DOUBLE_EQ(generator.NextUniform(), 1658452350.0 / 4294967296.0);
  // The largest word, 2^32 - 1, still gives a value below 1.
  generator.SetSeed(722641702u);
  EXPECT_EQ(generator.NextRaw(), 0xFFFFFFFFu);
  generator.SetSeed(722641702u);
  EXPECT_LT(generator.NextUniform(), 1.0);
}

TEST(CRandomGenTest, GaussianPairsAreSharedByEveryGenerator) {
  DrainGaussianPairCache();
  CRandomGen first;
  CRandomGen second;
  first.SetSeed(12345);
  second.SetSeed(0);
  EXPECT_DOUBLE_EQ(first.NextGaussian(), -0.25586929379230144);
  EXPECT_EQ(first.Seed(), 3821459639u);
  // The other value of first's pair goes to whichever generator draws next.
  EXPECT_DOUBLE_EQ(second.NextGaussian(), 0.8758520290912708);
  EXPECT_EQ(second.Seed(), 0u);
  EXPECT_DOUBLE_EQ(first.NextGaussian(), 1.052352659091184);
  EXPECT_DOUBLE_EQ(first.NextGaussian(), -0.563423862591209);
}

TEST(CRandomGenTest, ScaledGaussianDrawsTryTwiceThenLimit) {
  struct Case {
    uint32_t seed;
    int32_t expectedInt;
    double expectedClamped;
  };
  // Range 0: scale 10, limits -20..20.
  constexpr Case kCases[] = {
      {0, 2, 2.064854451863635},        // first draw inside
      {5, -1, -0.24427639459435827},    // first draw -27.07 outside, the pair's second inside
      {166, 20, 20.0},                  // both 21.94 and 22.65 outside: limited to high
  };
  for (const Case& c : kCases) {
    CRandomGen generator;
    generator.SetRange(0);
    DrainGaussianPairCache();
    generator.SetSeed(c.seed);
    EXPECT_EQ(generator.NextGaussianInt(), c.expectedInt) << c.seed;
    DrainGaussianPairCache();
    generator.SetSeed(c.seed);
    EXPECT_DOUBLE_EQ(generator.NextGaussianClamped(), c.expectedClamped) << c.seed;
  }
}

TEST(CRandomGenTest, ScaledGaussianDrawsNeverLeaveTheRange) {
  for (int32_t code = 0; code < CRandomGen::kRangeCount; ++code) {
    CRandomGen generator;
    generator.SetSeed(static_cast<uint32_t>(code) * 7919u);
    generator.SetRange(code);
    int atLimit = 0;
    for (int i = 0; i < 20000; ++i) {
      const int32_t value = generator.NextGaussianInt();
      ASSERT_GE(value, generator.Low());
      ASSERT_LE(value, generator.High());
      const double clamped = generator.NextGaussianClamped();
      ASSERT_GE(clamped, generator.Low());
      ASSERT_LE(clamped, generator.High());
      if (clamped == generator.Low() || clamped == generator.High()) ++atLimit;
    }
    // Two draws beyond two standard deviations in a row happen a few times in 20000.
    EXPECT_GT(atLimit, 0) << code;
  }
}

TEST(FluctuationSourceTest, ConstructedEnabledWithTablesAndNothingRemembered) {
  const FluctuationSource source;
  EXPECT_EQ(source.enabled, 1);
  EXPECT_EQ(source.useTables, 1);
  EXPECT_EQ(source.lastDrawSlot, -1);
  EXPECT_EQ(source.lastDrawIndex, -1);
  EXPECT_EQ(source.lastUniformSlot, -1);
  EXPECT_EQ(source.lastUniformIndex, -1);
}

TEST(FluctuationSourceTest, TablesHaveTheirStartValuesAndCharacter) {
  const float* noise = FluctuationSource::NoiseTable();
  const float* uniform = FluctuationSource::UniformTable();
  EXPECT_FLOAT_EQ(noise[0], 0.13932f);
  EXPECT_FLOAT_EQ(noise[1], -0.11611f);
  EXPECT_FLOAT_EQ(noise[2], -0.23125f);
  EXPECT_FLOAT_EQ(noise[3], -0.04893f);
  EXPECT_FLOAT_EQ(uniform[0], 0.54587f);
  EXPECT_FLOAT_EQ(uniform[1], 0.42935f);
  EXPECT_FLOAT_EQ(uniform[2], 0.72125f);
  EXPECT_FLOAT_EQ(uniform[3], 0.97699f);

  double noiseSum = 0.0, noiseSquares = 0.0, uniformSum = 0.0;
  for (int i = 0; i < FluctuationSource::kTableLength; ++i) {
    ASSERT_GE(noise[i], -0.92f) << i;
    ASSERT_LE(noise[i], 1.0f) << i;
    ASSERT_GE(uniform[i], 0.0f) << i;
    ASSERT_LT(uniform[i], 1.0f) << i;
    noiseSum += noise[i];
    noiseSquares += static_cast<double>(noise[i]) * noise[i];
    uniformSum += uniform[i];
  }
  const double n = FluctuationSource::kTableLength;
  const double noiseMean = noiseSum / n;
  EXPECT_NEAR(noiseMean, 0.0, 0.04);
  EXPECT_NEAR(std::sqrt(noiseSquares / n - noiseMean * noiseMean), 0.36, 0.03);
  EXPECT_NEAR(uniformSum / n, 0.5, 0.04);
}

TEST(FluctuationSourceTest, DisabledSourceReturnsBaseAndZero) {
  FluctuationSource source;
  source.enabled = 0;
  for (uint8_t useTables : {uint8_t{0}, uint8_t{1}}) {
    source.useTables = useTables;
    EXPECT_EQ(source.Draw(0.25f, 0.2f, 2.5), 0.25f);
    EXPECT_EQ(source.DrawUniform(2.5), 0.0f);
  }
  EXPECT_EQ(source.lastDrawSlot, -1);
  EXPECT_EQ(source.lastUniformSlot, -1);
}

TEST(FluctuationSourceTest, RepeatedDrawsInOneSlotStepThroughTheTable) {
  const float* noise = FluctuationSource::NoiseTable();
  const float* uniform = FluctuationSource::UniformTable();
  FluctuationSource source;
  EXPECT_FLOAT_EQ(source.Draw(0.25f, 0.2f, 2.5), 0.25f + 0.2f * noise[512]);
  EXPECT_FLOAT_EQ(source.Draw(0.25f, 0.2f, 2.5), 0.25f + 0.2f * noise[513]);
  EXPECT_EQ(source.lastDrawSlot, 512);
  EXPECT_EQ(source.lastDrawIndex, 513);

  // The uniform draws remember their own slot: they start again at 512.
  EXPECT_EQ(source.DrawUniform(2.5), uniform[512]);
  EXPECT_EQ(source.Draw(0.0f, 1.0f, 2.5), noise[514]);
  EXPECT_EQ(source.DrawUniform(2.5), uniform[513]);

  // A new slot starts at its own entry; the last slot wraps round to the first entry.
  EXPECT_EQ(source.Draw(0.0f, 1.0f, 2.9999), noise[1023]);
  EXPECT_EQ(source.Draw(0.0f, 1.0f, 2.9999), noise[0]);
  EXPECT_EQ(source.Draw(0.0f, 1.0f, 2.9999), noise[1]);
  EXPECT_EQ(source.DrawUniform(7.9999), uniform[1023]);
  EXPECT_EQ(source.DrawUniform(7.9999), uniform[0]);

  // Whole times all fall in slot 0, so a run of frame times steps through the table.
  FluctuationSource frames;
  EXPECT_EQ(frames.Draw(0.0f, 1.0f, 100.0), noise[0]);
  EXPECT_EQ(frames.Draw(0.0f, 1.0f, 101.0), noise[1]);
}

TEST(FluctuationSourceTest, TimesWhoseSinglePrecisionRoundingLeavesTheSlotRangeReadInsideTheTable) {
  const float* noise = FluctuationSource::NoiseTable();
  struct Case {
    double t;
    int32_t slot;
  };
  constexpr Case kCases[] = {
      {1.0 - 1e-9, 0},              // rounds up to 1.0: a fraction just below 0 truncates to slot 0
      {16777217.0, 1024},           // rounds down to 2^24: fraction 1, the entry after the last
      {16777219.0, -1024},          // rounds up to 2^24 + 4: fraction -1, before the table
  };
  for (const Case& c : kCases) {
    FluctuationSource source;
    EXPECT_EQ(source.Draw(0.0f, 1.0f, c.t), noise[0]) << c.t;
    EXPECT_EQ(source.lastDrawSlot, c.slot) << c.t;
    EXPECT_EQ(source.lastDrawIndex, 0) << c.t;
  }
}

TEST(FluctuationSourceTest, WithoutTablesDrawsAGaussianSeededFromTheThreadGenerator) {
  FluctuationSource source;
  source.useTables = 0;
  // Leave a value waiting in the shared pair: the first 15-bit draw after seeding 1 is 41, which
  // gives seed 0, and a seed of 0 takes that waiting value.
  CRandomFunction generator;
  int32_t seed = -1;
  generator.Gaussian(seed);
  tkz::platform::SeedRandom(1);
  EXPECT_FLOAT_EQ(source.Draw(1.0f, 2.5f, 0.0), 1.0f - 0.17227997f);
  // The second 15-bit draw, 18467, gives seed -56, which restarts the shared generator.
  EXPECT_FLOAT_EQ(source.Draw(1.0f, 2.5f, 0.0), 0.032500267f);
  EXPECT_EQ(source.lastDrawSlot, -1);
}

TEST(FluctuationSourceTest, WithoutTablesUniformDrawsReseedFromTheClock) {
  FluctuationSource source;
  source.useTables = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::time_t before = std::time(nullptr);
    const float a = source.DrawUniform(0.0);
    const float b = source.DrawUniform(0.0);
    const std::time_t after = std::time(nullptr);
    EXPECT_GE(a, 0.0f);
    EXPECT_LE(a, 1.0f);
    if (before == after) {
      // Seeded with the same second, the two draws are the same value.
      EXPECT_EQ(a, b);
      return;
    }
  }
}

}  // namespace
}  // namespace TKZ5
