// The EpR work the multiphone renderer does on every frame, on a voiced frame of 110 harmonics at
// 200 Hz with 25 listed resonances and an EpR resonance: the excitation estimate with the amplitudes
// re-expressed (ApplyEpR), the amplitude refit of one listed resonance (EstimateEpRForGroup) and the
// model at the 1025 bins of a 2048-point spectrum (EvaluateEpR), then the three together. The aim for
// the three together is under 30 us per frame. Evaluating the full model afresh at every bin sums the
// linear responses of every resonance with fresh trigonometry each time, which keeps it far above that;
// the sweep (EvaluateEpRSweep) gives the same levels and phases by stepping each resonance along the
// bins, and is what the render road uses. The segment sweep (the maximum of two neighbours, not the
// sum) is shown for comparison. The counter "allocs" gives heap allocations per frame.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bench/allocation_counter.h"
#include "npw/sms/epr_model.h"
#include "npw/sms/frame.h"
#include "npw/sms/resonance.h"

namespace {

using tkz_bench::AllocationCounter;
using namespace NPW::FrameBits;

constexpr float kScale = 22050.0f;
constexpr int kHarmonics = 110;
constexpr int kResonances = 25;
constexpr int kBins = 1025;

void BuildFrame(NPW::CSMSFrame& frame) {
  NPW::FrameLayout layout;
  layout.mask = PeakMagnitudes | PeakFrequencies | Pitch | ResonanceList0 | EpR0;
  layout.peaks = kHarmonics;
  layout.resonanceLists[0] = kResonances;
  layout.epRResonances[0] = 1;
  frame.Allocate(layout, 1);
  frame.pitch = 200.0f;
  for (int i = 0; i < kHarmonics; ++i) {
    const float f = 200.0f * (i + 1);
    frame.peakFrequencies[i] = f;
    frame.peakMagnitudes[i] = static_cast<float>(90.0 * std::exp(-0.0003 * f) - 100.0 + 6.0 * std::sin(f / 700.0));
  }
  for (int i = 0; i < kResonances; ++i) frame.sets[0].list[i]->Set(500.0 + 850.0 * i, 3.0, 250.0);
  frame.sets[0].epR[0]->Set(250.0, 2.0, 350.0);
  frame.sets[0].gain = -10.0f;
  frame.sets[0].slopeDepth = 60.0f;
  frame.sets[0].slope = -0.0003f;
}

float EvaluateBins(const NPW::CSMSFrame& frame) {
  float sum = 0.0f;
  float limit = 0.0f;
  frame.GetResonanceLimit(&limit, 0);
  for (int k = 0; k < kBins; ++k) {
    float level = 0.0f;
    float phase = 0.0f;
    frame.EvaluateEpR(k * kScale / (kBins - 1), kScale, &level, &phase, 0, &limit);
    sum += level + phase;
  }
  return sum;
}

void BM_ApplyEpR(benchmark::State& state) {
  NPW::CSMSFrame frame;
  BuildFrame(frame);
  frame.ApplyEpR(0, kScale, 1);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    frame.ApplyEpR(0, kScale, 1);
    benchmark::DoNotOptimize(frame.sets[0].slope);
  }
}
BENCHMARK(BM_ApplyEpR);

void BM_EstimateEpRForGroup(benchmark::State& state) {
  NPW::CSMSFrame frame;
  BuildFrame(frame);
  frame.EstimateEpRForGroup(0, kScale, 3, 0, 0.0f);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    frame.EstimateEpRForGroup(0, kScale, 3, 0, 0.0f);
    benchmark::DoNotOptimize(frame.sets[0].list[3]->amplitude);
  }
}
BENCHMARK(BM_EstimateEpRForGroup);

void BM_EvaluateEpR1025Bins(benchmark::State& state) {
  NPW::CSMSFrame frame;
  BuildFrame(frame);
  AllocationCounter allocations(state);
  for (auto _ : state) benchmark::DoNotOptimize(EvaluateBins(frame));
}
BENCHMARK(BM_EvaluateEpR1025Bins);

void BM_EvaluateEpRSweep1025Bins(benchmark::State& state) {
  NPW::CSMSFrame frame;
  BuildFrame(frame);
  std::vector<float> levels(kBins);
  std::vector<float> phases(kBins);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    frame.EvaluateEpRSweep(0.0f, kScale / (kBins - 1), kBins, kScale, levels.data(), phases.data(), 0, nullptr);
    benchmark::DoNotOptimize(levels.data());
    benchmark::DoNotOptimize(phases.data());
  }
}
BENCHMARK(BM_EvaluateEpRSweep1025Bins);

void BM_EvaluateEpRSweepNoPhase1025Bins(benchmark::State& state) {
  NPW::CSMSFrame frame;
  BuildFrame(frame);
  std::vector<float> levels(kBins);
  const float limit = 0.0f;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    frame.EvaluateEpRSweep(0.0f, kScale / (kBins - 1), kBins, kScale, levels.data(), nullptr, 0, &limit);
    benchmark::DoNotOptimize(levels.data());
  }
}
BENCHMARK(BM_EvaluateEpRSweepNoPhase1025Bins);

// For comparison: the segment sweep, which reads at most two resonances per bin (no linear sum).
void BM_EvaluateEpRAtFrequency1025Bins(benchmark::State& state) {
  NPW::CSMSFrame frame;
  BuildFrame(frame);
  std::vector<NPW::CResonance*> all;
  int32_t n = 0;
  frame.CollectResonances(all, &n, 0, -1, -1, nullptr);
  NPW::ResonanceSegmentTable segments;
  NPW::BuildResonanceSegments(all.data(), n, kScale, &segments);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    int32_t cursor = 0;
    float sum = 0.0f;
    for (int k = 0; k < kBins; ++k) {
      float level = 0.0f;
      float phase = 0.0f;
      NPW::EvaluateEpRAtFrequency(frame, all.data(), n, 0, segments, &cursor, k * kScale / (kBins - 1), kScale, &level,
                                  &phase, nullptr, nullptr);
      sum += level + phase;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_EvaluateEpRAtFrequency1025Bins);

// The three per-frame steps, the model read by the sweep.
void BM_EpRRenderRoad(benchmark::State& state) {
  NPW::CSMSFrame frame;
  BuildFrame(frame);
  frame.ApplyEpR(0, kScale, 1);
  frame.EstimateEpRForGroup(0, kScale, 3, 0, 0.0f);
  std::vector<float> levels(kBins);
  std::vector<float> phases(kBins);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    frame.ApplyEpR(0, kScale, 1);
    frame.EstimateEpRForGroup(0, kScale, 3, 0, 0.0f);
    frame.EvaluateEpRSweep(0.0f, kScale / (kBins - 1), kBins, kScale, levels.data(), phases.data(), 0, nullptr);
    benchmark::DoNotOptimize(levels.data());
  }
}
BENCHMARK(BM_EpRRenderRoad);

// The same with the model evaluated afresh at every bin.
void BM_EpRRenderRoadPerBin(benchmark::State& state) {
  NPW::CSMSFrame frame;
  BuildFrame(frame);
  frame.ApplyEpR(0, kScale, 1);
  frame.EstimateEpRForGroup(0, kScale, 3, 0, 0.0f);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    frame.ApplyEpR(0, kScale, 1);
    frame.EstimateEpRForGroup(0, kScale, 3, 0, 0.0f);
    benchmark::DoNotOptimize(EvaluateBins(frame));
  }
}
BENCHMARK(BM_EpRRenderRoadPerBin);

}  // namespace
