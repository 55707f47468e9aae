#pragma once

// The analysis side's FFT engine: real FFT plans of every power of two from 2 to 131072, work buffers
// for the largest size, a cached analysis window and, when asked for, the overlap-add synthesis
// windows, the four extra analysis buffers and the state of the envelope synthesis. The plans, buffers
// and windows are the engine side's (base/spectral_frame_core.h); the analysis side numbers its window
// types its own way (npw/base/windows.h) and has no main plans: every transform goes through the
// plan table.
//
// Spectrum layout: a transform of size n works in place on n + 2 floats, the real and imaginary parts
// of bins 0 .. n/2 (bin k at 2k and 2k + 1, the imaginary parts of bins 0 and n/2 being 0); forward
// unscaled, inverse divided by n.

#include <cstdint>

#include "base/spectral_frame_core.h"
#include "kliv/text_setting.h"
#include "npw/base/radix2_fft.h"
#include "npw/base/windows.h"
#include "platform/aligned.h"

class VoiceEffectParameters;

namespace NPW {

class SpectralFrameProcessor : public tkz::SpectralFrameCore {
 public:
  static constexpr int32_t kExtraBufferLength = 65537;
  static constexpr int32_t kEnvelopeLength = 65537;

  // From a parameter set (or none): window type `WindowType`, window-size factor `WindowSize`, frame
  // size `FrameSize`, overlap the integer part of `Overlap`, `ImpulseResponse` with its file
  // `ImpulseResponseFile`, and `SPPSynthesis`; with `ChoirTemplateSynthesis` set the synthesis windows
  // are made as the unit window (255) while the stored window type stays `WindowType`. Without a set:
  // 128, type 12, 2.0, 50, no impulse response. `extraBuffers` adds the four extra analysis buffers;
  // `synthesisFlag` makes Configure build the synthesis windows.
  SpectralFrameProcessor(const VoiceEffectParameters* parameters, int32_t extraBuffers, uint8_t synthesisFlag);
  // The same from explicit settings (no `SPPSynthesis`, no impulse-response file).
  SpectralFrameProcessor(int32_t frameSize, uint8_t windowType, float windowSizeFactor, int32_t overlap,
                         int32_t impulseResponse, int32_t extraBuffers, uint8_t synthesisFlag);
  ~SpectralFrameProcessor() = default;

  // Frame size, window length, FFT size, the synthesis windows (synthesis flag only), the
  // impulse-response state and the plan table (earlier plans are freed first). Returns 0.
  int Configure(int32_t frameSizeRequest, uint8_t windowType, float windowSizeFactor, int32_t overlap,
                int32_t impulseResponse);

  // The window of a type and length into target (npw/base/windows.h): resampled from the stored table
  // when `useTable` is set, n <= 10001 and the type is one of 0 .. 9, 11, 12; computed otherwise. With
  // `derivative` and type 10 the negated derivative of the window. Needs no processor state; returns 0.
  static int PrepareWindow(int n, uint8_t type, float* target, int useTable, int derivative);

  // Creates the plan table as Configure does (freeing earlier plans) and returns the first failing
  // status, else 0. FreeDescriptors frees every plan.
  long CreateDescriptors() { return CreateTablePlans(); }
  void FreeDescriptors() { FreeTablePlans(); }

  // The own radix-2 real FFT with nn = 2 x halfSize and `direction` as its sign, over the 4 x halfSize
  // floats that begin two positions after `buffer`. Returns 0.
  int RealFFTPacked(float* buffer, int halfSize, int direction);

  // 20 log10(x / 32768) for x > 0, else -FLT_MAX (also for NaN).
  static float AmplitudeToDB(float x);

  // The scalar `ImpulseResponse`, `FrameSize` or `WindowType` of a set at a time, truncated to an
  // integer (0 without a set).
  static int ImpulseResponseSetting(const VoiceEffectParameters* parameters, double time);
  static int FrameSizeSetting(const VoiceEffectParameters* parameters, double time);
  static int WindowTypeSetting(const VoiceEffectParameters* parameters, double time);

  uint8_t SynthesisFlag() const { return synthesisFlag_; }
  int32_t FrameCounter() const { return frameCounter_; }
  void SetFrameCounter(int32_t count) { frameCounter_ = count; }
  int32_t ExtraBuffersFlag() const { return extraBuffersFlag_; }
  // Extra analysis buffer i (0 .. 3) of 65537 floats, null without the extra buffers.
  float* ExtraBuffer(int i) { return i >= 0 && i < 4 ? extraBuffers_[i].get() : nullptr; }
  int32_t SppSynthesis() const { return sppSynthesis_; }
  float* EnvelopeScratch() { return envelopeScratch_.get(); }
  float* RandomPhases() { return randomPhases_.get(); }
  int32_t ImpulseResponseFlag() const { return impulseResponseFlag_; }
  const char* ImpulseResponsePath() const { return impulseResponsePath_; }
  float WetGain() const { return wetGain_; }
  float DryGain() const { return dryGain_; }

  // Per-bin ramp of the low-frequency weighting (made by the analysis operations); null until then.
  const float* Ramp() const { return ramp_.get(); }
  int32_t RampLength() const { return rampLength_; }

 protected:
  tkz::platform::AlignedArray<float> ramp_;
  int32_t rampLength_ = 0;

 private:
  void Construct(int32_t extraBuffers);
  void SetUpImpulseResponse(int32_t impulseResponse);

  uint8_t synthesisFlag_;
  int32_t frameCounter_ = 0;
  int32_t extraBuffersFlag_ = 0;
  tkz::platform::AlignedArray<float> extraBuffers_[4];
  int32_t sppSynthesis_ = 0;
  tkz::platform::AlignedArray<float> envelopeScratch_;
  tkz::platform::AlignedArray<float> randomPhases_;
  int32_t impulseResponseFlag_ = 0;
  float wetGain_ = 1.0f;
  float dryGain_ = 1.0f;
  char impulseResponsePath_[tkz::kliv::kTextCapacity] = {};
};

// 0 for n = 0, k for n = 2^k (k = 1 .. 17), 128 for any other n.
inline int FFTSizeToIndex(int n) { return tkz::SpectralFrameCore::PlanIndex(n); }

// The process-wide processor (no parameters, no extra buffers, no synthesis windows) whose transforms
// the cepstral smoothing uses. Built on first use, thread-safely, and destroyed at exit; its transforms
// write only into the caller's buffer, so any thread may use it.
SpectralFrameProcessor& SharedFrameProcessor();

}  // namespace NPW
