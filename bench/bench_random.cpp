// The draws the note planners make per planned unit (minimal-standard Uniform and Gaussian behind
// their process-wide lock, fluctuation-table draws) and one 256-sample block of the doubling effect
// with two and with eight voices.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "api/output_block.h"
#include "base/random/fluctuation_source.h"
#include "base/random/random_generators.h"
#include "base/dsp/voice_doubler.h"

namespace {

void BM_Uniform(benchmark::State& state) {
  TKZ5::CRandomFunction generator;
  // Each Uniform call gets the same seed variable by reference, so it carries the generator's
  // state across iterations.
  int32_t seed = -1;
  for (auto _ : state) benchmark::DoNotOptimize(generator.Uniform(seed));
}
BENCHMARK(BM_Uniform);

void BM_Gaussian(benchmark::State& state) {
  TKZ5::CRandomFunction generator;
  int32_t seed = -1;
  // One draw before the loop, so the timed Gaussian draws start from the state that first draw
  // leaves.
  generator.Uniform(seed);
  for (auto _ : state) benchmark::DoNotOptimize(generator.Gaussian(seed));
}
BENCHMARK(BM_Gaussian);

void BM_GaussianClamped(benchmark::State& state) {
  TKZ5::CRandomGen generator;
  generator.SetSeed(1);
  for (auto _ : state) benchmark::DoNotOptimize(generator.NextGaussianClamped());
}
BENCHMARK(BM_GaussianClamped);

void BM_FluctuationTableDraw(benchmark::State& state) {
  TKZ5::FluctuationSource source;
  double frame = 0.0;
  for (auto _ : state) {
    // Frame rises by one per call, so each draw is asked for a later frame (0, 1, 2, ...).
    benchmark::DoNotOptimize(source.Draw(0.25f, 0.2f, frame));
    frame += 1.0;
  }
}
BENCHMARK(BM_FluctuationTableDraw);

// The doubler's timeline reads 0.5 from every curve at every frame.
struct ConstantTimeline {
  float CurveValueAt(int, int) const { return 0.5f; }
};

void BM_VoiceDoublerBlock(benchmark::State& state) {
  ConstantTimeline timeline;
  TKZ5::VoiceDoubler<ConstantTimeline> doubler(&timeline, 44100.0f);
  doubler.enabled = 1;
  doubler.frequency = 220.0f;
  doubler.voiceCount = static_cast<int32_t>(state.range(0));
  TKZ5::OutputBlock block;
  // 512 bytes are the 256 int16_t samples the loop fills.
  block.byteCount = 512;
  int32_t frame = 0;
  for (auto _ : state) {
    // The block is refilled each iteration with a ramp from -1000 to 999 (i = 255 gives 9435 %
    // 2000 - 1000 = 435), so every Process call starts from the same input.
    for (int i = 0; i < 256; ++i) block.samples[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    doubler.Process(block, frame++, 64);
    benchmark::DoNotOptimize(block.samples[0]);
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
// The argument is the voice count.
BENCHMARK(BM_VoiceDoublerBlock)->Arg(2)->Arg(8);

}  // namespace
