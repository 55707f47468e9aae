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
//   PlainScore    the built-in score with every note plain;
//   VibratoLyric  eight legato notes of 1.2 s alternating between the voice's two keys, each singing
//                 vibrato from 0.3 s in, so that the vibrato's sections change from note to note.
// Every note of at least a second sings the catalogue's normal vibrato style, as tkz-sing's do.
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

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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

// The calling thread's voluntary context switches so far: the times it gave up its core to wait.
int64_t VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<int64_t>(usage.ru_nvcsw);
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

// Eight legato notes of 1.2 s, each long enough to sing vibrato, alternating between the two keys.
constexpr char kVibratoLyric[] =
    "D#4 0 1200 k a s i\n"
    "A4 1200 1200 n u g e\n"
    "D#4 2400 1200 k a s i\n"
    "A4 3600 1200 n u g e\n"
    "D#4 4800 1200 k a s i\n"
    "A4 6000 1200 n u g e\n"
    "D#4 7200 1200 k a s i\n"
    "A4 8400 1200 n u g e\n";

enum class Score { kBuiltin, kLongLyric, kPlain, kVibratoLyric };

std::vector<tkz_sing::ScoreNote> NotesOf(Score score) {
  switch (score) {
    case Score::kLongLyric:
      return tkz_sing::ParseScoreText(kLongLyric).notes;
    case Score::kVibratoLyric:
      return tkz_sing::ParseScoreText(kVibratoLyric).notes;
    default:
      return tkz_sing::BuiltinScoreNotes();
  }
}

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
  std::vector<tkz_sing::ScoreNote> notes = NotesOf(score);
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
                                      score == Score::kBuiltin ? samples : tkz_sing::MultiphoneSamples{},
                                      session.catalogue.VibratoStyles());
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

// ---- many engines at a real-time host's pace ----------------------------------------------------------
//
// BM_PacedEngines/E/T: E engines on T threads, as a host with E tracks: every engine sings the built-in
// score (sequenced, with the catalogue's vibrato), so that all of them reach its multiphone note in the
// same frame. The muted pre-roll up to 1.5 s before the first audible frame renders at once; from there
// each thread renders one frame of each of its engines per frame period on the monotonic clock (frame f
// of every engine is due at the common start plus f periods; a thread that falls behind renders the
// frames due at once, as a host catching up would). Pin the process with taskset for fewer cores than
// the machine has. waits, wait_ms, worker_cpu_ms and allocs take in the pre-roll too, the other figures
// only the paced calls; waits and switched are per run (one iteration), allocs of all runs together,
// identical of the last run, and the others the worst of all runs. Counters:
//   wait_ms         the longest a render call waited for the worker (platform::ObserveWaits);
//   wait_frame      that call's frame, counted from the first audible one;
//   waits           the render calls' waits for a task not yet done: a task the worker has not finished
//                   when a call needs it (or takes it back);
//   worst_ms        the slowest call's CPU time (the render thread's clock);
//   worst_frame     that call's frame, counted from the first audible one;
//   wall_ms         the slowest call's wall time;
//   switched        render calls in which the render thread gave up its core (a voluntary context
//                   switch, getrusage(RUSAGE_THREAD) ru_nvcsw over the call): the call blocked, on a
//                   task, a lock, a wake-up or a page it had to wait for;
//   switched_ms     the longest wall time of a call that switched;
//   blocked_ms      the longest a call that switched was off its core (its wall time less its CPU time):
//                   what the block cost, apart from the call's own work;
//   unwaited_ms     the longest wall time of a call that switched without waiting for a task, so that a
//                   block elsewhere (a lock, the signal of a condition variable) shows apart from a wait
//                   for the worker;
//   unwaited_cpu_ms that call's CPU time (little beside its wall time: it was blocked, not working);
//   unwaited_frame  that call's frame, counted from the first audible one;
//   missed          the most periods a thread missed: frames whose work ended after the next was due;
//   worker_cpu_ms   the CPU time of the worker threads meanwhile;
//   allocs          heap allocations of the render threads while they rendered;
//   identical       the engines whose output was that of one engine alone, unpaced: all E.
// Aim: no call that blocks takes longer than a frame period (switched_ms under 5.8).

// The frames before the first audible one from which the calls are paced: 1.5 s, which takes in the
// set-ups of the notes the audible part starts with and the work handed over for them.
constexpr int64_t kPacedLeadFrames = 258;

thread_local double longestWait = 0.0;
thread_local int64_t waits = 0;
thread_local int64_t callFrame = 0;         // the frame of the render call under way, from the first kept
thread_local int64_t longestWaitFrame = 0;  // the frame of the longest wait
void NoteWait(double seconds) {
  if (seconds > longestWait) {
    longestWait = seconds;
    longestWaitFrame = callFrame;
  }
  ++waits;
}

// FNV-1a over the samples.
uint64_t Hash(uint64_t hash, const int16_t* samples, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const auto v = static_cast<uint16_t>(samples[i]);
    hash = (hash ^ (v & 0xff)) * 1099511628211ull;
    hash = (hash ^ (v >> 8)) * 1099511628211ull;
  }
  return hash;
}
constexpr uint64_t kHashStart = 14695981039346656037ull;

// The CPU seconds of the threads named as the library's worker.
double WorkerCpuSeconds() {
  double total = 0.0;
  const long ticks = sysconf(_SC_CLK_TCK);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != tkz::platform::kWorkerThreadName) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the name's closing parenthesis: state is field 3, utime 14 and stime 15.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticksUsed = 0.0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticksUsed += std::stod(field);
    }
    total += ticksUsed / static_cast<double>(ticks);
  }
  return total;
}

struct PacedEngine {
  TKZ5::IEngine* engine = nullptr;
  std::unique_ptr<tkz_sing::Performance> performance;
  uint64_t hash = kHashStart;
};

// One engine's output alone, unpaced: the reference every paced engine must match.
uint64_t ReferenceHash(tkz_bench::HostSession& session, const std::vector<tkz_sing::ScoreNote>& notes) {
  static const uint64_t reference = [&] {
    TKZ5::IEngine* engine = session.manager->CreateEngine();
    if (engine == nullptr) return uint64_t{0};
    tkz_sing::Performance performance(engine, notes, {tkz_sing::SingMode::kSequenced, tkz_sing::kEngineRate},
                                      session.catalogue.Multiphone(), session.catalogue.VibratoStyles());
    uint64_t hash = kHashStart;
    std::string failure;
    if (performance.Begin(&failure) == 0) {
      int16_t block[tkz_sing::kMaxFrameSamples];
      while (!performance.Done()) {
        const int32_t count = performance.RenderNext(block, nullptr);
        if (count > 0) hash = Hash(hash, block, count);
      }
    }
    engine->Release();
    return hash;
  }();
  return reference;
}

void BM_PacedEngines(benchmark::State& state) {
  tkz_bench::HostSession& session = tkz_bench::TheHostSession("tkz_bench_multiphone_stall");
  if (session.manager == nullptr || !session.catalogue.Multiphone().Available()) {
    state.SkipWithError("voices or multiphone database not loaded");
    return;
  }
  if (!tkz_bench::CountingWorks()) {
    state.SkipWithError("allocations are not counted in this program");
    return;
  }
  const int engines = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const std::vector<tkz_sing::ScoreNote> notes = tkz_sing::BuiltinScoreNotes();
  const uint64_t reference = ReferenceHash(session, notes);
  tkz::platform::ObserveWaits(&NoteWait);
  double wait = 0.0, worst = 0.0, wallWorst = 0.0, workerCpu = 0.0;
  double switchedWall = 0.0, blocked = 0.0, unwaitedWall = 0.0, unwaitedCpu = 0.0;
  int64_t missed = 0, allocations = 0, identical = 0, waitCount = 0, waitFrame = 0;
  int64_t switchedCount = 0, unwaitedFrame = -1, worstFrame = -1;
  for (auto _ : state) {
    std::vector<PacedEngine> runs(static_cast<size_t>(engines));
    for (PacedEngine& run : runs) {
      run.engine = session.manager->CreateEngine();
      if (run.engine == nullptr) {
        state.SkipWithError("no engine");
        break;
      }
      run.performance = std::make_unique<tkz_sing::Performance>(
          run.engine, notes, tkz_sing::PerformanceOptions{tkz_sing::SingMode::kSequenced, tkz_sing::kEngineRate},
          session.catalogue.Multiphone(), session.catalogue.VibratoStyles());
      std::string failure;
      if (run.performance->Begin(&failure) != 0) {
        state.SkipWithError(failure.c_str());
        break;
      }
    }
    // Made before the threads start, so that the render threads' figures cost no allocation and no lock.
    struct ThreadFigures {
      double wait = 0.0, worst = 0.0, wall = 0.0;
      double switchedWall = 0.0, blocked = 0.0, unwaitedWall = 0.0, unwaitedCpu = 0.0;
      int64_t missed = 0, waits = 0, waitFrame = 0, switched = 0, unwaitedFrame = -1, worstFrame = -1;
    };
    std::vector<ThreadFigures> figures(static_cast<size_t>(threads));
    // Each phase's end sets the paced frames' start, a moment after every thread has got there.
    std::atomic<double> start{0.0};
    const auto startSoon = [&start]() noexcept { start.store(Seconds(CLOCK_MONOTONIC) + 0.02); };
    std::barrier sync(threads + 1, startSoon);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads && !state.error_occurred(); ++t) {
      pool.emplace_back([&, t] {
        ThreadFigures& mine = figures[static_cast<size_t>(t)];
        int16_t block[tkz_sing::kMaxFrameSamples];
        longestWait = 0.0;
        waits = 0;
        sync.arrive_and_wait();
        // The muted pre-roll up to kPacedLeadFrames before the first audible frame renders at once, as
        // a host's start does.
        for (size_t e = static_cast<size_t>(t); e < runs.size(); e += static_cast<size_t>(threads)) {
          tkz_sing::Performance& performance = *runs[e].performance;
          while (!performance.Done() && performance.Frame() < performance.FirstKeptFrame() - kPacedLeadFrames) {
            const int32_t count = performance.RenderNext(block, nullptr);
            if (count > 0) runs[e].hash = Hash(runs[e].hash, block, count);
          }
        }
        sync.arrive_and_wait();
        const double t0 = start.load();
        for (int64_t frame = 0;; ++frame) {
          bool any = false;
          const double due = t0 + static_cast<double>(frame) * kFramePeriod;
          const timespec at{static_cast<time_t>(due), static_cast<long>((due - std::floor(due)) * 1e9)};
          clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
          for (size_t e = static_cast<size_t>(t); e < runs.size(); e += static_cast<size_t>(threads)) {
            PacedEngine& run = runs[e];
            if (run.performance->Done()) continue;
            any = true;
            callFrame = run.performance->Frame() - run.performance->FirstKeptFrame();
            const int64_t waitsBefore = waits;
            const int64_t switchesBefore = VoluntarySwitches();
            const double wall0 = Seconds(CLOCK_MONOTONIC);
            const double cpu0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
            const int32_t count = run.performance->RenderNext(block, nullptr);
            const double cpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
            const double wall = Seconds(CLOCK_MONOTONIC) - wall0;
            const bool switched = VoluntarySwitches() > switchesBefore;
            if (cpu > mine.worst) {
              mine.worst = cpu;
              mine.worstFrame = callFrame;
            }
            mine.wall = std::max(mine.wall, wall);
            if (switched) {
              ++mine.switched;
              mine.switchedWall = std::max(mine.switchedWall, wall);
              mine.blocked = std::max(mine.blocked, wall - cpu);
              if (waits == waitsBefore && wall > mine.unwaitedWall) {
                mine.unwaitedWall = wall;
                mine.unwaitedCpu = cpu;
                mine.unwaitedFrame = callFrame;
              }
            }
            if (count > 0) run.hash = Hash(run.hash, block, count);
          }
          if (!any) break;
          if (Seconds(CLOCK_MONOTONIC) > due + kFramePeriod) ++mine.missed;
        }
        mine.wait = longestWait;
        mine.waits = waits;
        mine.waitFrame = longestWaitFrame;
        sync.arrive_and_wait();
      });
    }
    if (state.error_occurred()) {
      for (PacedEngine& run : runs) {
        if (run.engine != nullptr) run.engine->Release();
      }
      break;
    }
    const double cpuBefore = WorkerCpuSeconds();
    const long allocatedBefore = tkz_bench::RenderPathCount();
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    allocations += tkz_bench::RenderPathCount() - allocatedBefore;
    for (std::thread& thread : pool) thread.join();
    workerCpu = std::max(workerCpu, WorkerCpuSeconds() - cpuBefore);
    for (const ThreadFigures& f : figures) {
      if (f.wait > wait) waitFrame = f.waitFrame;
      wait = std::max(wait, f.wait);
      if (f.worst > worst) {
        worst = f.worst;
        worstFrame = f.worstFrame;
      }
      wallWorst = std::max(wallWorst, f.wall);
      missed = std::max(missed, f.missed);
      waitCount += f.waits;
      switchedCount += f.switched;
      switchedWall = std::max(switchedWall, f.switchedWall);
      blocked = std::max(blocked, f.blocked);
      if (f.unwaitedWall > unwaitedWall) {
        unwaitedWall = f.unwaitedWall;
        unwaitedCpu = f.unwaitedCpu;
        unwaitedFrame = f.unwaitedFrame;
      }
    }
    identical = 0;
    for (PacedEngine& run : runs) {
      identical += run.hash == reference ? 1 : 0;
      run.performance.reset();
      run.engine->Release();
    }
  }
  tkz::platform::ObserveWaits(nullptr);
  state.counters["wait_ms"] = wait * 1e3;
  state.counters["wait_frame"] = static_cast<double>(waitFrame);
  const double runCount = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["waits"] = static_cast<double>(waitCount) / runCount;
  state.counters["worst_ms"] = worst * 1e3;
  state.counters["worst_frame"] = static_cast<double>(worstFrame);
  state.counters["wall_ms"] = wallWorst * 1e3;
  state.counters["switched"] = static_cast<double>(switchedCount) / runCount;
  state.counters["switched_ms"] = switchedWall * 1e3;
  state.counters["blocked_ms"] = blocked * 1e3;
  state.counters["unwaited_ms"] = unwaitedWall * 1e3;
  state.counters["unwaited_cpu_ms"] = unwaitedCpu * 1e3;
  state.counters["unwaited_frame"] = static_cast<double>(unwaitedFrame);
  state.counters["missed"] = static_cast<double>(missed);
  state.counters["worker_cpu_ms"] = workerCpu * 1e3;
  state.counters["allocs"] = static_cast<double>(allocations);
  state.counters["identical"] = static_cast<double>(identical);
}

constexpr tkz_sing::SingMode kSequenced = tkz_sing::SingMode::kSequenced;
constexpr tkz_sing::SingMode kRealtime = tkz_sing::SingMode::kRealtime;
void BM_BuiltinScore(benchmark::State& state) { Sing(state, Score::kBuiltin, kSequenced); }
void BM_LongLyric(benchmark::State& state) { Sing(state, Score::kLongLyric, kSequenced); }
void BM_PlainScore(benchmark::State& state) { Sing(state, Score::kPlain, kSequenced); }
// The real-time mode sings the built-in score's multiphone note plain (its planner takes no multiphone
// references).
void BM_VibratoLyric(benchmark::State& state) { Sing(state, Score::kVibratoLyric, kSequenced); }
void BM_BuiltinScoreRealtime(benchmark::State& state) { Sing(state, Score::kBuiltin, kRealtime); }
void BM_LongLyricRealtime(benchmark::State& state) { Sing(state, Score::kLongLyric, kRealtime); }
void BM_PlainScoreRealtime(benchmark::State& state) { Sing(state, Score::kPlain, kRealtime); }

BENCHMARK(BM_BuiltinScore)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongLyric)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScore)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VibratoLyric)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuiltinScoreRealtime)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongLyricRealtime)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScoreRealtime)->Iterations(5)->Unit(benchmark::kMillisecond);
// Engines, threads: run the cases of 2 threads pinned to 2 cores (taskset -c 0,1).
BENCHMARK(BM_PacedEngines)
    ->Args({1, 1})
    ->Args({2, 2})
    ->Args({4, 2})
    ->Args({4, 4})
    ->Args({8, 8})
    ->Args({8, 2})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
