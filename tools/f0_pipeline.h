#pragma once

// A minimal frame pipeline for the decimated F0 estimator (mode 4), as the analysis driver runs it:
// input pulled in blocks of 128 samples into a one-second input ring and into the estimator, a frame
// every hop (512 samples) whose time-domain features are computed on the input ring, slots that move
// one place per frame (the newest at index delay), and the estimate made once the input reaches the
// estimator's look-ahead. Frames leave the pipeline from slot 0 with their final pitch.
//
//   DecimatedPipeline pipeline(DecimatedF0Settings{}, 44100.0f);
//   std::vector<float> pitches = pipeline.Run(samples);   // one pitch (Hz, 0 unvoiced) per frame
//
// Used by tools/f0_eval, the estimator's tests and its benchmark.

#include <algorithm>
#include <functional>
#include <vector>

#include "npw/analysis/decimated_f0_estimator.h"
#include "npw/analysis/frame_features.h"
#include "npw/analysis/frame_slot.h"

class DecimatedPipeline {
 public:
  static constexpr int kHop = 512;
  static constexpr int kBlock = 128;

  DecimatedPipeline(const DecimatedF0Settings& settings, float sampleRate)
      : estimator(settings, sampleRate), rate(sampleRate), ring(static_cast<size_t>(sampleRate > 1.0f ? sampleRate : 1.0f)),
        slots(estimator.delay + 1) {}

  // Controls for every frame (default: the parameter set's defaults).
  std::function<DecimatedF0Controls(double frameTime)> controls = [](double) { return DecimatedF0Controls{}; };

  // Runs every frame whose look-ahead the signal covers (the signal is padded with zeros to flush the
  // last frames) and returns the final pitch of each frame, in order.
  std::vector<float> Run(const std::vector<float>& samples) {
    std::vector<float> pitches;
    const long long lookAhead = estimator.LookAheadSamples();
    const long long frames = static_cast<long long>(samples.size()) / kHop;
    for (long long frame = 0; frame < frames + estimator.delay; ++frame) {
      const long long centre = frame * kHop;
      while (pulled < centre + std::max<long long>(lookAhead, kHop)) Pull(samples);
      std::rotate(slots.begin(), slots.begin() + 1, slots.end());
      if (slots.front().HoldsFrame()) pitches.push_back(slots.front().frame->pitch);
      FrameSlot& newest = slots.back();
      newest.frame->time = static_cast<double>(centre) / rate;
      newest.frame->pitch = 0.0f;
      newest.frame->mask = 0;
      PrepareFrameFeatures(*newest.frame, ring.data(), static_cast<int>(ring.size()),
                           static_cast<int>(centre % static_cast<long long>(ring.size())), kHop, rate,
                           FrameFeatureSettings{true, 32000, 30000}, memory);
      estimator.Estimate(newest.frame->time, slots.data(), controls(newest.frame->time));
    }
    for (size_t i = 0; i + 1 < slots.size() && pitches.size() < static_cast<size_t>(frames); ++i)
      if (slots[i].HoldsFrame()) pitches.push_back(slots[i].frame->pitch);
    pitches.resize(std::min<size_t>(pitches.size(), static_cast<size_t>(frames)));
    return pitches;
  }

  DecimatedF0Estimator estimator;

 private:
  void Pull(const std::vector<float>& samples) {
    float block[kBlock];
    for (int i = 0; i < kBlock; ++i) {
      const long long at = pulled + i;
      block[i] = at < static_cast<long long>(samples.size()) ? samples[at] : 0.0f;
      ring[at % static_cast<long long>(ring.size())] = block[i];
    }
    estimator.Feed(block, kBlock);
    pulled += kBlock;
  }

  float rate;
  std::vector<float> ring;
  std::vector<FrameSlot> slots;
  FrameFeatureMemory memory;
  long long pulled = 0;
};
