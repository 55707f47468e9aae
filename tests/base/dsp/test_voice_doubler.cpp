#include "base/dsp/voice_doubler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace TKZ5 {
namespace {

// Stands in for the engine's track timeline: one value for every curve, and a record of the last read.
struct FakeTimeline {
  float CurveValueAt(int curve, int frame) {
    lastCurve = curve;
    lastFrame = frame;
    return value;
  }
  float value = 0.0f;
  int lastCurve = -1;
  int lastFrame = -1;
};

OutputBlock BlockOf(std::initializer_list<int16_t> samples) {
  OutputBlock block;
  std::copy(samples.begin(), samples.end(), block.samples);
  block.byteCount = static_cast<int32_t>(samples.size()) * 2;
  return block;
}

OutputBlock FilledBlock(int32_t count, int16_t value) {
  OutputBlock block;
  std::fill(block.samples, block.samples + count, value);
  block.byteCount = count * 2;
  return block;
}

// Attenuation of the mixed voices at 100 Hz: ((130.81 / 100 - 1) x 0.2 + 1) x 0.55.
constexpr double kGainAt100Hz = 0.583891;

TEST(OutputBlockTest, FreshTailClaimsTheWholeSampleAreaInSixteenBitMono) {
  const OutputBlock block;
  EXPECT_EQ(block.channelCount, 1);
  EXPECT_EQ(block.byteCount, 1024);
  EXPECT_EQ(block.bytesPerSample, 2);
  EXPECT_EQ(offsetof(OutputBlock, channelCount), 1024u);
  EXPECT_TRUE(std::all_of(block.samples, block.samples + 512, [](int16_t s) { return s == 0; }));
}

TEST(VoiceDoublerTest, ConstructedDisabledWithTwoVoicesAndAnEmptyRing) {
  FakeTimeline timeline;
  const VoiceDoubler<FakeTimeline> doubler(&timeline, 44100.0f);
  EXPECT_EQ(doubler.owner, &timeline);
  EXPECT_EQ(doubler.rate, 44100.0f);
  EXPECT_EQ(doubler.halfRate, 22050.0f);
  ASSERT_EQ(doubler.ring.size(), 43520u);
  EXPECT_TRUE(std::all_of(doubler.ring.begin(), doubler.ring.end(), [](int16_t s) { return s == 0; }));
  EXPECT_EQ(doubler.writePosition, 0);
  EXPECT_EQ(doubler.enabled, 0);
  EXPECT_EQ(doubler.frequency, 0.0f);
  EXPECT_EQ(doubler.phase, 0.0);
  EXPECT_EQ(doubler.voiceCount, 2);
  EXPECT_EQ(doubler.amount, 0.5);
  EXPECT_EQ(doubler.generator.RangeCode(), 2);
}

TEST(VoiceDoublerTest, DisabledDoublerRecordsSilenceAndLeavesTheBlockAlone) {
  FakeTimeline timeline;
  VoiceDoubler<FakeTimeline> doubler(&timeline, 44100.0f);
  std::fill(doubler.ring.begin(), doubler.ring.end(), int16_t{7});
  doubler.writePosition = 43520 - 100;

  // A fresh block's tail claims all 512 slots.
  OutputBlock block = FilledBlock(512, 1234);
  block.byteCount = OutputBlock::kInitialByteCount;
  doubler.Process(block, 9, 127);
  EXPECT_TRUE(std::all_of(block.samples, block.samples + 512, [](int16_t s) { return s == 1234; }));
  EXPECT_EQ(doubler.writePosition, 412);  // wrapped round the ring
  EXPECT_EQ(doubler.ring[43519], 0);
  EXPECT_EQ(doubler.ring[411], 0);
  EXPECT_EQ(doubler.ring[412], 7);
  EXPECT_EQ(doubler.ring[43419], 7);
  // Neither the timeline nor the amount is touched while disabled.
  EXPECT_EQ(timeline.lastFrame, -1);
  EXPECT_EQ(doubler.amount, 0.5);
}

TEST(VoiceDoublerTest, DepthComesFromCurveTwelveAndTheVoiceSetting) {
  struct Case {
    float curve;
    int32_t setting;
    double amount;
  };
  constexpr Case kCases[] = {
      {0.0f, 0, 0.0},
      {0.3f, 64, 0.5 * (0.3f + 64.0 / 128.0)},  // 64 / 127 x 127.5 = 64.25 -> 64
      {0.0f, 127, 0.5},                         // 127.5 rounds away from zero to 128
      {0.3f, 127, 0.5},                         // limited to 1
      {-2.0f, 127, 0.0},                        // limited to 0
  };
  for (const Case& c : kCases) {
    FakeTimeline timeline;
    timeline.value = c.curve;
    VoiceDoubler<FakeTimeline> doubler(&timeline, 44100.0f);
    doubler.enabled = 1;
    doubler.frequency = 100.0f;
    OutputBlock block = FilledBlock(256, 0);
    doubler.Process(block, 4321, c.setting);
    EXPECT_EQ(timeline.lastCurve, 12);
    EXPECT_EQ(timeline.lastFrame, 4321);
    EXPECT_NEAR(doubler.amount, c.amount, 1e-12) << c.curve << " " << c.setting;
  }
}

TEST(VoiceDoublerTest, NewDelayIsCrossFadedInOverTheBlockThenHeld) {
  // 8000 Hz, 100 Hz, two voices: the extra voice sits 40 samples back, and 8-sample blocks draw no
  // jitter until more than 40 samples have passed.
  FakeTimeline timeline;
  VoiceDoubler<FakeTimeline> doubler(&timeline, 8000.0f);
  doubler.enabled = 1;
  doubler.frequency = 100.0f;

  // First block: from the previous delay 0 (the block itself) to delay 40 (silence so far), weights
  // 1 - l/8 and l/8; then (1000 + mix) x gain.
  OutputBlock first = FilledBlock(8, 1000);
  doubler.Process(first, 0, 0);
  constexpr int16_t kExpectedFirst[] = {1167, 1094, 1021, 948, 875, 802, 729, 656};
  for (int l = 0; l < 8; ++l) {
    EXPECT_EQ(first.samples[l], kExpectedFirst[l]) << l;
    EXPECT_EQ(first.samples[l], static_cast<int16_t>((1000 + std::trunc(1000 * (1 - l / 8.0))) * kGainAt100Hz));
  }
  EXPECT_EQ(doubler.delays[1], 40.0);
  EXPECT_EQ(doubler.ring[0], 1000);  // the ring keeps the block as it came in
  EXPECT_EQ(doubler.writePosition, 8);
  EXPECT_EQ(doubler.phase, 8.0);

  // Second block: the delay is unchanged and still reaches back before anything was recorded.
  OutputBlock second = FilledBlock(8, 1000);
  doubler.Process(second, 1, 0);
  EXPECT_TRUE(std::all_of(second.samples, second.samples + 8, [](int16_t s) { return s == 583; }));
}

TEST(VoiceDoublerTest, FractionalDelaysWeighTwoNeighboursAcrossTheRingEnd) {
  // 8050 Hz at 100 Hz with two voices: delay 40.25 samples. Input is a ramp of 100 x (n + 1).
  FakeTimeline timeline;
  VoiceDoubler<FakeTimeline> doubler(&timeline, 8050.0f);
  doubler.enabled = 1;
  doubler.frequency = 100.0f;
  OutputBlock block;
  for (int b = 0; b < 6; ++b) {
    block = BlockOf({});
    block.byteCount = 16;
    for (int l = 0; l < 8; ++l) block.samples[l] = static_cast<int16_t>(100 * (8 * b + l + 1));
    doubler.Process(block, b, 0);
  }
  // The sixth block starts at ring position 40. Sample 0 reads ring[43519] (never written, weight
  // 0.75) and ring[0] = 100 (weight 0.25): 4100 + 25. Sample 1 reads ring[0] and ring[1]:
  // 4200 + 75 + 50.
  EXPECT_EQ(block.samples[0], 2408);  // 4125 x gain
  EXPECT_EQ(block.samples[1], 2525);  // 4325 x gain
  // More than one voice period has passed: a jitter was drawn, but with amount 0 it moves nothing.
  EXPECT_EQ(doubler.delays[1], 40.25);
  EXPECT_NEAR(doubler.phase, 48.0 - 40.25, 1e-12);
}

TEST(VoiceDoublerTest, JitterDrawnOncePerPeriodStaysWithinTheRangeTimesTheAmount) {
  FakeTimeline timeline;
  VoiceDoubler<FakeTimeline> doubler(&timeline, 44100.0f);
  doubler.Reset();  // generator seed 0, range 0: jitter within -20..20
  doubler.enabled = 1;
  doubler.frequency = 441.0f;
  doubler.voiceCount = 3;  // 100 / 3 samples between voices: every 256-sample block draws
  int moved = 0;
  for (int b = 0; b < 50; ++b) {
    OutputBlock block = FilledBlock(256, 100);
    doubler.Process(block, b, 127);  // amount 0.5
    for (int k = 1; k < 3; ++k) {
      const double offset = doubler.delays[k] - k * (100.0 / 3.0);
      ASSERT_LE(std::fabs(offset), 20 * 0.5) << b << " " << k;
      if (offset != 0.0) ++moved;
    }
  }
  EXPECT_GT(moved, 90);
}

TEST(VoiceDoublerTest, SumsBeyondSixteenBitsAreHeldAtTheLimit) {
  // First block at 100 Hz: sample 0 mixes the block with itself, 30000 + 30000.
  FakeTimeline timeline;
  VoiceDoubler<FakeTimeline> doubler(&timeline, 8000.0f);
  doubler.enabled = 1;
  doubler.frequency = 100.0f;
  OutputBlock block = BlockOf({30000, -30000});
  doubler.Process(block, 0, 0);
  EXPECT_EQ(block.samples[0], static_cast<int16_t>(32767 * kGainAt100Hz));
  EXPECT_EQ(block.samples[1], static_cast<int16_t>(-32768 * kGainAt100Hz));
}

TEST(VoiceDoublerTest, NothingIsMixedWithoutAFundamentalOrASecondVoice) {
  struct Case {
    float frequency;
    int32_t voices;
  };
  constexpr Case kCases[] = {{0.0f, 2}, {-50.0f, 2}, {100.0f, 1}, {100.0f, 0}};
  for (const Case& c : kCases) {
    FakeTimeline timeline;
    VoiceDoubler<FakeTimeline> doubler(&timeline, 44100.0f);
    doubler.enabled = 1;
    doubler.frequency = c.frequency;
    doubler.voiceCount = c.voices;
    OutputBlock block = FilledBlock(256, 500);
    doubler.Process(block, 0, 64);
    EXPECT_TRUE(std::all_of(block.samples, block.samples + 256, [](int16_t s) { return s == 500; }))
        << c.frequency << " " << c.voices;
    EXPECT_EQ(doubler.ring[255], 500);
    EXPECT_EQ(doubler.writePosition, 256);
  }
}

TEST(VoiceDoublerTest, BlockTailsAreLimitedToTheSampleArea) {
  struct Case {
    int32_t channels, bytes, bytesPerSample, advance;
  };
  constexpr Case kCases[] = {
      {1, 512, 2, 256}, {1, 1024, 2, 512}, {1, 4000, 2, 512}, {0, 512, 2, 0}, {1, 512, 0, 0}, {1, -8, 2, 0},
      {2, 512, 2, 128},
  };
  for (const Case& c : kCases) {
    for (int32_t enabled : {0, 1}) {
      FakeTimeline timeline;
      VoiceDoubler<FakeTimeline> doubler(&timeline, 44100.0f);
      doubler.enabled = enabled;
      doubler.frequency = 100.0f;
      OutputBlock block;
      block.channelCount = c.channels;
      block.byteCount = c.bytes;
      block.bytesPerSample = c.bytesPerSample;
      doubler.Process(block, 0, 0);
      EXPECT_EQ(doubler.writePosition, c.advance) << c.channels << " " << c.bytes << " " << c.bytesPerSample;
    }
  }
}

TEST(VoiceDoublerTest, MoreVoicesThanDelaySlotsUseTheSlotsThereAre) {
  FakeTimeline timeline;
  VoiceDoubler<FakeTimeline> doubler(&timeline, 44100.0f);
  doubler.Reset();
  doubler.enabled = 1;
  doubler.frequency = 100.0f;
  doubler.voiceCount = 100;
  OutputBlock block = FilledBlock(256, 10);
  doubler.Process(block, 0, 0);
  EXPECT_EQ(doubler.delays[63], 63 * 44100.0 / 100.0 / 100.0);
  // The members after the delays are intact.
  EXPECT_EQ(doubler.generator.RangeCode(), 0);
  EXPECT_EQ(doubler.enabled, 1);
  EXPECT_EQ(doubler.voiceCount, 100);
}

TEST(VoiceDoublerTest, ResetClearsTheRingDelaysAndPhaseAndRestartsTheGenerator) {
  FakeTimeline timeline;
  VoiceDoubler<FakeTimeline> doubler(&timeline, 44100.0f);
  doubler.enabled = 1;
  doubler.frequency = 441.0f;
  OutputBlock block = FilledBlock(256, 300);
  doubler.Process(block, 0, 127);
  ASSERT_NE(doubler.delays[1], 0.0);
  doubler.Reset();
  EXPECT_EQ(doubler.writePosition, 0);
  EXPECT_EQ(doubler.phase, 0.0);
  EXPECT_EQ(doubler.delays[1], 0.0);
  EXPECT_TRUE(std::all_of(doubler.ring.begin(), doubler.ring.end(), [](int16_t s) { return s == 0; }));
  EXPECT_EQ(doubler.generator.Seed(), 0u);
  EXPECT_EQ(doubler.generator.RangeCode(), 0);
  EXPECT_EQ(doubler.generator.Low(), -20);
  EXPECT_EQ(doubler.generator.High(), 20);
  // Settings are kept.
  EXPECT_EQ(doubler.enabled, 1);
  EXPECT_EQ(doubler.frequency, 441.0f);
}

TEST(VoiceDoublerTest, NullOwnerReadsTheCurveDefault) {
  VoiceDoubler<FakeTimeline> doubler(nullptr, 44100.0f);
  doubler.enabled = 1;
  doubler.frequency = 100.0f;
  OutputBlock block = FilledBlock(256, 0);
  doubler.Process(block, 0, 127);
  EXPECT_EQ(doubler.amount, 0.5);
}

}  // namespace
}  // namespace TKZ5
