#include "npw/analysis/correlation_f0_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "npw/analysis/frame_slot.h"

namespace {

std::vector<float> Tone(int n, double f0, double amplitude, double rate = 44100.0) {
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) {
    double v = 0.0;
    for (int h = 1; h <= 12; ++h) v += std::sin(2 * std::numbers::pi * h * f0 * i / rate + 0.3 * h) / h;
    x[i] = static_cast<float>(amplitude * v);
  }
  return x;
}

struct Fixture {
  CorrelationF0Estimator estimator{nullptr, 44100.0f};
  std::vector<FrameSlot> slots = std::vector<FrameSlot>(1);
  Fixture() { slots[0].frame->time = 0.0; }
  float Run(const std::vector<float>& block) {
    estimator.Process(slots.data(), block.data());
    return slots[0].frame->pitch;
  }
  float Clarity() const { return slots[0].frame->featureBlock->Word(9); }
};

TEST(CorrelationF0Estimator, FindsTheFundamentalOfHarmonicTones) {
  for (double f0 : {90.0, 150.0, 220.0, 330.0, 440.0, 700.0}) {
    Fixture f;
    EXPECT_EQ(f.estimator.BlockLength(), 3009);
    EXPECT_EQ(f.estimator.CopyOffset(), 1504);
    const float pitch = f.Run(Tone(3009, f0, 8000.0));
    EXPECT_NEAR(pitch, f0, 0.02 * f0) << f0 << " clarity " << f.Clarity();
  }
}

// The amplitude of a 220 Hz tone whose clarity is `target` (clarity rises with the level).
double AmplitudeFor(Fixture& probe, float target) {
  double lo = 1.0, hi = 1000.0;
  for (int i = 0; i < 40; ++i) {
    const double mid = std::sqrt(lo * hi);
    probe.Run(Tone(3009, 220.0, mid));
    (probe.Clarity() < target ? lo : hi) = mid;
  }
  return std::sqrt(lo * hi);
}

TEST(CorrelationF0Estimator, VoicingHasHysteresis) {
  Fixture probe;
  const std::vector<float> at045 = Tone(3009, 220.0, AmplitudeFor(probe, 0.45f));
  const std::vector<float> at047 = Tone(3009, 220.0, AmplitudeFor(probe, 0.47f));
  const std::vector<float> at050 = Tone(3009, 220.0, AmplitudeFor(probe, 0.50f));
  const std::vector<float> at052 = Tone(3009, 220.0, AmplitudeFor(probe, 0.52f));

  Fixture f;
  EXPECT_EQ(f.Run(at050), 0.0f);  // above the threshold but not above it plus the hysteresis
  EXPECT_NEAR(f.Clarity(), 0.50f, 0.005f);
  EXPECT_NEAR(f.Run(at052), 220.0f, 5.0f);  // one frame above 0.51 turns voicing on
  EXPECT_NEAR(f.Run(at047), 220.0f, 5.0f);  // 0.47 is not below 0.46
  EXPECT_NEAR(f.Run(at045), 220.0f, 5.0f);  // one frame below 0.46 is not enough
  EXPECT_NEAR(f.Run(at047), 220.0f, 5.0f);  // and the count starts again
  EXPECT_NEAR(f.Run(at045), 220.0f, 5.0f);
  EXPECT_EQ(f.Run(at045), 0.0f);            // the second in a row turns it off
}

TEST(CorrelationF0Estimator, SilenceBadSamplesAndFundamentalsOutsideTheBand) {
  Fixture f;
  EXPECT_NEAR(f.Run(Tone(3009, 220.0, 8000.0)), 220.0f, 5.0f);
  EXPECT_EQ(f.Run(std::vector<float>(3009, 0.0f)), 0.0f);
  EXPECT_EQ(f.Clarity(), 0.0f);
  EXPECT_EQ(f.estimator.voiced, 0);
  // A fundamental above the top of the evidence band (about 2.2 kHz) cannot be chosen.
  const float high = f.Run(Tone(3009, 3000.0, 8000.0));
  EXPECT_TRUE(high == 0.0f || std::fabs(high - 3000.0f) > 300.0f) << high;
  std::vector<float> bad = Tone(3009, 220.0, 8000.0);
  bad[100] = NAN;
  bad[200] = INFINITY;
  EXPECT_TRUE(std::isfinite(f.Run(bad)));
  std::vector<float> clipped = Tone(3009, 220.0, 60000.0);
  for (float& x : clipped) x = std::clamp(x, -32768.0f, 32767.0f);
  const float pitch = f.Run(clipped);
  EXPECT_TRUE(std::isfinite(pitch));
  // The 22050 Hz block sizes.
  CorrelationF0Estimator low(nullptr, 22050.0f);
  EXPECT_EQ(low.BlockLength(), 1505);
  EXPECT_EQ(low.CopyOffset(), 752);
}

}  // namespace
