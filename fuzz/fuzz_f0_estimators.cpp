// Arbitrary audio (and arbitrary peak tables) through the F0 estimators. The first byte chooses the
// road, the next two bytes its settings; the rest is read as float samples on the 16-bit scale (NaN,
// infinities and huge values included) or, for the tracker, as peak records of 12 bytes (frequency,
// level, continuation count). Every pitch written must be 0 or finite and positive.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "npw/analysis/candidate_f0_tracker.h"
#include "npw/analysis/frame_slot.h"
#include "tools/f0_pipeline.h"

namespace {

void Check(const std::vector<float>& pitches) {
  for (float p : pitches)
    if (!(p == 0.0f || (std::isfinite(p) && p > 0.0f))) std::abort();
}

std::vector<float> Samples(const uint8_t* data, size_t size) {
  std::vector<float> samples(size / 4);
  if (!samples.empty()) std::memcpy(samples.data(), data, samples.size() * 4);
  return samples;
}

void Tracker(const uint8_t* data, size_t size, uint8_t flags) {
  TrackerSettings settings;
  settings.extendedPost = flags & 1;
  settings.whitenLevels = (flags >> 1) & 1;
  settings.holdEnabled = (flags >> 2) & 1;
  settings.holdFrames = 3;
  CandidateF0Tracker tracker(settings, 44100.0f);
  std::vector<FrameSlot> slots(tracker.Delay() + 1);
  const int count = static_cast<int>(std::min<size_t>(size / 12, NPW::kMaxSpectralPeaks));
  for (int step = 0; step < 8; ++step) {
    for (FrameSlot& slot : slots) {
      slot.frame->time = step * 0.01;
      slot.frame->featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
      slot.frame->featureBlock->Word(1) = (flags & 8) ? 0.3f : 0.02f;
      slot.frame->featureBlock->Word(3) = (flags & 16) ? 0.0f : 0.01f;
      slot.frame->featureBlock->Word(7) = (flags & 32) ? 0.95f : 0.0f;
      slot.binCount = 1024;
      for (int b = 0; b <= 1024; ++b) slot.power[b] = (b * 7 + step) % 13 == 0 ? 0.0f : 1000.0f + b;
      slot.peaks.count = count;
      for (int i = 0; i < count; ++i) {
        NPW::SpectralPeak& peak = slot.peaks.table[i];
        std::memcpy(&peak.frequency, data + 12 * i, 4);
        std::memcpy(&peak.magnitude, data + 12 * i + 4, 4);
        std::memcpy(&peak.width, data + 12 * i + 8, 4);
        peak.phase = 0.0f;
        peak.bin = 0;
      }
    }
    float out = 0.0f;
    tracker.Process(slots.data(), &out, step * 0.01, TrackerControls{});
    Check({out});
    if (tracker.snapshotActive) {
      for (int i = 0; i < 3; ++i) tracker.Process(slots.data(), &out, step * 0.01, TrackerControls{});
      tracker.EndSnapshot();
    }
    for (const FrameSlot& slot : slots) Check({slot.frame->pitch});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t road = data[0] % 4, a = data[1], b = data[2];
  data += 3;
  size -= 3;
  if (road == 2) {
    Tracker(data, size, a);
    return 0;
  }
  const std::vector<float> samples = Samples(data, std::min<size_t>(size, 4 * 8192));
  // The default mode and modes 0, 1, 3 run on pipelines kept from input to input (each input
  // continues one long stream), since building their transform plans costs more than an input.
  if (road == 3) {
    static FramePipeline* pipelines[3] = {new FramePipeline(0, 44100.0f), new FramePipeline(1, 44100.0f),
                                          new FramePipeline(3, 44100.0f)};
    Check(pipelines[a % 3]->Run(samples));
    return 0;
  }
  if (road == 0) {
    static DecimatedPipeline* pipeline = new DecimatedPipeline(DecimatedF0Settings{}, 44100.0f);
    Check(pipeline->Run(samples));
    return 0;
  }
  DecimatedF0Settings settings;
  float rate = 44100.0f;
  {
    const int variants[] = {0, 1, 3, 4, 10};
    const float rates[] = {44100.0f, 48000.0f, 22050.0f, 16000.0f, 11025.0f, 8000.0f, 96000.0f};
    settings.variant = variants[a % 5];
    settings.shortLookAhead = (a / 5) % 2;
    rate = rates[b % 7];
  }
  DecimatedPipeline pipeline(settings, rate);
  if (b & 0x80) {
    pipeline.controls = [b](double) {
      DecimatedF0Controls c;
      c.acceptAll = b & 1;
      c.forceUnvoiced = (b >> 1) & 1;
      c.useFixed = (b >> 2) & 1;
      c.minF0 = (b & 8) ? -5.0f : 40.0f;
      c.maxF0 = (b & 16) ? 1e30f : 1000.0f;
      return c;
    };
  }
  Check(pipeline.Run(samples));
  return 0;
}
