#pragma once

// F0 of the analysis's default mode (mode 4): the estimator keeps its own copy of the input,
// decimated to a low rate T (11025 Hz at 44.1 kHz input), and for each frame takes a window of it
// centred on the frame, whitens and shapes its log spectrum, autocorrelates that along frequency (peaks
// at multiples of the harmonic spacing), picks the fundamental's lag with peak and octave tests (or
// follows the previous pitch through a stable run), scores voicing from the autocorrelation and the
// frame's time-domain features, and finally corrects octave errors and too-short voiced runs over the
// last five frames, which the driver still holds.
//
//   DecimatedF0Estimator estimator(&parameters, 44100.0f);
//   estimator.Feed(block, count);              // every input block the driver pulls, in order
//   // once the input reaches LookAheadSamples() past the frame time:
//   estimator.Estimate(frameTime, slots);      // slots[0 .. delay], oldest first; estimates slots[delay]
//
// What the driver can rely on:
// - The frame estimated is slots[delay] (delay 5, or 0 with scalar channel 134); its frame gets the
//   Pitch bit and the pitch in Hz (0 = unvoiced), and its feature block (made when missing) words 5
//   (peak prominence), 131, 133 and 137 (voicing score); words 1, 2 and 3, which the driver's frame
//   features write, are read. With delay 5 the correction may change the pitches of slots[2 .. 4]
//   (never slots 0, 1 and 5). Slots without a frame are read as unvoiced and never written.
// - Feed decimates and appends to a 44100-sample ring; endTime always describes the ring's write
//   position, so any frame time maps to a ring position. Reads wrap within the ring.
// - Buffers are made on first use (spectra at that call's bin count) and kept: once warm, neither Feed
//   (for blocks no longer than the largest seen) nor Estimate allocates.
// - A window that is empty, all zeros or holds a non-finite sample (NaN, infinity) gives pitch 0; any
//   input gives pitch 0 or a finite pitch. Estimate always returns 0.
// - Input rates from 11,025 Hz up: the factor is the largest power of two that keeps the low rate at
//   11,025 Hz or above, and the low rate is the input rate over the factor (44.1 kHz by 4 to 11,025 Hz,
//   48 kHz by 4 to 12 kHz, 24 and 32 kHz by 2, 88.2 and 96 kHz by 8, 16 kHz as it is). Where the input
//   rate is a whole multiple of 11,025 Hz that is floor(rate / 11025); elsewhere floor(rate / 11025)
//   would name a factor no filter exists for (37.8 kHz by 3), and a low rate fixed at 11,025 Hz would
//   label the samples with a rate they do not have (12 kHz input would read 147 cents sharp), so the
//   power of two holds there. A rate without a filter of its own borrows the design of its factor
//   (DecimationDesignRate). Below 11,025 Hz the estimator's feature band lies above the Nyquist
//   frequency: Supported() is false and the analysis refuses such a rate.

#include <cmath>
#include <memory>
#include <vector>

#include "npw/analysis/polyphase_multirate.h"
#include "npw/analysis/spectrum_analyser.h"
#include "npw/base/spectral_frame_processor.h"

class SynthesisParameterSet;
struct FrameSlot;

// exp(-0.5 ((x - mean) / width)^2).
double Gaussian(double x, double mean, double width);

// Whitening of a dB spectrum of n bins: level[m] = max(level[m] - regionLevel[m], 0); then the bins
// below the first local minimum are scaled down together so that bin 0 does not exceed the largest
// level from that minimum up.
void WhitenLevel(float* level, const float* regionLevel, int n);

// The channels read at each frame: 12, 13, 14 (lower bound, fixed F0, upper bound, Hz), 64 (accept
// every candidate peak, never decide unvoiced by score, skip the correction rules that clear frames),
// 65 (force unvoiced), 66 (use channel 13 as the pitch), evaluated at frameTime / 1000 x the set's
// duration. Without a set: the set's defaults.
struct DecimatedF0Controls {
  float minF0 = 40.0f;
  float fixedF0 = 75.0f;
  float maxF0 = 1000.0f;
  float acceptAll = 0.0f;
  float forceUnvoiced = 0.0f;
  float useFixed = 0.0f;

  static DecimatedF0Controls At(const SynthesisParameterSet* parameters, double frameTime);
};

// The scalar settings read at construction: channel 133 (variant: 1 full rate, 3 phase weighting, 4
// plain spectrum with 0.9 x Nyquist shaping, 10 strict features, others as 0), 134 (short look-ahead).
struct DecimatedF0Settings {
  int variant = 0;
  int shortLookAhead = 0;
  float minF0 = 40.0f, fixedF0 = 75.0f, maxF0 = 1000.0f;  // channels 12, 13, 14 at time 0

  static DecimatedF0Settings From(const SynthesisParameterSet* parameters);
};

class DecimatedF0Estimator {
 public:
  static constexpr int kRingLength = 44100;
  // The lowest input rate the estimator can give pitch at (and the lowest low rate it decimates to).
  static constexpr double kLowestLowRate = 11025.0;
  static constexpr int kHistoryLength = 10;

  DecimatedF0Estimator(const SynthesisParameterSet* parameters, float sampleRate);
  DecimatedF0Estimator(const DecimatedF0Settings& settings, float sampleRate);
  DecimatedF0Estimator(const DecimatedF0Estimator&) = delete;
  DecimatedF0Estimator& operator=(const DecimatedF0Estimator&) = delete;
  ~DecimatedF0Estimator();

  // Whether the input rate can give pitch: at least 11,025 Hz, with a decimation filter where it
  // decimates.
  bool Supported() const {
    return std::isfinite(sampleRate) && sampleRate >= kLowestLowRate && (factor == 1 || (decimator && decimator->HasFilter()));
  }
  // Decimates (when factor != 1) and appends to the ring; returns endTime.
  double Feed(const float* samples, int count);
  // Estimates slots[delay] (whose time is frameTime); channels read from the parameter set.
  int Estimate(double frameTime, FrameSlot* slots);
  int Estimate(double frameTime, FrameSlot* slots, const DecimatedF0Controls& controls);

  // The last autocorrelation (2n values) and its bin count, for checks.
  const float* Autocorrelation() const { return autocorrelation.data(); }
  const float* WhitenedLevel() const { return level.data(); }
  int BinCount() const { return binCount; }
  // Input samples the driver must have fed beyond a frame's time before estimating it: the window's
  // half and the decimator's delay, both in input samples (factor x (windowHalf + decimatorDelay) + 2),
  // 512 fewer with the short look-ahead. (The delay counted in low-rate samples alone would leave the
  // window's last samples unwritten.)
  int LookAheadSamples() const {
    return factor * (windowHalf + decimatorDelay) + 2 - (shortLookAhead ? 512 : 0);
  }
  // The correction over slots[1 .. 5] that Estimate runs with delay 5 (rules marked free run only
  // when `free`, that is channel 64 is zero).
  void FiveFrameCorrection(FrameSlot* slots, bool free);

  std::unique_ptr<NPW::SpectralFrameProcessor> processor;
  std::unique_ptr<SpectrumAnalyser> analyser;
  const SynthesisParameterSet* params = nullptr;
  int delay = 5;
  bool shortLookAhead = false;
  float minF0 = 0.0f, fixedF0 = 0.0f, maxF0 = 0.0f;
  int windowLength = 0;
  int windowHalf = 0;
  int referenceLength = 2817;
  int referenceHalf = 1408;
  int decimatorDelay = 0;
  int voicedRun = 0;
  bool fullRate = false;
  bool strictFeatures = false;
  int variant = 0;
  float sampleRate = 44100.0f, nyquist = 22050.0f;
  float pitchHistory[kHistoryLength] = {};
  float scoreHistory[kHistoryLength] = {};
  int historyLength = kHistoryLength;
  NPW::AnalysisArray power;
  NPW::AnalysisArray complexSpectrum;
  NPW::AnalysisArray earlierPower, earlierSpectrum;
  bool haveEarlier = false;
  std::vector<float> level;
  std::vector<float> rawLevel;
  std::vector<float> regionLevel;
  std::vector<float> autocorrelation;
  int kernelLength = 0;
  std::vector<float> kernel;
  float kernelSum = 0.0f;
  std::vector<float> taper;
  float zeroPad = 1.0f;
  uint8_t windowType = 10;
  std::unique_ptr<NPW::CPolyphaseMultiRateProcessing> decimator;
  int factor = 1;
  std::vector<float> decimated;
  std::vector<float> ring;
  int ringLength = kRingLength;
  int writePosition = 0;
  long long written = 0;
  double endTime = 0.0;
  double lowRate = 11025.0;
  std::vector<float> window;
  std::vector<float> earlierWindow;
  int binCount = 0;

 private:
  void CopyWindow(int start, float* target) const;
  void RegionLevel(int n, float N);
};
