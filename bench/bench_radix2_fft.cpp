// The own radix-2 real FFT beside the platform FFT (the DFTI layer) on the same signal and sizes.
// Each iteration copies the same input into the work buffer and transforms it in place; BM_CopyOnly
// gives the cost of that copy. The transforms also count heap allocations made while transforming
// (counter "allocs", per transform; it must stay 0). BM_TableSet is the cost of one more table set
// once the process-wide tables exist.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/fft_signal.h"
#include "base/fft/radix2_fft.h"
#include "platform/aligned.h"
#include "platform/dfti.h"

namespace {

using namespace tkz::platform;

using tkz_bench::AllocationCounter;

// n samples plus room for the platform layout's two extra floats.
std::vector<float> Signal(long n) { return tkz_bench::FftTestSignal(n, static_cast<size_t>(n) + 2); }

void BM_CopyOnly(benchmark::State& state) {
  const long n = state.range(0);
  const std::vector<float> input = Signal(n);
  AlignedArray<float> work = MakeAlignedArray<float>(n + 2);
  for (auto _ : state) {
    std::memcpy(work.get(), input.data(), input.size() * sizeof(float));
    benchmark::ClobberMemory();
  }
}

void Radix2(benchmark::State& state, int sign) {
  const long n = state.range(0);
  const std::vector<float> input = Signal(n);
  AlignedArray<float> work = MakeAlignedArray<float>(n + 2);
  const TKZ5::FFTTables tables;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    std::memcpy(work.get(), input.data(), input.size() * sizeof(float));
    TKZ5::RealFFTArray(&tables, work.get(), static_cast<int>(n), sign);
    benchmark::ClobberMemory();
  }
}

void Platform(benchmark::State& state, bool forward) {
  const long n = state.range(0);
  const std::vector<float> input = Signal(n);
  AlignedArray<float> work = MakeAlignedArray<float>(n + 2);
  AlignedArray<float> backwardWork = MakeAlignedArray<float>(n + 2);  // the inverse's own, as callers pass it
  DFTI_DESCRIPTOR_HANDLE descriptor = nullptr;
  DftiCreateDescriptor_s_1d(&descriptor, DFTI_REAL, n);
  DftiCommitDescriptor(descriptor);
  {
    AllocationCounter allocations(state);
    for (auto _ : state) {
      std::memcpy(work.get(), input.data(), input.size() * sizeof(float));
      if (forward) {
        DftiComputeForward(descriptor, work.get());
      } else {
        DftiComputeBackwardWith(descriptor, work.get(), backwardWork.get());
      }
      benchmark::ClobberMemory();
    }
  }
  DftiFreeDescriptor(&descriptor);
}

void BM_Radix2Forward(benchmark::State& state) { Radix2(state, 1); }
void BM_Radix2Inverse(benchmark::State& state) { Radix2(state, -1); }
void BM_PlatformForward(benchmark::State& state) { Platform(state, true); }
void BM_PlatformBackward(benchmark::State& state) { Platform(state, false); }

void BM_TableSet(benchmark::State& state) {
  const TKZ5::FFTTables first;  // builds the process-wide tables outside the loop
  for (auto _ : state) {
    TKZ5::FFTTables tables;
    benchmark::DoNotOptimize(tables);
  }
}

}  // namespace

BENCHMARK(BM_CopyOnly)->RangeMultiplier(2)->Range(256, 4096);
BENCHMARK(BM_Radix2Forward)->RangeMultiplier(2)->Range(256, 4096);
BENCHMARK(BM_PlatformForward)->RangeMultiplier(2)->Range(256, 4096);
BENCHMARK(BM_Radix2Inverse)->RangeMultiplier(2)->Range(256, 4096);
BENCHMARK(BM_PlatformBackward)->RangeMultiplier(2)->Range(256, 4096);
BENCHMARK(BM_TableSet);
