#pragma once

// The part that both FFT frame processors share (the engine's TKZ5::SpectralFrameProcessor and the
// analysis side's NPW::SpectralFrameProcessor): real-FFT plans of every power of two from 2 to 131072,
// the work buffers sized for the largest transform, the cached analysis window, the frame geometry
// (frame size, window length, FFT size) and the overlap-add synthesis windows.
//
// Spectrum layout (that of platform/dfti.h): a transform of size n works in place on n + 2 floats;
// bin k's real part at element 2k and its imaginary part at 2k + 1, k = 0 .. n/2 (the imaginary parts
// of bins 0 and n/2 are 0). The table plans are unscaled forward and scaled by 1/n backward, so that
// the inverse of the forward transform gives the input back.
//
// Tables and buffers are made when the processor is built or configured, and so is a descriptor for
// every table size. The FFT plans behind the descriptors are process-wide and made as they are first
// needed (platform/dfti.h): configuring a processor makes those of every table size up to
// kPreparedTableSize and up to its own spectrum (in both directions, for aligned buffers), so that the
// frame transforms of the engine and its multiphone voices plan nothing; a longer transform plans at
// its first use, unless its owner calls PrepareTablePlans first. The inverse transforms run through a
// work buffer (so that FFTW does not allocate one per call): the processor's own, sized with the
// prepared plans and grown at the first longer inverse, or one the caller passes. Once planned, the
// transforms and the analyses allocate nothing unless a caller asks them to create its output arrays
// (the cached analysis window is rebuilt only when its length, type or table flag changes). A
// processor is used by its owner's thread only; a processor shared by several threads is used through
// a const reference, whose inverse transform takes the caller's work buffer and writes nothing of the
// processor's.

#include <cstdint>

#include "base/fft/radix2_fft_core.h"
#include "base/fft/window_shapes.h"
#include "platform/aligned.h"
#include "platform/dfti.h"

namespace tkz {

class SpectralFrameCore {
 public:
  using Descriptor = platform::DFTI_DESCRIPTOR_HANDLE;

  static constexpr int32_t kMaxFftSize = 131072;
  static constexpr int kPlanCount = 18;         // entries 1 .. 17 hold sizes 2 .. 131072
  static constexpr int kNoPlan = 128;           // PlanIndex of a size that has no plan
  static constexpr int32_t kWindowCapacity = kMaxFftSize + 1;  // analysis window buffer
  static constexpr int32_t kBufferCapacity = kMaxFftSize + 2;  // work buffers A and B
  static constexpr int32_t kMinFrameSize = 4;
  // Table sizes whose plans every configured processor makes (see above).
  static constexpr int32_t kPreparedTableSize = 8192;
  // Window lengths are kept at or below 2^24 samples so that the sizes derived from them stay in range.
  static constexpr int32_t kMaxWindowLength = 1 << 24;

  // k for n = 2^k (k = 1 .. 17), 0 for n = 0, kNoPlan for every other n (1 included).
  static int PlanIndex(int64_t n);
  // The largest power of two not above the request, at least 4 and at most 131072.
  static int32_t FrameSizeFor(int64_t request);
  // trunc(frameSize x factor) computed in single precision, kept within 1 .. kMaxWindowLength (a
  // factor too small for one sample, or NaN, gives 1).
  static int32_t WindowLengthFor(int32_t frameSize, float factor);
  // Smallest power of two not below the window length (1 for 1).
  static int32_t FftSizeFor(int32_t windowLength);
  // A float made a whole number by truncation toward zero, saturated to the int32 range; NaN gives 0.
  static int32_t TruncateToInt32(double value);

  SpectralFrameCore(const SpectralFrameCore&) = delete;
  SpectralFrameCore& operator=(const SpectralFrameCore&) = delete;

  // In-place transforms of size n through the table plan of that size (buffer of n + 2 floats). A size
  // without a plan (not a power of two from 2 to 131072, or a plan that could not be made) clears the
  // first n floats instead; n = 0 changes nothing. All return 0. The inverse runs through the
  // processor's work buffer, or through the caller's `work` (n + 2 floats apart from the buffer, 16-byte
  // aligned; null computes in place, where FFTW may allocate).
  int ForwardTransform(float* buffer, int n) const;
  int InverseTransform(float* buffer, int n);
  int InverseTransform(float* buffer, int n, float* work) const;

  // The window of a type and length as the family numbers its types (base/fft/window_shapes.h).
  int PrepareFamilyWindow(int n, uint8_t type, float* destination, int fromTable, int derivative) const;

  // The analysis window for (n, type, fromTable, kind), rebuilt into the analysis window buffer only
  // when one of them differs from the cached ones. Kind 0 is the plain window; other kinds are made
  // by the caller through `build` (called with the buffer after the plain window is in it). Null for
  // n outside 1 .. kWindowCapacity.
  const float* CachedAnalysisWindow(int n, uint8_t type, int fromTable, int kind = 0,
                                    void (*build)(float* window, int n, uint8_t type) = nullptr);

  // Zero-phase placement of a windowed frame into an m-point buffer (m + 2 floats, cleared first):
  // windowed sample j (j < used) lands at (j - centre) mod m, so the centre sample is at 0, the samples
  // after it run up from there and those before it end at m - 1. Samples that meet at one position
  // (a frame longer than the transform) are added.
  template <typename Sample>
  static void PlaceZeroPhase(float* buffer, int64_t m, const Sample* samples, const float* window, int64_t used,
                             int64_t centre) {
    if (used <= m && centre >= 0 && centre <= used) {
      // No two samples meet: the part from the centre on, a gap of zeros, then the part before it.
      const int64_t after = used - centre;
      PlaceWindowed(buffer, samples + centre, window + centre, after);
      for (int64_t i = after; i < m - centre; ++i) buffer[i] = 0.0f;
      PlaceWindowed(buffer + m - centre, samples, window, centre);
      buffer[m] = 0.0f;
      buffer[m + 1] = 0.0f;
      return;
    }
    for (int64_t i = 0; i < m + 2; ++i) buffer[i] = 0.0f;
    for (int64_t j = 0; j < used; ++j) {
      const int64_t position = ((j - centre) % m + m) % m;
      buffer[position] += static_cast<float>(samples[j]) * window[j];
    }
  }

  // destination[i] = samples[i] x window[i] for i < n, four values a step so that the compiler
  // converts and multiplies them with vector instructions (the same products as one at a time).
  template <typename Sample>
  static void PlaceWindowed(float* destination, const Sample* samples, const float* window, int64_t n) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
      float v[4];
      for (int k = 0; k < 4; ++k) v[k] = static_cast<float>(samples[i + k]) * window[i + k];
      for (int k = 0; k < 4; ++k) destination[i + k] = v[k];
    }
    for (; i < n; ++i) destination[i] = static_cast<float>(samples[i]) * window[i];
  }

  // Output kinds of the analyses, the same for both families.
  enum AnalysisOutputKind : int {
    kDecibelsAndPhases = 0,  // 20 log10(|X| / 32768) (-3.4028235e38 for 0) and atan2 phases
    kMagnitudesAndPhases = 1,
    kPowers = 2,             // re^2 + im^2; no phases
    kSpectrumOnly = 3,       // the spectrum stays in the FFT buffer
  };
  // Level written for a bin of zero magnitude.
  static constexpr float kSilentDecibels = -3.4028235e38f;

  // The magnitudes (bins + 1 values, kinds 0 .. 2) and phases (kinds 0 and 1) of a spectrum of
  // 2 x bins points; either output may be null. The DC and Nyquist entries take |X| and the phase 0,
  // or pi when their real value is negative.
  static void DeriveSpectrumOutputs(const float* spectrum, int32_t bins, int outputKind, float* magnitudes,
                                    float* phases);

  // The split (half-complex) order of a spectrum of n points: out[0] the DC real part, out[n/2] the
  // Nyquist real part, out[k] and out[n - k] the real and imaginary parts of bin k.
  static void SplitToHalfComplex(const float* spectrum, int n, float* out);

  int32_t FrameSize() const { return frameSize_; }
  int32_t FftSize() const { return fftSize_; }
  int32_t WindowLength() const { return windowLength_; }
  float WindowFactor() const { return windowFactor_; }
  int32_t WindowOffset() const { return windowOffset_; }
  double Gain() const { return gain_; }
  float Overlap() const { return overlap_; }
  float Normalisation() const { return normalisation_; }
  uint8_t WindowType() const { return windowType_; }
  // The processor's stored window type (the one its set-up asked for; a unit window requested for
  // the synthesis leaves it as it was). Owners that analyse with their own type may set it.
  void SetWindowType(uint8_t type) { windowType_ = type; }

  // Shape window (window length + 1 values) and synthesis window (2 x frame size values), or null
  // when the processor has none.
  const float* ShapeWindow() const { return shapeWindow_.get(); }
  const float* SynthesisWindow() const { return synthesisWindow_.get(); }
  float* AnalysisWindow() { return analysisWindow_.get(); }
  float* WorkBufferA() { return bufferA_.get(); }
  float* WorkBufferB() { return bufferB_.get(); }
  int32_t CachedWindowLength() const { return cachedLength_; }
  uint8_t CachedWindowType() const { return cachedType_; }
  int32_t CachedTableFlag() const { return cachedFromTable_; }
  int32_t CachedWindowKind() const { return cachedKind_; }
  const Radix2FftTables& FftTables() const { return fftTables_; }

  // Makes the plans of every table size from 2 up to `largest` (at most 131072) for aligned buffers in
  // the directions asked, and with the backward ones the work buffer for them, so that transforms of
  // those sizes plan and allocate nothing later. Returns 0, or the first failing status (sizes without
  // a descriptor are passed over; DFTI_MEMORY_ERROR when the work buffer cannot be made).
  long PrepareTablePlans(int64_t largest, bool forward, bool backward);

  // Table plans (entry 0 always empty; null where no plan could be made).
  Descriptor ForwardPlan(int k) const { return k >= 0 && k < kPlanCount ? forward_[k] : nullptr; }
  Descriptor BackwardPlan(int k) const { return k >= 0 && k < kPlanCount ? backward_[k] : nullptr; }

 protected:
  explicit SpectralFrameCore(windows::WindowFamily family);
  ~SpectralFrameCore();

  // Frame geometry of a configuration: overlap, frame size, gain 1.0, window factor and length, FFT
  // size and window offset.
  void SetGeometry(int64_t frameSizeRequest, float windowFactor, float overlap);
  // Shape window of window length + 1 values (all ones but the last for the unit window 255, else the
  // computed window of the type) and the overlap-add synthesis window of 2 x frame size values that
  // fades the block's two halves and divides out the shape window; sets the normalisation.
  void BuildSynthesisWindows(uint8_t type);
  // The same into caller arrays: a shape window of `length` + 1 values and a synthesis window of
  // 2 x frame size values (written only below `synthesisCapacity`); sets the normalisation.
  void FillSynthesisWindows(uint8_t type, int32_t length, float* shape, float* synthesis, int64_t synthesisCapacity);
  void ClearSynthesisWindows();

  // Creates forward (scale 1) and backward (scale 1/n) descriptors for n = 2 .. 131072, freeing earlier
  // ones first, and prepares the plans of the sizes up to the larger of kPreparedTableSize and
  // `ownSize` (the processor's spectrum). The first failing create, set or commit ends the loop: the
  // failing descriptor is freed and no larger size gets descriptors. Returns that status, or 0.
  long CreateTablePlans(int64_t ownSize);
  void FreeTablePlans();
  // Creates one committed real descriptor of `length` points with the given scale parameter and value;
  // on failure *out stays null and the status is returned.
  static long CreatePlan(Descriptor* out, int64_t length, int scaleParameter, double scale);
  // The processor's work buffer for inverse transforms of up to n points, grown (its contents dropped)
  // when it is shorter; null when it cannot be made.
  float* BackwardWork(int64_t n);

  windows::WindowFamily family_;
  Radix2FftTables fftTables_;
  platform::AlignedArray<float> analysisWindow_;
  platform::AlignedArray<float> bufferA_;
  platform::AlignedArray<float> bufferB_;
  int32_t cachedLength_ = 0;
  uint8_t cachedType_ = 0;
  int32_t cachedFromTable_ = 0;
  int32_t cachedKind_ = 0;

  float overlap_ = 0.0f;
  int32_t frameSize_ = 0;
  int32_t fftSize_ = 0;
  platform::AlignedArray<float> shapeWindow_;
  platform::AlignedArray<float> synthesisWindow_;
  int32_t windowOffset_ = 0;
  double gain_ = 1.0;
  float windowFactor_ = 0.0f;
  int32_t windowLength_ = 0;
  float normalisation_ = 0.0f;
  uint8_t windowType_ = 0;

  Descriptor forward_[kPlanCount] = {};
  Descriptor backward_[kPlanCount] = {};
  platform::AlignedArray<float> backwardWork_;
  int64_t backwardWorkFloats_ = 0;
};

}  // namespace tkz
