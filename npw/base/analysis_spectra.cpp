// Windowed analysis spectra of the analysis-side frame processor: power, magnitude and dB spectra of
// one frame, the windowed spectrum with a caller's window, the half-complex repacking and the
// low-frequency ramp. The placement and the output kinds are those of the engine side's processor
// (base/fft/spectral_frame_core.h); what differs is stated where it happens: the size rule, the window
// kinds in the cache key, the caller-held arrays that grow, and every windowed sample placed.

#include <algorithm>
#include <cstdlib>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "npw/base/spectral_frame_processor.h"

namespace NPW {

namespace {

// Window kinds of the 16-bit analysis.
constexpr int kPlainWindow = 0;
constexpr int kDerivativeWindow = 1;
constexpr int kTimeWeightedWindow = 2;

// The caller's array made to hold at least `count` floats; null when memory is exhausted.
float* Hold(AnalysisArray* array, int32_t count) {
  if (array == nullptr || !array->Reserve(count)) return nullptr;
  return array->data();
}

// Window kind 1 for types other than 10: each sample less its successor, the last 0.
void DifferenceWindow(float* window, int n, uint8_t /*type*/) {
  if (n < 2) return;
  for (int i = 0; i < n - 1; ++i) window[i] -= window[i + 1];
  window[n - 1] = 0.0f;
}

// Window kind 1 for type 10: the derivative window replaces the plain one.
void CosineSumDerivativeWindow(float* window, int n, uint8_t type) {
  SpectralFrameProcessor::PrepareWindow(n, type, window, 0, 1);
}

// Window kind 2: each sample weighted by its distance from the centre (integer centre).
void TimeWeightedWindow(float* window, int n, uint8_t /*type*/) {
  const int centre = (n - 1) / 2;
  for (int i = 0; i < n; ++i) window[i] *= static_cast<float>(i - centre);
}

}  // namespace

int32_t SpectralFrameProcessor::AnalysisFftSize(int n, float oversampling) {
  const float product = static_cast<float>(n - 1) * oversampling + 1.0f - 2.0f;
  if (!(product >= 1.0f)) return 1;
  if (product >= static_cast<float>(kMaxFftSize)) return kMaxFftSize;
  const uint32_t x = static_cast<uint32_t>(product);
  return static_cast<int32_t>(std::min<uint32_t>(std::bit_floor(x) << 1, kMaxFftSize));
}

namespace {

// Everything the two frame analyses share once the window is known: the size, the buffer, the
// placement and the transform. Returns the FFT size, 0 when the frame cannot be analysed.
template <typename Sample>
int32_t PlaceAndTransform(SpectralFrameProcessor& processor, const Sample* samples, int n, const float* window,
                          float* buffer, int32_t m, int zeroPhase) {
  if (zeroPhase != 0) {
    // Every windowed sample j goes to (j - o) mod m, so the window centre lies at position 0; where
    // the frame is longer than the transform the samples that meet are added.
    const int64_t centre = (n - 1) / 2;
    tkz::SpectralFrameCore::PlaceZeroPhase(buffer, m, samples, window, n, centre);
  } else {
    const int placed = std::min(n, m);
    for (int j = 0; j < placed; ++j) buffer[j] = static_cast<float>(samples[j]) * window[j];
    std::fill(buffer + placed, buffer + m + 2, 0.0f);
  }
  processor.ForwardTransform(buffer, m);
  return m;
}

}  // namespace

int SpectralFrameProcessor::AnalyzeFloatFrame(const float* samples, int n, uint8_t windowType, float /*dbFloor*/,
                                              AnalysisArray* power, AnalysisArray* /*phaseUnused*/, int* binCount,
                                              int /*outputKindUnused*/, AnalysisArray* fftBuffer, float oversampling,
                                              int useTable, int /*unusedFlag*/, int /*windowKindUnused*/,
                                              int zeroPhase) {
  const int32_t m = n >= 1 && n <= kWindowCapacity ? AnalysisFftSize(n, oversampling) : 1;
  if (samples == nullptr || m < 2) {
    if (binCount != nullptr) *binCount = 0;
    return 0;
  }
  const int32_t bins = m / 2;
  const float* window = CachedAnalysisWindow(n, windowType, useTable, kPlainWindow);
  float* buffer = fftBuffer != nullptr ? Hold(fftBuffer, m + 2) : bufferB_.get();
  float* out = power != nullptr ? Hold(power, bins + 1) : nullptr;
  if (window == nullptr || buffer == nullptr || (power != nullptr && out == nullptr)) {
    if (binCount != nullptr) *binCount = 0;
    return 0;
  }
  PlaceAndTransform(*this, samples, n, window, buffer, m, zeroPhase);
  if (out != nullptr) DeriveSpectrumOutputs(buffer, bins, kPowers, out, nullptr);
  if (binCount != nullptr) *binCount = bins;
  return 0;
}

int SpectralFrameProcessor::AnalyzeShortFrame(const int16_t* samples, int n, uint8_t windowType, int /*unusedFlag*/,
                                              AnalysisArray* magnitude, AnalysisArray* phase, int* binCount,
                                              int outputKind, AnalysisArray* fftBuffer, float oversampling,
                                              int useTable, int /*unusedFlag2*/, int windowKind, int zeroPhase) {
  const int32_t m = n >= 1 && n <= kWindowCapacity ? AnalysisFftSize(n, oversampling) : 1;
  if (samples == nullptr || m < 2) {
    if (binCount != nullptr) *binCount = 0;
    return 0;
  }
  const int32_t bins = m / 2;
  void (*build)(float*, int, uint8_t) = nullptr;
  if (windowKind == kDerivativeWindow) {
    build = windowType == kWindowCosineSum ? CosineSumDerivativeWindow : DifferenceWindow;
  } else if (windowKind == kTimeWeightedWindow) {
    build = TimeWeightedWindow;
  }
  const float* window = CachedAnalysisWindow(n, windowType, useTable, windowKind, build);
  const bool spectrumOut = outputKind == kPowers || outputKind == kSpectrumOnly;
  float* buffer = spectrumOut && fftBuffer != nullptr ? Hold(fftBuffer, m + 2) : bufferB_.get();
  float* magnitudes = outputKind >= kDecibelsAndPhases && outputKind <= kPowers ? Hold(magnitude, bins + 1) : nullptr;
  float* phases = outputKind == kDecibelsAndPhases || outputKind == kMagnitudesAndPhases ? Hold(phase, bins + 1) : nullptr;
  if (window == nullptr || buffer == nullptr) {
    if (binCount != nullptr) *binCount = 0;
    return 0;
  }
  PlaceAndTransform(*this, samples, n, window, buffer, m, zeroPhase);
  DeriveSpectrumOutputs(buffer, bins, outputKind, magnitudes, phases);
  if (binCount != nullptr) *binCount = bins;
  return 0;
}

int SpectralFrameProcessor::AnalyzeSpectrum(const float* samples, int n, uint8_t kernelWindowType, int /*unusedFlag*/,
                                            AnalysisArray* magnitude, AnalysisArray* phase, int* binCount,
                                            int outputKind, AnalysisArray* fftBuffer, float oversampling) {
  const int32_t m = n >= 1 && n <= kWindowCapacity ? AnalysisFftSize(n, oversampling) : 1;
  if (samples == nullptr || m < 2 || !(oversampling > 0.0f)) {
    if (binCount != nullptr) *binCount = 0;
    return 0;
  }
  const int32_t bins = m / 2;
  const float* window = CachedAnalysisWindow(n, kWindowRectangular, 0, kPlainWindow);
  const bool spectrumOut = outputKind == kPowers || outputKind == kSpectrumOnly;
  float* buffer = spectrumOut && fftBuffer != nullptr ? Hold(fftBuffer, m + 2) : bufferB_.get();
  float* magnitudes = outputKind >= kDecibelsAndPhases && outputKind <= kPowers ? Hold(magnitude, bins + 1) : nullptr;
  float* phases = outputKind == kDecibelsAndPhases || outputKind == kMagnitudesAndPhases ? Hold(phase, bins + 1) : nullptr;
  if (window == nullptr || buffer == nullptr) {
    if (binCount != nullptr) *binCount = 0;
    return 0;
  }
  PlaceAndTransform(*this, samples, n, window, buffer, m, 1);

  // Nothing on the render path calls this analysis: its scratch arrays are its own.
  std::vector<float> result(static_cast<size_t>(m) + 2, 0.0f);
  std::vector<float> kernelWindow(static_cast<size_t>(n) + 1);
  std::vector<float> kernelOnes(static_cast<size_t>(n) + 1);
  float* kernelSpectrum = bufferA_.get();
  const int32_t lo = static_cast<int32_t>(std::floor(bins * 0.022675738));
  const int32_t hi = static_cast<int32_t>(std::floor(bins * 0.09070295));
  const int32_t taps = static_cast<int32_t>(40.0f * oversampling + 1.0f);
  const int32_t halfTaps = (taps - 1) / 2;
  std::vector<float> tapValues(static_cast<size_t>(2 * halfTaps + 1));
  auto lengthAt = [&](int32_t k) {
    const double weight = k <= lo ? 0.0 : (k > hi ? 1.0 : static_cast<double>(k - lo) / (hi - lo));
    int32_t g = static_cast<int32_t>(((n - 1) / 8 - n) * weight + n);
    if (g % 2 == 0) ++g;
    return std::min(std::max(g, 1), n + 1);  // an even n made odd is the longest
  };
  int32_t classLength = -1;
  for (int32_t k = 0; k <= bins; ++k) {
    const int32_t g = lengthAt(k);
    if (g != classLength) {
      // A new class: the kernel is the transform of its window at whole bins, per oversampling.
      classLength = g;
      PrepareWindow(g, kernelWindowType, kernelWindow.data(), 0, 0);
      // The window itself is placed zero-phase (its samples times one).
      std::fill(kernelOnes.begin(), kernelOnes.begin() + g, 1.0f);
      tkz::SpectralFrameCore::PlaceZeroPhase(kernelSpectrum, m, kernelOnes.data(), kernelWindow.data(), g, (g - 1) / 2);
      ForwardTransform(kernelSpectrum, m);
      for (int32_t s = -halfTaps; s <= halfTaps; ++s) {
        const int32_t bin = s < 0 ? -s : s;
        tapValues[static_cast<size_t>(s + halfTaps)] = bin <= bins ? kernelSpectrum[2 * bin] / oversampling : 0.0f;
      }
    }
    double realSum = 0.0;
    double imaginarySum = 0.0;
    for (int32_t s = -halfTaps; s <= halfTaps; ++s) {
      const float tap = tapValues[static_cast<size_t>(s + halfTaps)];
      // Bin |k + s|, read from its mirror image beyond the Nyquist bin.
      int64_t bin = std::llabs(int64_t{k} + s);
      if (bin > bins) bin = m - bin;
      if (bin < 0) continue;
      realSum += tap * buffer[2 * bin];
      // The DC and Nyquist bins are real.
      if (bin != 0 && bin != bins) imaginarySum += tap * buffer[2 * bin + 1];
    }
    if (k == 0) {
      result[0] = static_cast<float>(realSum);
    } else if (k == bins) {
      result[1] = static_cast<float>(realSum);
    } else {
      result[2 * static_cast<size_t>(k)] = static_cast<float>(realSum);
      result[2 * static_cast<size_t>(k) + 1] = static_cast<float>(imaginarySum);
    }
  }
  // The outputs are derived with the Nyquist term in its usual place; the buffer keeps it at position 1.
  std::memcpy(buffer, result.data(), sizeof(float) * static_cast<size_t>(m));
  result[static_cast<size_t>(m)] = result[1];
  result[1] = 0.0f;
  DeriveSpectrumOutputs(result.data(), bins, outputKind, magnitudes, phases);
  if (binCount != nullptr) *binCount = bins;
  return 0;
}

int SpectralFrameProcessor::AnalyzeSpectrumShort(const int16_t* samples, int n, uint8_t kernelWindowType,
                                                 int unusedFlag, AnalysisArray* magnitude, AnalysisArray* phase,
                                                 int* binCount, int outputKind, AnalysisArray* fftBuffer,
                                                 float oversampling) {
  if (samples == nullptr || n < 1 || n > kWindowCapacity) {
    if (binCount != nullptr) *binCount = 0;
    return 0;
  }
  std::vector<float> converted(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) converted[static_cast<size_t>(i)] = std::floor(static_cast<float>(samples[i]) + 0.5f);
  return AnalyzeSpectrum(converted.data(), n, kernelWindowType, unusedFlag, magnitude, phase, binCount, outputKind,
                         fftBuffer, oversampling);
}

namespace {

template <typename Sample>
int WindowedSpectrum(SpectralFrameProcessor& processor, float* work, const Sample* samples, const float* window,
                     int n, float* out, int m, uint8_t power) {
  if (samples == nullptr || window == nullptr || out == nullptr || n < 0 ||
      SpectralFrameProcessor::PlanIndex(m) >= SpectralFrameProcessor::kPlanCount || m < 2) {
    return 1;
  }
  const int used = std::min(n, m);
  std::fill(work + used, work + m + 2, 0.0f);
  for (int j = 0; j < used; ++j) work[j] = static_cast<float>(samples[j]) * window[j];
  processor.ForwardTransform(work, m);
  const int half = m / 2;
  const float dc = std::fabs(work[0]);
  const float nyquist = std::fabs(work[m]);
  out[0] = power != 0 ? dc * dc : dc;
  out[half] = power != 0 ? nyquist * nyquist : nyquist;
  for (int k = 1; k < half; ++k) {
    const float re = work[2 * k];
    const float im = work[2 * k + 1];
    const float p = re * re + im * im;
    out[k] = power != 0 ? p : std::sqrt(p);
  }
  return 0;
}

}  // namespace

int SpectralFrameProcessor::WindowInput(const float* samples, const float* window, int n, float* out, int m,
                                        uint8_t power) {
  return WindowedSpectrum(*this, bufferB_.get(), samples, window, n, out, m, power);
}

int SpectralFrameProcessor::WindowInputShort(const int16_t* samples, const float* window, int n, float* out, int m,
                                             uint8_t power) {
  return WindowedSpectrum(*this, bufferB_.get(), samples, window, n, out, m, power);
}

void SpectralFrameProcessor::UnpackToHalfComplex(const float* spectrum, int m) {
  if (spectrum == nullptr || m < 4 || m > kMaxFftSize || !std::has_single_bit(static_cast<uint32_t>(m))) return;
  SplitToHalfComplex(spectrum, m, bufferA_.get());
}

void SpectralFrameProcessor::BuildLowFrequencyRamp(int b) {
  if (b < 0) {
    ramp_.reset();
    rampLength_ = 0;
    return;
  }
  ramp_ = tkz::platform::MakeAlignedArray<float>(static_cast<size_t>(b) + 1);
  rampLength_ = b + 1;
  const double spacing = b == 0 ? 0.0 : 44100.0 / (2.0 * b);
  for (int i = 0; i <= b; ++i) {
    const double f = i * spacing;
    ramp_[i] = static_cast<float>((std::sin(std::min(f / 500.0, 1.0) * std::numbers::pi - std::numbers::pi / 2) + 1.0) *
                                  0.25);
  }
}

}  // namespace NPW
