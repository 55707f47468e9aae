#include "npw/base/polyphase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "platform/random.h"

namespace NPW {
namespace {

constexpr float kGuard = -999.0f;

std::vector<float> Ramp(int n) {
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) x[i] = static_cast<float>(i + 1);
  return x;
}

// The process-wide record is shared by the tests of this file; each leaves it empty.
class ResampleKernelTableTest : public ::testing::Test {
 protected:
  void TearDown() override { ResampleKernel::Reset(); }
};

TEST_F(ResampleKernelTableTest, BuildTakesEverySixteenthCoefficientInReverseAndScalesByTheGain) {
  // A guard value sits just before the prototype: row 16, column 0 would be it.
  std::vector<double> storage(1 + ResampleKernel::kPrototypeLength);
  storage[0] = 1e6;
  const double* h = storage.data() + 1;
  for (int e = 0; e < ResampleKernel::kPrototypeLength; ++e) storage[1 + e] = e + 1;

  ResampleKernel::Build(h, 0.0);  // gain 0 means 16
  const ResampleKernel& table = ResampleKernelTable();
  ASSERT_NE(table.Table(), nullptr);
  EXPECT_EQ(table.Taps(), 16);
  EXPECT_EQ(table.Phases(), 16);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(table.Table()) % 16, 0u);
  for (int r = 0; r < 16; ++r)
    for (int i = 0; i < 16; ++i) ASSERT_EQ(table.Table()[r * 16 + i], 16.0f * h[16 * i + 15 - r]) << r << "," << i;
  // Row 16 is phase 0 of the tap before; before tap 0 there is nothing.
  EXPECT_EQ(table.Table()[16 * 16], 0.0f);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(table.Table()[16 * 16 + i], 16.0f * h[16 * i - 1]) << i;

  ResampleKernel::Build(h, 2.5);
  EXPECT_EQ(ResampleKernelTable().Table()[0], 2.5f * h[15]);
}

TEST_F(ResampleKernelTableTest, ResetAndFreeReleaseTheTable) {
  std::vector<double> h(ResampleKernel::kPrototypeLength, 0.5);
  ResampleKernel::Build(h.data(), 1.0);
  // Reset empties the process-wide record and frees its table (a table left allocated would show as
  // a leak under the sanitizer build when the next build replaces the pointer).
  ResampleKernel& reset = ResampleKernel::Reset();
  EXPECT_EQ(&reset, &ResampleKernelTable());
  EXPECT_EQ(reset.Table(), nullptr);
  EXPECT_EQ(reset.Taps(), 0);
  EXPECT_EQ(reset.Phases(), 0);
  ResampleKernel::Build(h.data(), 1.0);
  ResampleKernel::Free(ResampleKernelTable());
  EXPECT_EQ(ResampleKernelTable().Table(), nullptr);
  EXPECT_EQ(ResampleKernelTable().Taps(), 0);
  ResampleKernel::Build(nullptr, 1.0);
  EXPECT_EQ(ResampleKernelTable().Table(), nullptr);
}

TEST_F(ResampleKernelTableTest, EnsureBuiltBuildsOnceFromAnyNumberOfThreads) {
  std::vector<double> first(ResampleKernel::kPrototypeLength, 1.0), second(ResampleKernel::kPrototypeLength, 2.0);
  std::vector<std::thread> threads;
  std::vector<const float*> seen(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { seen[t] = ResampleKernel::EnsureBuilt(first.data(), 1.0).Table(); });
  for (std::thread& thread : threads) thread.join();
  for (const float* table : seen) EXPECT_EQ(table, seen[0]);
  // An existing table is kept.
  EXPECT_EQ(ResampleKernel::EnsureBuilt(second.data(), 1.0).Table(), seen[0]);
  EXPECT_EQ(ResampleKernelTable().Table()[0], 1.0f);
}

TEST_F(ResampleKernelTableTest, ImpulsePhasesReturnTheSourceAndTheLastPhaseBlendsToTheNextSample) {
  // Every phase 0..15 is (1, 0, .., 0); row 16, phase 0 of the tap before, is (0, 1, 0, ..).
  std::vector<double> h(ResampleKernel::kPrototypeLength, 0.0);
  for (int e = 0; e < 16; ++e) h[e] = 1.0;
  ResampleKernel::Build(h.data(), 1.0);
  const ResampleKernel& table = ResampleKernelTable();
  const std::vector<float> x = Ramp(64);

  using Kernel = bool (*)(const ResampleKernel&, const float*, double, double, float*, int);
  const Kernel kernels[] = {ResamplePolyphase, ResamplePolyphaseFixed, ResamplePolyphase16};
  for (Kernel kernel : kernels) {
    float out[9];
    std::fill(out, out + 9, kGuard);
    ASSERT_TRUE(kernel(table, x.data(), 3.0, 1.0, out, 8));
    for (int k = 0; k < 8; ++k) EXPECT_EQ(out[k], x[3 + k]);
    EXPECT_EQ(out[8], kGuard);
    // Fractions within phases 0 .. 14 keep the sample; phase 15 moves toward the next one.
    ASSERT_TRUE(kernel(table, x.data(), 5.0 + 14.5 / 16, 0.0, out, 1));
    EXPECT_EQ(out[0], x[5]);
    ASSERT_TRUE(kernel(table, x.data(), 5.0 + 15.5 / 16, 0.0, out, 1));
    EXPECT_NEAR(out[0], x[5] + 0.5f * (x[6] - x[5]), 1e-6);
  }
}

// A record of T taps and P phases whose phase p is an impulse of height p^2 + 1 at tap 0: an output
// tells the phase and the weight apart.
struct PhaseSquaredKernel : ResampleKernel {
  PhaseSquaredKernel(int taps, int phases) {
    std::vector<double> h(static_cast<size_t>(taps) * phases, 0.0);
    for (int p = 0; p < phases; ++p) h[static_cast<size_t>(p) * taps] = p * p + 1.0;
    Build(h.data(), taps, phases, /*reversed=*/false, 1.0);
  }
};

TEST(ResampleKernels, PhaseIsTheIntegerPartOfFractionTimesPhaseCount) {
  // 4 taps and 32 phases: a fraction of 0.3 is phase 9 with weight 0.6. (A phase taken as the
  // fraction's top 32 - P/4 bits would be phase 76, far past the 33 rows; with 8 phases it would be
  // phase 1 instead of 2.)
  const std::vector<float> x = Ramp(16);
  for (int phases : {8, 16, 32}) {
    const PhaseSquaredKernel kernel(4, phases);
    const double fraction = 0.3;
    const double u = fraction * phases;
    const int p = static_cast<int>(u);
    const double expected = x[3] * (p * p + 1 + (u - p) * (2 * p + 1));
    float out[2] = {kGuard, kGuard};
    ASSERT_TRUE(ResamplePolyphaseFixed(kernel, x.data(), 3 + fraction, 0.0, out, 1)) << phases;
    EXPECT_NEAR(out[0], expected, 1e-3) << phases;
    EXPECT_EQ(out[1], kGuard);
    ASSERT_TRUE(ResamplePolyphase(kernel, x.data(), 3 + fraction, 0.0, out, 1)) << phases;
    EXPECT_NEAR(out[0], expected, 1e-3) << phases;
  }
}

TEST(ResampleKernels, FractionZeroIsPhaseZeroWithWeightZero) {
  const std::vector<float> x = Ramp(40);
  const PhaseSquaredKernel sixteen(16, 16), eight(8, 16);
  float out[4];
  ASSERT_TRUE(ResamplePolyphase16(sixteen, x.data(), 2.0, 1.0, out, 4));
  for (int k = 0; k < 4; ++k) EXPECT_EQ(out[k], x[2 + k]);
  ASSERT_TRUE(ResamplePolyphase8(eight, x.data(), 2.0, 1.0, out, 4));
  for (int k = 0; k < 4; ++k) EXPECT_EQ(out[k], x[2 + k]);
  ASSERT_TRUE(ResamplePolyphaseFixed(eight, x.data(), 2.0, 1.0, out, 4));
  for (int k = 0; k < 4; ++k) EXPECT_EQ(out[k], x[2 + k]);
}

TEST(ResampleKernels, PositionsBelowZeroTakeARowOfTheTable) {
  // Position -0.25 is source index -1 with fraction 0.75 (phase 12), in every kernel.
  const std::vector<float> x = Ramp(40);
  const float* src = x.data() + 1;
  const PhaseSquaredKernel kernel(16, 16);
  float out = kGuard;
  ASSERT_TRUE(ResamplePolyphase(kernel, src, -0.25, 0.0, &out, 1));
  EXPECT_EQ(out, x[0] * 145);
  ASSERT_TRUE(ResamplePolyphase16(kernel, src, -0.25, 0.0, &out, 1));
  EXPECT_EQ(out, x[0] * 145);
}

TEST(ResampleKernels, RecordsOfTheWrongShapeWriteNothing) {
  const std::vector<float> x = Ramp(40);
  const ResampleKernel empty;
  const PhaseSquaredKernel sixteen(16, 16), eight(8, 16), six(6, 16);
  float out[4] = {kGuard, kGuard, kGuard, kGuard};
  EXPECT_FALSE(ResamplePolyphase16(empty, x.data(), 0, 1, out, 4));
  EXPECT_FALSE(ResamplePolyphase16(eight, x.data(), 0, 1, out, 4));
  EXPECT_FALSE(ResamplePolyphase8(sixteen, x.data(), 0, 1, out, 4));
  EXPECT_FALSE(ResamplePolyphaseFixed(six, x.data(), 0, 1, out, 4));
  EXPECT_FALSE(ResamplePolyphase(empty, x.data(), 0, 1, out, 4));
  for (float value : out) EXPECT_EQ(value, kGuard);
  EXPECT_TRUE(ResamplePolyphase(six, x.data(), 0, 1, out, 4)) << "the float kernel takes any tap count";
}

TEST(ResampleKernels, LinearInterpolation) {
  const float x[3] = {0, 2, 4};
  float out[3] = {kGuard, kGuard, kGuard};
  ResampleLinear(x, 0.5, 1.0, out, 2);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 3.0f);
  EXPECT_EQ(out[2], kGuard);
}

TEST(ResampleKernels, BlendTapsIsTheBlendedDotProductOfAdjacentRows) {
  tkz::platform::SeedRandom(7);
  auto next = [] { return tkz::platform::NextRandom() / 16383.5f - 1.0f; };
  std::vector<float> src(16), rows(32);
  for (float& v : src) v = next();
  for (float& v : rows) v = next();
  for (int taps : {16, 8}) {
    double a = 0, b = 0;
    for (int j = 0; j < taps; ++j) {
      a += static_cast<double>(src[j]) * rows[j];
      b += static_cast<double>(src[j]) * rows[taps + j];
    }
    // Weights outside [0, 1) blend (and extrapolate) by the same formula; none reads a source value
    // past T.
    for (float weight : {0.0f, 0.3f, 0.75f, 1.0f, 1.5f, -0.5f}) {
      const float blended = taps == 16 ? BlendTaps4(src.data(), rows.data(), weight)
                                       : BlendTaps2(src.data(), rows.data(), weight);
      EXPECT_NEAR(blended, a + weight * (b - a), 1e-5) << taps << " " << weight;
    }
  }
  // The inner step of the 16-tap kernel: its output at a position is the blend of the rows of the
  // position's phase over the source from the position's index.
  std::vector<double> h(ResampleKernel::kPrototypeLength);
  for (double& v : h) v = next();
  ResampleKernel kernel;
  kernel.Build(h.data(), 16, 16, /*reversed=*/true, 1.0);
  std::vector<float> x(40);
  for (float& v : x) v = next();
  float out = kGuard;
  ASSERT_TRUE(ResamplePolyphase16(kernel, x.data(), 7.0 + 5.25 / 16, 0.0, &out, 1));
  EXPECT_NEAR(out, BlendTaps4(x.data() + 7, kernel.Table() + 5 * 16, 0.25f), 1e-6);
}

TEST(ResampleKernels, TruncateToInt) {
  EXPECT_EQ(TruncateToInt(2.7), 2);
  EXPECT_EQ(TruncateToInt(-2.7), -2);
  EXPECT_EQ(TruncateToInt(1e12), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(TruncateToInt(-1e12), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(TruncateToInt(std::nan("")), 0);
}

}  // namespace
}  // namespace NPW
