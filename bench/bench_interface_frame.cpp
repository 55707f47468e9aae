// What the public interface adds to a frame: one held note (A3, 12 s, sequenced, 44.1 kHz) sung by
// three engines in the same state, one frame per iteration from the note's first audible frame on:
//
//   loop       the engine's render loop alone (the slot's instance, RenderBlock without events)
//   render     IEngine::Render with the frame's events, as tkz-sing calls it
//   with_info  IEngine::RenderWithInfo, which also fills the frame record
//
// and, apart, the hold of the caller's cancellation that every call runs under (a render call makes one,
// and one more for each kvrna_ call of its multiphone voices, nested).
//
// Aim (issue 37, item 2): the interface within 1.2x of the loop. Run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true for medians of interleaved repetitions.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "api/manager.h"
#include "api/engine_slots.h"
#include "api/output_block.h"
#include "bench/allocation_counter.h"
#include "bench/host_session.h"
#include "platform/cancellation_hold.h"
#include "performance.h"
#include "score_text.h"
#include "synth/instance/synth_instance.h"
#include "tkz/tkz.h"

namespace {

enum class Path { kLoop, kRender, kWithInfo };

void HeldNote(benchmark::State& state, Path path) {
  tkz_bench::HostSession& session = tkz_bench::TheHostSession("tkz_bench_interface_frame");
  const tkz_bench::AudibleEngine audible(state, session, tkz_sing::ParseScoreText("A3 0 12000 a\n").notes);
  if (!audible) return;
  TKZ5::IEngine* engine = audible.engine;
  tkz_sing::Performance& performance = *audible.performance;
  int16_t block[tkz_sing::kMaxFrameSamples];
  TKZ5::SynthInstance* instance =
      TKZ5::EngineSlotInstance(static_cast<TKZ5::EngineImpl*>(engine)->Slot());
  TKZ5::OutputBlock output;
  TKZ5::FrameInfo info{};
  const TKZ5::MidiEventList none{0, nullptr};
  {
    tkz_bench::RenderPathAllocations allocations(state);
    for (auto _ : state) {
      switch (path) {
        case Path::kLoop:
          instance->RenderBlock(none, &output, nullptr);
          benchmark::DoNotOptimize(output.samples);
          break;
        case Path::kRender:
          performance.RenderNext(block, nullptr);
          benchmark::DoNotOptimize(block);
          break;
        case Path::kWithInfo:
          performance.RenderNext(block, &info);
          benchmark::DoNotOptimize(block);
          break;
      }
    }
  }
}

void BM_HeldNoteLoop(benchmark::State& state) { HeldNote(state, Path::kLoop); }
void BM_HeldNoteRender(benchmark::State& state) { HeldNote(state, Path::kRender); }
void BM_HeldNoteRenderWithInfo(benchmark::State& state) { HeldNote(state, Path::kWithInfo); }

// 2000 frames of the 12 s note (it has some 2070 audible frames).
BENCHMARK(BM_HeldNoteLoop)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeldNoteRender)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeldNoteRenderWithInfo)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_CancellationHold(benchmark::State& state) {
  for (auto _ : state) {
    const tkz::platform::CancellationHold hold;
    benchmark::ClobberMemory();
  }
}
void BM_NestedCancellationHold(benchmark::State& state) {
  const tkz::platform::CancellationHold outer;
  for (auto _ : state) {
    const tkz::platform::CancellationHold hold;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CancellationHold);
BENCHMARK(BM_NestedCancellationHold);

}  // namespace
