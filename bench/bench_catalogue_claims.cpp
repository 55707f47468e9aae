// A catalogue that claims far more voices than it hands out: the test voice at index 0 (voice 1) or
// nothing (voice 0), then null for every other index up to the claimed count, and the common
// database. Measures, through the public interface, one GLN_TKZ_InitializeManager and one Configure
// of an engine (for the test voice, or for no voice name).
//
// Counters: init_ms, configure_ms (wall time of the one call), peak_MB (the highest bytes allocated
// and not freed during the two calls, less those held before; init_peak_MB the same over the
// initialisation alone), resident_MB (the growth of the
// process's resident memory over the two calls: it counts mapped pages too, which the allocation
// counter does not see), claimed. Claimed counts: one, 983,039 and the cap of 128 x 16,384.
#include "bench/allocation_counter.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/test_voice_registry.h"
#include "tests/support/fake_catalogue.h"
#include "tkz/tkz.h"
#include "tools/test_voices/test_voice_library.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string& VoiceFolder() {
  static const std::string folder = tkz_bench::WriteTestVoicesFolder("claims");
  return folder;
}

struct FolderRemover {
  ~FolderRemover() {
    std::error_code ignored;
    std::filesystem::remove_all(VoiceFolder(), ignored);
  }
};

// Resident bytes of this process.
double ResidentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* file = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(file);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

void BM_ClaimedVoices(benchmark::State& state) {
  static FolderRemover remover;
  const std::string& folder = VoiceFolder();
  const int32_t claimed = static_cast<int32_t>(state.range(0));
  const bool handsOutVoice = state.range(1) != 0;
  for (auto _ : state) {
    tkz::test::FakeCatalogue catalogue;
    if (handsOutVoice) catalogue.AddVoice(u"testvoice", folder + "/testvoice/testvoice.ddi", 0, 0);
    catalogue.AddCommonDatabase(folder + "/common/common.ddi");
    catalogue.voiceCountOverride = claimed;
    TKZ5::IManager* manager = GLN_TKZ_CreateManager();
    tkz_bench::ResetPeakBytes();
    const long long before = tkz_bench::LiveBytes();
    const double residentBefore = ResidentBytes();
    const auto t0 = Clock::now();
    const int32_t initialised = GLN_TKZ_InitializeManager(manager, &catalogue);
    const auto t1 = Clock::now();
    const long long initPeak = tkz_bench::PeakBytes() - before;
    TKZ5::IEngine* engine = initialised == 0 ? manager->CreateEngine() : nullptr;
    const auto t2 = Clock::now();
    const int32_t configured =
        engine != nullptr ? engine->Configure(TKZ5::EngineConfig{44100, 256, handsOutVoice ? "testvoice" : nullptr, 0, 0, 1, 0}) : -1;
    const auto t3 = Clock::now();
    const long long peak = tkz_bench::PeakBytes() - before;
    const double resident = ResidentBytes() - residentBefore;
    if (engine != nullptr) engine->Release();
    GLN_TKZ_TerminateManager(manager);
    GLN_TKZ_DestroyManager(manager);
    if (initialised != 0 || configured != 0) {
      state.SkipWithError("the catalogue did not initialise and configure");
      return;
    }
    state.counters["init_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.counters["configure_ms"] = std::chrono::duration<double, std::milli>(t3 - t2).count();
    state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["init_peak_MB"] = static_cast<double>(initPeak) / (1 << 20);
    state.counters["resident_MB"] = resident / (1 << 20);
    state.counters["claimed"] = claimed;
  }
}
BENCHMARK(BM_ClaimedVoices)
    ->ArgNames({"claimed", "voice"})
    ->Args({1, 1})
    ->Args({983039, 1})
    ->Args({983039, 0})
    ->Args({2097152, 1})
    ->Args({2097152, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
