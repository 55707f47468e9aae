#pragma once

// The engine side's FFT frame processor: windowed spectra of audio frames (16-bit or float samples)
// and overlap-add blocks from spectra. It carries the shared plans, buffers and windows
// (base/fft/spectral_frame_core.h) and adds two main plans sized by its configuration, the FFT
// oversampling of its analyses and a per-bin weight table. The synthesis instance's output frame
// processors derive from it; the voice-quality morph builds one on its own.
//
// Window type codes: base/fft/windows.h. Spectra use the layout of base/fft/spectral_frame_core.h.

#include <cstdint>

#include "base/fft/radix2_fft.h"
#include "base/fft/spectral_frame_core.h"
#include "base/fft/windows.h"
#include "platform/aligned.h"

namespace TKZ5 {

struct VoiceParameterScalars;

class SpectralFrameProcessor : public tkz::SpectralFrameCore {
 public:
  // Explicit settings (the voice-quality morph: 512, its window type, 4.0, 50, 0, 2).
  SpectralFrameProcessor(int32_t frameSize, uint8_t windowType, float windowFactor, int32_t overlap,
                         float sampleRate, int32_t fftOversampling);
  // Settings from a voice parameter set: frame size `FrameSize`, window type `WindowType`, window
  // factor `WindowSize`, overlap the integer part of `Overlap`; the windows are made as the unit
  // window (255) when `PulseSynthesis` is set. Without a set: 128, type 11, 2.0, 50.
  SpectralFrameProcessor(const VoiceParameterScalars* parameters, float sampleRate, int32_t fftOversampling);
  ~SpectralFrameProcessor();

  // Frame size (the largest power of two not above the request, 4 .. 131072), window length, FFT size,
  // shape and synthesis windows, and every plan (the earlier ones are freed first).
  void Configure(int32_t frameSize, uint8_t windowType, float windowFactor, int32_t overlap);

  // The `fromTable` values of the analyses. The synthesis window divides out the computed shape window of
  // the processor's type, so a spectrum that is to be synthesised again (a recording's, the noise's) is
  // analysed with the computed window: the table holds another window for some types (type 10 there is
  // a -74 dB Blackman-Harris window, which would leave every resynthesised frame about 1.9 dB louder).
  static constexpr int kComputedWindow = 0;
  static constexpr int kTableWindow = 1;

  // n window values of the type (base/fft/windows.h) into the destination, from the stored table when
  // `fromTable` is set and the table holds the type at n <= 10001. Returns 0.
  static int PrepareWindow(int n, uint8_t type, float* destination, int fromTable);

  // Replaces the shape window (window length + 1 values) and the synthesis window (2 x frame size
  // values) and sets the normalisation, for the type given (255: unit window). The processor's frame
  // size and window length must be those given (Configure sets them); the overlap is not used.
  // Returns 0.
  int BuildWindows(uint8_t type, int32_t windowLength, int32_t frameSize, int32_t overlap);

  // Windowed spectrum of n samples (2 .. 131073) in zero-phase order with the analysis window for
  // (n, type, fromTable). The FFT size M is the smallest power of two above trunc((n - 1) x r - 1), at
  // most 131072; *binCount receives N = M / 2. Outputs by kind: magnitudes (N + 1 values; kinds 0 .. 2)
  // and phases (kinds 0 and 1) are allocated when their slot holds null; kinds 2 and 3 transform in the
  // caller's buffer when `fftBuffer` is given (allocated with M + 2 values when it holds null),
  // otherwise in work buffer B. Arrays allocated here come from tkz::platform::AlignedCalloc16 and are
  // released with tkz::platform::AlignedFree. An unsupported n sets *binCount to 0 and writes nothing.
  // Returns 0.
  // FFT size of an analysis of n samples at oversampling r: the smallest power of two above
  // trunc((n - 1) x r - 1), at most 131072; 0 when that is below 2 (too short a frame).
  static int32_t AnalysisFftSize(int n, float oversampling);
  int AnalyzeShortFrame(const int16_t* samples, int n, uint8_t windowType, float** magnitudes, float** phases,
                        int* binCount, int outputKind, float** fftBuffer, float oversampling, int fromTable);
  int AnalyzeFloatFrame(const float* samples, int n, uint8_t windowType, float** magnitudes, float** phases,
                        int* binCount, int outputKind, float** fftBuffer, float oversampling, int fromTable);

  // Inverse transform (main backward plan, unscaled) of the spectrum in `buffer` (FFT size + 2
  // values), then ApplySynthesisWindow with half length FFT size / 2 (FFT size / 4 with overlap 0).
  int InverseTransformWindowed(float* buffer);
  // Leaves in buffer[0 .. 2F - 1] (F = frame size) the F samples after the block's centre times the
  // synthesis window's first half, then the F samples before it (from 2 x halfLength - F) times its
  // second half. `buffer` holds FFT size + 2 values: positions outside it (a window shorter than two
  // frames) read as 0 and are not written. Returns 0.
  int ApplySynthesisWindow(float* buffer, int32_t halfLength);

  // Same as PlanIndex of the shared part: k for length 2^k (k = 1 .. 17), 0 for 0, 128 otherwise.
  static int PlanIndex(int64_t length) { return SpectralFrameCore::PlanIndex(length); }

  // Creates the two main plans and the plan table as Configure does (freeing the earlier ones) and
  // returns the first failing status, 0 when all succeed. FreeDescriptors frees all of them.
  long CreateDescriptors();
  void FreeDescriptors();

  // Replaces the bin-weight table by n + 1 weights over 0 .. half the sample rate:
  // 0.9 (0.22 atan(4 ln(0.3 (0.3 f + 0.01)) - 18) + 0.3402), f = i x rate / (2n). n < 0 empties it.
  void BuildBinWeights(int n);
  const float* BinWeights() const { return binWeights_.get(); }
  int32_t BinWeightCount() const { return binWeightCount_; }

  // Turns a spectrum of n points (n + 2 values, n a power of two 4 .. 131072) into the split layout in
  // place: out[0] the DC real part, out[n/2] the Nyquist real part, out[k] and out[n - k] the real and
  // imaginary parts of bin k for k = 1 .. n/2 - 1. Other n leave the spectrum as it is.
  void UnpackSpectrum(float* spectrum, int n);

  float SampleRate() const { return sampleRate_; }
  int32_t FftOversampling() const { return fftOversampling_; }
  Descriptor MainForwardPlan() const { return mainForward_; }
  Descriptor MainBackwardPlan() const { return mainBackward_; }

 private:
  template <typename Sample>
  int Analyze(const Sample* samples, int n, uint8_t windowType, float** magnitudes, float** phases, int* binCount,
              int outputKind, float** fftBuffer, float oversampling, int fromTable, bool mainPlan);
  void FreeMainPlans();

  float sampleRate_;
  int32_t fftOversampling_;
  tkz::platform::AlignedArray<float> binWeights_;
  int32_t binWeightCount_ = 0;
  Descriptor mainForward_ = nullptr;
  Descriptor mainBackward_ = nullptr;
};

}  // namespace TKZ5
