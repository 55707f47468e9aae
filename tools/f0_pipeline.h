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
// FramePipeline does the same for the other estimators, with a spectrum and its peaks per frame
// (a 4097-sample Blackman-Harris window centred on the frame) and the pitch-mark estimator's
// band-filtered ring: mode 0 (pitch marks), 1 (candidate tracker) and 3 (correlation).
//
// Used by tools/f0_eval, the estimators' tests and bench/bench_f0_estimators.cpp.

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "npw/analysis/candidate_f0_tracker.h"
#include "npw/analysis/correlation_f0_estimator.h"
#include "npw/analysis/decimated_f0_estimator.h"
#include "npw/analysis/frame_features.h"
#include "npw/analysis/frame_slot.h"
#include "npw/base/pitch_mark_f0_estimator.h"
#include "npw/base/spectral_frame_processor.h"
#include "npw/base/spectral_peaks.h"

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
  // last frames) and returns the final pitch of each frame, in order. A later call continues the same
  // stream: its signal starts at the first hop boundary after the input pulled so far.
  std::vector<float> Run(const std::vector<float>& samples) {
    const long long origin = (pulled + kHop - 1) / kHop * kHop;
    const long long frames = static_cast<long long>(samples.size()) / kHop;
    std::vector<float> pitches(frames, 0.0f);
    const long long lookAhead = estimator.LookAheadSamples();
    for (long long frame = 0; frame < frames + estimator.delay; ++frame) {
      const long long centre = origin + frame * kHop;
      while (pulled < centre + std::max<long long>(lookAhead, kHop)) Pull(samples, origin);
      std::rotate(slots.begin(), slots.begin() + 1, slots.end());
      FrameSlot& newest = slots.back();
      newest.frame->time = static_cast<double>(centre) / rate;
      newest.frame->pitch = 0.0f;
      newest.frame->mask = 0;
      PrepareFrameFeatures(*newest.frame, ring.data(), static_cast<int>(ring.size()),
                           static_cast<int>(centre % static_cast<long long>(ring.size())), kHop, rate,
                           FrameFeatureSettings{true, 32000, 30000}, memory);
      estimator.Estimate(newest.frame->time, slots.data(), controls(newest.frame->time));
      // The correction may still change a frame while it is held; the last value written is final.
      for (const FrameSlot& slot : slots) {
        if (!slot.HoldsFrame()) continue;
        const long long index = std::llround(slot.frame->time * rate / kHop) - origin / kHop;
        if (index >= 0 && index < frames) pitches[index] = slot.frame->pitch;
      }
    }
    return pitches;
  }

  DecimatedF0Estimator estimator;

 private:
  void Pull(const std::vector<float>& samples, long long origin) {
    float block[kBlock];
    for (int i = 0; i < kBlock; ++i) {
      const long long at = pulled + i, relative = at - origin;
      block[i] = relative >= 0 && relative < static_cast<long long>(samples.size()) ? samples[relative] : 0.0f;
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

// The analysis's input filter for the pitch-mark estimator: a second-order low-pass, a second-order
// high-pass, two first-order low-passes and a gain of 5 limited to the 16-bit range; the state runs
// across blocks.
class PitchMarkInputFilter {
 public:
  double Next(double x) {
    double y = 0.00295752 * x + 0.00591504 * s_[0] + 0.00295752 * s_[1] + 1.84036 * s_[2] - 0.852189 * s_[3];
    s_[1] = s_[0]; s_[0] = x; s_[3] = s_[2]; s_[2] = y; x = y;
    y = 0.994624 * x - 1.98925 * s_[4] + 0.994624 * s_[5] + 1.98922 * s_[6] - 0.989276 * s_[7];
    s_[5] = s_[4]; s_[4] = x; s_[7] = s_[6]; s_[6] = y; x = y;
    y = 0.00707352 * (x + s_[8]) + 0.985853 * s_[9];
    s_[8] = x; s_[9] = y; x = y;
    y = 0.0209273 * (x + s_[10]) + 0.958145 * s_[11];
    s_[10] = x; s_[11] = y;
    const double out = std::clamp(5.0 * y, -32768.0, 32768.0);
    return std::isfinite(out) ? out : 0.0;
  }

 private:
  double s_[12] = {};
};

class FramePipeline {
 public:
  static constexpr int kHop = 512;
  static constexpr int kBlock = 128;
  static constexpr int kWindow = 4097;

  FramePipeline(int mode, float sampleRate)
      : mode_(mode), rate_(sampleRate), ringLength_(static_cast<int>(sampleRate)), ring_(ringLength_),
        filtered_(ringLength_), processor_(std::make_unique<NPW::SpectralFrameProcessor>(nullptr, 0, 0)),
        window_(kWindow) {
    if (mode == 0) {
      pitchMarks_ = std::make_unique<PitchMarkF0Estimator>(nullptr, ring_.data(), filtered_.data(), ringLength_,
                                                           static_cast<int32_t>(sampleRate));
      slots_ = std::vector<FrameSlot>(1);
    } else if (mode == 1) {
      tracker_ = std::make_unique<CandidateF0Tracker>(TrackerSettings{}, sampleRate);
      slots_ = std::vector<FrameSlot>(tracker_->Delay() + 1);
    } else {
      correlation_ = std::make_unique<CorrelationF0Estimator>(nullptr, sampleRate);
      block_.resize(correlation_->BlockLength());
      slots_ = std::vector<FrameSlot>(1);
    }
  }

  // As DecimatedPipeline::Run: a later call continues the stream at the next hop boundary.
  std::vector<float> Run(const std::vector<float>& samples) {
    const long long origin = (pulled_ + kHop - 1) / kHop * kHop;
    const long long frames = static_cast<long long>(samples.size()) / kHop;
    std::vector<float> pitches(frames, 0.0f);
    const long long extra = static_cast<long long>(slots_.size());
    for (long long frame = 0; frame < frames + extra; ++frame) {
      const long long centre = origin + frame * kHop;
      long long ahead = kWindow / 2 + 1;
      if (mode_ == 3) ahead = std::max<long long>(ahead, correlation_->BlockLength() - correlation_->CopyOffset());
      while (pulled_ < centre + ahead) Pull(samples, origin);
      std::rotate(slots_.begin(), slots_.begin() + 1, slots_.end());
      FrameSlot& newest = slots_.back();
      newest.frame->time = static_cast<double>(centre) / rate_;
      newest.frame->pitch = 0.0f;
      newest.frame->mask = 0;
      PrepareFrameFeatures(*newest.frame, ring_.data(), ringLength_, static_cast<int>(centre % ringLength_), kHop, rate_,
                           FrameFeatureSettings{true, 32000, 30000}, memory_);
      if (mode_ != 3) Spectrum(newest, centre);
      if (mode_ == 0) {
        float running = 0.0f;
        PitchMarkControls controls;
        controls.minF0 = 40.0f;
        controls.maxF0 = 1000.0f;
        pitchMarks_->Process(slots_.data(), &running, newest.frame->time, static_cast<int32_t>(pulled_ % ringLength_),
                             static_cast<double>(pulled_) / rate_, controls);
      } else if (mode_ == 1) {
        float out = 0.0f;
        tracker_->Process(slots_.data(), &out, newest.frame->time, TrackerControls{});
      } else {
        for (int i = 0; i < correlation_->BlockLength(); ++i)
          block_[i] = Ring(centre - correlation_->CopyOffset() + i);
        correlation_->Process(slots_.data(), block_.data());
      }
      for (const FrameSlot& slot : slots_) {
        if (!slot.HoldsFrame()) continue;
        const long long index = std::llround(slot.frame->time * rate_ / kHop) - origin / kHop;
        if (index >= 0 && index < frames) pitches[index] = slot.frame->pitch;
      }
    }
    return pitches;
  }

 private:
  float Ring(long long at) const { return at < 0 ? 0.0f : ring_[at % ringLength_]; }

  void Pull(const std::vector<float>& samples, long long origin) {
    for (int i = 0; i < kBlock; ++i, ++pulled_) {
      const long long relative = pulled_ - origin;
      const float x = relative >= 0 && relative < static_cast<long long>(samples.size()) ? samples[relative] : 0.0f;
      ring_[pulled_ % ringLength_] = x;
      filtered_[pulled_ % ringLength_] = filter_.Next(x);
    }
  }

  void Spectrum(FrameSlot& slot, long long centre) {
    for (int i = 0; i < kWindow; ++i) window_[i] = Ring(centre - kWindow / 2 + i);
    int bins = 0;
    processor_->AnalyzeFloatFrame(window_.data(), kWindow, NPW::kWindowBlackmanHarris92, 0.0f, &power_, nullptr, &bins, 2,
                                  &spectrum_, 1.0f, 0, 0, 0, 1);
    slot.binCount = std::min(bins, FrameSlot::kPowerCapacity - 1);
    std::copy(power_.data(), power_.data() + slot.binCount + 1, slot.power.get());
    NPW::PickSpectralPeaks(spectrum_.data(), power_.data(), bins, slot.peaks.table, slot.peaks, rate_, 1, 1.0f, 0.0, 0.0f);
  }

  int mode_;
  float rate_;
  int ringLength_;
  std::vector<float> ring_;
  std::vector<double> filtered_;
  PitchMarkInputFilter filter_;
  std::unique_ptr<NPW::SpectralFrameProcessor> processor_;
  std::unique_ptr<PitchMarkF0Estimator> pitchMarks_;
  std::unique_ptr<CandidateF0Tracker> tracker_;
  std::unique_ptr<CorrelationF0Estimator> correlation_;
  std::vector<FrameSlot> slots_;
  std::vector<float> window_;
  std::vector<float> block_;
  NPW::AnalysisArray power_, spectrum_;
  FrameFeatureMemory memory_;
  long long pulled_ = 0;
};
