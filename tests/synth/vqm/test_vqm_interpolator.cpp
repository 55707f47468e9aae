#include "synth/vqm/vqm_interpolator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace TKZ5 {
namespace {

TEST(VQMInterpolator, PrototypeIsSymmetricWithAZeroEdge) {
  const auto& h = VQMInterpolatorPrototype();
  EXPECT_EQ(h[255], 0.0);
  for (int m = 0; m < 127; ++m) EXPECT_DOUBLE_EQ(h[m], h[254 - m]) << m;
  // The centre is the largest coefficient: a plain low-pass, no odd sign pattern.
  for (int m = 0; m < 255; ++m) EXPECT_LE(h[m], h[127]) << m;
}

TEST(VQMInterpolator, EveryBuiltPhaseSumsToOne) {
  const PolyphaseFilterBank& bank = VQMInterpolator();
  ASSERT_EQ(bank.Taps(), 16);
  ASSERT_EQ(bank.Phases(), 16);
  // 16 phases and the extra row that blends the last phase toward the next sample.
  for (int row = 0; row <= 16; ++row) {
    double sum = 0.0;
    for (int tap = 0; tap < 16; ++tap) sum += bank.Table()[row * 16 + tap];
    EXPECT_NEAR(sum, 1.0, 1e-6) << "row " << row;
  }
}

TEST(VQMInterpolator, ConstantReadsBackUnchangedAtFractionalSteps) {
  const PolyphaseFilterBank& bank = VQMInterpolator();
  std::vector<float> source(400, 0.625f);
  struct Case {
    double start;
    double step;
  };
  for (const Case c : {Case{20.0, 1.0}, Case{20.3, 0.37}, Case{21.71, 2.5}, Case{300.9, -0.63}, Case{50.5, 0.0625}}) {
    std::vector<float> out(64 + 2, -7.0f);  // guard values on either side
    ASSERT_TRUE(bank.Interpolate(source.data(), c.start, c.step, out.data() + 1, 64));
    EXPECT_EQ(out.front(), -7.0f);
    EXPECT_EQ(out.back(), -7.0f);
    for (int k = 1; k <= 64; ++k) EXPECT_NEAR(out[k], 0.625f, 2e-6f) << "start " << c.start << " step " << c.step;
  }
}

TEST(VQMInterpolator, ReadAtQGivesTheSignalAtQPlusSeven) {
  const PolyphaseFilterBank& bank = VQMInterpolator();
  // A slow sine, well inside the passband: the interpolated value at a fractional position must be
  // the sine's own value there, seven samples on.
  constexpr double kCycle = 0.03;
  std::vector<float> source(600);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<float>(std::sin(2.0 * M_PI * kCycle * i));
  const double start = 40.2;
  const double step = 0.731;
  std::vector<float> out(200);
  ASSERT_TRUE(bank.Interpolate(source.data(), start, step, out.data(), 200));
  for (int k = 0; k < 200; ++k) {
    const double q = start + k * step + 7.0;
    EXPECT_NEAR(out[k], std::sin(2.0 * M_PI * kCycle * q), 2e-3) << k;
  }
}

TEST(VQMInterpolator, BuiltOnceWhenManyThreadsAskAtOnce) {
  std::vector<const float*> tables(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < tables.size(); ++i) {
    threads.emplace_back([&tables, i] { tables[i] = VQMInterpolator().Table(); });
  }
  for (auto& thread : threads) thread.join();
  for (const float* table : tables) {
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table, tables[0]);
  }
}

}  // namespace
}  // namespace TKZ5
