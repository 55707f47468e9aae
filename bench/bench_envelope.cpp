// Curve evaluation, the per-frame path of every curve parameter: GetValue on a 100-point breakpoint
// curve and on a sampled curve, at random positions and along a monotone sweep, for both families.
// "allocs" gives the heap allocations per evaluation; evaluation must make none.

#include <benchmark/benchmark.h>

#include <vector>

#include "base/curves/envelope.h"
#include "bench/allocation_counter.h"
#include "npw/base/envelope.h"
#include "platform/random.h"

namespace {

using tkz_bench::AllocationCounter;

// Must stay a power of two: Evaluate wraps its index with a mask of kPositions - 1 (4095 here).
constexpr int kPositions = 4096;

std::vector<double> RandomPositions(double scale) {
  // A fixed seed, so every run and both curve families evaluate the same positions.
  tkz::platform::SeedRandom(7);
  std::vector<double> positions(kPositions);
  for (double& x : positions) x = scale * tkz::platform::NextRandom() / tkz::platform::kRandomMax;
  return positions;
}

std::vector<double> SweepPositions(double scale) {
  std::vector<double> positions(kPositions);
  // Evenly spaced from 0 to scale inclusive: i = 0 gives 0 and i = 4095 gives scale.
  for (int i = 0; i < kPositions; ++i) positions[i] = scale * i / (kPositions - 1);
  return positions;
}

template <class Curve>
void BreakpointCurve(Curve& curve, uint8_t storage) {
  curve.Setup(storage, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -200.0f, 200.0f, 0.0f, 100, 0, 0);
  tkz::platform::SeedRandom(3);
  double position = 0.0;
  for (int i = 0; i < 100; ++i) {
    curve.PointAt(i) = {position, static_cast<float>(tkz::platform::NextRandom() % 400) - 200.0f};
    // Each step is 1 to 7 four-hundredths, so the points are unevenly spaced across the curve.
    position += (1.0 + tkz::platform::NextRandom() % 7) / 400.0;  // uneven spacing
  }
  // Rescales the positions to run from 0 to 1. Point 99 is divided last, so every earlier point is
  // divided by its unscaled position and point 99 itself ends at exactly 1.
  for (int i = 0; i < 100; ++i) curve.PointAt(i).position /= curve.PointAt(99).position;
}

template <class Curve>
void SampledCurve(Curve& curve) {
  curve.Setup(tkz::kEnvelopeSamples, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -200.0f, 200.0f, 0.0f, 1024, 0, 0);
  // A sawtooth from -48 to 48 that repeats every 97 samples.
  for (int i = 0; i < 1024; ++i) curve.Samples()[i] = static_cast<float>(i % 97) - 48.0f;
}

template <class Curve>
void Evaluate(benchmark::State& state, const Curve& curve, const std::vector<double>& positions) {
  size_t k = 0;
  {
    // The counter's scope closes before SetItemsProcessed, so only the timed evaluations are
    // counted.
    AllocationCounter allocations(state);
    for (auto _ : state) {
      benchmark::DoNotOptimize(curve.GetValue(positions[k]));
      // Cycles through the 4096 positions, so a long run keeps reusing the same set.
      k = (k + 1) & (kPositions - 1);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Curve, bool kRandom>
void BM_Breakpoints(benchmark::State& state) {
  Curve curve;
  BreakpointCurve(curve, static_cast<uint8_t>(state.range(0)));
  // Breakpoint positions run from 0 to 1, matching the rescaled points.
  Evaluate(state, curve, kRandom ? RandomPositions(1.0) : SweepPositions(1.0));
}

template <class Curve, bool kRandom>
void BM_Samples(benchmark::State& state) {
  Curve curve;
  SampledCurve(curve);
  // The positions run from 0 to 1023, the index of the last of the 1024 samples.
  Evaluate(state, curve, kRandom ? RandomPositions(1023.0) : SweepPositions(1023.0));
}

// The argument becomes the storage value passed to BreakpointCurve.
BENCHMARK(BM_Breakpoints<TKZ5::CEnvelope, true>)->Name("Engine/Breakpoints100/Random")->Arg(tkz::kEnvelopePoints);
BENCHMARK(BM_Breakpoints<TKZ5::CEnvelope, false>)->Name("Engine/Breakpoints100/Sweep")->Arg(tkz::kEnvelopePoints);
BENCHMARK(BM_Breakpoints<TKZ5::CEnvelope, false>)
    ->Name("Engine/Breakpoints100Referenced/Sweep")
    ->Arg(tkz::kEnvelopeReferenced);
BENCHMARK(BM_Samples<TKZ5::CEnvelope, true>)->Name("Engine/Samples1024/Random");
BENCHMARK(BM_Samples<TKZ5::CEnvelope, false>)->Name("Engine/Samples1024/Sweep");
BENCHMARK(BM_Breakpoints<NPW::CEnvelope, true>)->Name("Analysis/Breakpoints100/Random")->Arg(tkz::kEnvelopePoints);
BENCHMARK(BM_Breakpoints<NPW::CEnvelope, false>)->Name("Analysis/Breakpoints100/Sweep")->Arg(tkz::kEnvelopePoints);
BENCHMARK(BM_Samples<NPW::CEnvelope, false>)->Name("Analysis/Samples1024/Sweep");

}  // namespace
