#include "npw/base/cepstral_smoothing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

namespace NPW {
namespace {

// Smooths into a caller-owned (malloc) array and hands it back as a vector.
std::vector<float> Smooth(const std::vector<float>& values, float x, uint8_t skip) {
  float* out = nullptr;
  int32_t count = -1;
  CepstralSmooth(static_cast<int>(values.size()), x, values.data(), skip, &out, &count);
  EXPECT_EQ(count, static_cast<int32_t>(values.size()));
  std::vector<float> result(out, out + count);
  std::free(out);
  return result;
}

TEST(CepstralSmooth, ConstantCurvesStayConstant) {
  struct Case {
    int count;
    float level;
    uint8_t skip;
  };
  // 513 values need a transform of 2048 points; one value alone; the -150 dB floor.
  const Case cases[] = {{513, -20.0f, 0}, {100, 3.0f, 1}, {1, -42.0f, 0}, {2, -42.0f, 1}, {64, -300.0f, 0}};
  for (const Case& c : cases) {
    std::vector<float> values(c.count, c.level);
    if (c.skip) values[0] = 80.0f;  // skipped: must not show
    const float expected = std::max(c.level, -150.0f);
    const std::vector<float> smoothed = Smooth(values, 21.5f, c.skip);
    for (int i = 0; i < c.count; ++i) ASSERT_NEAR(smoothed[i], expected, 1e-3) << c.count << " at " << i;
  }
  // Smoothing into a caller's array leaves the shared arrays alone; smoothing into the work curve grows
  // them to n + 2 floats of its transform.
  const int before = CepstralWorkCapacity();
  Smooth(std::vector<float>(1000, -20.0f), 21.5f, 0);
  EXPECT_EQ(CepstralWorkCapacity(), before);
  std::vector<float> wide(513, -20.0f);
  int32_t count = 0;
  CepstralSmooth(513, 21.5f, wide.data(), 0, CepstralWorkCurve(), &count);
  EXPECT_GE(CepstralWorkCapacity(), 2050) << "the work arrays hold n + 2 floats of the largest transform";
}

TEST(CepstralSmooth, WithSkipTheLastEntryRepeatsTheOneBefore) {
  std::vector<float> values(40);
  for (int i = 0; i < 40; ++i) values[i] = -30.0f + 10.0f * std::sin(i * 0.3f);
  const std::vector<float> smoothed = Smooth(values, 100.0f, 1);
  EXPECT_EQ(smoothed[39], smoothed[38]);
}

TEST(CepstralSmooth, RemovesFastRipplesUpToThePointToPointAlternation) {
  // A level with a 3 dB alternation from point to point: the alternation is the highest quefrency
  // there is, above any cutoff, so it must go like every ripple above the cutoff.
  std::vector<float> values(64);
  for (int i = 0; i < 64; ++i) values[i] = -20.0f + ((i % 2) ? 3.0f : -3.0f);
  const std::vector<float> smoothed = Smooth(values, 400.0f, 0);
  // (The ends feel the mirroring and the last value's fill.)
  for (int i = 8; i < 52; ++i) {
    EXPECT_NEAR(smoothed[i], -20.0f, 0.35f) << i;
    EXPECT_LT(std::fabs(smoothed[i + 1] - smoothed[i]), 0.2f) << i;
  }
}

TEST(CepstralSmooth, SmoothsIntoTheSharedWorkCurveWithoutAllocating) {
  ReleaseCepstralWork();
  EXPECT_EQ(CepstralWorkCapacity(), 0);
  EnsureCepstralWork(10);
  EXPECT_EQ(CepstralWorkCapacity(), 200) << "never fewer than 200 floats";
  std::vector<float> values(50, -10.0f);
  int32_t count = 0;
  CepstralSmooth(50, 50.0f, values.data(), 0, CepstralWorkCurve(), &count);
  EXPECT_EQ(count, 50);
  EXPECT_EQ(CepstralWorkCapacity(), 200);
  EXPECT_NEAR((*CepstralWorkCurve())[49], -10.0f, 1e-3);

  // A caller holding the work curve's pointer itself: the arrays grow (the old ones are freed), and
  // the caller's pointer is given the new work curve rather than freed a second time.
  float* held = *CepstralWorkCurve();
  std::vector<float> longer(600, -12.0f);
  CepstralSmooth(600, 20.0f, longer.data(), 0, &held, &count);
  EXPECT_EQ(count, 600);
  EXPECT_GE(CepstralWorkCapacity(), 2050);
  EXPECT_EQ(held, *CepstralWorkCurve());
  EXPECT_NEAR(held[599], -12.0f, 1e-3);

  // A caller's own array is replaced by a new one.
  float* own = static_cast<float*>(std::malloc(4 * sizeof(float)));
  CepstralSmooth(50, 50.0f, values.data(), 0, &own, &count);
  EXPECT_NE(own, *CepstralWorkCurve());
  EXPECT_NEAR(own[0], -10.0f, 1e-3);
  std::free(own);
}

TEST(CepstralSmooth, IntoCallerStorageGivesTheSameCurveOrNothingWhenTooSmall) {
  std::vector<float> values(37);
  for (size_t i = 0; i < values.size(); ++i) values[i] = -12.0f - 0.7f * static_cast<float>(i) + (i % 2 ? 3.0f : 0.0f);
  for (uint8_t skip : {uint8_t{0}, uint8_t{1}}) {
    const std::vector<float> expected = Smooth(values, 60.0f, skip);
    const int length = CepstralSmoothLength(37, skip);
    // 36 or 37 values: a transform of 128 points, its 130 floats (rounded up to whole 16-byte steps) and
    // as many for the inverse transform's work.
    EXPECT_EQ(length, 132 + 130);
    std::vector<float> storage(length + 1, 1234.0f);
    ASSERT_EQ(CepstralSmoothInto(37, 60.0f, values.data(), skip, storage.data(), length), 37);
    for (int i = 0; i < 37; ++i) EXPECT_EQ(storage[i], expected[i]) << i;
    EXPECT_EQ(storage[length], 1234.0f);  // nothing written past the length
    std::vector<float> small(length - 1, 5.0f);
    EXPECT_EQ(CepstralSmoothInto(37, 60.0f, values.data(), skip, small.data(), length - 1), 0);
    EXPECT_EQ(small.front(), 5.0f);
  }
  EXPECT_EQ(CepstralSmoothLength(1, 1), 0);
}

TEST(CepstralSmooth, IntoOwnStorageOnTwoThreadsAtOnceGivesTheCurveOfOneAlone) {
  // Two callers (two engines' timbre regressions) smoothing through the process-wide frame processor at
  // the same time, each into storage of its own: every curve is, bit for bit, the one a single caller
  // gets (the inverse transform writes only the caller's storage).
  constexpr int kThreads = 2;
  const int counts[kThreads] = {129, 700};  // transforms of 512 and 2048 points
  std::vector<float> values[kThreads];
  std::vector<float> expected[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    values[t].resize(static_cast<size_t>(counts[t]));
    for (int i = 0; i < counts[t]; ++i) values[t][i] = -25.0f + 9.0f * std::sin(0.21f * i + t) - 0.03f * i;
    expected[t] = Smooth(values[t], 21.5f, 0);
  }
  std::atomic<int> ready{0};
  int differing[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<float> storage(static_cast<size_t>(CepstralSmoothLength(counts[t], 0)));
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < 2000; ++round) {
        if (CepstralSmoothInto(counts[t], 21.5f, values[t].data(), 0, storage.data(), static_cast<int>(storage.size())) !=
                counts[t] ||
            !std::equal(expected[t].begin(), expected[t].end(), storage.begin())) {
          ++differing[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(differing[t], 0) << "thread " << t;
}

TEST(CepstralSmooth, NoValueLeftAfterTheSkippedOneDoesNothing) {
  float value = 1.0f;
  float* out = nullptr;
  int32_t count = -1;
  CepstralSmooth(1, 50.0f, &value, 1, &out, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(out, nullptr);
}

TEST(TimbreCorrection, MovesTowardTheTargetWithALowFrequencyOffset) {
  // Flat curves: the smoothed values equal the values, so every value moves to the target, and the
  // offset is added in full at 0 Hz, fading linearly to nothing at 500 Hz.
  const int a = 8;
  const float x = 100.0f, target = -10.0f, offset = 4.0f;
  std::vector<float> values(a, -30.0f);
  const std::vector<float> targetCurve(20, target);
  TimbreCorrection(a, x, values.data(), nullptr, 1.0f, targetCurve.data(), 20, 50.0f, offset);
  EXPECT_NEAR(values[0], target + offset, 1e-3);
  for (int i = 1; i < a; ++i) {
    const float frequency = (i + 1) * x;
    const float expected = target + (frequency < 500.0f ? offset * (1.0f - frequency / 500.0f) : 0.0f);
    EXPECT_NEAR(values[i], expected, 1e-3) << i;
  }

  // Half the amount goes half way; the offset term scales too.
  std::vector<float> half(a, -30.0f);
  TimbreCorrection(a, x, half.data(), nullptr, 0.5f, targetCurve.data(), 20, 50.0f, 0.0f);
  EXPECT_NEAR(half[5], -20.0f, 1e-3);

  // Nothing happens unless amount, spacing and target spacing are above 0.
  for (float amount : {0.0f, -1.0f}) {
    std::vector<float> untouched(a, -30.0f);
    TimbreCorrection(a, x, untouched.data(), nullptr, amount, targetCurve.data(), 20, 50.0f, offset);
    for (float v : untouched) EXPECT_EQ(v, -30.0f);
  }
  std::vector<float> untouched(a, -30.0f);
  TimbreCorrection(a, x, untouched.data(), nullptr, 1.0f, targetCurve.data(), 20, 0.0f, offset);
  TimbreCorrection(a, 0.0f, untouched.data(), nullptr, 1.0f, targetCurve.data(), 20, 50.0f, offset);
  for (float v : untouched) EXPECT_EQ(v, -30.0f);
}

}  // namespace
}  // namespace NPW
