// The two KLIV exports that run on the render thread under the engine mutex, on a 2 s sample of the
// fixture database (tools/kliv_fixture.h): kvrna_CKLIVloadSample (alternating between two samples, so
// every call reads a track of 345 frames from the file) and kvrna_setconfig of a 1 s unit with a curve
// point every 5 ms (vibrato sample with its re-timing, and a plain one), and the per-frame timbre
// regression. "allocs" counts heap allocations per call. The aim is below 1 ms for each.

#include <benchmark/benchmark.h>

#include <cfloat>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/kliv_bench_database.h"
#include "kliv/samples/kvrna_handle.h"
#include "tkz/kvrna.h"

namespace {

using tkz_bench::AllocationCounter;

KlivLabelPath Path(std::initializer_list<const char*> names) {
  KlivLabelPath path{};
  path.depth = static_cast<int32_t>(names.size());
  int i = 0;
  for (const char* name : names) std::snprintf(path.names[i++], sizeof path.names[0], "%s", name);
  return path;
}

void LoadSample(benchmark::State& state) {
  KlivDatabase* db = kvrna_read_compact_kliv_db(tkz_bench::KlivDatabaseFolder().c_str());
  kvrnaHandle* handle = kvrna_Create();
  const KlivLabelPath path = Path({"soft"});
  const char* names[2] = {"a", "multiph"};
  int k = 0;
  {
    AllocationCounter allocations(state);
    for (auto _ : state) {
      if (kvrna_CKLIVloadSample(db, 0, path, names[k], handle) != 0) state.SkipWithError("load failed");
      k ^= 1;
    }
  }
  kvrna_Destroy(handle);
  kvrna_free_compact_kliv_db(db);
}
BENCHMARK(LoadSample)->Unit(benchmark::kMicrosecond);

// The same load into a fresh handle: the time without freeing the sample loaded before.
void LoadSampleIntoFreshHandle(benchmark::State& state) {
  KlivDatabase* db = kvrna_read_compact_kliv_db(tkz_bench::KlivDatabaseFolder().c_str());
  const KlivLabelPath path = Path({"soft"});
  {
    AllocationCounter allocations(state);
    for (auto _ : state) {
      state.PauseTiming();
      kvrnaHandle* handle = kvrna_Create();
      state.ResumeTiming();
      if (kvrna_CKLIVloadSample(db, 0, path, "a", handle) != 0) state.SkipWithError("load failed");
      state.PauseTiming();
      kvrna_Destroy(handle);
      state.ResumeTiming();
    }
  }
  kvrna_free_compact_kliv_db(db);
}
BENCHMARK(LoadSampleIntoFreshHandle)->Unit(benchmark::kMicrosecond);

void Setconfig(benchmark::State& state) {
  const bool vibrato = state.range(0) != 0;
  KlivDatabase* db = kvrna_read_compact_kliv_db(tkz_bench::KlivDatabaseFolder().c_str());
  kvrnaHandle* handle = kvrna_Create();
  const KlivLabelPath path = vibrato ? Path({"soft", "vib"}) : Path({"soft"});
  if (kvrna_CKLIVloadSample(db, 0, path, "a", handle) != 0) state.SkipWithError("load failed");
  const int n = 201;
  std::vector<float> times(n), target(n, -1200.0f), none(n, -FLT_MAX), depth(n, 1.0f), rate(n, 1.0f);
  for (int j = 0; j < n; ++j) times[j] = 0.005f * j;
  {
    AllocationCounter allocations(state);
    for (auto _ : state) {
      const int result = kvrna_setconfig(0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f, n, times.data(), target.data(),
                                         none.data(), vibrato ? depth.data() : nullptr,
                                         vibrato ? rate.data() : nullptr, handle);
      if (result != 0) state.SkipWithError("setconfig failed");
    }
  }
  kvrna_Destroy(handle);
  kvrna_free_compact_kliv_db(db);
}
BENCHMARK(Setconfig)->Arg(0)->Arg(1)->ArgNames({"vibrato"})->Unit(benchmark::kMicrosecond);

// The per-frame timbre regression of a configured unit on a host spectrum of 100 partials: it runs on
// the render thread every frame, so "allocs" must stay 0.
void ApplyTimbreRegression(benchmark::State& state) {
  KlivDatabase* db = kvrna_read_compact_kliv_db(tkz_bench::KlivDatabaseFolder().c_str());
  kvrnaHandle* handle = kvrna_Create();
  if (kvrna_CKLIVloadSample(db, 0, Path({"soft"}), "a", handle) != 0) state.SkipWithError("load failed");
  std::vector<float> times = {0.0f, 1.0f}, target(2, -1200.0f), none(2, -FLT_MAX);
  if (kvrna_setconfig(0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 2, times.data(), target.data(), none.data(), nullptr,
                      nullptr, handle) != 0) {
    state.SkipWithError("setconfig failed");
  }
  const int n = 100;
  std::vector<float> host(n), values(n);
  for (int i = 0; i < n; ++i) host[i] = -20.0f - 0.3f * i;
  {
    AllocationCounter allocations(state);
    for (auto _ : state) {
      values = host;
      if (kvrna_applyTimbreRegression(n, 110.0f, values.data(), 0.5f, 0, handle) != 0) {
        state.SkipWithError("regression failed");
      }
      benchmark::DoNotOptimize(values.data());
    }
  }
  kvrna_Destroy(handle);
  kvrna_free_compact_kliv_db(db);
}
BENCHMARK(ApplyTimbreRegression)->Unit(benchmark::kMicrosecond);

}  // namespace
