// The frame renderers on the synthetic voice: a sequenced voiced frame of a held vowel sung a fifth
// above its recording with aspiration noise, and an unvoiced frame of the same unit, each as the whole
// render loop does it (fetch, transposition, renderer, synthesis) and as the render step alone
// (RenderUnitFrame on a fetched frame), with allocations per frame (none once the instance has
// started).
#include <benchmark/benchmark.h>

#include <memory>

#include "api/output_block.h"
#include "bench/allocation_counter.h"
#include "bench/held_vowel_rig.h"

namespace {

using namespace TKZ5;

constexpr int kNoteFrames = 12000;

// A started instance holding the stationary "a" recorded at 0 cents, read back and forth, sung at
// 700 cents with the noise amount; every frame unvoiced when asked.
std::unique_ptr<SynthInstance> HeldVowel(bool unvoiced) {
  NoteEvent* note = nullptr;
  auto instance = tkz_bench::HeldVowelInstance("tkz_bench_frame_renderers", kNoteFrames, &note);
  NoteEvent& event = *note;
  TrackTimeline& timeline = *instance->GetTimeline();
  event.stationary = 0;
  const int span = event.candidate.part->frameCount - 1;
  for (int f = 0; f < kNoteFrames; ++f) {
    const int turn = f % (2 * span);
    timeline.FrameSlotAt(f)->unitPosition = static_cast<float>(turn <= span ? turn : 2 * span - turn);
    timeline.FrameSlotAt(f)->holdFlag = unvoiced ? 1 : 0;
    FrameParams& params = *timeline.FrameParamsAt(f);
    params.pitch = 700.0f;
    params.noteTargetPitch = 700.0f;
    params.dynamics = 0.5f;
    params.markedLevel = 0.3f;
  }
  return instance;
}

void RenderLoop(benchmark::State& state, bool unvoiced) {
  auto instance = HeldVowel(unvoiced);
  OutputBlock block;
  const MidiEventList none{0, nullptr};
  // One pass back and forth over the unit sizes the work frames for every frame it holds.
  for (int n = 0; n < 80; ++n) instance->RenderBlock(none, &block, nullptr);
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    instance->RenderBlock(none, &block, nullptr);
    benchmark::DoNotOptimize(block.samples);
  }
}

void RenderStep(benchmark::State& state, bool unvoiced) {
  auto instance = HeldVowel(unvoiced);
  OutputBlock block;
  const MidiEventList none{0, nullptr};
  for (int n = 0; n < 20; ++n) instance->RenderBlock(none, &block, nullptr);
  // The unit frame of frame 20 as fetched, rendered again and again as frame 21, 22, ...
  CSMSFrame unit;
  instance->GetReader().FirstPairFrame().CopyTo(unit, FrameBits::kAll, 1);
  FrameSlot slot = *instance->GetTimeline()->FrameSlotAt(20);
  FrameParams params = *instance->GetTimeline()->FrameParamsAt(20);
  int32_t frame = 21;
  instance->RenderUnitFrame(frame++, unit, slot, params, !unvoiced);
  instance->RenderUnitFrame(frame++, unit, slot, params, !unvoiced);
  {
    // Scoped to the loop: the counter set below inserts into the benchmark's own map, an allocation
    // that is not the render path's.
    tkz_bench::AllocationCounter allocations(state);
    for (auto _ : state) {
      params.unclampedPitch = params.pitch;
      benchmark::DoNotOptimize(instance->RenderUnitFrame(frame++, unit, slot, params, !unvoiced));
    }
  }
  // Which renderer ran: the output frame keeps its pitch only when voiced.
  state.counters["voiced"] = (instance->GetOutputFrame().mask & FrameBits::kPitch) != 0 ? 1 : 0;
}

void BM_VoicedFrameWithNoise(benchmark::State& state) { RenderLoop(state, false); }
void BM_UnvoicedFrame(benchmark::State& state) { RenderLoop(state, true); }
void BM_VoicedRenderStep(benchmark::State& state) { RenderStep(state, false); }
void BM_UnvoicedRenderStep(benchmark::State& state) { RenderStep(state, true); }

BENCHMARK(BM_VoicedFrameWithNoise)->Iterations(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnvoicedFrame)->Iterations(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoicedRenderStep)->Iterations(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnvoicedRenderStep)->Iterations(4000)->Unit(benchmark::kMicrosecond);

}  // namespace
