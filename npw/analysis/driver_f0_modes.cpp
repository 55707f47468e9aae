// The F0 methods of the analysis driver other than the decimated estimator: pitch marks on the
// band-filtered input (mode 0), the candidate tracker on the spectral peaks (mode 1), both in turn
// (mode 2), spectral autocorrelation of a block around the newest frame (mode 3) and the harmonic
// salience of the power spectrum (mode 5). Each runs on its stage slot of the pipeline.

#include <algorithm>
#include <cmath>

#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/correlation_f0_estimator.h"
#include "npw/analysis/salience_analyser.h"
#include "npw/analysis/spectral_analysis_driver.h"
#include "npw/base/pitch_mark_f0_estimator.h"
#include "npw/sms/frame_layout.h"

namespace NPW {
using namespace FrameBits;

void CSMSAnalysis::BuildF0Estimators() {
  switch (f0Mode) {
    case 0:
    case 2:
      pitchMarkEstimator = std::make_unique<PitchMarkF0Estimator>(params, ring.get(), filteredRing.get(), ringLength,
                                                                  sampleRate);
      break;
    case 3:
      correlationEstimator = std::make_unique<CorrelationF0Estimator>(params, static_cast<float>(sampleRate));
      correlationEstimator->minF0 = Channel(12, 0.0);
      correlationEstimator->defaultF0 = Channel(13, 0.0);
      correlationEstimator->maxF0 = Channel(14, 0.0);
      unwrapBuffer.assign(static_cast<size_t>(correlationEstimator->BlockLength()), 0.0f);
      break;
    case 5:
      salienceAnalyser = std::make_unique<SalienceAnalyser>();
      break;
    default:
      break;
  }
  // Only mode 1 holds frames back for a second pass.
  if (tracker && f0Mode != 1) tracker->holdEnabled = 0;
  std::fill(std::begin(filterState), std::end(filterState), 0.0);
}

// The band filter chain of the pitch-mark estimator over n new samples from ring index `from`: a
// second-order low-pass, a second-order high-pass, two first-order low-passes and a gain of 5 limited
// to full scale, each stage in turn on filteredRing; the states carry over from block to block.
void CSMSAnalysis::FilterInput(int from, int n) {
  double* s = filterState;
  for (int k = 0; k < n; ++k) {
    const int i = static_cast<int>((static_cast<long long>(from) + k) % ringLength);
    double x = ring[static_cast<size_t>(i)];
    double y = 0.00295752 * x + 0.00591504 * s[0] + 0.00295752 * s[1] + 1.84036 * s[2] - 0.852189 * s[3];
    s[1] = s[0], s[0] = x, s[3] = s[2], s[2] = y;
    x = y;
    y = 0.994624 * x - 1.98925 * s[4] + 0.994624 * s[5] + 1.98922 * s[6] - 0.989276 * s[7];
    s[5] = s[4], s[4] = x, s[7] = s[6], s[6] = y;
    x = y;
    y = 0.00707352 * (x + s[8]) + 0.985853 * s[9];
    s[8] = x, s[9] = y;
    x = y;
    y = 0.0209273 * (x + s[10]) + 0.958145 * s[11];
    s[10] = x, s[11] = y;
    filteredRing[static_cast<size_t>(i)] = std::clamp(5.0 * y, -32768.0, 32768.0);
  }
}

void CSMSAnalysis::F0StageOtherModes(bool f0Analysis) {
  const double t = time;
  FrameSlot& newest = slots.back();
  auto fixedPitch = [&]() {
    const float pitch = Channel(13, t);
    newest.frame->pitch = pitch < 1.0f || !std::isfinite(pitch) ? 0.0f : pitch;
    newest.frame->mask |= Pitch;
  };
  const float lo = Channel(12, t), mid = Channel(13, t), hi = Channel(14, t);
  auto runPitchMarks = [&]() {
    pitchMarkEstimator->Process(stage0, &f0State, t, writeIndex, inputTime);
    if (stage0->HoldsFrame()) stage0->frame->ComputeFeatureClasses(nyquist);
  };
  auto runTracker = [&]() {
    const size_t last = std::min<size_t>(static_cast<size_t>(stage1 - slots.data()) + static_cast<size_t>(trackerDelay),
                                         slots.size() - 1);
    if (slots[last].HoldsFrame()) tracker->Process(stage1, &f0State, t);
    for (size_t i = last + 1; i-- > static_cast<size_t>(stage1 - slots.data());)
      if (slots[i].HoldsFrame()) slots[i].frame->ComputeFeatureClasses(nyquist);
  };
  switch (f0Mode) {
    case 0:
      if (pitchMarkEstimator && stage0 != nullptr && stage0->HoldsFrame()) runPitchMarks();
      break;
    case 1:
      if (!f0Analysis) {
        fixedPitch();
        break;
      }
      if (!tracker || stage1 == nullptr) break;
      tracker->minF0 = lo, tracker->defaultF0 = mid, tracker->maxF0 = hi;
      runTracker();
      if (tracker->snapshotActive) ReanalyzeTrackerFrames();
      break;
    case 2:
      if (pitchMarkEstimator && stage0 != nullptr && stage0->HoldsFrame()) {
        runPitchMarks();
        const float p = stage0->frame->pitch;
        if (tracker && p > 0.0f) {
          tracker->minF0 = std::max(lo, 0.8f * p);
          tracker->defaultF0 = std::max(lo, p);
          tracker->maxF0 = std::min(hi, std::max(lo, 1.2f * p));
        } else if (tracker) {
          tracker->minF0 = lo, tracker->defaultF0 = mid, tracker->maxF0 = hi;
        }
      }
      if (tracker && stage1 != nullptr) runTracker();
      break;
    case 3:
      if (!f0Analysis) {
        fixedPitch();
        break;
      }
      if (!correlationEstimator || stage3 == nullptr || !stage3->HoldsFrame()) break;
      correlationEstimator->minF0 = lo, correlationEstimator->defaultF0 = mid, correlationEstimator->maxF0 = hi;
      {
        // The block around the newest frame's position, copied out when it crosses the ring end.
        const int length = correlationEstimator->BlockLength();
        long long start = static_cast<long long>(readIndex) - correlationEstimator->CopyOffset();
        start = ((start % ringLength) + ringLength) % ringLength;
        const float* block = ring.get() + start;
        if (start + length > ringLength || length > ringLength) {
          for (int k = 0; k < length; ++k) unwrapBuffer[static_cast<size_t>(k)] = ring[static_cast<size_t>((start + k) % ringLength)];
          block = unwrapBuffer.data();
        }
        correlationEstimator->Process(&newest, block);
      }
      break;
    case 5:
      if (stage5 == nullptr || !stage5->HoldsFrame()) break;
      stage5->frame->mask |= Pitch;
      if (!f0Analysis) {
        fixedPitch();
        break;
      }
      if (salienceAnalyser) SalienceStage(*stage5, lo, hi);
      break;
    default:
      if (!f0Analysis) fixedPitch();
      break;
  }
}

// Mode 5: the position of the largest harmonic salience between the F0 bounds, refined by a parabola;
// a weak clarity or a high curvature-change rate makes the frame unvoiced.
void CSMSAnalysis::SalienceStage(FrameSlot& stage, float minF0, float maxF0) {
  SalienceAnalyser& s = *salienceAnalyser;
  s.SetF0Range(minF0, maxF0);
  s.SetNyquist(sampleRate * 0.5f);
  s.Prepare(stage.power.get(), stage.binCount, 1.0f / 1073741824.0f);
  const double perHz = s.PositionsPerHz();
  // A bound that is not a number counts as 0 (it would otherwise become an arbitrary integer).
  auto position = [&](double hz) {
    const double p = hz * perHz;
    return p == p ? static_cast<int>(std::clamp(p, 0.0, 1e6)) : 0;
  };
  const int first = position(minF0);
  const int end = position(maxF0);
  int best = -1;
  float bestScore = 0.0f;
  for (int k = first; k < end; ++k) {
    const float score = s.SalienceAt(k);
    if (best < 0 || score > bestScore) best = k, bestScore = score;
  }
  float pitch = 0.0f;
  if (best > 2 && bestScore > 0.0f) {
    double position = best;
    const float before = s.SalienceAt(best - 1), after = s.SalienceAt(best + 1);
    if (bestScore > before && bestScore > after) {
      const double denominator = before - 2.0 * bestScore + after;
      if (denominator != 0.0) position += (before - after) * 0.5 / denominator;
    }
    pitch = static_cast<float>(position * s.HzPerPosition());
  }
  const float clarity = s.Clarity();
  CSMSFrame& frame = *stage.frame;
  if (frame.featureBlock) frame.featureBlock->Word(5) = clarity;
  const float curvature = frame.featureBlock ? frame.featureBlock->Word(2) : 0.0f;
  if (clarity < 0.13f || curvature > 0.18f || !std::isfinite(pitch)) pitch = 0.0f;
  frame.pitch = pitch;
  if (pitch > 0.0f) f0State = pitch;
}

}  // namespace NPW
