// Cost of the whole-sound analysis with the defaults (F0 mode 4, residual mode 4, mel bands on) over
// 5 s of 44.1 kHz input that alternates 0.4 s of a 220 Hz harmonic tone and 0.3 s of noise, through
// the region analysis with region splitting on. Reports the real-time factor ("x_realtime" = 5 s / time per run) and the heap
// allocations per run ("allocs": the released frames, their regions and the run's track).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "base/curves/envelope_core.h"
#include "bench/allocation_counter.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/region_analysis.h"
#include "npw/sms/sms_collection.h"

namespace {

constexpr int kRate = 44100;
constexpr double kSeconds = 5.0;

std::vector<float> Signal() {
  std::vector<float> x(static_cast<size_t>(kSeconds * kRate));
  uint32_t seed = 99;
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    if (std::fmod(t, 0.7) < 0.4) {
      double v = 0.0;
      for (int h = 1; h <= 8; ++h) v += 6000.0 / h * std::sin(2.0 * std::numbers::pi * 220.0 * h * t);
      x[i] = static_cast<float>(v);
    } else {
      seed = seed * 1664525u + 1013904223u;
      x[i] = static_cast<float>(3000.0 * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0));
    }
  }
  return x;
}

void BM_AnalyzeSound(benchmark::State& state) {
  const std::vector<float> signal = Signal();
  SynthesisParameterSet set;
  set.SetDefaults();
  set.scalars.channel106 = 4;
  set.tracks[42].SetValue(tkz::kEnvelopeWholeCurve, 4.0f);
  set.scalars.channel103 = 1;
  set.tracks[47].SetValue(tkz::kEnvelopeWholeCurve, 1.0f);
  NPW::CSMSRegionAnalysis analysis(kRate, &set);
  NPW::AnalysisBuffer buffer{signal.data(), static_cast<int>(signal.size()), kRate};
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    NPW::CSMSCollection collection;
    benchmark::DoNotOptimize(analysis.AnalyzeSound(nullptr, &collection, &buffer));
  }
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnalyzeSound)->Unit(benchmark::kMillisecond);

}  // namespace
