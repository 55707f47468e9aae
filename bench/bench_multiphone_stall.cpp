// The worst frame of a score through the public interface: one sequenced engine at 44.1 kHz sings
// tkz-sing's built-in score, whose first note has a recorded attack and release (a multiphone note),
// and the same score with every note plain. Each iteration is one whole performance on a new engine,
// muted pre-roll included (the notes arrive and are planned there); every render call is timed on the
// render thread's CPU clock (work, whatever else the machine runs) and on the wall clock.
//
// Counters: worst_ms (CPU time of the slowest frame of all iterations), cold_worst_ms (the slowest frame
// of the first iteration of the process, which also builds what the process shares: tables built on
// first use), warm_worst_ms (the slowest frame of the later iterations), worst_frame (the frame index of
// the slowest frame), wall_worst_ms, mean_us (CPU per frame).
// Aim: no frame above 2 ms of work with a multiphone note; the plain score is the reference.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/host_session.h"
#include "builtin_score.h"
#include "performance.h"
#include "tkz/tkz.h"

namespace {

// No performance has run in this process yet.
bool g_cold = true;

double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

void Sing(benchmark::State& state, bool multiphone) {
  tkz_bench::HostSession& session = tkz_bench::TheHostSession("tkz_bench_multiphone_stall");
  if (session.manager == nullptr) {
    state.SkipWithError("voices not loaded");
    return;
  }
  std::vector<tkz_sing::ScoreNote> notes = tkz_sing::BuiltinScoreNotes();
  const tkz_sing::MultiphoneSamples samples = session.catalogue.Multiphone();
  if (multiphone && !samples.Available()) {
    state.SkipWithError("no multiphone database");
    return;
  }
  if (!multiphone) {
    for (tkz_sing::ScoreNote& note : notes) note.multiphone = false;
  }
  double worst = 0.0, coldWorst = 0.0, warmWorst = 0.0, wallWorst = 0.0, total = 0.0;
  int64_t worstFrame = -1, frames = 0;
  int16_t block[tkz_sing::kMaxFrameSamples];
  for (auto _ : state) {
    TKZ5::IEngine* engine = session.manager->CreateEngine();
    if (engine == nullptr) {
      state.SkipWithError("no engine");
      return;
    }
    tkz_sing::Performance performance(engine, notes, {tkz_sing::SingMode::kSequenced, tkz_sing::kEngineRate},
                                      multiphone ? samples : tkz_sing::MultiphoneSamples{});
    std::string failure;
    if (performance.Begin(&failure) != 0) {
      state.SkipWithError(failure.c_str());
      engine->Release();
      return;
    }
    double iterationWorst = 0.0;
    while (!performance.Done()) {
      const int64_t frame = performance.Frame();
      const double wall0 = Seconds(CLOCK_MONOTONIC);
      const double cpu0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
      const int32_t count = performance.RenderNext(block, nullptr);
      const double cpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
      const double wall = Seconds(CLOCK_MONOTONIC) - wall0;
      if (count < 0) {
        state.SkipWithError("render refused");
        break;
      }
      benchmark::DoNotOptimize(block);
      total += cpu;
      ++frames;
      iterationWorst = std::max(iterationWorst, cpu);
      wallWorst = std::max(wallWorst, wall);
      if (cpu > worst) {
        worst = cpu;
        worstFrame = frame;
      }
    }
    if (g_cold) {
      coldWorst = iterationWorst;
    } else {
      warmWorst = std::max(warmWorst, iterationWorst);
    }
    g_cold = false;
    engine->Release();
  }
  state.counters["worst_ms"] = worst * 1e3;
  state.counters["cold_worst_ms"] = coldWorst * 1e3;
  state.counters["warm_worst_ms"] = warmWorst * 1e3;
  state.counters["worst_frame"] = static_cast<double>(worstFrame);
  state.counters["wall_worst_ms"] = wallWorst * 1e3;
  state.counters["mean_us"] = frames > 0 ? total / static_cast<double>(frames) * 1e6 : 0.0;
}

void BM_MultiphoneScore(benchmark::State& state) { Sing(state, true); }
void BM_PlainScore(benchmark::State& state) { Sing(state, false); }

// The multiphone score first, so that its first iteration is the process's first performance.
BENCHMARK(BM_MultiphoneScore)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScore)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
