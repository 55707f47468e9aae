#include "npw/base/pitch_mark_f0_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "npw/analysis/frame_slot.h"

namespace {

// The driver's rings hold at least one second: the 30-entry extremum history must span well under
// half the ring, or its oldest entries look newer than the read position to the picker.
constexpr int kRing = 44100;
constexpr int kRate = 44100;
constexpr int kHop = 256;

// A driver in miniature: the band-passed ring filled hop by hop, one frame per hop, the frame time
// 1024 samples behind the newest sample (the centre of an analysis window), so that the peaks up to
// the frame are followed by newer ones.
struct Driver {
  std::vector<double> ring = std::vector<double>(kRing, 0.0);
  std::vector<float> input = std::vector<float>(kRing, 0.0f);
  PitchMarkF0Estimator estimator{nullptr, input.data(), ring.data(), kRing, kRate};
  std::vector<FrameSlot> slots = std::vector<FrameSlot>(1);
  long long written = 0;

  Driver() {
    slots[0].frame->time = 0.0;
    slots[0].peaks.count = 1;
    slots[0].peaks.table[0].frequency = 200.0f;
    slots[0].peaks.table[0].magnitude = -20.0f;
  }
  // Feeds one hop of signal(t) and processes the frame; returns the frame's pitch.
  template <typename Signal>
  float Frame(Signal signal, const PitchMarkControls& controls, float* running = nullptr) {
    for (int k = 0; k < kHop; ++k, ++written) ring[written % kRing] = signal(written);
    const double writeTime = static_cast<double>(written) / kRate;
    float out = 0.0f;
    estimator.Process(slots.data(), &out, writeTime - 1024.0 / kRate, static_cast<int>(written % kRing), writeTime,
                      controls);
    if (running != nullptr) *running = out;
    return slots[0].frame->pitch;
  }
};

double Voice(long long n, double f0) {
  const double t = static_cast<double>(n) / kRate;
  return 8000.0 * std::sin(2 * std::numbers::pi * f0 * t) + 2500.0 * std::sin(2 * std::numbers::pi * 2 * f0 * t + 0.5);
}

TEST(PitchMarkF0Estimator, FollowsAPeriodicSignal) {
  for (double f0 : {110.0, 180.0, 200.0, 220.0, 330.0, 400.0}) {
    Driver driver;
    float pitch = 0.0f;
    // 200 hops cross the ring end once.
    for (int frame = 0; frame < 200; ++frame) pitch = driver.Frame([&](long long n) { return Voice(n, f0); }, {});
    EXPECT_NEAR(pitch, f0, 0.03 * f0) << f0;
    EXPECT_GE(driver.estimator.consistentCount, 4) << f0;
  }
}

TEST(PitchMarkF0Estimator, SwitchedOffFramesAreUnvoicedAndReturnTheFallback) {
  Driver driver;
  PitchMarkControls off;
  off.enabled = 0.0f;
  off.fallbackF0 = 123.0f;
  float running = 0.0f;
  for (int frame = 0; frame < 30; ++frame) {
    EXPECT_EQ(driver.Frame([](long long n) { return Voice(n, 200.0); }, off, &running), 0.0f);
    EXPECT_EQ(running, 123.0f);
  }
  // A frame without peaks is unvoiced as well.
  Driver empty;
  empty.slots[0].peaks.count = 0;
  for (int frame = 0; frame < 30; ++frame) EXPECT_EQ(empty.Frame([](long long n) { return Voice(n, 200.0); }, {}), 0.0f);
}

TEST(PitchMarkF0Estimator, EstimatesAreHeldWithinTheLimits) {
  PitchMarkControls narrow;
  narrow.maxF0 = 150.0f;
  Driver high;
  float pitch = 0.0f;
  for (int frame = 0; frame < 40; ++frame) pitch = high.Frame([](long long n) { return Voice(n, 220.0); }, narrow);
  EXPECT_EQ(pitch, 150.0f);
  PitchMarkControls raised;
  raised.minF0 = 250.0f;
  Driver low;
  for (int frame = 0; frame < 40; ++frame) pitch = low.Frame([](long long n) { return Voice(n, 200.0); }, raised);
  EXPECT_EQ(pitch, 250.0f);
}

TEST(PitchMarkF0Estimator, SpectralBalanceWithoutLowOrHighPeaksKeepsTheEstimate) {
  PitchMarkControls balance;
  balance.balanceTest = 1.0f;
  Driver driver;  // its only peak lies below 1000 Hz: no high set, the test passes
  float pitch = 0.0f;
  for (int frame = 0; frame < 40; ++frame) pitch = driver.Frame([](long long n) { return Voice(n, 220.0); }, balance);
  EXPECT_NEAR(pitch, 220.0f, 6.0f);
  // Loud high peaks against quiet low ones (ratio above 0.17, no steady history yet): unvoiced.
  Driver bright;
  bright.slots[0].peaks.count = 2;
  bright.slots[0].peaks.table[1].frequency = 6000.0f;
  bright.slots[0].peaks.table[1].magnitude = -10.0f;
  bright.estimator.deviation = 0.5f;
  pitch = bright.Frame([](long long n) { return Voice(n, 200.0); }, balance);
  EXPECT_EQ(pitch, 0.0f);
}

TEST(PitchMarkF0Estimator, FlatTopsGiveOnePeakAtTheirMiddleOrFirstSample) {
  struct Case {
    int width, expected;
  } cases[] = {{1, 500}, {2, 500}, {3, 501}};
  for (const Case& c : cases) {
    Driver driver;
    for (int k = 0; k < c.width; ++k) driver.ring[500 + k] = 1000.0;
    driver.ring[499] = 500.0;
    driver.ring[500 + c.width] = 500.0;
    float out = 0.0f;
    driver.estimator.Process(driver.slots.data(), &out, 0.0, 1024, 1024.0 / kRate, PitchMarkControls{});
    EXPECT_EQ(driver.estimator.histPos[29] == c.expected || driver.estimator.histPos[28] == c.expected, true)
        << c.width;
    int peaks = 0;
    for (int k = 0; k < 30; ++k) peaks += driver.estimator.histSwing[k] > 0;
    EXPECT_EQ(peaks, 1) << c.width;
  }
}

TEST(PitchMarkF0Estimator, CloseWeakPeakRemovesTheTroughBetween) {
  Driver driver;
  std::vector<double>& x = driver.ring;
  // A strong peak at 200, a trough at 220, a weak peak at 240 (0.45 ms later), then a trough.
  x[199] = 0; x[200] = 1000; x[201] = 0;
  for (int k = 202; k < 220; ++k) x[k] = -100;
  x[220] = -500;
  for (int k = 221; k < 240; ++k) x[k] = -100;
  x[240] = 200; x[241] = -100;
  float out = 0.0f;
  driver.estimator.Process(driver.slots.data(), &out, 0.0, 1024, 1024.0 / kRate, PitchMarkControls{});
  int peaks = 0;
  bool troughAt220 = false;
  for (int k = 0; k < 30; ++k) {
    peaks += driver.estimator.histSwing[k] > 0 && driver.estimator.histPos[k] > 0;
    troughAt220 |= driver.estimator.histPos[k] == 220;
  }
  EXPECT_EQ(peaks, 1);
  EXPECT_FALSE(troughAt220);
}

// Regular peaks every 200 samples with weaker peaks between them, the estimator locked on a period of
// 160 samples. The new peak at 1000 comes 130 samples after the last weak peak (too late to be edited
// away), so it is appended; the spans the alternation check compares are those of the history before
// the peak (its troughs 100 samples apart, within 0.7 of the period), so both weak peaks go.
TEST(PitchMarkF0Estimator, AlternationCheckMeasuresTheHistoryBeforeThePeak) {
  Driver driver;
  PitchMarkF0Estimator& e = driver.estimator;
  struct Entry { int index, position; double half, swing; };
  const Entry entries[] = {{21, 550, -400, -800}, {22, 600, 600, 1000}, {23, 650, -400, -800},
                           {24, 700, 300, 700},   {25, 750, -400, -800}, {26, 800, 600, 1000},
                           {27, 850, -400, -800}, {28, 870, 300, 700},   {29, 950, -400, -800}};
  for (const Entry& entry : entries) {
    e.histPos[entry.index] = entry.position;
    e.histHalf[entry.index] = entry.half;
    e.histSwing[entry.index] = entry.swing;
  }
  e.consistentCount = 4;
  e.period[28] = e.period[29] = 160.0f;
  e.lastMarkPos = 800;
  e.scanPos = e.readPos = 990;
  driver.ring[1000] = 1200.0;  // half 600, a swing of 1000 over the trough at 950
  float out = 0.0f;
  e.Process(driver.slots.data(), &out, 1010.0 / kRate, 1010, 1010.0 / kRate, PitchMarkControls{});
  bool newPeak = false, weakPeakLeft = false;
  for (int k = 0; k < 30; ++k) {
    newPeak |= e.histPos[k] == 1000 && e.histSwing[k] > 0;
    weakPeakLeft |= (e.histPos[k] == 700 || e.histPos[k] == 870) && e.histSwing[k] > 0;
  }
  EXPECT_TRUE(newPeak);
  EXPECT_FALSE(weakPeakLeft);
  EXPECT_EQ(e.histPos[29], 1000);
  EXPECT_EQ(e.histPos[27], 800);
  EXPECT_EQ(e.histPos[25], 600);
}

TEST(PitchMarkF0Estimator, RingDistanceLiesWithinHalfTheRing) {
  std::vector<double> ring(4096, 0.0);
  std::vector<float> input(4096, 0.0f);
  PitchMarkF0Estimator estimator{nullptr, input.data(), ring.data(), 4096, kRate};
  const struct {
    int from, to, expected;
  } cases[] = {{0, 10, 10}, {10, 0, -10}, {4090, 5, 11}, {5, 4090, -11}, {0, 2048, 2048}, {0, 2049, -2047}};
  for (const auto& c : cases) EXPECT_EQ(estimator.RingDistance(c.from, c.to), c.expected) << c.from << " " << c.to;
}

TEST(PitchMarkF0Estimator, NanInfAndSilenceGiveAFiniteOrZeroPitch) {
  Driver driver;
  for (int frame = 0; frame < 20; ++frame) {
    const float pitch = driver.Frame(
        [&](long long n) { return n % 97 == 0 ? NAN : n % 89 == 0 ? INFINITY : Voice(n, 200.0); }, {});
    EXPECT_TRUE(std::isfinite(pitch));
  }
  Driver silent;
  for (int frame = 0; frame < 20; ++frame) EXPECT_EQ(silent.Frame([](long long) { return 0.0; }, {}), 0.0f);
  Driver clipped;
  for (int frame = 0; frame < 20; ++frame)
    EXPECT_TRUE(std::isfinite(clipped.Frame([](long long n) { return std::clamp(4.0 * Voice(n, 200.0), -32768.0, 32767.0); }, {})));
}

}  // namespace
