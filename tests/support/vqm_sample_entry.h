#pragma once

// VQM sample entries of synthetic recordings for tests and benchmarks: the loop buffer made from the
// samples, the frame count with the duration it implies, and an empty region for the caller's frames.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/aligned.h"
#include "sms/region.h"
#include "voicedb/vqm_samples.h"

namespace tkz::test {

// The entry plays `samples`: its loop buffer holds them with the room the loop reads past the end.
inline void SetLoopAudio(TKZ5::VQMSampleEntry& entry, const std::vector<int16_t>& samples) {
  const auto n = static_cast<int32_t>(samples.size());
  entry.loopBuffer = tkz::platform::MakeAlignedArray<float>(samples.size() + 65536);
  TKZ5::MakeLoopBuffer(samples.data(), entry.loopBuffer.get(), n);
  entry.loopSampleCount = n;
}

// The entry has `frames` analysed frames: its duration is frames + 128 hops of 256 samples at 44.1 kHz.
inline void SetFrameCount(TKZ5::VQMSampleEntry& entry, int32_t frames) {
  entry.frameCount = frames;
  entry.duration = static_cast<float>((frames + 128) * (256.0 / 44100.0));
}

// An entry of `frames` frames over `samples` at the given sample parameter, its region still empty.
inline TKZ5::VQMSampleEntry SampleEntry(float sampleParameter, int32_t frames, const std::vector<int16_t>& samples) {
  TKZ5::VQMSampleEntry entry;
  entry.sampleParameter = sampleParameter;
  SetFrameCount(entry, frames);
  SetLoopAudio(entry, samples);
  entry.region = std::make_unique<TKZ5::CSMSRegion>();
  return entry;
}

}  // namespace tkz::test
