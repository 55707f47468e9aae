// The analysis side's frame kernels: one frame's power spectrum beside a bare FFTW r2c of the same size
// with the same windowing and zero-phase placement, peak picking over 1024 bins, and the synthesis of
// 100 peaks into a 1024-bin spectrum. Counter "allocs" gives heap allocations per call (0 once the
// caller's arrays exist).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <mutex>
#include <numbers>
#include <vector>

#include "bench/allocation_counter.h"
#include "npw/base/spectral_frame_processor.h"
#include "npw/base/spectral_peaks.h"
#include "npw/sms/frame.h"
#include "platform/dfti.h"

namespace {

using tkz_bench::AllocationCounter;

// Every benchmark uses the same 2048-sample harmonic frame. Each makes one untimed call before its
// loop, so the outputs it writes are already sized when the allocation counter starts. The bare
// FFTW case repeats the processor's windowing and rotation by hand, giving a floor to compare the
// processor against.
constexpr int kFrame = 2048;

// Builds 40 cosine harmonics of 220 Hz at 44.1 kHz with amplitude 1000/h; the top one, 8800 Hz,
// stays below the 22050 Hz Nyquist limit. At i = 0 every cosine is 1, so the sample is about 4279.
std::vector<float> Tones(int n) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int h = 1; h <= 40; ++h) sum += 1000.0 / h * std::cos(2.0 * std::numbers::pi * 220.0 * h * i / 44100.0);
    x[static_cast<size_t>(i)] = static_cast<float>(sum);
  }
  return x;
}

void BM_AnalyzeFloatFrame(benchmark::State& state) {
  NPW::SpectralFrameProcessor processor(nullptr, 0, 0);
  const std::vector<float> x = Tones(kFrame);
  NPW::AnalysisArray power, spectrum;
  int bins = 0;
  // The first call sizes power and spectrum, so the timed calls reuse them.
  processor.AnalyzeFloatFrame(x.data(), kFrame, 12, -200.0f, &power, nullptr, &bins, 2, &spectrum, 1.0f, 1, 0, 0, 1);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    processor.AnalyzeFloatFrame(x.data(), kFrame, 12, -200.0f, &power, nullptr, &bins, 2, &spectrum, 1.0f, 1, 0, 0, 1);
    benchmark::DoNotOptimize(power.data());
  }
}
BENCHMARK(BM_AnalyzeFloatFrame);

// The same work done by hand: window, zero-phase placement, r2c, powers.
void BM_BareFftwAnalysis(benchmark::State& state) {
  const std::vector<float> x = Tones(kFrame);
  std::vector<float> window(kFrame);
  NPW::SpectralFrameProcessor::PrepareWindow(kFrame, 12, window.data(), 1, 0);
  // An in-place r2c needs kFrame/2 + 1 complex outputs, which is 1026 floats, so the buffer holds
  // two more floats than the frame.
  float* work = fftwf_alloc_real(kFrame + 2);
  fftwf_plan plan;
  {
    // FFTW's planner is not thread-safe, so plan creation and destruction go through the shared
    // lock.
    std::lock_guard lock(tkz::platform::FftwPlannerLock());
    plan = fftwf_plan_dft_r2c_1d(kFrame, work, reinterpret_cast<fftwf_complex*>(work), FFTW_ESTIMATE);
  }
  std::vector<float> power(kFrame / 2 + 1);
  const int centre = (kFrame - 1) / 2;
  for (auto _ : state) {
    // Rotates the windowed frame so sample centre (1023) lands at index 0. Earlier samples wrap to
    // the end: for j = 0, (-1023 % 2048 + 2048) % 2048 = 1025. The second modulo keeps C++'s
    // negative remainder in range.
    for (int j = 0; j < kFrame; ++j) work[((j - centre) % kFrame + kFrame) % kFrame] = x[j] * window[j];
    fftwf_execute(plan);
    // The output is interleaved re, im pairs; bin k's power is re² + im² for bins 0 to 1024.
    for (int k = 0; k <= kFrame / 2; ++k) power[k] = work[2 * k] * work[2 * k] + work[2 * k + 1] * work[2 * k + 1];
    benchmark::DoNotOptimize(power.data());
  }
  {
    std::lock_guard lock(tkz::platform::FftwPlannerLock());
    fftwf_destroy_plan(plan);
  }
  fftwf_free(work);
}
BENCHMARK(BM_BareFftwAnalysis);

void BM_PickSpectralPeaks(benchmark::State& state) {
  NPW::SpectralFrameProcessor processor(nullptr, 0, 0);
  const std::vector<float> x = Tones(kFrame);
  NPW::AnalysisArray power, spectrum;
  int bins = 0;
  processor.AnalyzeFloatFrame(x.data(), kFrame, 12, -200.0f, &power, nullptr, &bins, 2, &spectrum, 1.0f, 1, 0, 0, 1);
  NPW::SpectralPeakList list;
  // This call fills the list once, outside the counted loop.
  NPW::PickSpectralPeaks(spectrum.data(), power.data(), bins, list.table, list, 44100.0f, 1, 1.0f, 0.0, 0.0f);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    NPW::PickSpectralPeaks(spectrum.data(), power.data(), bins, list.table, list, 44100.0f, 1, 1.0f, 0.0, 0.0f);
    benchmark::DoNotOptimize(list.count);
  }
  // Reports the peak count from the last call.
  state.counters["peaks"] = list.count;
}
BENCHMARK(BM_PickSpectralPeaks);

void BM_SynthesizeFrame(benchmark::State& state) {
  NPW::SpectralFrameProcessor processor(nullptr, 0, 0);
  NPW::CSMSFrame frame, previous;
  const int count = 100;
  frame.AllocatePeaks(count, NPW::FrameBits::PeakMagnitudes | NPW::FrameBits::PeakFrequencies);
  frame.mask |= NPW::FrameBits::PeakMagnitudes | NPW::FrameBits::PeakFrequencies;
  frame.peakCount = count;
  for (int i = 0; i < count; ++i) {
    // The peaks sit 180 Hz apart up to 18000 Hz, below Nyquist. Their magnitudes fall 0.3 per
    // peak, from -20 to -49.7.
    frame.peakFrequencies[i] = 180.0f * (i + 1);
    frame.peakMagnitudes[i] = -20.0f - 0.3f * i;
  }
  std::vector<float> spectrum(2 * 1024 + 2, 0.0f);
  processor.SynthesizeFrame(frame, spectrum.data(), 44100, previous, 1024, 256, 50.0f, 1.0f);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    processor.SynthesizeFrame(frame, spectrum.data(), 44100, previous, 1024, 256, 50.0f, 1.0f);
    benchmark::DoNotOptimize(spectrum.data());
  }
}
BENCHMARK(BM_SynthesizeFrame);

}  // namespace
