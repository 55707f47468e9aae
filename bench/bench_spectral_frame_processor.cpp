// The FFT frame processors on their per-frame paths: windowed analyses of 16-bit and float frames
// (with the window cached and the outputs given, as a renderer calls them), the windowed inverse
// block, the analysis side's plan-table transforms, and beside them what happens off the frame path
// (building a processor, computing a window against resampling it from the table). The per-frame
// benchmarks count heap allocations per iteration (counter "allocs"; it must stay 0).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/fft/spectral_frame_processor.h"
#include "bench/allocation_counter.h"
#include "npw/base/spectral_frame_processor.h"
#include "platform/aligned.h"

namespace {

using tkz::platform::AlignedArray;
using tkz::platform::MakeAlignedArray;

using tkz_bench::AllocationCounter;

std::vector<float> Signal(long n) {
  std::vector<float> signal(n + 2, 0.0f);
  for (long j = 0; j < n; ++j)
    signal[j] = static_cast<float>(8000.0 * std::sin(0.1 * j) + 3000.0 * std::cos(0.37 * j));
  return signal;
}

// Frame of n samples analysed with oversampling 2 into dB levels and phases (kind 0).
void BM_AnalyzeShortFrameLevels(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TKZ5::SpectralFrameProcessor processor(nullptr, 44100.0f, 2);
  const std::vector<float> signal = Signal(n);
  std::vector<int16_t> samples(signal.begin(), signal.begin() + n);
  AlignedArray<float> levels = MakeAlignedArray<float>(131073);
  AlignedArray<float> phases = MakeAlignedArray<float>(131073);
  float* levelSlot = levels.get();
  float* phaseSlot = phases.get();
  int bins = 0;
  processor.AnalyzeShortFrame(samples.data(), n, 11, &levelSlot, &phaseSlot, &bins, 0, nullptr, 2.0f, 1);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    processor.AnalyzeShortFrame(samples.data(), n, 11, &levelSlot, &phaseSlot, &bins, 0, nullptr, 2.0f, 1);
    benchmark::ClobberMemory();
  }
}

// Float frame of n samples into a power spectrum and the caller's FFT buffer (kind 2).
void BM_AnalyzeFloatFramePowers(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  NPW::SpectralFrameProcessor owner(nullptr, 0, 0);  // keeps the process-wide plans of both families warm
  TKZ5::SpectralFrameProcessor processor(nullptr, 44100.0f, 2);
  const std::vector<float> samples = Signal(n);
  AlignedArray<float> powers = MakeAlignedArray<float>(131073);
  AlignedArray<float> spectrum = MakeAlignedArray<float>(131074);
  float* powerSlot = powers.get();
  float* spectrumSlot = spectrum.get();
  int bins = 0;
  processor.AnalyzeFloatFrame(samples.data(), n, 0, &powerSlot, nullptr, &bins, 2, &spectrumSlot, 2.0f, 0);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    processor.AnalyzeFloatFrame(samples.data(), n, 0, &powerSlot, nullptr, &bins, 2, &spectrumSlot, 2.0f, 0);
    benchmark::ClobberMemory();
  }
}

// One overlap-add block: inverse of a spectrum of the processor's FFT size, windowed.
void BM_InverseTransformWindowed(benchmark::State& state) {
  const int frameSize = static_cast<int>(state.range(0));
  TKZ5::SpectralFrameProcessor processor(frameSize, 11, 2.0f, 50, 44100.0f, 2);
  const int fft = processor.FftSize();
  std::vector<float> spectrum = Signal(fft);
  processor.ForwardTransform(spectrum.data(), fft);
  AlignedArray<float> work = MakeAlignedArray<float>(fft + 2);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    std::memcpy(work.get(), spectrum.data(), spectrum.size() * sizeof(float));
    processor.InverseTransformWindowed(work.get());
    benchmark::ClobberMemory();
  }
}

// Forward and inverse transform through the analysis side's plan table.
void BM_AnalysisRoundTrip(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  NPW::SpectralFrameProcessor processor(nullptr, 0, 0);
  const std::vector<float> signal = Signal(n);
  AlignedArray<float> work = MakeAlignedArray<float>(n + 2);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    std::memcpy(work.get(), signal.data(), signal.size() * sizeof(float));
    processor.ForwardTransform(work.get(), n);
    processor.InverseTransform(work.get(), n);
    benchmark::ClobberMemory();
  }
}

// A window of n samples: computed from its formula, or resampled from the stored table.
void BM_PrepareWindow(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int fromTable = static_cast<int>(state.range(1));
  std::vector<float> window(n);
  TKZ5::SpectralFrameProcessor::PrepareWindow(n, 11, window.data(), fromTable);  // table built outside
  for (auto _ : state) {
    TKZ5::SpectralFrameProcessor::PrepareWindow(n, 11, window.data(), fromTable);
    benchmark::ClobberMemory();
  }
}

// Building a processor (buffers, windows, 36 plans); the process-wide FFT plans already exist.
void BM_BuildEngineProcessor(benchmark::State& state) {
  { TKZ5::SpectralFrameProcessor warm(nullptr, 44100.0f, 2); }
  for (auto _ : state) {
    TKZ5::SpectralFrameProcessor processor(nullptr, 44100.0f, 2);
    benchmark::DoNotOptimize(processor.FftSize());
  }
}

}  // namespace

BENCHMARK(BM_AnalyzeShortFrameLevels)->Arg(512)->Arg(1024)->Arg(4096);
BENCHMARK(BM_AnalyzeFloatFramePowers)->Arg(512)->Arg(1024)->Arg(4096);
BENCHMARK(BM_InverseTransformWindowed)->Arg(128)->Arg(256)->Arg(1024);
BENCHMARK(BM_AnalysisRoundTrip)->RangeMultiplier(4)->Range(256, 16384);
BENCHMARK(BM_PrepareWindow)->Args({1024, 0})->Args({1024, 1})->Args({4096, 0})->Args({4096, 1});
BENCHMARK(BM_BuildEngineProcessor);
