// The analysis side's numeric routines on their per-frame paths: cubic interpolation through the
// weight table beside the directly evaluated polynomials, cepstral smoothing into the shared work
// curve and, on two threads at once, into storage of each caller's own (as the timbre regressions of
// two engines' multiphone voices run it), and the resampling kernels. The smoothing and the kernels
// count heap allocations per call (counter "allocs"; once the work arrays are large enough it must
// stay 0, and the two-thread smoothing fails its run on any allocation).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "bench/allocation_counter.h"
#include "npw/base/cepstral_smoothing.h"
#include "npw/base/numeric_routines.h"
#include "npw/base/polyphase.h"

namespace {

using tkz_bench::AllocationCounter;

// A spectrum-like curve in dB.
std::vector<float> Curve(int n) {
  std::vector<float> curve(n);
  for (int i = 0; i < n; ++i) curve[i] = static_cast<float>(-30.0 + 12.0 * std::sin(0.05 * i) - 0.02 * i);
  return curve;
}

constexpr int kPositions = 1024;

void BM_CubicInterpolateTable(benchmark::State& state) {
  const std::vector<float> curve = Curve(513);
  NPW::InitCubicWeightTable();
  for (auto _ : state) {
    float sum = 0;
    for (int k = 0; k < kPositions; ++k) sum += NPW::CubicInterpolate(curve.data(), 513, k * 0.4993f);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPositions);
}

void BM_SplineInterpolateDirect(benchmark::State& state) {
  const std::vector<float> curve = Curve(513);
  for (auto _ : state) {
    float sum = 0;
    for (int k = 0; k < kPositions; ++k) sum += NPW::SplineInterpolate(curve.data(), 513, k * 0.4993);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPositions);
}

void BM_CepstralSmoothIntoWorkCurve(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<float> curve = Curve(count);
  int32_t smoothedCount = 0;
  NPW::CepstralSmooth(count, 21.5f, curve.data(), 0, NPW::CepstralWorkCurve(), &smoothedCount);  // sizes the work
  AllocationCounter allocations(state);
  for (auto _ : state) {
    NPW::CepstralSmooth(count, 21.5f, curve.data(), 0, NPW::CepstralWorkCurve(), &smoothedCount);
    benchmark::DoNotOptimize(*NPW::CepstralWorkCurve());
  }
}

// Two threads smoothing at once through the process-wide frame processor, each into storage of its
// own sized beforehand, a batch of calls per iteration each; the threads are made before the count
// starts and wait for each batch without allocating.
void BM_CepstralSmoothIntoOnTwoThreads(benchmark::State& state) {
  constexpr int kThreads = 2;
  constexpr int kCallsPerBatch = 64;
  const int count = static_cast<int>(state.range(0));
  const std::vector<float> curve = Curve(count);
  std::vector<float> storage[kThreads];
  for (std::vector<float>& own : storage) {
    own.resize(static_cast<size_t>(NPW::CepstralSmoothLength(count, 0)));
    NPW::CepstralSmoothInto(count, 21.5f, curve.data(), 0, own.data(), static_cast<int>(own.size()));  // plans
  }
  std::atomic<int64_t> batches{0};  // batches asked for so far
  std::atomic<int> finished{0};     // threads done with the current batch
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t done = 0;;) {
        while (batches.load() == done && !stop.load()) std::this_thread::yield();
        if (stop.load()) return;
        ++done;
        for (int call = 0; call < kCallsPerBatch; ++call) {
          NPW::CepstralSmoothInto(count, 21.5f, curve.data(), 0, storage[t].data(), static_cast<int>(storage[t].size()));
        }
        finished.fetch_add(1);
      }
    });
  }
  {
    tkz_bench::RenderPathAllocations allocations(state);
    for (auto _ : state) {
      finished.store(0);
      batches.fetch_add(1);
      while (finished.load() < kThreads) std::this_thread::yield();
    }
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  state.SetItemsProcessed(state.iterations() * kThreads * kCallsPerBatch);
}

template <bool (*Kernel)(const NPW::ResampleKernel&, const float*, double, double, float*, int)>
void BM_Resample(benchmark::State& state) {
  std::vector<double> prototype(NPW::ResampleKernel::kPrototypeLength);
  for (int e = 0; e < NPW::ResampleKernel::kPrototypeLength; ++e) {
    const double t = (e - 127.5) / 16.0;
    prototype[e] = (t == 0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t)) * (0.54 + 0.46 * std::cos(M_PI * t / 8.0));
  }
  const NPW::ResampleKernel& kernel = NPW::ResampleKernel::EnsureBuilt(prototype.data(), 1.0);
  const std::vector<float> source = Curve(kPositions * 2 + 64);
  std::vector<float> out(kPositions);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    Kernel(kernel, source.data(), 0.37, 1.0884, out.data(), kPositions);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kPositions);
}

}  // namespace

BENCHMARK(BM_CubicInterpolateTable);
BENCHMARK(BM_SplineInterpolateDirect);
BENCHMARK(BM_CepstralSmoothIntoWorkCurve)->Arg(129)->Arg(513)->Arg(2049);
BENCHMARK(BM_CepstralSmoothIntoOnTwoThreads)->Arg(129)->Arg(513)->UseRealTime();
BENCHMARK(BM_Resample<NPW::ResamplePolyphase16>)->Name("BM_ResamplePolyphase16");
BENCHMARK(BM_Resample<NPW::ResamplePolyphaseFixed>)->Name("BM_ResamplePolyphaseFixed");
BENCHMARK(BM_Resample<NPW::ResamplePolyphase>)->Name("BM_ResamplePolyphaseFloat");
