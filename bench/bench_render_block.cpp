// One engine's render loop on a small synthetic voice: RenderBlock and StepWithoutAudio per frame over
// a placed note, with allocations per call (none once the instance has started).
#include <benchmark/benchmark.h>

#include <memory>

#include "api/output_block.h"
#include "bench/allocation_counter.h"
#include "bench/held_vowel_rig.h"

namespace {

using namespace TKZ5;

// An instance with a note of `length` frames on the stationary "a" placed on its timeline.
std::unique_ptr<SynthInstance> StartedInstance(int length) {
  NoteEvent* event = nullptr;
  auto instance = tkz_bench::HeldVowelInstance("tkz_bench_render_block", length, &event);
  event->stationary = 1;
  TrackTimeline& timeline = *instance->GetTimeline();
  for (int f = 0; f < length; ++f) {
    timeline.FrameParamsAt(f)->pitch = 0.0f;
    timeline.FrameParamsAt(f)->noteTargetPitch = 0.0f;
  }
  return instance;
}

void BM_RenderBlock(benchmark::State& state) {
  auto instance = StartedInstance(12000);
  OutputBlock block;
  FrameInfo info{};
  const MidiEventList none{0, nullptr};
  instance->RenderBlock(none, &block, &info);  // the first frame sizes the work frames
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    instance->RenderBlock(none, &block, &info);
    benchmark::DoNotOptimize(block.samples);
  }
}

void BM_StepWithoutAudio(benchmark::State& state) {
  auto instance = StartedInstance(12000);
  FrameInfo info{};
  const MidiEventList none{0, nullptr};
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    instance->StepWithoutAudio(none, &info);
    benchmark::DoNotOptimize(info.rawPitch);
  }
}

BENCHMARK(BM_RenderBlock)->Iterations(4000);
BENCHMARK(BM_StepWithoutAudio)->Iterations(4000);

}  // namespace
