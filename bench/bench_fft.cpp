// The FFT descriptor layer beside direct FFTW calls on the same data and the same plans' flags.
// Each iteration copies the same input into the work buffer and transforms it in place (the layer's
// backward transform through a work buffer of its caller's, as real-time callers run it); BM_CopyOnly
// gives the cost of that copy so it can be taken out of both sides. The layer's benchmarks also count
// heap allocations made while transforming (counter "allocs", per transform; it must stay 0).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/fft_signal.h"
#include "platform/aligned.h"
#include "platform/dfti.h"

namespace {

using namespace tkz::platform;

using tkz_bench::AllocationCounter;

size_t Floats(long n) { return 2 * (static_cast<size_t>(n) / 2 + 1); }

std::vector<float> Signal(long n) { return tkz_bench::FftTestSignal(n, Floats(n)); }

// The spectrum of Signal(n), as a backward transform's input.
std::vector<float> Spectrum(long n) {
  std::vector<float> spectrum = Signal(n);
  DFTI_DESCRIPTOR_HANDLE descriptor = nullptr;
  DftiCreateDescriptor_s_1d(&descriptor, DFTI_REAL, n);
  DftiCommitDescriptor(descriptor);
  DftiComputeForward(descriptor, spectrum.data());
  DftiFreeDescriptor(&descriptor);
  return spectrum;
}

struct LayerFixture {
  LayerFixture(long n, double backwardScale)
      : length(n), work(MakeAlignedArray<float>(Floats(n))), backwardWork(MakeAlignedArray<float>(Floats(n))) {
    DftiCreateDescriptor_s_1d(&descriptor, DFTI_REAL, n);
    DftiSetValue(descriptor, DFTI_BACKWARD_SCALE, backwardScale);
    DftiCommitDescriptor(descriptor);
  }
  ~LayerFixture() { DftiFreeDescriptor(&descriptor); }
  long length;
  AlignedArray<float> work;
  AlignedArray<float> backwardWork;
  DFTI_DESCRIPTOR_HANDLE descriptor = nullptr;
};

struct DirectFixture {
  explicit DirectFixture(long n) : length(n), work(fftwf_alloc_real(Floats(n))) {
    std::lock_guard lock(FftwPlannerLock());
    auto* spectrum = reinterpret_cast<fftwf_complex*>(work);
    forward = fftwf_plan_dft_r2c_1d(static_cast<int>(n), work, spectrum, FFTW_ESTIMATE);
    backward = fftwf_plan_dft_c2r_1d(static_cast<int>(n), spectrum, work, FFTW_ESTIMATE);
  }
  ~DirectFixture() {
    std::lock_guard lock(FftwPlannerLock());
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(backward);
    fftwf_free(work);
  }
  long length;
  float* work;
  fftwf_plan forward;
  fftwf_plan backward;
};

void BM_CopyOnly(benchmark::State& state) {
  const long n = state.range(0);
  const std::vector<float> input = Signal(n);
  AlignedArray<float> work = MakeAlignedArray<float>(Floats(n));
  for (auto _ : state) {
    std::memcpy(work.get(), input.data(), input.size() * sizeof(float));
    benchmark::ClobberMemory();
  }
}

enum class Transform { kForward, kBackward, kBackwardScaled };

// Forward transforms take a signal; backward ones its spectrum.
std::vector<float> Input(Transform transform, long n) {
  return transform == Transform::kForward ? Signal(n) : Spectrum(n);
}

// kBackward runs with scale 1 and so shows the layer's own overhead; kBackwardScaled runs with 1/n,
// as the spectral kernels configure it, beside FFTW followed by the same scaling.
void BM_Layer(benchmark::State& state, Transform transform) {
  const long n = state.range(0);
  const std::vector<float> input = Input(transform, n);
  LayerFixture layer(n, transform == Transform::kBackwardScaled ? 1.0 / static_cast<double>(n) : 1.0);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    std::memcpy(layer.work.get(), input.data(), input.size() * sizeof(float));
    if (transform == Transform::kForward) {
      DftiComputeForward(layer.descriptor, layer.work.get());
    } else {
      DftiComputeBackwardWith(layer.descriptor, layer.work.get(), layer.backwardWork.get());
    }
    benchmark::ClobberMemory();
  }
}

void BM_Direct(benchmark::State& state, Transform transform) {
  const long n = state.range(0);
  const std::vector<float> input = Input(transform, n);
  DirectFixture direct(n);
  const fftwf_plan plan = transform == Transform::kForward ? direct.forward : direct.backward;
  const float scale = 1.0f / static_cast<float>(n);
  for (auto _ : state) {
    std::memcpy(direct.work, input.data(), input.size() * sizeof(float));
    fftwf_execute(plan);
    if (transform == Transform::kBackwardScaled)
      for (long j = 0; j < n; ++j) direct.work[j] *= scale;
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_CopyOnly)->RangeMultiplier(2)->Range(256, 4096);
BENCHMARK_CAPTURE(BM_Layer, Forward, Transform::kForward)->RangeMultiplier(2)->Range(256, 4096);
BENCHMARK_CAPTURE(BM_Direct, Forward, Transform::kForward)->RangeMultiplier(2)->Range(256, 4096);
BENCHMARK_CAPTURE(BM_Layer, Backward, Transform::kBackward)->RangeMultiplier(2)->Range(256, 4096);
BENCHMARK_CAPTURE(BM_Direct, Backward, Transform::kBackward)->RangeMultiplier(2)->Range(256, 4096);
BENCHMARK_CAPTURE(BM_Layer, BackwardScaled, Transform::kBackwardScaled)->RangeMultiplier(2)->Range(256, 4096);
BENCHMARK_CAPTURE(BM_Direct, BackwardScaled, Transform::kBackwardScaled)->RangeMultiplier(2)->Range(256, 4096);
