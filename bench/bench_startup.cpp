// Start-up as a host feels it. Every iteration starts this program afresh (a child process, so no plan,
// table or sample set is left from an earlier iteration); the child loads the library's voices
// through the exports (GLN_TKZ_InitializeManager with tkz-sing's catalogue of the synthetic test
// voices, not timed) and then times:
//   BM_FirstBegin      the first engine's Begin as tkz-sing does it (Configure, start position, Start);
//   BM_ColdEngines32   32 engines created and begun one after another, each engine's first Begin.
// The time reported is the child's own measurement of that part (manual time).
// Aims: the first Begin under 100 ms; 32 cold engines under 1 s.
//
// Run with repetitions and random interleaving for medians, e.g.
//   bench_startup --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/test_voice_registry.h"
#include "builtin_score.h"
#include "host_catalogue.h"
#include "performance.h"
#include "tkz/tkz.h"
#include "tools/test_voices/test_voice_library.h"

extern char** environ;

namespace {

constexpr char kChildFlag[] = "--startup-child";
constexpr int kColdEngines = 32;

// ---- the child: one measurement, printed as nanoseconds on stdout ---------------------------------

int RunChild(const std::string& what, const std::string& folder) {
  tkz_sing::HostCatalogue catalogue(folder);
  TKZ5::IManager* manager = GLN_TKZ_CreateManager();
  if (manager == nullptr || GLN_TKZ_InitializeManager(manager, &catalogue) != 0) return 2;
  const std::vector<tkz_sing::ScoreNote> notes = tkz_sing::BuiltinScoreNotes();
  const int engines = what == "cold32" ? kColdEngines : 1;
  std::vector<TKZ5::IEngine*> made;
  std::vector<std::unique_ptr<tkz_sing::Performance>> performances;
  std::string failure;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < engines; ++i) {
    TKZ5::IEngine* engine = manager->CreateEngine();
    if (engine == nullptr) return 3;
    made.push_back(engine);
    performances.push_back(std::make_unique<tkz_sing::Performance>(
        engine, notes, tkz_sing::PerformanceOptions{tkz_sing::SingMode::kSequenced, 44100}));
    if (performances.back()->Begin(&failure) != 0) return 4;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  for (TKZ5::IEngine* engine : made) engine->Release();
  GLN_TKZ_TerminateManager(manager);
  GLN_TKZ_DestroyManager(manager);
  return 0;
}

// ---- the parent ----------------------------------------------------------------------------------

const std::string& VoicesFolder() {
  static const std::string folder = tkz_bench::WriteTestVoicesFolder("startup");
  return folder;
}

// Starts this program as a child for `what` and returns the seconds it measured (negative: it failed).
double MeasureInChild(const char* what) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return -1.0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string flag = kChildFlag;
  std::string kind = what;
  std::string folder = VoicesFolder();
  char* argv[] = {self.data(), flag.data(), kind.data(), folder.data(), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  std::string out;
  char buffer[64];
  ssize_t got = 0;
  while (spawned == 0 && (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
  ::close(pipeEnds[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1.0;
  }
  return std::strtod(out.c_str(), nullptr) * 1e-9;
}

void Measure(benchmark::State& state, const char* what) {
  for (auto _ : state) {
    const double seconds = MeasureInChild(what);
    if (seconds < 0.0) {
      state.SkipWithError("the child process failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_FirstBegin(benchmark::State& state) { Measure(state, "first"); }
void BM_ColdEngines32(benchmark::State& state) { Measure(state, "cold32"); }

BENCHMARK(BM_FirstBegin)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdEngines32)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], kChildFlag) == 0) return RunChild(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!VoicesFolder().empty()) std::filesystem::remove_all(VoicesFolder());
  return 0;
}
