#include "npw/analysis/frame_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "npw/analysis/frame_slot.h"
#include "npw/sms/frame_layout.h"

namespace {

constexpr int kHop = 256;

// A ring holding `signal` so that the segment (2 x hop samples ending hop after readIndex) starts at
// ring position `start`.
struct Ring {
  std::vector<float> samples;
  int readIndex;
};
Ring Place(const std::vector<float>& segment, int ringLength, int start) {
  Ring ring{std::vector<float>(ringLength, 12345.0f), (start + kHop) % ringLength};
  for (size_t k = 0; k < segment.size(); ++k) ring.samples[(start + k) % ringLength] = segment[k];
  // The sample before the segment takes part in the first curvature step.
  ring.samples[(start + ringLength - 1) % ringLength] = segment[0];
  // So does the sample after it, in the last one: the segment's slope continued, which changes nothing.
  const size_t n = segment.size();
  ring.samples[(start + n) % ringLength] = 2.0f * segment[n - 1] - segment[n - 2];
  return ring;
}

std::vector<float> Sine(double frequency, double amplitude, double rate = 44100.0) {
  std::vector<float> x(2 * kHop);
  for (int k = 0; k < 2 * kHop; ++k) x[k] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * k / rate + 0.1));
  return x;
}

struct Result {
  NPW::CSMSFrame frame;
  FrameFeatureMemory memory;
};

void Analyse(Result& r, const Ring& ring, double rate, const FrameFeatureSettings& settings) {
  PrepareFrameFeatures(r.frame, ring.samples.data(), static_cast<int>(ring.samples.size()), ring.readIndex, kHop, rate,
                       settings, r.memory);
}

const FrameFeatureSettings kOn{true, 32000, 30000};

TEST(FrameFeatures, SilenceCrossesAtEverySampleButHasNoCurvatureOrLevel) {
  Result r;
  Analyse(r, Place(std::vector<float>(2 * kHop, 0.0f), 2048, 100), 44100.0, kOn);
  ASSERT_TRUE(r.frame.Has(NPW::FrameBits::FeatureBlock));
  const auto& b = *r.frame.featureBlock;
  const int e = 2 * kHop - 1;
  EXPECT_FLOAT_EQ(b.Word(1), static_cast<float>(e) / (e - 1));
  EXPECT_EQ(b.Word(2), 0.0f);
  EXPECT_EQ(b.Word(3), 0.0f);
  EXPECT_EQ(b.Word(6), -500.0f);
  EXPECT_EQ(b.Word(5), -1.0f);
  EXPECT_EQ(r.memory.levelHistory[2], -500.0f);
}

TEST(FrameFeatures, CurvatureOfTheLastSampleLooksPastTheSegment) {
  // A rising ramp (curvature state 1 from its start) has no changes until the sample after it bends down.
  std::vector<float> ramp(2 * kHop);
  for (int k = 0; k < 2 * kHop; ++k) ramp[k] = static_cast<float>(10 * k - 2000);
  Ring straight = Place(ramp, 2048, 100);
  Result plain;
  Analyse(plain, straight, 44100.0, kOn);
  EXPECT_EQ(plain.frame.featureBlock->Word(2), 0.0f);
  Ring bent = straight;
  bent.samples[(100 + 2 * kHop) % 2048] = -20000.0f;
  Result r;
  Analyse(r, bent, 44100.0, kOn);
  EXPECT_FLOAT_EQ(r.frame.featureBlock->Word(2), 1.0f / (2 * kHop - 2));
  EXPECT_EQ(r.frame.featureBlock->Word(1), plain.frame.featureBlock->Word(1));
}

TEST(FrameFeatures, WrappedSegmentGivesTheSameWordsAsAnUnwrappedOne) {
  const std::vector<float> x = Sine(1234.0, 9000.0);
  Result plain, wrapped;
  Analyse(plain, Place(x, 2048, 300), 44100.0, kOn);
  Analyse(wrapped, Place(x, 2048, 2048 - 100), 44100.0, kOn);
  for (int w = 1; w <= 137; ++w) EXPECT_EQ(plain.frame.featureBlock->Word(w), wrapped.frame.featureBlock->Word(w)) << w;
  // A sine of 1234 Hz crosses its mean twice a period; the level is the mean square (each sample once).
  const double periods = 1234.0 * (2 * kHop) / 44100.0;
  EXPECT_NEAR(plain.frame.featureBlock->Word(1), 2 * periods / (2 * kHop - 2), 0.004);
  EXPECT_NEAR(plain.frame.featureBlock->Word(3), 0.5 * 9000.0 * 9000.0 / 32768.0 / 32768.0, 0.002);
  EXPECT_LT(plain.frame.featureBlock->Word(133), 0.3);  // crossings spread evenly
}

TEST(FrameFeatures, ClipFlagUsesTheReleaseThresholdAfterAClippedFrame) {
  Result r;
  const FrameFeatureSettings settings{true, 32000, 20000};
  Analyse(r, Place(Sine(441.0, 32767.0), 2048, 0), 44100.0, settings);
  EXPECT_EQ(r.frame.featureBlock->Word(4), 1.0f);
  EXPECT_EQ(r.memory.clipFlag, 1);
  // 25000 is below the first threshold but above the one that holds after a clipped frame.
  Analyse(r, Place(Sine(441.0, 25000.0), 2048, 0), 44100.0, settings);
  EXPECT_EQ(r.frame.featureBlock->Word(4), 1.0f);
  Analyse(r, Place(Sine(441.0, 15000.0), 2048, 0), 44100.0, settings);
  EXPECT_EQ(r.frame.featureBlock->Word(4), 0.0f);
  Analyse(r, Place(Sine(441.0, 25000.0), 2048, 0), 44100.0, settings);
  EXPECT_EQ(r.frame.featureBlock->Word(4), 0.0f);
  EXPECT_EQ(r.memory.clipFlag, 0);
}

TEST(FrameFeatures, RatesScaleWithTheSampleRateAndTheLevelHistoryMoves) {
  const Ring ring = Place(Sine(800.0, 5000.0), 2048, 10);
  Result at44, at22;
  Analyse(at44, ring, 44100.0, kOn);
  Analyse(at22, ring, 22050.0, kOn);
  EXPECT_FLOAT_EQ(at22.frame.featureBlock->Word(1), 0.5f * at44.frame.featureBlock->Word(1));
  EXPECT_FLOAT_EQ(at22.frame.featureBlock->Word(2), 0.5f * at44.frame.featureBlock->Word(2));
  Analyse(at44, Place(std::vector<float>(2 * kHop, 0.0f), 2048, 0), 44100.0, kOn);
  EXPECT_EQ(at44.memory.levelHistory[2], -500.0f);
  EXPECT_EQ(at44.memory.levelHistory[1], at22.memory.levelHistory[2]);
  EXPECT_LT(at44.memory.levelHistory[1], 0.0f);
}

TEST(FrameFeatures, DisabledOrUnfittingSegmentsLeaveTheClearedBlockAndTheMemory) {
  const Ring ring = Place(Sine(441.0, 32767.0), 2048, 0);
  Result r;
  r.memory.levelHistory[2] = -7.0f;
  r.memory.clipFlag = 1;
  r.frame.featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
  r.frame.featureBlock->Word(1) = 99.0f;
  Analyse(r, ring, 44100.0, FrameFeatureSettings{false, 1, 1});
  for (int w = 1; w <= 137; ++w) EXPECT_EQ(r.frame.featureBlock->Word(w), w == 5 ? -1.0f : 0.0f) << w;
  EXPECT_EQ(r.memory.levelHistory[2], -7.0f);
  EXPECT_EQ(r.memory.clipFlag, 1);
  // A hop of 1, or a segment longer than the ring, is not analysed.
  PrepareFrameFeatures(r.frame, ring.samples.data(), 2048, 0, 1, 44100.0, kOn, r.memory);
  PrepareFrameFeatures(r.frame, ring.samples.data(), 300, 0, kHop, 44100.0, kOn, r.memory);
  EXPECT_EQ(r.frame.featureBlock->Word(1), 0.0f);
  EXPECT_EQ(r.memory.clipFlag, 1);
}

TEST(FrameFeatures, NanInfAndSilenceNeverFault) {
  std::vector<float> x = Sine(300.0, 1000.0);
  x[7] = NAN;
  x[30] = INFINITY;
  Result r;
  Analyse(r, Place(x, 1024, 1000), 44100.0, kOn);
  EXPECT_TRUE(std::isfinite(r.frame.featureBlock->Word(1)));
  EXPECT_LE(r.frame.featureBlock->Word(6), 0.0f);
}

TEST(FrameSlot, StartsEmptyWithItsArrays) {
  FrameSlot slot;
  EXPECT_FALSE(slot.HoldsFrame());
  EXPECT_EQ(slot.binCount, 0);
  ASSERT_NE(slot.power, nullptr);
  ASSERT_NE(slot.spectrum, nullptr);
  ASSERT_NE(slot.peaks.table, nullptr);  // room for every peak of a frame from the start
  EXPECT_EQ(slot.peaks.count, 0);
  slot.frame->time = 0.0;
  EXPECT_TRUE(slot.HoldsFrame());
}

}  // namespace
