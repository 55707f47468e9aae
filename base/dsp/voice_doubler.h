#pragma once

#include <cstdint>
#include <vector>

#include "api/output_block.h"
#include "base/random/random_generators.h"

namespace TKZ5 {

// A doubling effect for one engine's output: the frame just rendered is kept in a ring of about one
// second, and copies of it delayed by whole fractions of the fundamental period (one per extra
// voice, with a Gaussian jitter drawn once per period) are mixed back in and the sum attenuated. The
// depth of the jitter follows control curve 12 of the owning timeline plus a 0..127 voice setting.
//
// Everything except the timeline lives here; VoiceDoubler below adds the owner.
struct VoiceDoublerBase {
  static constexpr int32_t kRingLength = 43520;
  static constexpr int32_t kMaxVoices = 64;
  // Reference pitch of the attenuation: C3, where the mixed voices are scaled by 0.55.
  static constexpr double kReferenceFrequency = 130.81;

  explicit VoiceDoublerBase(float sampleRate);

  // Write position 0, ring and delays cleared, generator seed 0 and range 0, phase 0.
  void Reset();

  // Copies the block's samples into the ring (zeros while disabled) and, when enabled with at least
  // two voices and a fundamental frequency set, mixes the delayed voices into the block. depthCurve
  // is the owner's control curve 12 at the block's frame; doublingSetting the 0..127 voice setting.
  // The block's sample count comes from its tail and is limited to its 512 sample slots; a tail with
  // no channels or no bytes per sample counts no samples.
  void ProcessBlock(OutputBlock& block, float depthCurve, int32_t doublingSetting);

  float rate;
  float halfRate;
  std::vector<int16_t> ring;
  int32_t writePosition = 0;
  double delays[kMaxVoices] = {};
  CRandomGen generator;
  int32_t enabled = 0;
  // Fundamental frequency in Hz; 0 until set, and the voices are not mixed while it is not positive.
  float frequency = 0.0f;
  // Samples since the last jitter draw.
  double phase = 0.0;
  int32_t voiceCount = 2;
  // Jitter depth 0..0.5, set by each enabled ProcessBlock.
  double amount = 0.5;

 private:
  double ReadRing(int32_t start, int32_t offset, double delay) const;
  void Advance(int32_t count) { writePosition = (writePosition + count) % kRingLength; }
};

// The doubler of one engine. Timeline is the engine's track timeline (not owned), read through
// `float CurveValueAt(int curve, int frame)`; a null owner reads as the curve's default, 0.
template <class Timeline>
struct VoiceDoubler : VoiceDoublerBase {
  static constexpr int kDepthCurve = 12;

  VoiceDoubler(Timeline* timeline, float sampleRate) : VoiceDoublerBase(sampleRate), owner(timeline) {}

  void Process(OutputBlock& block, int32_t frameIndex, int32_t doublingSetting) {
    const float depthCurve =
        enabled != 0 && owner != nullptr ? static_cast<float>(owner->CurveValueAt(kDepthCurve, frameIndex)) : 0.0f;
    ProcessBlock(block, depthCurve, doublingSetting);
  }

  Timeline* owner;
};

}  // namespace TKZ5
