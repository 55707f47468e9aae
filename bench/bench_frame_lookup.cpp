// The per-output-frame lookups of the synthesis: the frame at a time in a uniform region (one division)
// and in an irregular collection (halving and a short scan), and the frame at a time on a track of
// regions (bucket index), each taking or blending frames of 60 peaks, a 257-point envelope and a
// 256-sample residual. Allocations per lookup are counted.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "sms/frame.h"
#include "sms/generic_track.h"
#include "sms/region.h"

// malloc, calloc and realloc are replaced by versions that bump allocationCount and forward to
// glibc's __libc_ entry points; free is left alone, so this counts allocations made, not memory
// held.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
// Relaxed order is enough, since only totals read before and after a loop are compared.
static std::atomic<long> allocationCount{0};
extern "C" void* malloc(size_t size) {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}

namespace {

using namespace TKZ5::FrameBits;

constexpr double kHop = 256.0 / 44100.0;

// Snapshots the count at construction and, on destruction, reports the difference as allocs
// averaged over the iterations, so it must be created after any warm-up calls and live until the
// loop ends.
struct AllocationCounter {
  explicit AllocationCounter(benchmark::State& state) : state(state), start(allocationCount.load()) {}
  ~AllocationCounter() {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocationCount.load() - start),
                                                  benchmark::Counter::kAvgIterations);
  }
  benchmark::State& state;
  long start;
};

TKZ5::CSMSFrame* TypicalFrame(double time, float shift) {
  auto* frame = new TKZ5::CSMSFrame();
  TKZ5::FrameLayout layout;
  layout.mask = kPeaks | kEnvelopeArrays | kResidual | kPitch;
  layout.peaks = 60;
  layout.envelopePoints = 257;
  layout.residualSamples = 256;
  frame->Allocate(layout, 1);
  frame->mask |= kPitchInCents;
  frame->time = time;
  frame->pitch = shift;
  for (int i = 0; i < 60; ++i) {
    // shift moves every peak by that many Hz and also sets the pitch, so neighbouring frames of a
    // region differ.
    frame->peakFrequencies[i] = 220.0f * (i + 1) + shift;
    frame->peakMagnitudes[i] = -6.0f - 0.5f * i;
    frame->peakPhases[i] = 0.1f * i;
  }
  for (int i = 0; i < 257; ++i) frame->envelopeMagnitudes[i] = -20.0f - 0.1f * i + shift * 0.01f;
  // Values run from -1000 to 999, well inside int16_t.
  for (int i = 0; i < 256; ++i) frame->residual[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
  return frame;
}

TKZ5::CSMSRegion* Region(int frames, bool irregular) {
  auto* region = new TKZ5::CSMSRegion();
  region->framePeriod = kHop;
  region->uniform = irregular ? 0 : 1;
  for (int i = 0; i < frames; ++i) {
    // Irregular times lead by 0, 0.1 or 0.2 hop in turn, e.g. frame 4 at 4.1 hops and frame 5 at
    // 5.2; the offset stays under one hop, so times keep rising.
    const double time = irregular ? kHop * i + (i % 3) * 0.1 * kHop : kHop * i;
    region->AddFrame(TypicalFrame(time, static_cast<float>(i % 7)));
  }
  region->duration = kHop * frames;
  return region;
}

void LookUp(benchmark::State& state, const TKZ5::CSMSFrameCollection& collection, int full) {
  TKZ5::FrameLookupArguments args;
  TKZ5::CSMSFrame out;
  double t = 0.0;
  // Steps of 0.37 hop land at ever-changing fractions between frames: 0.37, 0.74, 1.11, 1.48 hops,
  // and so on.
  const double step = kHop * 0.37;
  collection.GetFrameAtTime(t, out, kAll, 0, args, full);  // storage grows once
  // A second warm-up at half a hop falls between the first two frames, so both taking and blending
  // run before counting starts.
  collection.GetFrameAtTime(kHop * 0.5, out, kAll, 0, args, full);
  AllocationCounter counter(state);
  for (auto _ : state) {
    collection.GetFrameAtTime(t, out, kAll, 0, args, full);
    benchmark::DoNotOptimize(out.pitch);
    t += step;
    if (t > collection.duration) t = 0.0;
  }
}

void BM_UniformRegionLookup(benchmark::State& state) {
  std::unique_ptr<TKZ5::CSMSRegion> region(Region(2000, false));
  LookUp(state, *region, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_UniformRegionLookup)->Arg(0)->Arg(1);

void BM_IrregularCollectionLookup(benchmark::State& state) {
  std::unique_ptr<TKZ5::CSMSRegion> region(Region(2000, true));
  LookUp(state, *region, 0);
}
BENCHMARK(BM_IrregularCollectionLookup);

void BM_FindFrameAtTime(benchmark::State& state) {
  // Args are {frame count, irregular}; no allocation counter is kept here.
  std::unique_ptr<TKZ5::CSMSRegion> region(Region(static_cast<int>(state.range(0)), state.range(1) != 0));
  int32_t index = 0;
  float weight = 0.0f;
  double t = 0.0;
  for (auto _ : state) {
    region->FindFrameAtTime(t, &index, &weight);
    benchmark::DoNotOptimize(index);
    t += kHop * 0.37;
    if (t > region->duration) t = 0.0;
  }
}
BENCHMARK(BM_FindFrameAtTime)->Args({200, 0})->Args({5000, 0})->Args({200, 1})->Args({5000, 1});

void BM_TrackLookup(benchmark::State& state) {
  TKZ5::CSMSGenericTrack track;
  // 40 regions of 100 frames each, 4000 frames in all, with the same warm-up-then-count pattern as
  // LookUp but a single warm-up lookup.
  for (int r = 0; r < 40; ++r) track.AddRegion(Region(100, false), -1);
  TKZ5::FrameLookupArguments args;
  TKZ5::CSMSFrame out;
  double t = 0.0;
  track.GetFrameAtTime(kHop * 0.5, out, kAll, 0, args, 0);
  AllocationCounter counter(state);
  for (auto _ : state) {
    track.GetFrameAtTime(t, out, kAll, 0, args, 0);
    benchmark::DoNotOptimize(out.pitch);
    t += kHop * 0.37;
    if (t > track.totalDuration) t = 0.0;
  }
}
BENCHMARK(BM_TrackLookup);

}  // namespace
