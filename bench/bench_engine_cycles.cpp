// The memory the process keeps over many cycles of a host's whole life with the library: each cycle 32
// engines on 8 threads (4 each) are created, sing tkz-sing's built-in score (a multiphone note, a growl
// note and a note with vibrato; even engines in the sequenced mode, odd ones in the real-time mode), are
// stopped and released; then the library is terminated and initialised again. The library's worker loads
// the multiphone samples and makes the frames their voices use, which the render threads free.
//
// Counters: peak_rss_MB (the process's highest resident set over the run, VmHWM), settled_rss_MB (the
// highest resident set right after an initialise), last_rss_MB (after the last one), heap_MB (heap in
// use then, mallinfo2), cycles. Aim: a peak of at most 700 MB over 200 cycles.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bench/host_session.h"
#include "bench/process_memory.h"
#include "builtin_score.h"
#include "performance.h"
#include "tkz/tkz.h"

namespace {

constexpr int kEngines = 32;
constexpr int kThreads = 8;

// One thread's engines: made, sung to the end a frame each in turn, stopped and released. False when
// any failed.
bool SingEngines(tkz_bench::HostSession& session, int first, int count) {
  const std::vector<tkz_sing::ScoreNote> notes = tkz_sing::BuiltinScoreNotes();
  std::vector<TKZ5::IEngine*> engines;
  std::vector<tkz_sing::Performance> performances;
  performances.reserve(static_cast<size_t>(count));
  bool ok = true;
  for (int i = first; i < first + count; ++i) {
    TKZ5::IEngine* engine = session.manager->CreateEngine();
    if (engine == nullptr) return false;
    engines.push_back(engine);
    const tkz_sing::SingMode mode = i % 2 == 0 ? tkz_sing::SingMode::kSequenced : tkz_sing::SingMode::kRealtime;
    performances.emplace_back(engine, notes, tkz_sing::PerformanceOptions{mode, tkz_sing::kEngineRate},
                              session.catalogue.Multiphone(), session.catalogue.VibratoStyles());
    std::string failure;
    ok = ok && performances.back().Begin(&failure) == 0;
  }
  int16_t block[tkz_sing::kMaxFrameSamples];
  for (bool more = ok; more;) {
    more = false;
    for (tkz_sing::Performance& performance : performances) {
      if (performance.Done()) continue;
      more = true;
      if (performance.RenderNext(block, nullptr) < 0) return false;
    }
  }
  for (TKZ5::IEngine* engine : engines) {
    ok = engine->Stop() == 0 && ok;
    ok = engine->Release() == 0 && ok;
  }
  return ok;
}

void BM_EngineCycles(benchmark::State& state) {
  tkz_bench::HostSession& session = tkz_bench::TheHostSession("tkz_bench_engine_cycles");
  if (session.manager == nullptr || !session.catalogue.Multiphone().Available()) {
    state.SkipWithError("voices or multiphone database not loaded");
    return;
  }
  const int cycles = static_cast<int>(state.range(0));
  long long settled = 0, last = 0;
  for (auto _ : state) {
    for (int cycle = 0; cycle < cycles; ++cycle) {
      bool ok = true;
      std::vector<std::thread> threads;
      std::vector<char> done(kThreads, 0);
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&session, &done, t] {
          done[static_cast<size_t>(t)] = SingEngines(session, t * (kEngines / kThreads), kEngines / kThreads) ? 1 : 0;
        });
      }
      for (std::thread& thread : threads) thread.join();
      ok = std::all_of(done.begin(), done.end(), [](char d) { return d != 0; });
      if (!ok || GLN_TKZ_TerminateManager(session.manager) != 0 ||
          GLN_TKZ_InitializeManager(session.manager, &session.catalogue) != 0) {
        state.SkipWithError("a cycle failed");
        return;
      }
      last = tkz_bench::ResidentBytes();
      settled = std::max(settled, last);
    }
  }
  const struct mallinfo2 heap = mallinfo2();
  constexpr double kMB = 1.0 / (1024.0 * 1024.0);
  state.counters["peak_rss_MB"] = static_cast<double>(tkz_bench::PeakResidentBytes()) * kMB;
  state.counters["settled_rss_MB"] = static_cast<double>(settled) * kMB;
  state.counters["last_rss_MB"] = static_cast<double>(last) * kMB;
  state.counters["heap_MB"] = static_cast<double>(heap.uordblks + heap.hblkhd) * kMB;
  state.counters["cycles"] = cycles;
}

// Cycles per run: run one case per process (--benchmark_filter), since the peak is the process's.
BENCHMARK(BM_EngineCycles)->Arg(200)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
