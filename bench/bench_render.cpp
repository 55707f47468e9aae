// One sequenced engine singing at 44.1 kHz through the public interface, as tkz-sing drives it: a held
// note, and a lyric line (tkz-sing's built-in score). Each iteration renders one 256-sample frame of the
// audible part; the muted pre-roll, during which the note messages arrive and are planned, is rendered
// before the timing starts. The counter "allocs" shows allocations per frame (none after Start).
// Aim: at most 40 us per frame (145 times real time).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/host_session.h"
#include "builtin_score.h"
#include "performance.h"
#include "score_text.h"
#include "tkz/tkz.h"

namespace {

void Sing(benchmark::State& state, const std::vector<tkz_sing::ScoreNote>& notes) {
  const tkz_bench::AudibleEngine audible(state, tkz_bench::TheHostSession("tkz_bench_render"), notes);
  if (!audible) return;
  tkz_sing::Performance& performance = *audible.performance;
  int16_t block[tkz_sing::kMaxFrameSamples];
  int64_t peak = 0;
  {
    tkz_bench::AllocationCounter allocations(state);
    for (auto _ : state) {
      if (performance.Done()) {
        state.SkipWithError("the score ended before the iterations");
        break;
      }
      const int32_t count = performance.RenderNext(block, nullptr);
      for (int32_t i = 0; i < count; ++i) peak = std::max<int64_t>(peak, block[i] < 0 ? -block[i] : block[i]);
      benchmark::DoNotOptimize(block);
    }
  }
  state.counters["peak"] = static_cast<double>(peak);
}

void BM_HeldNote(benchmark::State& state) {
  Sing(state, tkz_sing::ParseScoreText("A3 0 12000 a\n").notes);
}

void BM_LyricLine(benchmark::State& state) {
  Sing(state, tkz_sing::ParseScoreText(tkz_sing::BuiltinScoreText()).notes);
}

// 12 s of a held note; the 8 s of the built-in score.
BENCHMARK(BM_HeldNote)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LyricLine)->Iterations(1350)->Unit(benchmark::kMicrosecond);

}  // namespace
