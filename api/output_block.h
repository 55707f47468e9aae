#pragma once

#include <cstdint>

namespace TKZ5 {

// One engine's output of one render call: the 16-bit mono samples of a frame at 44,100 Hz followed
// by a tail that says how much of the sample area is in use. The engine table keeps one per slot.
struct OutputBlock {
  static constexpr int32_t kSampleSlots = 512;
  // The tail of a block that has not rendered yet claims the whole sample area; each rendered frame
  // sets the byte count to 2 x 256.
  static constexpr int32_t kInitialByteCount = 1024;

  int16_t samples[kSampleSlots] = {};
  int32_t channelCount = 1;
  int32_t byteCount = kInitialByteCount;
  // 2: 16-bit samples.
  int32_t bytesPerSample = 2;
};

static_assert(sizeof(OutputBlock) == 2 * OutputBlock::kSampleSlots + 3 * 4, "samples then three int32 fields");

}  // namespace TKZ5
