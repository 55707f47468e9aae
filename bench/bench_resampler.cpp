// The output converter per rendered frame (256 samples at 44,100 Hz in), as an engine slot calls it:
// WriteInput then Write into a buffer that always drains the output. Ours for the default settings,
// quality 1 and quality 2, beside soxr's HQ and VHQ recipes through its streaming interface on the
// same frames. Cases are named after the output rate; "allocs" counts allocations per frame (ours
// must make none).

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "api/resample.h"
#include "bench/allocation_counter.h"

namespace {

using tkz_bench::AllocationCounter;

constexpr int32_t kBlock = TKZ5::CReSample::kBlockLength;
constexpr int32_t kFrames = 1723;  // 10 s of frames, cycled

// A sweep with a little noise: every frame carries different audio.
const std::vector<int16_t>& Frames() {
  static const std::vector<int16_t> samples = [] {
    std::vector<int16_t> s(static_cast<size_t>(kFrames) * kBlock);
    const double k = std::log(1000.0);
    const double duration = s.size() / 44100.0;
    for (size_t i = 0; i < s.size(); ++i) {
      const double t = i / 44100.0;
      const double phase = 2.0 * std::numbers::pi * 20.0 * duration / k * (std::exp(t / duration * k) - 1.0);
      s[i] = static_cast<int16_t>(std::lround(24000.0 * std::sin(phase)));
    }
    return s;
  }();
  return samples;
}

// Times convertFrame(frame samples, output buffer) -> samples delivered, one frame per iteration,
// cycling through the frames.
template <class ConvertFrame>
void TimeFrames(benchmark::State& state, ConvertFrame convertFrame) {
  const std::vector<int16_t>& frames = Frames();
  std::vector<int16_t> output(2048);
  int32_t frame = 0;
  int64_t delivered = 0;
  {
    AllocationCounter allocations(state);
    for (auto _ : state) {
      delivered += convertFrame(frames.data() + static_cast<size_t>(frame) * kBlock, output);
      benchmark::DoNotOptimize(output.data());
      if (++frame == kFrames) frame = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["out/frame"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kAvgIterations);
}

void Ours(benchmark::State& state, int32_t quality) {
  TKZ5::CReSample converter;
  converter.SetConfiguration(2, quality);
  if (!converter.Init(44100, static_cast<int32_t>(state.range(0)))) {
    state.SkipWithError("Init failed");
    return;
  }
  TimeFrames(state, [&](const int16_t* frame, std::vector<int16_t>& output) {
    int32_t count = static_cast<int32_t>(output.size());
    converter.WriteInput(frame, kBlock);
    converter.Write(output.data(), &count);
    return count;
  });
}

void Soxr(benchmark::State& state, unsigned long recipe) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(44100.0, static_cast<double>(state.range(0)), 1, &error, &io, &quality, nullptr);
  if (error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  TimeFrames(state, [&](const int16_t* frame, std::vector<int16_t>& output) {
    size_t used = 0, produced = 0;
    soxr_process(resampler, frame, kBlock, &used, output.data(), output.size(), &produced);
    return static_cast<int64_t>(produced);
  });
  soxr_delete(resampler);
}

BENCHMARK_CAPTURE(Ours, default, 0)->ArgName("rate")->Arg(48000)->Arg(96000);
BENCHMARK_CAPTURE(Ours, quality1, 1)->ArgName("rate")->Arg(48000)->Arg(96000);
BENCHMARK_CAPTURE(Ours, quality2, 2)->ArgName("rate")->Arg(48000)->Arg(96000);
BENCHMARK_CAPTURE(Soxr, HQ, SOXR_HQ)->ArgName("rate")->Arg(48000)->Arg(96000);
BENCHMARK_CAPTURE(Soxr, VHQ, SOXR_VHQ)->ArgName("rate")->Arg(48000)->Arg(96000);

}  // namespace
