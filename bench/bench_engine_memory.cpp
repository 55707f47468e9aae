// Memory per engine through the public interface: N sequenced engines at 44.1 kHz (1 and 32) sing
// tkz-sing's built-in score side by side, one frame each in turn, as a host with one render thread
// would; "plain" with every note plain, "multiphone" with its first note's recorded attack and release.
// Before the engines are made one engine has sung the multiphone score in this process and the heap has
// been trimmed, so what the process builds once (tables on first use, the voices) is not counted.
//
// Counters, per engine (the highest value during the performance less the value before the engines
// were made, divided by N): resident_MB (resident set, /proc/self/statm, read every 8 frames),
// allocated_MB (bytes allocated and not freed: heap blocks and mappings), faults (minor page faults),
// sys_ms (system CPU time). Aim: under 8 MB plain, under 16 MB with a multiphone note.
#include "bench/allocation_counter.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/host_session.h"
#include "bench/process_memory.h"
#include "builtin_score.h"
#include "performance.h"
#include "tkz/tkz.h"

namespace {

using tkz_bench::HostSession;
using tkz_bench::TheHostSession;

HostSession& TheSession() { return TheHostSession("tkz_bench_engine_memory"); }
// One engine has sung the multiphone score in this process.
bool g_warmed = false;

using tkz_bench::ResidentBytes;

struct Usage {
  long faults;
  double systemSeconds;
};
Usage Now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {usage.ru_minflt, static_cast<double>(usage.ru_stime.tv_sec) + 1e-6 * static_cast<double>(usage.ru_stime.tv_usec)};
}

std::vector<tkz_sing::ScoreNote> Notes(bool multiphone) {
  std::vector<tkz_sing::ScoreNote> notes = tkz_sing::BuiltinScoreNotes();
  if (!multiphone) {
    for (tkz_sing::ScoreNote& note : notes) note.multiphone = false;
  }
  return notes;
}

// Sings the score on `count` engines, one frame each in turn; `sample` is called every 8 frames.
template <class Sample>
bool SingTogether(HostSession& session, int count, bool multiphone, Sample&& sample) {
  const std::vector<tkz_sing::ScoreNote> notes = Notes(multiphone);
  const tkz_sing::MultiphoneSamples samples = multiphone ? session.catalogue.Multiphone() : tkz_sing::MultiphoneSamples{};
  std::vector<TKZ5::IEngine*> engines;
  std::vector<std::unique_ptr<tkz_sing::Performance>> performances;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    TKZ5::IEngine* engine = session.manager->CreateEngine();
    if (engine == nullptr) {
      ok = false;
      break;
    }
    engines.push_back(engine);
    performances.push_back(std::make_unique<tkz_sing::Performance>(
        engine, notes, tkz_sing::PerformanceOptions{tkz_sing::SingMode::kSequenced, tkz_sing::kEngineRate}, samples));
    std::string failure;
    if (performances.back()->Begin(&failure) != 0) ok = false;
  }
  int16_t block[tkz_sing::kMaxFrameSamples];
  for (int64_t frame = 0; ok && !performances.empty() && !performances[0]->Done(); ++frame) {
    for (auto& performance : performances) {
      if (performance->RenderNext(block, nullptr) < 0) ok = false;
    }
    if (frame % 8 == 0) sample();
  }
  sample();
  for (TKZ5::IEngine* engine : engines) engine->Release();
  return ok;
}

void Measure(benchmark::State& state, bool multiphone) {
  HostSession& session = TheSession();
  if (session.manager == nullptr) {
    state.SkipWithError("voices not loaded");
    return;
  }
  if (multiphone && !session.catalogue.Multiphone().Available()) {
    state.SkipWithError("no multiphone database");
    return;
  }
  if (!g_warmed) {
    SingTogether(session, 1, true, [] {});
    g_warmed = true;
  }
  const int count = static_cast<int>(state.range(0));
  double resident = 0.0, allocated = 0.0, faults = 0.0, system = 0.0;
  for (auto _ : state) {
    malloc_trim(0);
    const long long residentBefore = ResidentBytes();
    const long long allocatedBefore = tkz_bench::LiveBytes();
    tkz_bench::ResetPeakBytes();
    const Usage before = Now();
    long long residentPeak = residentBefore;
    const bool ok = SingTogether(session, count, multiphone, [&] { residentPeak = std::max(residentPeak, ResidentBytes()); });
    const Usage after = Now();
    if (!ok) {
      state.SkipWithError("an engine failed");
      return;
    }
    resident = static_cast<double>(residentPeak - residentBefore) / count;
    allocated = static_cast<double>(tkz_bench::PeakBytes() - allocatedBefore) / count;
    faults = static_cast<double>(after.faults - before.faults) / count;
    system = (after.systemSeconds - before.systemSeconds) / count;
  }
  state.counters["resident_MB"] = resident / (1 << 20);
  state.counters["allocated_MB"] = allocated / (1 << 20);
  state.counters["faults"] = faults;
  state.counters["sys_ms"] = system * 1e3;
}

void BM_PlainEngines(benchmark::State& state) { Measure(state, false); }
void BM_MultiphoneEngines(benchmark::State& state) { Measure(state, true); }

BENCHMARK(BM_PlainEngines)->Arg(1)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultiphoneEngines)->Arg(1)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
