// A host driving 1 to 32 engines through the exports, as tkz-sing drives one: every engine sings the
// built-in score (sequenced mode, 44.1 kHz; its lyric with consonants, legato runs and rests), and the
// engines are shared out over 1, 2, 4 or 8 threads, each thread rendering its engines a frame at a time
// in turn. The reference: the same engines split over as many processes, one thread each.
//
// Timed (manual time): from the moment every engine has begun (Configure, start position, Start) to
// the last sample of the last engine. Counters per iteration: "cpus" (CPU time of the rendering threads
// or processes over the wall time), "cpu_s" (that CPU time in seconds) and "switches" (their context
// switches, voluntary and not).
//
// Aims (issue 37, item 1): 32 engines on 8 threads at least 5x faster in wall time than on 1 thread, and
// their CPU time within 1.3x of the same engines on 1 thread; the processes show what the machine gives.
//
// Arguments: engines, workers, 0 threads / 1 processes, 0 plain score / 1 with its growl and multiphone
// notes. BM_RenderWhileConfiguring (below) measures what another engine's voice load costs a render.
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true for medians of
// interleaved repetitions.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench/host_session.h"
#include "builtin_score.h"
#include "performance.h"
#include "score_text.h"
#include "tkz/tkz.h"

namespace {

using Clock = std::chrono::steady_clock;

// The program's host; a forked process shares the parent's open files, read positions included, so it
// opens the voices again for itself.
tkz_bench::HostSession& TheSession() { return tkz_bench::TheHostSession("tkz_bench_engines_in_parallel"); }
bool Reopen(tkz_bench::HostSession& session) {
  GLN_TKZ_TerminateManager(session.manager);
  return GLN_TKZ_InitializeManager(session.manager, &session.catalogue) == 0;
}

std::vector<tkz_sing::ScoreNote> Notes(bool marked) {
  return marked ? tkz_sing::BuiltinScoreNotes() : tkz_sing::ParseScoreText(tkz_sing::BuiltinScoreText()).notes;
}

// What one thread or process used while it rendered.
struct Usage {
  double cpuSeconds = 0.0;
  double switches = 0.0;
  bool failed = false;
};

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

Usage Between(const rusage& a, const rusage& b) {
  Usage u;
  u.cpuSeconds = Seconds(b.ru_utime) - Seconds(a.ru_utime) + Seconds(b.ru_stime) - Seconds(a.ru_stime);
  u.switches = static_cast<double>((b.ru_nvcsw - a.ru_nvcsw) + (b.ru_nivcsw - a.ru_nivcsw));
  return u;
}

// The engines' performances, begun; false when an engine could not be made or begun.
bool BeginAll(const std::vector<TKZ5::IEngine*>& engines, const std::vector<tkz_sing::ScoreNote>& notes,
              const tkz_sing::MultiphoneSamples& multiphone, std::vector<tkz_sing::Performance>& performances) {
  performances.reserve(engines.size());
  for (TKZ5::IEngine* engine : engines) {
    if (engine == nullptr) return false;
    performances.emplace_back(engine, notes, tkz_sing::PerformanceOptions{}, multiphone);
    std::string failure;
    if (performances.back().Begin(&failure) != 0) return false;
  }
  return true;
}

// Renders the performances to their end, a frame of each in turn.
bool RenderAll(std::vector<tkz_sing::Performance>& performances) {
  int16_t block[tkz_sing::kMaxFrameSamples];
  bool more = true;
  while (more) {
    more = false;
    for (tkz_sing::Performance& performance : performances) {
      if (performance.Done()) continue;
      if (performance.RenderNext(block, nullptr) < 0) return false;
      more = more || !performance.Done();
    }
  }
  for (tkz_sing::Performance& performance : performances) {
    if (performance.Finish(block) < 0) return false;
  }
  return true;
}

void Report(benchmark::State& state, double wall, const Usage& total) {
  state.SetIterationTime(wall);
  state.counters["cpus"] = benchmark::Counter(total.cpuSeconds / wall, benchmark::Counter::kAvgIterations);
  state.counters["cpu_s"] = benchmark::Counter(total.cpuSeconds, benchmark::Counter::kAvgIterations);
  state.counters["switches"] = benchmark::Counter(total.switches, benchmark::Counter::kAvgIterations);
}

void OnThreads(benchmark::State& state, int engineCount, int workers, bool marked) {
  tkz_bench::HostSession& session = TheSession();
  const std::vector<tkz_sing::ScoreNote> notes = Notes(marked);
  const tkz_sing::MultiphoneSamples multiphone = marked ? session.catalogue.Multiphone() : tkz_sing::MultiphoneSamples{};
  for (auto _ : state) {
    std::vector<TKZ5::IEngine*> engines;
    for (int i = 0; i < engineCount; ++i) engines.push_back(session.manager->CreateEngine());
    std::vector<Usage> usage(static_cast<size_t>(workers));
    std::barrier start(workers + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < workers; ++t) {
      threads.emplace_back([&, t] {
        std::vector<TKZ5::IEngine*> mine;
        for (int i = t; i < engineCount; i += workers) mine.push_back(engines[static_cast<size_t>(i)]);
        std::vector<tkz_sing::Performance> performances;
        const bool begun = BeginAll(mine, notes, multiphone, performances);
        rusage before{};
        getrusage(RUSAGE_THREAD, &before);
        start.arrive_and_wait();
        const bool rendered = begun && RenderAll(performances);
        rusage after{};
        getrusage(RUSAGE_THREAD, &after);
        usage[static_cast<size_t>(t)] = Between(before, after);
        usage[static_cast<size_t>(t)].failed = !rendered;
      });
    }
    start.arrive_and_wait();
    const Clock::time_point t0 = Clock::now();
    for (std::thread& thread : threads) thread.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    for (TKZ5::IEngine* engine : engines) {
      if (engine != nullptr) engine->Release();
    }
    Usage total;
    for (const Usage& u : usage) {
      total.cpuSeconds += u.cpuSeconds;
      total.switches += u.switches;
      total.failed = total.failed || u.failed;
    }
    if (total.failed) {
      state.SkipWithError("an engine could not be made, begun or rendered");
      return;
    }
    Report(state, wall, total);
  }
}

// Each process opens the voices itself, makes and begins its engines, says so on `ready`, waits for the
// go (the write end of `go` closing), renders, and writes its usage on `result`.
[[noreturn]] void RenderInChild(int engineCount, const std::vector<tkz_sing::ScoreNote>& notes, bool marked,
                                int ready, int go, int result) {
  tkz_bench::HostSession& session = TheSession();
  Usage usage;
  std::vector<tkz_sing::Performance> performances;
  std::vector<TKZ5::IEngine*> engines;
  bool ok = Reopen(session);
  const tkz_sing::MultiphoneSamples multiphone = marked ? session.catalogue.Multiphone() : tkz_sing::MultiphoneSamples{};
  for (int i = 0; ok && i < engineCount; ++i) engines.push_back(session.manager->CreateEngine());
  ok = ok && BeginAll(engines, notes, multiphone, performances);
  const char byte = 'r';
  if (write(ready, &byte, 1) != 1) _exit(1);
  char ignored = 0;
  while (read(go, &ignored, 1) > 0) {
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  ok = ok && RenderAll(performances);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  usage = Between(before, after);
  usage.failed = !ok;
  const bool written = write(result, &usage, sizeof usage) == static_cast<ssize_t>(sizeof usage);
  _exit(written ? 0 : 1);
}

void InProcesses(benchmark::State& state, int engineCount, int workers, bool marked) {
  TheSession();
  const std::vector<tkz_sing::ScoreNote> notes = Notes(marked);
  for (auto _ : state) {
    int ready[2];
    int go[2];
    int result[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(result) != 0) {
      state.SkipWithError("no pipes");
      return;
    }
    std::vector<pid_t> children;
    for (int p = 0; p < workers; ++p) {
      const int share = engineCount / workers + (p < engineCount % workers ? 1 : 0);
      const pid_t child = fork();
      if (child == 0) {
        close(go[1]);
        RenderInChild(share, notes, marked, ready[1], go[0], result[1]);
      }
      children.push_back(child);
    }
    close(ready[1]);
    close(go[0]);
    close(result[1]);
    char byte = 0;
    int readyCount = 0;
    while (readyCount < workers && read(ready[0], &byte, 1) == 1) ++readyCount;
    const Clock::time_point t0 = Clock::now();
    close(go[1]);
    Usage total;
    total.failed = readyCount < workers;
    for (int p = 0; p < workers; ++p) {
      Usage u;
      if (read(result[0], &u, sizeof u) != static_cast<ssize_t>(sizeof u)) {
        total.failed = true;
        break;
      }
      total.cpuSeconds += u.cpuSeconds;
      total.switches += u.switches;
      total.failed = total.failed || u.failed;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    for (pid_t child : children) {
      int status = 0;
      if (child > 0) waitpid(child, &status, 0);
    }
    close(ready[0]);
    close(result[0]);
    if (total.failed) {
      state.SkipWithError("a process could not make, begin or render its engines");
      return;
    }
    Report(state, wall, total);
  }
}

void BM_Engines(benchmark::State& state) {
  const int engines = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  const bool processes = state.range(2) != 0;
  const bool marked = state.range(3) != 0;
  if (TheSession().manager == nullptr) {
    state.SkipWithError("no manager (voices not loaded)");
    return;
  }
  if (processes) {
    InProcesses(state, engines, workers, marked);
  } else {
    OnThreads(state, engines, workers, marked);
  }
}

// One engine renders a held note a frame every 0.5 ms (ten times real time, as a host renders ahead)
// while another thread keeps configuring (loading the voice of) fresh engines, as a host does when the
// user adds tracks during playback: the render calls'
// longest and 99th-percentile times in ms (counters "max_ms", "p99_ms", "median_ms"), and the number of
// voice loads made meanwhile ("loads"; the renders are timed from the end of the first load on) with
// the mean time of one ("load_ms").
// Argument 0 renders without the loads, as the reference.
// Aim (issue 37, item 1): a voice load does not block the render path of an engine that does not use it.
void BM_RenderWhileConfiguring(benchmark::State& state) {
  tkz_bench::HostSession& session = TheSession();
  if (session.manager == nullptr) {
    state.SkipWithError("no manager (voices not loaded)");
    return;
  }
  const bool loading = state.range(0) != 0;
  const std::vector<tkz_sing::ScoreNote> notes = tkz_sing::ParseScoreText("A3 0 12000 a\n").notes;
  for (auto _ : state) {
    TKZ5::IEngine* engine = session.manager->CreateEngine();
    std::vector<tkz_sing::Performance> performances;
    if (!BeginAll({engine}, notes, {}, performances)) {
      state.SkipWithError("the engine could not be made or begun");
      return;
    }
    tkz_sing::Performance& performance = performances.front();
    int16_t block[tkz_sing::kMaxFrameSamples];
    while (performance.Frame() < performance.FirstKeptFrame()) performance.RenderNext(block, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> loads{0};
    std::atomic<double> loadSeconds{0.0};
    std::thread loader;
    if (loading) {
      loader = std::thread([&] {
        while (!stop.load()) {
          TKZ5::IEngine* other = session.manager->CreateEngine();
          if (other == nullptr) break;
          TKZ5::EngineConfig config{44100, tkz_sing::kFrameSamples, nullptr, 0, 0, 1, 0};
          const Clock::time_point t0 = Clock::now();
          const bool loaded = other->Configure(config) == 0;
          const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
          other->Release();
          if (!loaded) break;
          if (loads.load() > 0) loadSeconds.store(loadSeconds.load() + seconds);
          loads.fetch_add(1);
        }
      });
    }
    // Timing starts once the first load is done (the voices' first load reads the most).
    while (loading && loads.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int loadsBefore = loads.load();
    std::vector<double> times;
    times.reserve(1500);
    for (int f = 0; f < 1500 && !performance.Done(); ++f) {
      const Clock::time_point t0 = Clock::now();
      performance.RenderNext(block, nullptr);
      const Clock::time_point t1 = Clock::now();
      times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(500));
    }
    const int loadsDuring = loads.load() - loadsBefore;
    stop.store(true);
    if (loader.joinable()) loader.join();
    engine->Release();
    std::sort(times.begin(), times.end());
    const double total = std::accumulate(times.begin(), times.end(), 0.0);
    state.SetIterationTime(total / 1000.0);
    state.counters["max_ms"] = times.back();
    state.counters["p99_ms"] = times[times.size() * 99 / 100];
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["loads"] = loadsDuring;
    // The mean time of a load after the first.
    if (loads.load() > 1) state.counters["load_ms"] = 1000.0 * loadSeconds.load() / (loads.load() - 1);
  }
}

void Arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"engines", "workers", "processes", "marked"});
  b->Args({1, 1, 0, 0});
  for (int workers : {1, 2, 4, 8}) b->Args({8, workers, 0, 0});
  for (int workers : {1, 2, 4, 8}) b->Args({32, workers, 0, 0});
  for (int workers : {2, 4, 8}) b->Args({32, workers, 1, 0});
  b->Args({32, 1, 0, 1});
  b->Args({32, 8, 0, 1});
  b->Args({32, 8, 1, 1});
}

BENCHMARK(BM_Engines)->Apply(Arguments)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderWhileConfiguring)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
