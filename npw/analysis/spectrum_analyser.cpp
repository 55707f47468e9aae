/*
 * Computes a frame's spectrum with a resolution that depends on frequency. The frame is
 * transformed once with a rectangular window, and each bin is then convolved with the transform of
 * a window whose length shrinks with frequency, from the whole frame below 200 Hz to about 1024
 * samples at 44.1 kHz above 1 kHz. Kernel tables are kept in members and keyed by length, window
 * type and oversampling; Analyze rebuilds them when one of these changes, then transforms,
 * convolves and derives magnitudes, phases or powers. AnalyzeInt16 first converts samples into the
 * work buffer. UnpackSpectrum rearranges a wide spectrum into that same buffer and scales the
 * caller's array by 1/n.
 */
#include "npw/analysis/spectrum_analyser.h"

#include <algorithm>
#include <cmath>

namespace {

using NPW::AnalysisArray;
using NPW::SpectralFrameProcessor;

// n + 2 floats hold an n-point transform in the wide layout, with DC at 0 and Nyquist at n.
constexpr int kBufferLength = SpectrumAnalyser::kMaxFftSize + 2;
// Oversampling beyond this would make kernels wider than any useful transform.
constexpr float kMaxOversampling = 64.0f;

// Null when the array is missing or cannot grow to count floats.
float* Hold(AnalysisArray* array, int count) {
  if (array == nullptr || !array->Reserve(count)) return nullptr;
  return array->data();
}

// Bin j of an fftSize-point spectrum of a real signal, for any integer j: bins beyond the Nyquist bin
// or below 0 are the conjugates of their mirror images.
struct SourceBin {
  int bin;
  bool conjugate;
};
// Example with fftSize 16 and 8 bins: j = 10 reads bin 6 conjugated, and j = -2 folds to 14 and
// reads bin 2 conjugated.
SourceBin Fold(int j, int fftSize, int bins) {
  int folded = ((j % fftSize) + fftSize) % fftSize;
  if (folded > bins) return {fftSize - folded, true};
  return {folded, false};
}

// The packed spectrum of the own FFT (Nyquist at 1) moved to the n + 2 layout (Nyquist at n).
void ToWideLayout(float* buffer, int n) {
  // The real Nyquist value moves from slot 1 to slot n, and the imaginary parts of DC and Nyquist
  // become 0.
  buffer[n] = buffer[1];
  buffer[n + 1] = 0.0f;
  buffer[1] = 0.0f;
}

}  // namespace

SpectrumAnalyser::SpectrumAnalyser()
    : tables_(std::make_unique<NPW::FFTTables>()),
      frameWindow_(tkz::platform::MakeAlignedArray<float>(kMaxFrameLength)),
      work_(tkz::platform::MakeAlignedArray<float>(kBufferLength)),
      spectrum_(tkz::platform::MakeAlignedArray<float>(kBufferLength)),
      kernelWindow_(tkz::platform::MakeAlignedArray<float>(kMaxFrameLength)),
      kernelBuffer_(tkz::platform::MakeAlignedArray<float>(kBufferLength)) {}

// Smallest power of two above (length - 1)·oversampling - 1, capped at kMaxFftSize. For length
// 1024 at oversampling 2, t = 2045, giving 2048.
int SpectrumAnalyser::TransformSize(int length, float oversampling) {
  const int t = static_cast<int>(static_cast<float>(length - 1) * oversampling + 1.0f - 2.0f);
  if (t < 1) return 0;
  int u = 1;
  while (u <= t && u < kMaxFftSize) u *= 2;
  return u;
}

// Swapping with empty vectors releases their capacity as well as their contents.
void SpectrumAnalyser::FreeWindowTables() {
  std::vector<int>().swap(binKernel_);
  std::vector<int>().swap(kernelLengths_);
  std::vector<float>().swap(kernelTaps_);
  kernelCount_ = 0;
}

void SpectrumAnalyser::PlaceAndTransform(const float* samples, const float* window, int length, float* buffer,
                                         int fftSize, int zeroPhase) {
  if (zeroPhase != 0) {
    // Every sample is placed (centre at 0, the frame folded where it is longer than the transform).
    tkz::SpectralFrameCore::PlaceZeroPhase(buffer, fftSize, samples, window, length, (length - 1) / 2);
  } else {
    // Without zero phase, the frame starts at 0 and is cut at fftSize. Everything up to fftSize +
    // 1 is zeroed so the Nyquist slots start clean.
    const int placed = std::min(length, fftSize);
    for (int j = 0; j < placed; ++j) buffer[j] = samples[j] * window[j];
    std::fill(buffer + placed, buffer + fftSize + 2, 0.0f);
  }
  NPW::RealFFTForwardConjugated(tables_.get(), buffer, fftSize);
  ToWideLayout(buffer, fftSize);
}

// Each bin gets a window length, and each run of bins with one length shares a kernel. A kernel's
// taps are its window's transform sampled at integer bin offsets, divided by oversampling.
void SpectrumAnalyser::BuildKernelTables(int length, uint8_t windowType, float oversampling, int zeroPhase,
                                         float sampleRate, int fftSize) {
  FreeWindowTables();
  cachedLength_ = length;
  cachedType_ = windowType;
  cachedOversampling_ = oversampling;
  const int bins = fftSize / 2;
  // Oversampling 2 gives 81 taps, 40 on each side of the centre.
  kernelWidth_ = static_cast<int>(oversampling * 40.0f + 1.0f);
  kernelHalfWidth_ = (kernelWidth_ - 1) / 2;
  complexTaps_ = windowType == NPW::kWindowWarpedCosineSum;

  // Window length of every bin: the whole frame below 200 Hz, the short window above 1000 Hz.
  const double spacing = sampleRate * 0.5 / bins;
  // At 44100 Hz with 1024 bins, spacing is 21.5 Hz, lo is 9 and hi is 46; the bins between them
  // blend linearly.
  const int lo = static_cast<int>(std::floor(200.0 / spacing));
  const int hi = static_cast<int>(std::floor(1000.0 / spacing));
  const double shortLength = std::min<double>(sampleRate * 1024.0 / 44100.0, kMaxFrameLength);
  binKernel_.resize(bins + 1);
  for (int i = 0; i <= bins; ++i) {
    const float f = i <= lo ? 0.0f : i <= hi ? static_cast<float>(i - lo) / static_cast<float>(hi - lo) : 1.0f;
    // The length moves from the frame length toward the short length as f rises. With length 4095
    // and a short length of 1024, f = 0.5 gives 2559.
    int window = static_cast<int>((static_cast<float>(static_cast<int>(shortLength)) - length) * f + length);
    // Forced odd so the window has a whole centre sample, then kept within the largest odd length
    // allowed.
    if (window % 2 == 0) ++window;
    window = std::clamp(window, 1, kMaxFrameLength % 2 == 1 ? kMaxFrameLength : kMaxFrameLength - 1);
    // Consecutive bins with equal lengths reuse the last kernel, so binKernel_ indexes
    // kernelLengths_.
    if (kernelLengths_.empty() || kernelLengths_.back() != window) kernelLengths_.push_back(window);
    binKernel_[i] = static_cast<int>(kernelLengths_.size()) - 1;
  }
  kernelCount_ = static_cast<int>(kernelLengths_.size());

  const int valuesPerTap = complexTaps_ ? 2 : 1;
  kernelTaps_.assign(static_cast<size_t>(kernelCount_) * kernelWidth_ * valuesPerTap, 0.0f);
  float* buffer = kernelBuffer_.get();
  for (int kernel = 0; kernel < kernelCount_; ++kernel) {
    const int n = kernelLengths_[kernel];
    SpectralFrameProcessor::PrepareWindow(n, windowType, kernelWindow_.get(), 0, 0);
    std::fill(buffer, buffer + fftSize + 2, 0.0f);
    if (zeroPhase != 0) {
      const int centre = (n - 1) / 2;
      // Wraps the window around index 0 with its centre there, matching the zero-phase placement
      // of the frame.
      for (int j = 0; j < n; ++j) buffer[((j - centre) % fftSize + fftSize) % fftSize] += kernelWindow_[j];
    } else {
      std::copy(kernelWindow_.get(), kernelWindow_.get() + std::min(n, fftSize), buffer);
    }
    NPW::RealFFTForwardConjugated(tables_.get(), buffer, fftSize);
    ToWideLayout(buffer, fftSize);
    float* taps = kernelTaps_.data() + static_cast<size_t>(kernel) * kernelWidth_ * valuesPerTap;
    for (int v = 0; v < kernelWidth_; ++v) {
      // Tap v reads the transform at |v - half|, so the real parts are symmetric about the centre
      // tap.
      const SourceBin source = Fold(std::abs(v - kernelHalfWidth_), fftSize, bins);
      const float re = buffer[2 * source.bin] / oversampling;
      float im = (source.bin == 0 || source.bin == bins) ? 0.0f : buffer[2 * source.bin + 1] / oversampling;
      if (source.conjugate) im = -im;
      if (complexTaps_) {
        // Taps after the centre read the window's transform at negative bins: the conjugate.
        taps[2 * v] = re;
        taps[2 * v + 1] = v >= kernelHalfWidth_ ? -im : im;
      } else {
        taps[v] = re;
      }
    }
  }
}

// Output bin k sums taps times source bins k - half to k + half, folding bins outside the range
// onto their conjugate mirrors. Results go to kernelBuffer_ and are copied back at the end, so
// every bin reads the unconvolved input.
void SpectrumAnalyser::Convolve(float* spectrum, int fftSize) {
  const int bins = fftSize / 2;
  float* out = kernelBuffer_.get();
  const int valuesPerTap = complexTaps_ ? 2 : 1;
  for (int k = 0; k <= bins; ++k) {
    const float* taps = kernelTaps_.data() + static_cast<size_t>(binKernel_[k]) * kernelWidth_ * valuesPerTap;
    double re = 0.0, im = 0.0;
    const int first = k - kernelHalfWidth_, last = first + kernelWidth_ - 1;
    if (first >= 1 && last <= bins - 1) {
      // Every source bin lies strictly between DC and Nyquist: no folding, no conjugates, the same
      // sums in the same order as the general path below.
      const float* source = spectrum + 2 * first;
      if (complexTaps_) {
        for (int v = 0; v < kernelWidth_; ++v) {
          const float tapRe = taps[2 * v], tapIm = taps[2 * v + 1];
          re += tapRe * source[2 * v] - tapIm * source[2 * v + 1];
          im += tapRe * source[2 * v + 1] + tapIm * source[2 * v];
        }
      } else {
        for (int v = 0; v < kernelWidth_; ++v) {
          re += taps[v] * source[2 * v];
          im += taps[v] * source[2 * v + 1];
        }
      }
      out[2 * k] = static_cast<float>(re);
      out[2 * k + 1] = static_cast<float>(im);
      continue;
    }
    for (int v = 0; v < kernelWidth_; ++v) {
      const SourceBin source = Fold(k + v - kernelHalfWidth_, fftSize, bins);
      const float sourceRe = spectrum[2 * source.bin];
      float sourceIm = (source.bin == 0 || source.bin == bins) ? 0.0f : spectrum[2 * source.bin + 1];
      if (source.conjugate) sourceIm = -sourceIm;
      if (complexTaps_) {
        const float tapRe = taps[2 * v], tapIm = taps[2 * v + 1];
        re += tapRe * sourceRe - tapIm * sourceIm;
        im += tapRe * sourceIm + tapIm * sourceRe;
      } else {
        re += taps[v] * sourceRe;
        im += taps[v] * sourceIm;
      }
    }
    out[2 * k] = static_cast<float>(re);
    // DC and Nyquist outputs are kept real.
    out[2 * k + 1] = (k == 0 || k == bins) ? 0.0f : static_cast<float>(im);
  }
  std::copy(out, out + fftSize + 2, spectrum);
}

// Always returns 0; a binCount of 0 marks unusable input or a failed reserve.
int SpectrumAnalyser::Analyze(const float* samples, int length, uint8_t windowType, int /*unused*/,
                              AnalysisArray* magnitudes, AnalysisArray* phases, int* binCount, uint8_t outputKind,
                              AnalysisArray* spectrum, float oversampling, int zeroPhase, float sampleRate) {
  if (binCount != nullptr) *binCount = 0;
  const bool usable = samples != nullptr && length >= 2 && length <= kMaxFrameLength &&
                      std::isfinite(oversampling) && oversampling > 0.0f && oversampling <= kMaxOversampling &&
                      std::isfinite(sampleRate) && sampleRate > 0.0f && outputKind <= kSpectrumOnly;
  // Too short a frame gives a tiny transform: length 2 at oversampling 1 gives t = 0 and so
  // fftSize 0.
  const int fftSize = usable ? TransformSize(length, oversampling) : 0;
  if (fftSize < 4) return 0;
  const int bins = fftSize / 2;

  // The frame itself is windowed rectangularly, because the shaped windows live in the kernels.
  // The window is prepared again only when the length differs from the cached one.
  if (length != cachedLength_) SpectralFrameProcessor::PrepareWindow(length, NPW::kWindowRectangular, frameWindow_.get(), 0, 0);
  float* buffer = spectrum_.get();
  // Powers and spectrum-only output put the transform in the caller's array; the other kinds use
  // spectrum_.
  if ((outputKind == kPowers || outputKind == kSpectrumOnly) && spectrum != nullptr) {
    buffer = Hold(spectrum, fftSize + 2);
    if (buffer == nullptr) return 0;
  }
  float* magnitudeOut = nullptr;
  float* phaseOut = nullptr;
  if (outputKind != kSpectrumOnly) {
    magnitudeOut = Hold(magnitudes, bins + 1);
    // A missing magnitudes array is accepted and gives no output, but a failed reserve ends the
    // call.
    if (magnitudes != nullptr && magnitudeOut == nullptr) return 0;
  }
  if (outputKind == kDecibels || outputKind == kMagnitudes) {
    phaseOut = Hold(phases, bins + 1);
    if (phases != nullptr && phaseOut == nullptr) return 0;
  }

  // Compared before cachedLength_ is overwritten; BuildKernelTables records all three keys again.
  const bool rebuild = length != cachedLength_ || windowType != cachedType_ || oversampling != cachedOversampling_ ||
                       binKernel_.empty();
  cachedLength_ = length;
  PlaceAndTransform(samples, frameWindow_.get(), length, buffer, fftSize, zeroPhase);
  if (rebuild) BuildKernelTables(length, windowType, oversampling, zeroPhase, sampleRate, fftSize);
  Convolve(buffer, fftSize);

  if (outputKind != kSpectrumOnly) {
    tkz::SpectralFrameCore::DeriveSpectrumOutputs(buffer, bins, outputKind, magnitudeOut, phaseOut);
    if (outputKind == kPowers && magnitudeOut != nullptr) {
      // DC and Nyquist carry their absolute values, not their squares.
      magnitudeOut[0] = std::fabs(buffer[0]);
      // buffer[fftSize] holds the real Nyquist value in the wide layout.
      magnitudeOut[bins] = std::fabs(buffer[fftSize]);
    }
  }
  if (binCount != nullptr) *binCount = bins;
  return 0;
}

int SpectrumAnalyser::AnalyzeInt16(const int16_t* samples, int length, uint8_t windowType, int unused,
                                   AnalysisArray* magnitudes, AnalysisArray* phases, int* binCount,
                                   uint8_t outputKind, AnalysisArray* spectrum, float oversampling, int zeroPhase,
                                   float sampleRate) {
  if (samples == nullptr || length < 2 || length > kMaxFrameLength) {
    if (binCount != nullptr) *binCount = 0;
    return 0;
  }
  // The work buffer holds the converted frame; the analysis itself never writes it.
  for (int j = 0; j < length; ++j) work_[j] = samples[j];
  return Analyze(work_.get(), length, windowType, unused, magnitudes, phases, binCount, outputKind, spectrum,
                 oversampling, zeroPhase, sampleRate);
}

void SpectrumAnalyser::UnpackSpectrum(const float* spectrum, int n) {
  if (spectrum == nullptr || n < 4 || n > kMaxFftSize || (n & (n - 1)) != 0) return;
  // Real parts of bins 0 to n/2 go to the front, and the imaginary parts of bins 1 to n/2 - 1 are
  // mirrored to the back. For n = 8, slots 5, 6 and 7 receive the imaginary parts of bins 3, 2 and
  // 1.
  for (int k = 0; k <= n / 2; ++k) work_[k] = spectrum[2 * k];
  for (int k = 1; k < n / 2; ++k) work_[n - k] = spectrum[2 * k + 1];
}

void SpectrumAnalyser::UnpackSpectrum(float* spectrum, int n, int reorder) {
  if (spectrum == nullptr || n < 4 || n > kMaxFftSize || (n & (n - 1)) != 0) return;
  if (reorder != 0) {
    UnpackSpectrum(static_cast<const float*>(spectrum), n);
  } else {
    // Without reorder, the first n floats are copied as they stand.
    std::copy(spectrum, spectrum + n, work_.get());
  }
  const float scale = 1.0f / static_cast<float>(n);
  // Scales all n + 2 floats of the caller's array by 1/n; work_ keeps the unscaled copy.
  for (int i = 0; i < n + 2; ++i) spectrum[i] *= scale;
}
