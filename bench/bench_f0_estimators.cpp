// Cost per second of 44.1 kHz input of the pieces of F0 estimation built so far: the pitch-mark
// estimator fed hop by hop (mode 0), the correlation estimator on its 3009-sample block every hop of
// 512 samples (mode 3), decimation by 4 to 11025 Hz (the input of the decimated
// estimator), and the spectrum analyser on 1024-sample frames at the decimated rate every 128
// decimated samples. Each reports real-time factor ("x_realtime" = 1 s / time per second of input) and
// the heap allocations per second of input once warm (counter "allocs", which must stay 0).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "bench/allocation_counter.h"
#include "npw/analysis/correlation_f0_estimator.h"
#include "npw/analysis/frame_slot.h"
#include "npw/analysis/polyphase_multirate.h"
#include "npw/analysis/spectrum_analyser.h"
#include "npw/base/pitch_mark_f0_estimator.h"

namespace {

constexpr int kRate = 44100;
constexpr int kHop = 256;

std::vector<float> Voice(int n) {
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double f0 = 220.0 * std::pow(2.0, std::sin(2 * std::numbers::pi * 5.5 * t) / 12.0);
    x[i] = static_cast<float>(8000.0 * std::sin(2 * std::numbers::pi * f0 * t) +
                              3000.0 * std::sin(4 * std::numbers::pi * f0 * t + 0.4));
  }
  return x;
}

// Seconds of input processed per second of time.
void Report(benchmark::State& state) {
  state.counters["x_realtime"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PitchMarkModeZero(benchmark::State& state) {
  const std::vector<float> input = Voice(kRate);
  const int ringLength = 8192;
  std::vector<double> ring(ringLength);
  std::vector<float> inputRing(ringLength);
  PitchMarkF0Estimator estimator(nullptr, inputRing.data(), ring.data(), ringLength, kRate);
  std::vector<FrameSlot> slots(1);
  slots[0].frame->time = 0.0;
  slots[0].peaks.count = 1;
  slots[0].peaks.table[0].frequency = 220.0f;
  slots[0].peaks.table[0].magnitude = -20.0f;
  long long written = 0;
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    for (int at = 0; at + kHop <= kRate; at += kHop) {
      for (int k = 0; k < kHop; ++k, ++written) ring[written % ringLength] = input[at + k];
      const double writeTime = static_cast<double>(written) / kRate;
      float running = 0.0f;
      estimator.Process(slots.data(), &running, writeTime - 1024.0 / kRate, static_cast<int>(written % ringLength),
                        writeTime, PitchMarkControls{});
    }
  }
  Report(state);
}
BENCHMARK(BM_PitchMarkModeZero)->Unit(benchmark::kMicrosecond);

void BM_DecimateByFour(benchmark::State& state) {
  const std::vector<float> input = Voice(kRate);
  NPW::CPolyphaseMultiRateProcessing decimator(0, 4, kRate);
  std::vector<float> out(kRate / 4 + 1);
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    int produced = 0;
    for (int at = 0; at < kRate; at += 128) decimator.Decimate(std::min(128, kRate - at), input.data() + at, out.data(), &produced);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state);
}
BENCHMARK(BM_DecimateByFour)->Unit(benchmark::kMicrosecond);

void BM_SpectrumAnalyserDecimated(benchmark::State& state) {
  const std::vector<float> input = Voice(kRate);
  NPW::CPolyphaseMultiRateProcessing decimator(0, 4, kRate);
  std::vector<float> low(kRate / 4 + 1);
  int produced = 0;
  decimator.Decimate(kRate, input.data(), low.data(), &produced);
  SpectrumAnalyser analyser;
  NPW::AnalysisArray power, spectrum;
  int bins = 0;
  analyser.Analyze(low.data(), 1024, 12, 0, &power, nullptr, &bins, SpectrumAnalyser::kPowers, &spectrum, 1.0f, 1,
                   11025.0f);
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    for (int at = 0; at + 1024 <= produced; at += 128)
      analyser.Analyze(low.data() + at, 1024, 12, 0, &power, nullptr, &bins, SpectrumAnalyser::kPowers, &spectrum, 1.0f, 1,
                       11025.0f);
  }
  Report(state);
}
BENCHMARK(BM_SpectrumAnalyserDecimated)->Unit(benchmark::kMicrosecond);

void BM_CorrelationModeThree(benchmark::State& state) {
  const std::vector<float> input = Voice(kRate + 4096);
  CorrelationF0Estimator estimator(nullptr, static_cast<float>(kRate));
  std::vector<FrameSlot> slots(1);
  slots[0].frame->time = 0.0;
  estimator.Process(slots.data(), input.data());
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    for (int at = 0; at + 512 <= kRate; at += 512) estimator.Process(slots.data(), input.data() + at);
  }
  Report(state);
}
BENCHMARK(BM_CorrelationModeThree)->Unit(benchmark::kMicrosecond);

}  // namespace
