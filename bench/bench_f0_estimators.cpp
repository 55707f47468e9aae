// Cost per second of 44.1 kHz input of F0 estimation: the pitch-mark estimator fed hop by hop (mode
// 0), the candidate tracker on prepared frame slots (mode 1, its search and post-processing only, and
// with each frame's spectrum and peaks), the correlation estimator on its 3009-sample block every hop
// of 512 samples (mode 3), the decimated estimator (mode 4, the default: decimation into its ring,
// feeding in blocks of 128 and one estimate per hop of 512 samples), decimation by 4 to 11025 Hz
// alone, and the spectrum analyser on 1024-sample frames at the decimated rate every 128 decimated
// samples. Beside them, aubio's YIN-FFT pitch detector (Debian's libaubio-dev) on the same signal
// with a 2048-sample buffer and a hop of 512. Each reports the real-time factor ("x_realtime" = 1 s /
// time per second of input) and the heap allocations per second of input once warm (counter
// "allocs", which must stay 0 for our estimators). Built without libaubio-dev, the comparison is left out.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#ifdef TKZ_HAVE_AUBIO
#include <aubio/aubio.h>
#endif

#include "bench/allocation_counter.h"
#include "npw/analysis/candidate_f0_tracker.h"
#include "npw/analysis/correlation_f0_estimator.h"
#include "npw/analysis/decimated_f0_estimator.h"
#include "npw/analysis/frame_slot.h"
#include "npw/analysis/polyphase_multirate.h"
#include "npw/analysis/spectrum_analyser.h"
#include "npw/base/pitch_mark_f0_estimator.h"
#include "npw/base/spectral_frame_processor.h"
#include "npw/base/spectral_peaks.h"

namespace {

constexpr int kRate = 44100;
constexpr int kHop = 256;

std::vector<float> Voice(int n) {
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double f0 = 220.0 * std::pow(2.0, std::sin(2 * std::numbers::pi * 5.5 * t) / 12.0);
    x[i] = static_cast<float>(8000.0 * std::sin(2 * std::numbers::pi * f0 * t) +
                              3000.0 * std::sin(4 * std::numbers::pi * f0 * t + 0.4));
  }
  return x;
}

// Seconds of input processed per second of time.
void Report(benchmark::State& state) {
  state.counters["x_realtime"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PitchMarkModeZero(benchmark::State& state) {
  const std::vector<float> input = Voice(kRate);
  const int ringLength = 8192;
  std::vector<double> ring(ringLength);
  std::vector<float> inputRing(ringLength);
  PitchMarkF0Estimator estimator(nullptr, inputRing.data(), ring.data(), ringLength, kRate);
  std::vector<FrameSlot> slots(1);
  slots[0].frame->time = 0.0;
  slots[0].peaks.count = 1;
  slots[0].peaks.table[0].frequency = 220.0f;
  slots[0].peaks.table[0].magnitude = -20.0f;
  long long written = 0;
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    for (int at = 0; at + kHop <= kRate; at += kHop) {
      for (int k = 0; k < kHop; ++k, ++written) ring[written % ringLength] = input[at + k];
      const double writeTime = static_cast<double>(written) / kRate;
      float running = 0.0f;
      estimator.Process(slots.data(), &running, writeTime - 1024.0 / kRate, static_cast<int>(written % ringLength),
                        writeTime, PitchMarkControls{});
    }
  }
  Report(state);
}
BENCHMARK(BM_PitchMarkModeZero)->Unit(benchmark::kMicrosecond);

void BM_DecimateByFour(benchmark::State& state) {
  const std::vector<float> input = Voice(kRate);
  NPW::CPolyphaseMultiRateProcessing decimator(0, 4, kRate);
  std::vector<float> out(kRate / 4 + 1);
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    int produced = 0;
    for (int at = 0; at < kRate; at += 128) decimator.Decimate(std::min(128, kRate - at), input.data() + at, out.data(), &produced);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state);
}
BENCHMARK(BM_DecimateByFour)->Unit(benchmark::kMicrosecond);

void BM_SpectrumAnalyserDecimated(benchmark::State& state) {
  const std::vector<float> input = Voice(kRate);
  NPW::CPolyphaseMultiRateProcessing decimator(0, 4, kRate);
  std::vector<float> low(kRate / 4 + 1);
  int produced = 0;
  decimator.Decimate(kRate, input.data(), low.data(), &produced);
  SpectrumAnalyser analyser;
  NPW::AnalysisArray power, spectrum;
  int bins = 0;
  analyser.Analyze(low.data(), 1024, 12, 0, &power, nullptr, &bins, SpectrumAnalyser::kPowers, &spectrum, 1.0f, 1,
                   11025.0f);
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    for (int at = 0; at + 1024 <= produced; at += 128)
      analyser.Analyze(low.data() + at, 1024, 12, 0, &power, nullptr, &bins, SpectrumAnalyser::kPowers, &spectrum, 1.0f, 1,
                       11025.0f);
  }
  Report(state);
}
BENCHMARK(BM_SpectrumAnalyserDecimated)->Unit(benchmark::kMicrosecond);

void BM_CorrelationModeThree(benchmark::State& state) {
  const std::vector<float> input = Voice(kRate + 4096);
  CorrelationF0Estimator estimator(nullptr, static_cast<float>(kRate));
  std::vector<FrameSlot> slots(1);
  slots[0].frame->time = 0.0;
  estimator.Process(slots.data(), input.data());
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    for (int at = 0; at + 512 <= kRate; at += 512) estimator.Process(slots.data(), input.data() + at);
  }
  Report(state);
}
BENCHMARK(BM_CorrelationModeThree)->Unit(benchmark::kMicrosecond);

// Mode 4 as the analysis runs it: every block of 128 samples fed, one estimate per hop of 512.
void BM_DecimatedModeFour(benchmark::State& state) {
  const std::vector<float> input = Voice(2 * kRate);
  DecimatedF0Estimator estimator(DecimatedF0Settings{}, static_cast<float>(kRate));
  std::vector<FrameSlot> slots(estimator.delay + 1);
  for (FrameSlot& slot : slots) {
    slot.frame->time = 0.0;
    slot.frame->featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
    slot.frame->featureBlock->Word(3) = 0.02f;
  }
  long long fed = 0, frame = 0;
  auto second = [&] {
    const long long end = fed + kRate;
    for (; fed < end; fed += 128) {
      estimator.Feed(input.data() + fed % kRate, 128);
      const long long centre = fed - estimator.LookAheadSamples();
      if (centre >= frame * 512) {
        for (FrameSlot& slot : slots) slot.frame->time = frame * 512.0 / kRate;
        estimator.Estimate(frame * 512.0 / kRate, slots.data(), DecimatedF0Controls{});
        ++frame;
      }
    }
  };
  second();
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) second();
  Report(state);
}
BENCHMARK(BM_DecimatedModeFour)->Unit(benchmark::kMicrosecond);

// Building the default mode's estimator (its processor's transform plans, the spectrum analyser, the
// decimator and the ring): what an analysis pays once when it is made.
void BM_DecimatedConstruction(benchmark::State& state) {
  for (auto _ : state) {
    DecimatedF0Estimator estimator(DecimatedF0Settings{}, static_cast<float>(kRate));
    benchmark::DoNotOptimize(estimator.windowLength);
  }
}
BENCHMARK(BM_DecimatedConstruction)->Unit(benchmark::kMillisecond);

// Mode 1: frame slots prepared once with the spectrum and peaks of a 4097-sample window; per frame
// the tracker's search and post-processing (86 frames per second of input), and with the spectrum
// and peak picking of every frame included.
void TrackerBench(benchmark::State& state, bool withSpectrum) {
  const std::vector<float> input = Voice(kRate + 8192);
  NPW::SpectralFrameProcessor processor(nullptr, 0, 0);
  NPW::AnalysisArray power, spectrum;
  std::vector<FrameSlot> slots(2);
  auto analyse = [&](FrameSlot& slot, int at) {
    int bins = 0;
    processor.AnalyzeFloatFrame(input.data() + at, 4097, NPW::kWindowBlackmanHarris92, 0.0f, &power, nullptr, &bins, 2,
                                &spectrum, 1.0f, 0, 0, 0, 1);
    slot.binCount = bins;
    std::copy(power.data(), power.data() + bins + 1, slot.power.get());
    NPW::PickSpectralPeaks(spectrum.data(), power.data(), bins, slot.peaks.table, slot.peaks, kRate, 1, 1.0f, 0.0, 0.0f);
  };
  for (FrameSlot& slot : slots) {
    slot.frame->time = 0.0;
    slot.frame->featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
    slot.frame->featureBlock->Word(1) = 0.02f;
    slot.frame->featureBlock->Word(2) = 0.1f;
    slot.frame->featureBlock->Word(3) = 0.02f;
    analyse(slot, 0);
  }
  CandidateF0Tracker tracker(TrackerSettings{}, static_cast<float>(kRate));
  float out = 0.0f;
  tracker.Process(slots.data(), &out, 0.0, TrackerControls{});
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    for (int at = 0; at + 512 <= kRate; at += 512) {
      if (withSpectrum) analyse(slots[1], at);
      tracker.Process(slots.data(), &out, at / static_cast<double>(kRate), TrackerControls{});
    }
  }
  Report(state);
}
void BM_TrackerModeOne(benchmark::State& state) { TrackerBench(state, false); }
void BM_TrackerModeOneWithSpectra(benchmark::State& state) { TrackerBench(state, true); }
BENCHMARK(BM_TrackerModeOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackerModeOneWithSpectra)->Unit(benchmark::kMicrosecond);

#ifdef TKZ_HAVE_AUBIO
// aubio's YIN-FFT on the same signal (samples scaled to +-1), hop 512, buffer 2048.
void BM_AubioYinFft(benchmark::State& state) {
  const std::vector<float> input = Voice(kRate);
  aubio_pitch_t* pitch = new_aubio_pitch("yinfft", 2048, 512, kRate);
  fvec_t* hop = new_fvec(512);
  fvec_t* out = new_fvec(1);
  for (auto _ : state) {
    for (int at = 0; at + 512 <= kRate; at += 512) {
      for (int i = 0; i < 512; ++i) hop->data[i] = input[at + i] / 32768.0f;
      aubio_pitch_do(pitch, hop, out);
    }
    benchmark::DoNotOptimize(out->data[0]);
  }
  state.counters["last_hz"] = out->data[0];
  Report(state);
  del_fvec(out);
  del_fvec(hop);
  del_aubio_pitch(pitch);
}
BENCHMARK(BM_AubioYinFft)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
