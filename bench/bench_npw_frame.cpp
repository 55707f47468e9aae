// The analysis-side frame costs the multiphone renderer pays, each beside the engine twin doing the
// same work on a frame of the same content (60 peaks, a 513-point envelope with phases, ten listed
// resonances with an EpR resonance): reading an "FRM2" chunk from memory, interpolating two frames into
// a reused work frame, and the frame at a time on a track read lazily from an SMS collection file.
// The counter "allocs" gives the heap allocations per operation.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/allocation_counter.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/resonance.h"
#include "npw/sms/sms_collection.h"
#include "sms/frame.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "sms/resonance.h"
#include "sms/sms_collection.h"

namespace {

using tkz_bench::AllocationCounter;

// Frame size shared by both builders so the analysis and engine frames carry identical content.
constexpr int kPeakCount = 60;
constexpr int kEnvelope = 513;
constexpr int kResonances = 10;
// One hop of 128 samples at 22050 Hz, about 5.8 ms.
constexpr double kHop = 128.0 / 22050.0;

// Fills an analysis frame; shift offsets the values so two frames differ, e.g. shift 1 gives pitch
// -400 cents and peak 0 at 181 Hz.
void BuildAnalysisFrame(NPW::CSMSFrame& f, float shift) {
  using namespace NPW::FrameBits;
  NPW::FrameLayout layout;
  layout.mask = Peaks | EnvelopeArrays | Pitch | PitchInCents | ResonanceList0 | EpR0;
  layout.peaks = kPeakCount;
  layout.envelopePoints = kEnvelope;
  layout.resonanceLists[0] = kResonances;
  layout.epRResonances[0] = 1;
  f.Allocate(layout, 1);
  f.pitch = -500.0f + 100.0f * shift;
  for (int i = 0; i < kPeakCount; ++i) {
    f.peakFrequencies[i] = 180.0f * (i + 1) + shift;
    f.peakMagnitudes[i] = -0.8f * i - shift;
    f.peakPhases[i] = 0.1f * i + shift;
  }
  for (int i = 0; i < kEnvelope; ++i) {
    f.envelopeMagnitudes[i] = -0.1f * i + shift;
    f.envelopePhases[i] = 0.01f * i;
  }
  // Resonance i sits at 500 + 800·i Hz (plus 50·shift), so with shift 0 they span 500 to 7700 Hz,
  // with gains 0 to -27 and widths 90 to 360.
  for (int i = 0; i < kResonances; ++i) f.sets[0].list[i]->Set(500.0 + 800.0 * i + 50.0 * shift, -3.0 * i, 90.0 + 30.0 * i);
  f.sets[0].gain = -18.0f;
  f.sets[0].slopeDepth = 12.0f;
  f.sets[0].slope = -0.0003f;
}

// Engine twin of BuildAnalysisFrame with the same values; here the resonances and EpR are single
// fields rather than set 0, and pitch-in-cents is added to the mask after Allocate instead of in
// the layout.
void BuildEngineFrame(TKZ5::CSMSFrame& f, float shift) {
  using namespace TKZ5::FrameBits;
  TKZ5::FrameLayout layout;
  layout.mask = kPeaks | kEnvelopeArrays | kPitch | kResonanceList | kEpR;
  layout.peaks = kPeakCount;
  layout.envelopePoints = kEnvelope;
  layout.resonances = kResonances;
  layout.epRResonances = 1;
  f.Allocate(layout, 1);
  f.mask |= kPitchInCents;
  f.pitch = -500.0f + 100.0f * shift;
  for (int i = 0; i < kPeakCount; ++i) {
    f.peakFrequencies[i] = 180.0f * (i + 1) + shift;
    f.peakMagnitudes[i] = -0.8f * i - shift;
    f.peakPhases[i] = 0.1f * i + shift;
  }
  for (int i = 0; i < kEnvelope; ++i) {
    f.envelopeMagnitudes[i] = -0.1f * i + shift;
    f.envelopePhases[i] = 0.01f * i;
  }
  for (int i = 0; i < kResonances; ++i) f.resonances[i]->Set(500.0 + 800.0 * i + 50.0 * shift, -3.0 * i, 90.0 + 30.0 * i);
  f.epRGain = -18.0f;
  f.epRSlopeDepth = 12.0f;
  f.epRSlope = -0.0003f;
}

// Serialises a frame into a 64 KiB memory buffer and trims it to the stream's end position; the
// frame's encoded size must fit within 65536 bytes. The stream is destroyed in its inner scope
// before fclose.
template <class Stream, class Frame>
std::vector<uint8_t> Written(Frame& frame) {
  std::vector<uint8_t> bytes(1 << 16);
  FILE* file = fmemopen(bytes.data(), bytes.size(), "w+b");
  {
    Stream stream(file, 0);
    frame.Write(stream);
    bytes.resize(static_cast<size_t>(stream.GetPosition()));
  }
  fclose(file);
  return bytes;
}

// The frame is encoded once, then each iteration seeks to 0 and decodes it again; the untimed
// first Read sizes the target frame, so the loop decodes into existing storage. Bytes processed
// are iterations times the encoded size.
template <class Stream, class Frame, class Build>
void ReadFrame(benchmark::State& state, Build build) {
  std::vector<uint8_t> bytes;
  {
    Frame source;
    build(source, 0.0f);
    bytes = Written<Stream>(source);
  }
  // The buffer in bytes backs the FILE, so it must stay alive until fclose at the end.
  FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
  Stream stream(file, 0);
  Frame frame;
  frame.Read(stream);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    stream.Seek(0);
    frame.Read(stream);
    benchmark::DoNotOptimize(frame.peakMagnitudes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  fclose(file);
}

void BM_AnalysisReadFrame(benchmark::State& state) {
  ReadFrame<NPW::ChunkStream, NPW::CSMSFrame>(state, BuildAnalysisFrame);
}
BENCHMARK(BM_AnalysisReadFrame);

void BM_EngineReadFrame(benchmark::State& state) {
  ReadFrame<TKZ5::ChunkStream, TKZ5::CSMSFrame>(state, BuildEngineFrame);
}
BENCHMARK(BM_EngineReadFrame);

void BM_AnalysisInterpolate(benchmark::State& state) {
  NPW::CSMSFrame a, b, out;
  BuildAnalysisFrame(a, 0.0f);
  BuildAnalysisFrame(b, 1.0f);
  // Untimed call so out is sized before allocations are counted.
  a.Interpolate(b, &out, NPW::FullComponentMask, 0.37f, 3, 44100, 1.0f);
  AllocationCounter allocations(state);
  float t = 0.0f;
  for (auto _ : state) {
    // t steps by 0.01 and wraps to 0 once it reaches 1, sweeping the whole blend range.
    t = t >= 1.0f ? 0.0f : t + 0.01f;
    a.Interpolate(b, &out, NPW::FullComponentMask, t, 3, 44100, 1.0f);
    benchmark::DoNotOptimize(out.peakMagnitudes.data());
  }
}
BENCHMARK(BM_AnalysisInterpolate);

void BM_EngineInterpolate(benchmark::State& state) {
  TKZ5::CSMSFrame a, b, out;
  BuildEngineFrame(a, 0.0f);
  BuildEngineFrame(b, 1.0f);
  a.Interpolate(b, out, TKZ5::FrameBits::kAll, 0.37f, 3, 44100, 1.0f, 0);
  AllocationCounter allocations(state);
  float t = 0.0f;
  for (auto _ : state) {
    t = t >= 1.0f ? 0.0f : t + 0.01f;
    a.Interpolate(b, out, TKZ5::FrameBits::kAll, t, 3, 44100, 1.0f, 0);
    benchmark::DoNotOptimize(out.peakMagnitudes.data());
  }
}
BENCHMARK(BM_EngineInterpolate);

// A track of 4 regions of 100 frames each, saved and read back with its frames left in the file.
void BM_AnalysisLazyTrackGetFrame(benchmark::State& state) {
  // The track is saved inside the scope, then read back with its frames left in the still-open
  // file, which is closed and removed after the loop.
  const char* path = "/tmp/tkz_bench_npw_lazy.sms";
  {
    NPW::CSMSGenericTrack track;
    track.hop = kHop;
    for (int r = 0; r < 4; ++r) {
      auto* region = new NPW::CSMSRegion();
      region->duration = kHop * 100;
      track.AddRegion(region);
    }
    for (int i = 0; i < 400; ++i) {
      auto* frame = new NPW::CSMSFrame();
      BuildAnalysisFrame(*frame, static_cast<float>(i % 7) * 0.1f);
      frame->time = kHop * i;
      track.AddFrame(frame);
    }
    NPW::CSMSCollection::SaveSMSFrameCollection(path, &track, NPW::FullComponentMask, 0, nullptr);
  }
  NPW::CSMSCollection collection;
  FILE* file = nullptr;
  collection.Load(path, 1, &file);
  const NPW::CSMSGenericTrack* track = collection.GetTrack(0, 0);
  NPW::CSMSFrame out;
  double t = 0.0;
  track->GetFrame(kHop * 0.5, out, NPW::FullComponentMask, 128, 44100, 1.0f, 1);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    track->GetFrame(t, out, NPW::FullComponentMask, 128, 44100, 1.0f, 1);
    benchmark::DoNotOptimize(out.pitch);
    // Steps of 0.37 hop land between frames, so most lookups interpolate; t wraps to 0 past the
    // track's duration of 400 hops.
    t += kHop * 0.37;
    if (t > track->duration) t = 0.0;
  }
  if (file != nullptr) fclose(file);
  std::remove(path);
}
BENCHMARK(BM_AnalysisLazyTrackGetFrame);

void BM_EngineLazyTrackGetFrame(benchmark::State& state) {
  const char* path = "/tmp/tkz_bench_engine_lazy.sms";
  {
    // Frames here belong to regions and carry times local to their region (0 to 99 hops), unlike
    // the analysis track's global times; the shift pattern (r·100 + i) % 7 matches the analysis
    // track's i % 7.
    auto* track = new TKZ5::CSMSGenericTrack();
    for (int r = 0; r < 4; ++r) {
      auto* region = new TKZ5::CSMSRegion();
      region->framePeriod = kHop;
      region->uniform = 1;
      for (int i = 0; i < 100; ++i) {
        auto* frame = new TKZ5::CSMSFrame();
        BuildEngineFrame(*frame, static_cast<float>((r * 100 + i) % 7) * 0.1f);
        frame->time = kHop * i;
        region->AddFrame(frame);
      }
      region->duration = kHop * 100;
      track->AddRegion(region, -1);
    }
    TKZ5::CSMSCollection::WriteTrackToFile(path, track, TKZ5::FrameBits::kAll, 0, nullptr);
    delete track;
  }
  TKZ5::CSMSCollection collection;
  FILE* file = nullptr;
  collection.ReadFromFile(path, 1, &file);
  const TKZ5::CSMSGenericTrack* track = collection.TrackAt(0, 0);
  TKZ5::FrameLookupArguments args;
  TKZ5::CSMSFrame out;
  double t = 0.0;
  // Untimed lookup at half a hop so that lazily read state and out are in place before counting.
  track->GetFrameAtTime(kHop * 0.5, out, TKZ5::FrameBits::kAll, 0, args, 1);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    track->GetFrameAtTime(t, out, TKZ5::FrameBits::kAll, 0, args, 1);
    benchmark::DoNotOptimize(out.pitch);
    t += kHop * 0.37;
    if (t > track->totalDuration) t = 0.0;
  }
  if (file != nullptr) fclose(file);
  std::remove(path);
}
BENCHMARK(BM_EngineLazyTrackGetFrame);

}  // namespace
