/*
 * Computes time-domain features of the 2 x hop segment around the ring's read index and writes
 * them into the frame's feature block. It first clears the block, then takes the segment mean and
 * the largest deviation from it, which sets a slack. One pass then counts zero crossings per tenth
 * of the segment and changes of curvature direction beyond that slack. The counts become rates
 * scaled to 44.1 kHz and the squares become a level in linear and dB form, while the memory shifts
 * its dB history and keeps the clip flag that picks the next threshold.
 */
#include "npw/analysis/frame_features.h"

#include <algorithm>
#include <cmath>

#include "npw/sms/frame_layout.h"

int PrepareFrameFeatures(NPW::CSMSFrame& frame, const float* ring, int ringLength, int readIndex, int hop,
                         double sampleRate, const FrameFeatureSettings& settings, FrameFeatureMemory& memory) {
  if (!frame.featureBlock) frame.featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
  frame.mask |= NPW::FrameBits::FeatureBlock;
  NPW::FeatureBlockRecord& block = *frame.featureBlock;
  block = NPW::FeatureBlockRecord{};
  block.Word(5) = -1.0f;

  const int length = 2 * hop;
  // With features off or a segment that does not fit the ring, the frame keeps only the cleared
  // block, with word 5 at -1.
  if (!settings.enabled || ring == nullptr || hop < 2 || ringLength < length) return 0;
  const int last = length - 1;  // e
  // The double modulo keeps a negative offset in range: readIndex 10, hop 64 and ringLength 1024
  // give start 970.
  const int start = static_cast<int>(((static_cast<long long>(readIndex) - hop) % ringLength + ringLength) % ringLength);
  auto sample = [&](int k) {  // x_k, k may be -1 (the ring sample before the segment)
    return static_cast<double>(ring[((start + k) % ringLength + ringLength) % ringLength]);
  };

  double mean = 0.0;
  for (int k = 0; k <= last; ++k) mean += sample(k);
  mean /= length;
  double spread = 0.0;
  for (int k = 0; k <= last; ++k) spread = std::max(spread, std::fabs(sample(k) - mean));
  const double slack = std::max(1.0, 0.1 * spread);  // NaN spreads leave the slack at 1

  double squares = 0.0, largest = -100000.0, smallest = 100000.0;
  int crossings = 0, changes = 0;
  int buckets[10] = {};
  // The starting curvature state comes from the first slope, so a change is counted only on a
  // later reversal.
  int state = sample(1) >= sample(0) ? 1 : 0;
  for (int k = 0; k <= last; ++k) {
    const double x = sample(k);
    squares += (x - mean) * (x - mean);
    largest = std::max(largest, x);
    smallest = std::min(smallest, x);
    // The curvature step looks one sample past the segment's end; crossings stop before it.
    const double next = sample(k + 1);
    if (k < last && ((next - mean) * (x - mean) < 0.0 || x == mean)) {
      ++crossings;
      // The bucket is the crossing's tenth of the segment: with last 7, k 3 gives floor(4.28) =
      // bucket 4.
      ++buckets[std::min(9, static_cast<int>(std::floor(static_cast<double>(k) / last * 10.0)))];
    }
    const double ahead = next - x, behind = x - sample(k - 1);
    // Within the slack the previous state is kept, so small wiggles count no change.
    const int newState = ahead > behind + slack ? 1 : ahead < behind - slack ? 0 : state;
    if (newState != state) ++changes;
    state = newState;
  }

  if (crossings > 0) {
    const double share = crossings / 10.0;
    double unevenness = 0.0;
    for (int b : buckets) unevenness += std::fabs(b - share);
    // This sums the buckets' distance from an even share, relative to that share: 10 crossings all
    // in one bucket give (9 + 9) / 10 / 1 = 1.8, and an even spread gives 0.
    block.Word(133) = static_cast<float>(unevenness / 10.0 / share);
  }
  const double rateScale = sampleRate != 44100.0 ? sampleRate / 44100.0 : 1.0;
  block.Word(1) = static_cast<float>(crossings / static_cast<double>(last - 1) * rateScale);
  block.Word(2) = static_cast<float>(changes / static_cast<double>(last - 1) * rateScale);
  // Every sample of the segment counts once in the level.
  const double level = squares / last / 32768.0 / 32768.0;
  block.Word(3) = static_cast<float>(level);
  // The dB level is capped at 0, and silence stores -500.
  block.Word(6) = std::min(0.0f, level > 0.0 ? static_cast<float>(10.0 * std::log10(level)) : -500.0f);

  memory.levelHistory[0] = memory.levelHistory[1];
  memory.levelHistory[1] = memory.levelHistory[2];
  memory.levelHistory[2] = block.Word(6);

  const double threshold = memory.clipFlag != 0 ? settings.clipReleaseThreshold : settings.clipThreshold;
  // Both the positive and the negative peak must reach the threshold, and the release threshold
  // applies while the previous frame was clipped.
  const bool clipped = largest >= threshold && -smallest >= threshold;
  block.Word(4) = clipped ? 1.0f : 0.0f;
  memory.clipFlag = clipped ? 1 : 0;
  return 0;
}
