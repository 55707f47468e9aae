#pragma once

// The analysis side's FFT engine: real FFTs of every power of two from 2 to 131072 (planned as
// base/fft/spectral_frame_core.h says), work buffers for the largest size, a cached analysis window and,
// when asked for, the overlap-add synthesis windows, the four extra analysis buffers and the state of
// the envelope synthesis. The plans, buffers
// and windows are the engine side's (base/fft/spectral_frame_core.h); the analysis side numbers its window
// types its own way (npw/base/windows.h) and has no main plans: every transform goes through the
// plan table.
//
// Spectrum layout: a transform of size n works in place on n + 2 floats, the real and imaginary parts
// of bins 0 .. n/2 (bin k at 2k and 2k + 1, the imaginary parts of bins 0 and n/2 being 0); forward
// unscaled, inverse divided by n.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/fft/spectral_frame_core.h"
#include "kliv/parameters/text_setting.h"
#include "npw/base/radix2_fft.h"
#include "npw/base/windows.h"
#include "platform/aligned.h"
#include "platform/random.h"
#include "sms/frame_array.h"

class VoiceEffectParameters;

namespace NPW {

class CSMSFrame;
class CSMSCollection;

// Peaks of one synthesised frame kept for the convolution with an impulse response: at most
// kCapacity per frame (further peaks of a frame are not convolved).
struct ImpulseResponseHistory {
  static constexpr int kCapacity = 400;
  float frequencies[kCapacity];  // Hz
  float amplitudes[kCapacity];   // linear
  float phases[kCapacity];       // radians
  int32_t count;
};

// An analysis output held by the caller from frame to frame: it is allocated on first use and grows
// when a later analysis needs a larger transform, so a caller never reads or writes past it.
using AnalysisArray = tkz::sms::FrameArray<float>;

class SpectralFrameProcessor : public tkz::SpectralFrameCore {
 public:
  static constexpr int32_t kExtraBufferLength = 65537;
  static constexpr int32_t kEnvelopeLength = 65537;
  static constexpr int32_t kRandomPhaseLength = kMaxFftSize + 1;

  // From a parameter set (or none): window type `WindowType`, window-size factor `WindowSize`, frame
  // size `FrameSize`, overlap the integer part of `Overlap`, `ImpulseResponse` with its file
  // `ImpulseResponseFile`, and `SPPSynthesis`; with `ChoirTemplateSynthesis` set the synthesis windows
  // are made as the unit window (255) while the stored window type stays `WindowType`. Without a set:
  // 128, type 12, 2.0, 50, no impulse response. `extraBuffers` adds the four extra analysis buffers;
  // `synthesisFlag` makes Configure build the synthesis windows.
  // `dataFolder` is the folder the impulse-response file is looked up in: its name must be relative
  // and free of "..", and without a folder no impulse response is loaded.
  SpectralFrameProcessor(const VoiceEffectParameters* parameters, int32_t extraBuffers, uint8_t synthesisFlag,
                         const char* dataFolder = nullptr);
  // The same from explicit settings (no `SPPSynthesis`, no impulse-response file).
  SpectralFrameProcessor(int32_t frameSize, uint8_t windowType, float windowSizeFactor, int32_t overlap,
                         int32_t impulseResponse, int32_t extraBuffers, uint8_t synthesisFlag);
  ~SpectralFrameProcessor();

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
  long CreateDescriptors() { return CreateTablePlans(fftSize_); }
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

  // ---- analysis spectra (npw/base/analysis_spectra.cpp)
  // FFT size of an analysis: x = trunc((n - 1) x oversampling - 1) in single precision, m the power of
  // two with as many bits as x (1 for x <= 0), at most 131072.
  static int32_t AnalysisFftSize(int n, float oversampling);

  // Power spectrum (re^2 + im^2, bins + 1 values, index = bin) of n windowed samples (1 .. 131073)
  // with the cached analysis window (n, type, useTable, plain). With zeroPhase the windowed frame is
  // placed centred on position 0 (sample j at (j - (n - 1)/2) mod m, added where a long frame folds);
  // otherwise its first min(n, m) samples from position 0. The transform runs in the caller's buffer
  // when one is given (kept for the caller, m + 2 floats), else in work buffer B. Arguments the
  // analysis does not read (dB floor, phase output, kind, one int, window kind) keep their places.
  // *binCount receives m / 2 (0 with nothing written for an unsupported n). Returns 0.
  int AnalyzeFloatFrame(const float* samples, int n, uint8_t windowType, float dbFloor, AnalysisArray* power,
                        AnalysisArray* phaseUnused, int* binCount, int outputKindUnused, AnalysisArray* fftBuffer,
                        float oversampling, int useTable, int unusedFlag, int windowKindUnused, int zeroPhase);
  // The same for 16-bit samples with the output kinds of the core (magnitudes in dB or linear with
  // phases, powers, or the spectrum only) and a window kind: 0 plain, 1 derivative (type 10: the
  // derivative window; others: w[i] - w[i + 1], last 0), 2 time-weighted (w[i] x (i - (n - 1)/2)).
  // The caller's buffer serves only output kinds 2 and 3.
  int AnalyzeShortFrame(const int16_t* samples, int n, uint8_t windowType, int unusedFlag, AnalysisArray* magnitude,
                        AnalysisArray* phase, int* binCount, int outputKind, AnalysisArray* fftBuffer,
                        float oversampling, int useTable, int unusedFlag2, int windowKind, int zeroPhase);

  // Variable-resolution spectrum: the rectangular-window spectrum of the frame (zero-phase) smoothed per
  // bin by the transform of a kernel window whose length falls from n below 1 kHz to (n - 1)/8 above
  // 4 kHz (at 44.1 kHz), with T = trunc(40 x oversampling + 1) taps. Outputs as AnalyzeShortFrame; the
  // buffer holds the result with the Nyquist term at position 1. Returns 0.
  int AnalyzeSpectrum(const float* samples, int n, uint8_t kernelWindowType, int unusedFlag, AnalysisArray* magnitude,
                      AnalysisArray* phase, int* binCount, int outputKind, AnalysisArray* fftBuffer,
                      float oversampling);
  // The same for 16-bit samples (each rounded as floor(x + 0.5)).
  int AnalyzeSpectrumShort(const int16_t* samples, int n, uint8_t kernelWindowType, int unusedFlag,
                           AnalysisArray* magnitude, AnalysisArray* phase, int* binCount, int outputKind,
                           AnalysisArray* fftBuffer, float oversampling);

  // Magnitudes (power 0) or powers (power 1) of the first n samples times the caller's window,
  // transformed at size m (a power of two 2 .. 131072, n <= m) in work buffer B; out holds m/2 + 1
  // values. Returns 0 (1 for an unsupported m, with nothing written).
  int WindowInput(const float* samples, const float* window, int n, float* out, int m, uint8_t power);
  int WindowInputShort(const int16_t* samples, const float* window, int n, float* out, int m, uint8_t power);

  // Copies a spectrum of size m (a power of two 4 .. 131072) into work buffer A in the order
  // r0, r1 .. r(m/2), i(m/2 - 1) .. i1. Other m leave A as it is.
  void UnpackToHalfComplex(const float* spectrum, int m);

  // Replaces the ramp by b + 1 values over 0 .. 22050 Hz: a raised cosine from 0 at 0 Hz to 0.5 at
  // 500 Hz, 0.5 above. b < 0 empties it.
  void BuildLowFrequencyRamp(int b);

  // ---- frame synthesis (npw/base/frame_synthesis.cpp)
  // Spectra are added by the accumulation rule: bin k of B bins (B = spectrum size / 2) takes (x, y)
  // at 2k, 2k + 1; bin 0 takes 2x at position 0 and bin B 2x at position 1 (the Nyquist accumulator
  // while contributions are added); bins below 0 and above B are mirrored with the imaginary part
  // negated.

  // Adds the frame's peaks (Hz, dB with 10000 for none, phases when the frame has them) as main lobes
  // of the analysis window's transform into a spectrum of 2 x binCount + 2 floats; peaks without
  // phases continue the previous frame's phases (hop samples, doubled with overlap 0) or start at a
  // random phase. The Nyquist accumulator is moved to its place after each peak. `previous` keeps
  // this frame's peaks and phases for the next call. Returns 0.
  int SynthesizeFrame(CSMSFrame& frame, float* spectrum, int sampleRate, CSMSFrame& previous, int binCount, int hop,
                      float overlap, float oversampling);
  // Adds the frame's envelope (dB magnitudes and phases, or random phases) resampled to binCount + 1
  // bins as a residual spectrum (mask 0x10000000) or convolved with the impulse response. envelopeSpan
  // is the frequency (Hz) of the envelope's last value. Advances the frame counter. Returns 1.
  int SynthesizeFromEnvelope(CSMSFrame& frame, float* spectrum, int sampleRate, int envelopeSpan, int binCount,
                             int combFlag, float combFrequency);
  // flags 1: the peaks of each frame (previous frames required), 2: the envelopes. Returns 0.
  int SynthesizeFrameList(int flags, float* spectrum, int sampleRate, int envelopeRate, int unused, int hop, int count,
                          CSMSFrame* const* frames, CSMSFrame* const* previous, int combFlag, float combFrequency);
  // The block's first F samples times the synthesis window's falling half, then the F samples before
  // its time origin times its rising half (F = frame size, half length = FFT size / 2, or / 4 with
  // overlap 0), both times the FFT size that `InverseTransform` divided out, so that overlap-added
  // blocks of a 0 dB peak give a full-scale sinusoid. Leaves the block without the synthesis flag.
  // Returns 0; 1 when the half length with overlap 0 is below the frame size (the two halves would
  // overlap), with the block left as it is.
  int ApplySynthesisWindow(float* block);
  // The same with the half length given; 1 without a synthesis window.
  int ApplySynthesisWindowSized(float* block, int half);

  // Replaces what the two arrays hold by a synthesis window of 2 x frameSize values and a shape window
  // of windowLength + 1 values, filled as the configuration fills the processor's own (with the
  // processor's frame size; entries past the arrays are not written), and sets the normalisation.
  int BuildSynthesisWindow(uint8_t windowType, int windowLength, int frameSize, float overlap,
                           tkz::platform::AlignedArray<float>& synthesisWindow,
                           tkz::platform::AlignedArray<float>& analysisWindow);
  // Makes the synthesis window the shape window tapered at both ends: fades (in percent of the frame,
  // 0 .. 50) rise from 0 and are divided by the normalisation. The synthesis window is enlarged to
  // hold the shape window when it is shorter. Returns 0.
  int TaperSynthesisWindow(float fadeIn, float fadeOut);
  // The same from `source` (window length + 1 values) into `target` (as many). Returns 0.
  int TaperSynthesisWindowInto(float fadeIn, float fadeOut, float* target, const float* source);

  // The previous frame of the processor's own single-frame synthesis.
  CSMSFrame& PreviousFrame() { return *previousFrame_; }

  // Work buffer A (the unpacked spectrum, the windowed synthesis block).
  float* WorkBuffer() { return bufferA_.get(); }

  uint8_t SynthesisFlag() const { return synthesisFlag_; }
  int32_t FrameCounter() const { return frameCounter_; }
  void SetFrameCounter(int32_t count) { frameCounter_ = count; }
  int32_t ExtraBuffersFlag() const { return extraBuffersFlag_; }
  // Extra analysis buffer i (0 .. 3) of 65537 floats, null without the extra buffers.
  float* ExtraBuffer(int i) { return i >= 0 && i < 4 ? extraBuffers_[i].get() : nullptr; }
  int32_t SppSynthesis() const { return sppSynthesis_; }
  float* EnvelopeScratch() { return envelopeScratch_.get(); }
  float* RandomPhases() { return randomPhases_.get(); }
  // The engine's own 15-bit generator (seed 1): the random phases of fresh peaks and of envelopes without
  // phases come from it, so engines on different threads, or in turn on one, never disturb each
  // other's draws.
  tkz::platform::RandomSequence& Random() { return random_; }
  int32_t ImpulseResponseFlag() const { return impulseResponseFlag_; }
  const char* ImpulseResponsePath() const { return impulseResponsePath_; }
  float WetGain() const { return wetGain_; }
  float DryGain() const { return dryGain_; }
  void SetGains(float wet, float dry) {
    wetGain_ = wet;
    dryGain_ = dry;
  }
  // The loaded impulse response: its listed frames (the collection's frames but the first), the
  // envelope bins per frame less one, and the rate its bins span.
  int32_t ImpulseResponseFrameCount() const { return irFrameCount_; }
  int32_t ImpulseResponseLastBin() const { return irLastBin_; }
  float ImpulseResponseRate() const { return irRate_; }
  // Normalised real and imaginary parts of listed frame i (last bin + 1 values each).
  const float* ImpulseResponseReal(int i) const { return irReal_[static_cast<size_t>(i)].data(); }
  const float* ImpulseResponseImaginary(int i) const { return irImaginary_[static_cast<size_t>(i)].data(); }

  // Per-bin ramp of the low-frequency weighting (made by the analysis operations); null until then.
  const float* Ramp() const { return ramp_.get(); }
  int32_t RampLength() const { return rampLength_; }

 protected:
  tkz::platform::AlignedArray<float> ramp_;
  int32_t rampLength_ = 0;

 private:
  void Construct(int32_t extraBuffers);
  void SetUpImpulseResponse(int32_t impulseResponse);
  // The convolved and direct parts of an envelope spectrum (c + 1 bins of dB magnitudes and phases)
  // when an impulse response is loaded; false (nothing added) without one.
  bool ConvolveEnvelope(float* spectrum, int c, const float* magnitudes, const float* phases);
  // The convolved peaks of the frame (the newest history entry) and of the frames before it.
  void ConvolvePeaks(CSMSFrame& frame, float* spectrum, int sampleRate, CSMSFrame& previous, int binCount, int hop,
                     float overlap);
  bool LoadImpulseResponse();
  void ReleaseImpulseResponse();
  // History slot h (0 the oldest) of the rings.
  int32_t HistorySlot(int32_t h) const { return (historyHead_ + h) % irFrameCount_; }
  int32_t SinusoidSlot(int32_t h) const { return (sinusoidHead_ + h) % irFrameCount_; }

  uint8_t synthesisFlag_;
  int32_t frameCounter_ = 0;
  std::unique_ptr<CSMSFrame, void (*)(CSMSFrame*)> previousFrame_{nullptr, nullptr};
  int32_t extraBuffersFlag_ = 0;
  tkz::platform::AlignedArray<float> extraBuffers_[4];
  int32_t sppSynthesis_ = 0;
  tkz::platform::AlignedArray<float> envelopeScratch_;
  tkz::platform::AlignedArray<float> randomPhases_;
  tkz::platform::RandomSequence random_{1};
  int32_t impulseResponseFlag_ = 0;
  float wetGain_ = 1.0f;
  float dryGain_ = 1.0f;
  char impulseResponsePath_[tkz::kliv::kTextCapacity] = {};
  std::string dataFolder_;
  std::unique_ptr<CSMSCollection, void (*)(CSMSCollection*)> irCollection_{nullptr, nullptr};
  int32_t irFrameCount_ = 0;
  int32_t irLastBin_ = 0;
  float irRate_ = 0.0f;
  std::vector<std::vector<float>> irReal_;
  std::vector<std::vector<float>> irImaginary_;
  std::vector<AnalysisArray> historyReal_;
  std::vector<AnalysisArray> historyImaginary_;
  std::vector<int32_t> historyLength_;
  std::vector<ImpulseResponseHistory> sinusoidHistory_;
  int32_t historyHead_ = 0;   // envelope rings: slot of the oldest spectrum
  int32_t sinusoidHead_ = 0;  // sinusoid history: record of the oldest frame
};

// 0 for n = 0, k for n = 2^k (k = 1 .. 17), 128 for any other n.
inline int FFTSizeToIndex(int n) { return tkz::SpectralFrameCore::PlanIndex(n); }

// The process-wide processor (no parameters, no extra buffers, no synthesis windows) whose transforms
// the cepstral smoothing uses. Built on first use, thread-safely, and destroyed at exit. It is const:
// its transforms write only into the caller's buffers (the inverse takes the caller's work buffer), so
// any thread may use it at the same time as others.
const SpectralFrameProcessor& SharedFrameProcessor();

}  // namespace NPW
