// Frame costs on the render path: reading one typical unit frame from an in-memory stream (storage
// reused, as the renderer's work frames do) and evaluating its EpR model across the spectrum.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "base/chunks/chunk.h"
#include "base/curves/envelope.h"
#include "sms/frame.h"
#include "sms/resonance.h"

namespace {

using namespace TKZ5::FrameBits;

// 60 peaks, pitch, EpR set 0 (six sorted resonances, one EpR resonance, residual envelope) and a sine
// envelope of 40 points.
void BuildTypicalFrame(TKZ5::CSMSFrame& frame) {
  TKZ5::FrameLayout layout;
  layout.mask = kPeaks | kPitch | kLevel10 | kResonanceList | kEpR | kEpRResidualEnvelope | kSineEnvelope;
  layout.peaks = 60;
  layout.resonances = 6;
  layout.epRResonances = 1;
  frame.Allocate(layout, 1);
  frame.mask |= kPitchInCents;
  for (int i = 0; i < 60; ++i) {
    // Harmonics of 180 Hz, from 180 Hz at i = 0 up to 10800 Hz at i = 59, with magnitudes falling
    // 0.8 per peak to -47.2 at the last.
    frame.peakFrequencies[i] = 180.0f * (i + 1);
    frame.peakMagnitudes[i] = -0.8f * i;
    frame.peakPhases[i] = 0.1f * i;
  }
  // Six resonances 1400 apart from 600 (600, 2000, ... 7600), their second value falling by 4 per
  // step to -20 and their third rising by 40 from 80 to 280.
  for (int i = 0; i < 6; ++i) frame.resonances[i]->Set(600.0 + 1400.0 * i, -4.0 * i, 80.0 + 40.0 * i);
  frame.epRGain = -18.0f;
  frame.epRSlopeDepth = 12.0f;
  frame.epRSlope = -0.0003f;
  frame.epRResonances[0]->Set(220.0, 2.0, 300.0);
  // Both envelopes get interior points only, starting at i = 1: positions 0.05 to 0.95 here and
  // 0.025 to 0.975 for the sine envelope.
  for (int i = 1; i < 20; ++i) frame.epRResidualEnvelope->SetValue(i / 20.0, -0.3f * i);
  for (int i = 1; i < 40; ++i) frame.sineEnvelope->SetValue(i / 40.0, -1.0f * i);
}

std::vector<uint8_t> WrittenFrame() {
  TKZ5::CSMSFrame frame;
  BuildTypicalFrame(frame);
  std::vector<uint8_t> bytes(1 << 16);
  FILE* file = fmemopen(bytes.data(), bytes.size(), "w+b");
  TKZ5::ChunkStream stream(file, 0);
  frame.Write(stream);
  // Trims the 64 KiB buffer to what Write produced, using the stream's position read before the
  // file is closed.
  bytes.resize(static_cast<size_t>(stream.GetPosition()));
  fclose(file);
  return bytes;
}

void BM_ReadTypicalFrame(benchmark::State& state) {
  std::vector<uint8_t> bytes = WrittenFrame();
  FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
  TKZ5::ChunkStream stream(file, 0);
  TKZ5::CSMSFrame frame;
  for (auto _ : state) {
    // Rewinding each iteration rereads the same bytes into the same frame, so every read lands on
    // the storage the previous one left.
    stream.Seek(0);
    frame.Read(stream);
    benchmark::DoNotOptimize(frame.peakMagnitudes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  fclose(file);
}
BENCHMARK(BM_ReadTypicalFrame);

void BM_EpRResponse512(benchmark::State& state) {
  TKZ5::CSMSFrame frame;
  BuildTypicalFrame(frame);
  const bool nearOnly = state.range(0) != 0;
  float amplitude = 0;
  float phase = 0;
  for (auto _ : state) {
    for (int i = 0; i < 512; ++i) {
      // 512 frequencies 22050 / 512 ≈ 43.07 Hz apart, from 0 up to about 22006.9 Hz; the range
      // argument picks 1 or 0 for the seventh argument.
      const float f = 22050.0f * i / 512.0f;
      frame.GetSpectralValue(f, 22050.0f, &amplitude, &phase, 0, nullptr, nearOnly ? 1 : 0, 2);
      benchmark::DoNotOptimize(amplitude);
      benchmark::DoNotOptimize(phase);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 512);
}
BENCHMARK(BM_EpRResponse512)->Arg(0)->Arg(1)->ArgName("nearOnly");

}  // namespace
