// The worst render call of a score, as a real-time host meets it: one engine at 44.1 kHz (sequenced, or
// real-time: the cases ending in "Realtime") sings a whole score through the public interface, muted
// pre-roll included (the note messages arrive and are planned there), and every render call is timed on
// the render thread's CPU clock (its work, whatever else the machine runs) and on the wall clock, and the
// heap allocations the render thread makes in it are counted (every entry point,
// bench/allocation_counter.h; what the library's worker thread allocates meanwhile, off the render
// thread, is counted apart). Each iteration is one whole performance on a new engine: the first
// iteration is the process's first engine when the benchmark runs alone in its process (run one case per
// process with --benchmark_filter for that figure), the second is the next engine, which finds the
// process's shared tables made. A real-time host calls once a frame period (5.8 ms): while the library's
// worker has work, the next call waits until a frame period after the last one began, as such a host's
// would, so that the work handed to the worker ahead of a frame has the time it has in a host; otherwise
// the calls follow each other at once (the figures are CPU time, which the pace does not change).
//
// Scores:
//   BuiltinScore  tkz-sing's built-in score: a multiphone note (recorded attack and release) and a growl
//                 note among 11 notes;
//   LongLyric     eight legato notes alternating between the voice's two articulation keys (D#4 and A4),
//                 each with an eight-phoneme lyric, which takes the unit selection to its combination cap;
//   PlainScore    the built-in score with every note plain.
//
// Counters: first_ms and second_ms (the slowest call of the first and the second iteration), later_ms
// (of the iterations after them), worst_frame (the frame index of the slowest call of all), wall_ms (the
// slowest call on the wall clock), mean_us (CPU per call), allocs (allocations of the render thread in
// render calls after Start, per performance), alloc_calls (render calls that allocated, per
// performance), first_alloc_frame (the first such call's frame, -1 for none), other_allocs (allocations
// of other threads, the library's worker, while render calls ran, per performance), steady_ms and
// steady_frame (each call of the iterations after the first at its best of them, since they repeat the
// same work: the slowest such call, and its frame; a thread of a virtual machine is charged, at times,
// for several milliseconds at calls that do little, at another frame each run, which this leaves out).
// Aim: no render call above 2 ms of CPU on a quiet machine, none above 5.8 ms (one frame's time) at
// all; no allocation in any render call.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/host_session.h"
#include "builtin_score.h"
#include "performance.h"
#include "platform/worker_thread.h"
#include "score_text.h"
#include "tkz/tkz.h"

namespace {

double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Eight legato notes (each starts where the one before ends), alternating between D#4 and A4, the
// test voice's articulation keys (-600 and 0 cents), each singing "k a s i n u g e".
constexpr char kLongLyric[] =
    "D#4 0 700 k a s i n u g e\n"
    "A4 700 700 k a s i n u g e\n"
    "D#4 1400 700 k a s i n u g e\n"
    "A4 2100 700 k a s i n u g e\n"
    "D#4 2800 700 k a s i n u g e\n"
    "A4 3500 700 k a s i n u g e\n"
    "D#4 4200 700 k a s i n u g e\n"
    "A4 4900 700 k a s i n u g e\n";

enum class Score { kBuiltin, kLongLyric, kPlain };

constexpr double kFramePeriod = 256.0 / 44100.0;

void Sing(benchmark::State& state, Score score, tkz_sing::SingMode mode) {
  tkz_bench::HostSession& session = tkz_bench::TheHostSession("tkz_bench_multiphone_stall");
  if (session.manager == nullptr) {
    state.SkipWithError("voices not loaded");
    return;
  }
  if (!tkz_bench::CountingWorks()) {
    state.SkipWithError("allocations are not counted in this program");
    return;
  }
  std::vector<tkz_sing::ScoreNote> notes =
      score == Score::kLongLyric ? tkz_sing::ParseScoreText(kLongLyric).notes : tkz_sing::BuiltinScoreNotes();
  const tkz_sing::MultiphoneSamples samples = session.catalogue.Multiphone();
  if (score == Score::kBuiltin && !samples.Available()) {
    state.SkipWithError("no multiphone database");
    return;
  }
  if (score == Score::kPlain) {
    for (tkz_sing::ScoreNote& note : notes) note.multiphone = false;
  }
  double first = 0.0, second = 0.0, later = 0.0, worst = 0.0, wallWorst = 0.0, total = 0.0;
  int64_t worstFrame = -1, frames = 0, allocations = 0, allocatingCalls = 0, firstAllocatingFrame = -1;
  int64_t otherAllocations = 0;
  int64_t iteration = 0;
  std::vector<double> best;  // per frame: the least CPU time of the iterations after the first
  int16_t block[tkz_sing::kMaxFrameSamples];
  for (auto _ : state) {
    TKZ5::IEngine* engine = session.manager->CreateEngine();
    if (engine == nullptr) {
      state.SkipWithError("no engine");
      return;
    }
    tkz_sing::Performance performance(engine, notes, {mode, tkz_sing::kEngineRate},
                                      score == Score::kBuiltin ? samples : tkz_sing::MultiphoneSamples{});
    std::string failure;
    if (performance.Begin(&failure) != 0) {
      state.SkipWithError(failure.c_str());
      engine->Release();
      return;
    }
    double iterationWorst = 0.0;
    while (!performance.Done()) {
      const int64_t frame = performance.Frame();
      const long allocatedBefore = tkz_bench::RenderPathCount();
      const long allBefore = tkz_bench::allocationCount.load();
      const double wall0 = Seconds(CLOCK_MONOTONIC);
      const double cpu0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
      const int32_t count = performance.RenderNext(block, nullptr);
      const double cpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
      const double wall = Seconds(CLOCK_MONOTONIC) - wall0;
      const long allocated = tkz_bench::RenderPathCount() - allocatedBefore;
      otherAllocations += tkz_bench::allocationCount.load() - allBefore - allocated;
      if (count < 0) {
        state.SkipWithError("render refused");
        break;
      }
      benchmark::DoNotOptimize(block);
      // A frame period for the worker, as a real-time host's pace gives it.
      while (!tkz::platform::WorkerIdle() && Seconds(CLOCK_MONOTONIC) < wall0 + kFramePeriod) {
        const timespec pause{0, 50000};
        nanosleep(&pause, nullptr);
      }
      if (allocated > 0) {
        allocations += allocated;
        ++allocatingCalls;
        if (firstAllocatingFrame < 0) firstAllocatingFrame = frame;
      }
      if (iteration > 0) {
        const size_t at = static_cast<size_t>(frame);
        if (at >= best.size()) best.resize(at + 1, -1.0);
        best[at] = best[at] < 0.0 ? cpu : std::min(best[at], cpu);
      }
      total += cpu;
      ++frames;
      iterationWorst = std::max(iterationWorst, cpu);
      wallWorst = std::max(wallWorst, wall);
      if (cpu > worst) {
        worst = cpu;
        worstFrame = frame;
      }
    }
    // The worst call of the first performance, of the second, and of every later one.
    if (iteration == 0) {
      first = iterationWorst;
    } else if (iteration == 1) {
      second = iterationWorst;
    } else {
      later = std::max(later, iterationWorst);
    }
    ++iteration;
    engine->Release();
  }
  const double performances = static_cast<double>(std::max<int64_t>(iteration, 1));
  const auto steadiest = std::max_element(best.begin(), best.end());
  state.counters["steady_ms"] = steadiest != best.end() ? *steadiest * 1e3 : 0.0;
  state.counters["steady_frame"] = steadiest != best.end() ? static_cast<double>(steadiest - best.begin()) : -1.0;
  state.counters["first_ms"] = first * 1e3;
  state.counters["second_ms"] = second * 1e3;
  state.counters["later_ms"] = later * 1e3;
  state.counters["worst_frame"] = static_cast<double>(worstFrame);
  state.counters["wall_ms"] = wallWorst * 1e3;
  state.counters["mean_us"] = frames > 0 ? total / static_cast<double>(frames) * 1e6 : 0.0;
  state.counters["allocs"] = static_cast<double>(allocations) / performances;
  state.counters["alloc_calls"] = static_cast<double>(allocatingCalls) / performances;
  state.counters["first_alloc_frame"] = static_cast<double>(firstAllocatingFrame);
  state.counters["other_allocs"] = static_cast<double>(otherAllocations) / performances;
}

constexpr tkz_sing::SingMode kSequenced = tkz_sing::SingMode::kSequenced;
constexpr tkz_sing::SingMode kRealtime = tkz_sing::SingMode::kRealtime;
void BM_BuiltinScore(benchmark::State& state) { Sing(state, Score::kBuiltin, kSequenced); }
void BM_LongLyric(benchmark::State& state) { Sing(state, Score::kLongLyric, kSequenced); }
void BM_PlainScore(benchmark::State& state) { Sing(state, Score::kPlain, kSequenced); }
// The real-time mode sings the built-in score's multiphone note plain (its planner takes no multiphone
// references).
void BM_BuiltinScoreRealtime(benchmark::State& state) { Sing(state, Score::kBuiltin, kRealtime); }
void BM_LongLyricRealtime(benchmark::State& state) { Sing(state, Score::kLongLyric, kRealtime); }
void BM_PlainScoreRealtime(benchmark::State& state) { Sing(state, Score::kPlain, kRealtime); }

BENCHMARK(BM_BuiltinScore)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongLyric)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScore)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuiltinScoreRealtime)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongLyricRealtime)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScoreRealtime)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
