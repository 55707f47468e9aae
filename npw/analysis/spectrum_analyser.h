#pragma once

// Spectrum of one frame with a frequency-dependent time resolution: below 200 Hz each bin sees a
// window as long as the frame, above 1000 Hz a window of 1024 samples at 44.1 kHz (scaled to the
// rate), and the length moves linearly with the bin in between. The frame is transformed once with a
// flat window; each output bin is then a short convolution (40 x oversampling + 1 taps) of its
// neighbours with the transform of its own window, computed once per distinct window length.
//
//   SpectrumAnalyser analyser;                     // about 3.5 MB of buffers, made once
//   NPW::AnalysisArray db, phase;
//   int bins = 0;
//   analyser.Analyze(frame, 2048, NPW::kWindowBlackmanHarris92, 0, &db, &phase, &bins,
//                    SpectrumAnalyser::kDecibels, nullptr, 1.0f, 0, 44100.0f);
//
// Spectra are n + 2 floats (bin k at 2k, 2k + 1, the Nyquist bin at n) with the kernel e^(-i), as the
// spectral frame processor's analyses give them, so their phases can be compared bin by bin. Outputs
// are caller-held arrays that grow with the transform. An analysis allocates nothing once the arrays
// are large enough, except the per-bin kernel tables when the frame length, window type or
// oversampling changes. Transforms are capped at 131072 points; frames of 2 .. 131073 samples are
// analysed, other lengths (and a sample rate that is not finite and positive) give a bin count of 0.

#include <cstdint>
#include <memory>
#include <vector>

#include "npw/base/radix2_fft.h"
#include "npw/base/spectral_frame_processor.h"
#include "platform/aligned.h"

class SpectrumAnalyser {
 public:
  enum OutputKind : uint8_t {
    kDecibels = 0,         // 20 log10(|X| / 32768), -FLT_MAX for 0, and phases
    kMagnitudes = 1,       // |X| and phases
    kPowers = 2,           // re^2 + im^2, |X| at DC and Nyquist; the spectrum handed back
    kSpectrumOnly = 3,     // the spectrum only
  };
  static constexpr int kMaxFftSize = 131072;
  static constexpr int kMaxFrameLength = kMaxFftSize + 1;

  SpectrumAnalyser();
  SpectrumAnalyser(const SpectrumAnalyser&) = delete;
  SpectrumAnalyser& operator=(const SpectrumAnalyser&) = delete;

  // Returns 0. `unused` keeps the callers' argument order and takes no part. `spectrum` serves kinds
  // 2 and 3 (grown to u + 2 floats, and for kind 2 the convolved spectrum left in it); with null,
  // or for kinds 0 and 1, the analyser's own buffer is used (see Spectrum()).
  int Analyze(const float* samples, int length, uint8_t windowType, int unused, NPW::AnalysisArray* magnitudes,
              NPW::AnalysisArray* phases, int* binCount, uint8_t outputKind, NPW::AnalysisArray* spectrum,
              float oversampling, int zeroPhase, float sampleRate);
  // The same for 16-bit samples, each converted exactly.
  int AnalyzeInt16(const int16_t* samples, int length, uint8_t windowType, int unused,
                   NPW::AnalysisArray* magnitudes, NPW::AnalysisArray* phases, int* binCount, uint8_t outputKind,
                   NPW::AnalysisArray* spectrum, float oversampling, int zeroPhase, float sampleRate);

  // The analyser's own spectrum buffer (the last analysis that used it), n + 2 floats.
  const float* Spectrum() const { return spectrum_.get(); }
  // The work buffer the unpack helpers write.
  const float* Work() const { return work_.get(); }

  // Half-complex order of a spectrum of n points (a power of two 4 .. 131072) into the work buffer:
  // the real parts of bins 0 .. n/2 at 0 .. n/2, the imaginary part of bin k (1 .. n/2 - 1) at n - k.
  void UnpackSpectrum(const float* spectrum, int n);
  // The same when `reorder` is set, else the first n values copied as they are; then the spectrum
  // itself is scaled by 1 / n (its n + 2 values).
  void UnpackSpectrum(float* spectrum, int n, int reorder);

  void FreeWindowTables();

  // Kernel table facts, for checks: how many kernels and the window length of each.
  int KernelCount() const { return kernelCount_; }
  int KernelWidth() const { return kernelWidth_; }
  int KernelLength(int kernel) const { return kernelLengths_[kernel]; }
  int KernelOfBin(int bin) const { return binKernel_[bin]; }

  // Transform size of a frame: the smallest power of two above (int)((length - 1) x oversampling - 1),
  // at most 131072; 0 where none is defined (that value below 1).
  static int TransformSize(int length, float oversampling);

 private:
  void BuildKernelTables(int length, uint8_t windowType, float oversampling, int zeroPhase, float sampleRate,
                         int fftSize);
  void Convolve(float* spectrum, int fftSize);
  void PlaceAndTransform(const float* samples, const float* window, int length, float* buffer, int fftSize,
                         int zeroPhase);

  std::unique_ptr<NPW::FFTTables> tables_;
  tkz::platform::AlignedArray<float> frameWindow_;
  int cachedLength_ = 0;
  uint8_t cachedType_ = 0;
  float cachedOversampling_ = -1.0f;
  tkz::platform::AlignedArray<float> work_;
  tkz::platform::AlignedArray<float> spectrum_;
  std::vector<int> binKernel_;
  std::vector<int> kernelLengths_;
  std::vector<float> kernelTaps_;
  tkz::platform::AlignedArray<float> kernelWindow_;
  tkz::platform::AlignedArray<float> kernelBuffer_;
  int kernelWidth_ = 0;
  int kernelHalfWidth_ = 0;
  int kernelCount_ = 0;
  bool complexTaps_ = false;
};
