// kvrna_getAudioChunk on a unit of the fixture database (tools/kliv_fixture.h; the 2 s glide sample
// "multiph", attack side, a 1.5 s unit): the steady per-frame cost (the synthesis instance's two calls
// of one frame, look-ahead and delivery, for one 256-sample block), and the first call alone (the
// renderer's construction and the pre-roll up to the render start). "allocs" counts heap allocations
// (anonymous mappings included) per iteration; in the per-block figures only those of the timed
// blocks ("restart_allocs": those of the restarts, first calls included, per restart).
// Aims: under 0.3 ms per block (20 times real time per voice at 44100 Hz), no allocation per block
// after the first call, under 5 ms for the first call's construction. Measured (RelWithDebInfo, one
// core of the shared build machine under load): 60-100 us per block (45-90 times real time, no
// allocation, also with the shaping inputs), 0.6 ms for the renderer's construction, and for the whole
// first call with its 0.3 s pre-roll 3.5-4.6 ms, on a new handle or one used before. The renderer's
// parts take about 36 MB of zero-initialised buffers (the region analysis and the voice-effect
// processor, which the render path never runs, hold about 26 MB of it); large zeroed buffers are
// mapped pages the system clears on first touch, so only what a unit writes costs time. The rest of
// a first call is the pre-roll, mostly the decomposition of the source frames and the synthesis of
// the first frames. The first call of the process also builds the process-wide window set and
// tables (about 20 ms in all).

#include <benchmark/benchmark.h>

#include <cfloat>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/kliv_bench_database.h"
#include "kliv/renderer/kliv_renderer.h"
#include "kliv/samples/kvrna_handle.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/sms/sms_collection.h"
#include "tkz/kvrna.h"

namespace {

using tkz_bench::AllocationCounter;

bool Configure(KlivDatabase* db, kvrnaHandle* handle) {
  KlivLabelPath path{};
  path.depth = 1;
  std::snprintf(path.names[0], sizeof path.names[0], "%s", "soft");
  if (kvrna_CKLIVloadSample(db, 0, path, "multiph", handle) != 0) return false;
  const int n = 151;
  std::vector<float> times(n), target(n), none(n, -FLT_MAX);
  for (int j = 0; j < n; ++j) {
    times[j] = 0.01f * j;
    target[j] = -1200.0f + 2.0f * j;
  }
  return kvrna_setconfig(0.5f, 1.0f, 0.5f, 0.5f, 0.5f, 1.5f, n, times.data(), target.data(), none.data(), nullptr,
                         nullptr, handle) == 0;
}

struct Caller {
  std::vector<float> host = std::vector<float>(40, -30.0f);
  std::vector<float> magnitudes = std::vector<float>(40, -30.0f);
  std::vector<float> out = std::vector<float>(256);
  float fraction = 0.0f;
  // The shaping inputs of the synthesis instance: a frequency curve, formant shift and brightness.
  bool shaped = false;
  std::vector<float> curveHz = {300.0f, 800.0f, 1500.0f, 2500.0f, 3500.0f};
  std::vector<float> curveDb = {0.0f, -3.0f, 2.0f, -6.0f, -12.0f};

  int Call(kvrnaHandle* handle, int mode, uint8_t framesOnly) {
    magnitudes = host;
    return kvrna_getAudioChunk(40, 220.0f, magnitudes.data(), &fraction, nullptr, nullptr, nullptr, out.data(),
                               shaped ? 5 : 0, curveHz.data(), curveDb.data(), shaped ? 0.2f : 0.0f, 1.0f,
                               shaped ? 0.3f : 0.0f, mode, 0.0f, 1.0f, 0.0f, nullptr, 0.0, 0.0, 0.0, 0, 0, framesOnly,
                               0, 1, 0.0, 0.0, 0.0f, 0.0, handle);
  }
  // The two calls of one frame: look-ahead (frames only), then delivery.
  int Frame(kvrnaHandle* handle) {
    const int look = Call(handle, 1, 1);
    return look != 0 ? look : Call(handle, 2, 0);
  }
};

// Steady blocks: the unit is rendered past its pre-roll, then every iteration is one frame; when the
// unit ends it is started again outside the timing. Argument 1: with the shaping inputs.
void AudioChunkPerBlock(benchmark::State& state) {
  KlivDatabase* db = kvrna_read_compact_kliv_db(tkz_bench::KlivDatabaseFolder().c_str());
  kvrnaHandle* handle = kvrna_Create();
  if (db == nullptr || !Configure(db, handle)) state.SkipWithError("unit not configured");
  Caller caller;
  caller.shaped = state.range(0) != 0;
  // After its end a unit starts again with the next call: pre-roll and the first blocks.
  auto restart = [&] {
    for (int i = 0; i < 8; ++i) caller.Frame(handle);
  };
  restart();
  int restarts = 0;
  long restartAllocations = 0;
  {
    AllocationCounter allocations(state);
    for (auto _ : state) {
      if (caller.Frame(handle) != 0) {
        state.PauseTiming();
        const long before = tkz_bench::allocationCount.load();
        restart();
        restartAllocations += tkz_bench::allocationCount.load() - before;
        ++restarts;
        state.ResumeTiming();
      }
    }
    allocations.start += restartAllocations;
  }
  state.counters["restarts"] = restarts;
  state.counters["restart_allocs"] = restarts > 0 ? static_cast<double>(restartAllocations) / restarts : 0.0;
  state.counters["x_realtime"] = benchmark::Counter(256.0 / 44100.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  kvrna_Destroy(handle);
  kvrna_free_compact_kliv_db(db);
}
BENCHMARK(AudioChunkPerBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The first call of a configured unit: the renderer, its tables (shared process-wide after the first
// renderer), its output frames (kept process-wide from the renderer before) and the pre-roll up to the
// render start. The renderer is released outside the timing.
void AudioChunkFirstCall(benchmark::State& state) {
  KlivDatabase* db = kvrna_read_compact_kliv_db(tkz_bench::KlivDatabaseFolder().c_str());
  kvrnaHandle* handle = kvrna_Create();
  if (db == nullptr || !Configure(db, handle)) state.SkipWithError("unit not configured");
  Caller caller;
  {
    AllocationCounter allocations(state);
    for (auto _ : state) {
      if (caller.Call(handle, 2, 0) != 0) state.SkipWithError("first call failed");
      state.PauseTiming();
      handle->state->ReleaseRenderer();
      state.ResumeTiming();
    }
  }
  kvrna_Destroy(handle);
  kvrna_free_compact_kliv_db(db);
}
BENCHMARK(AudioChunkFirstCall)->Unit(benchmark::kMillisecond);

// The first call of a unit on a new handle, as the synthesis instance makes one per unit (the handle
// made, loaded and configured, and destroyed, outside the timing).
void AudioChunkFirstCallNewHandle(benchmark::State& state) {
  KlivDatabase* db = kvrna_read_compact_kliv_db(tkz_bench::KlivDatabaseFolder().c_str());
  if (db == nullptr) state.SkipWithError("no database");
  Caller caller;
  {
    AllocationCounter allocations(state);
    long untimed = 0;
    for (auto _ : state) {
      state.PauseTiming();
      long before = tkz_bench::allocationCount.load();
      kvrnaHandle* handle = kvrna_Create();
      if (!Configure(db, handle)) state.SkipWithError("unit not configured");
      untimed += tkz_bench::allocationCount.load() - before;
      state.ResumeTiming();
      if (caller.Call(handle, 2, 0) != 0) state.SkipWithError("first call failed");
      state.PauseTiming();
      before = tkz_bench::allocationCount.load();
      kvrna_Destroy(handle);
      untimed += tkz_bench::allocationCount.load() - before;
      state.ResumeTiming();
    }
    allocations.start += untimed;
  }
  kvrna_free_compact_kliv_db(db);
}
BENCHMARK(AudioChunkFirstCallNewHandle)->Unit(benchmark::kMillisecond);

// The renderer's construction alone (what the first call builds before its pre-roll).
void RendererConstruction(benchmark::State& state) {
  KlivDatabase* db = kvrna_read_compact_kliv_db(tkz_bench::KlivDatabaseFolder().c_str());
  kvrnaHandle* handle = kvrna_Create();
  if (db == nullptr || !Configure(db, handle)) state.SkipWithError("unit not configured");
  SynthesisParameterSet parameters;
  parameters.SetDefaults();
  {
    AllocationCounter allocations(state);
    for (auto _ : state) {
      NPW::CSMSCollection* output = nullptr;
      auto* renderer = new KLIVRenderer(44100.0f, &parameters, &output, 1);
      state.PauseTiming();
      delete renderer;
      delete output;
      state.ResumeTiming();
    }
  }
  kvrna_Destroy(handle);
  kvrna_free_compact_kliv_db(db);
}
BENCHMARK(RendererConstruction)->Unit(benchmark::kMillisecond);

}  // namespace
