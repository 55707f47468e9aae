#pragma once

// Aspiration noise for voiced frames. Breath noise is cut from a fixed stock of 175 complex noise
// spectra of 2049 bins, drawn once per process by its rule as the spectra (LoadedNoiseSpectra) that
// every engine's NoiseBank reads (they are never written after; NoiseSpectrumTable gives the same
// stock as one float table, built only when asked for); each
// bank walks back and forth through them, one spectrum per voiced frame, shaping the chosen spectrum by
// the frame's harmonic levels, a fixed tilt and an amount into the frame's two envelope arrays (real and
// imaginary parts) for the frame synthesis.
//
//   NoiseBank bank(&timeline, 44100.0f);     // takes the loaded stock (at an engine's start)
//   bank.FillFrameNoise(&frame, 0.3f);       // per voiced frame: the envelope arrays take the noise
//   bank.Release();                          // at stop
//
// Guarantees: the stock is the same on every run and in every process (its own generator state with a
// fixed seed, never the calling thread's); building it and loading it on first use are thread-safe;
// the walk is one engine's own state, so engines on any threads fill the same noise as one at a time;
// FillFrameNoise allocates nothing.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "synth/render/level_curve.h"

namespace TKZ5 {

class CSMSFrame;
class TrackTimeline;

// The stock: kNoiseSpectra spectra of kNoiseBins bins, each bin (real, imaginary), after a header of the
// two counts as floats. Built from its rule on first use: bin k of a spectrum has the magnitude
// (0.3 + 0.3 sin(pi k / 2048)) (0.5 + r) with r uniform in 0..1 and a uniform phase (bins 0 and 2048
// real), drawn from the 15-bit generator seeded with kNoiseStockSeed; spectrum 0 starts with four fixed
// bins. Every spectrum's root mean square lies in 0.35 .. 0.69, highest in the middle of the band.
inline constexpr int32_t kNoiseSpectra = 175;
inline constexpr int32_t kNoiseBins = 2049;
inline constexpr uint32_t kNoiseStockSeed = 1237;
std::span<const float> NoiseSpectrumTable();

struct NoiseBin {
  float re;
  float im;
};

// One spectrum of the bank in complex or polar form. While keepStorage is set, resizing leaves the
// arrays alone. A fresh spectrum is empty and polar.
struct NoiseSpectrumFormat {
  int32_t value = 0;
  float nyquist = 22050.0f;
  int32_t binCount = 0;
  uint8_t complex = 0;
  uint8_t polar = 1;
};

class NoiseSpectrum {
 public:
  void Resize(int32_t binCount);
  void SetFlags(const uint8_t flags[2], int32_t binCount);
  void SetFlagsKeepCount(const uint8_t flags[2]) { SetFlags(flags, binCount); }
  void AssignFormat(const NoiseSpectrumFormat& format);
  void ComplexToPolar();
  void PolarToComplex();
  // Second flag: complex bins from magnitude and phase; else first flag: polar from complex.
  void Convert(const uint8_t flags[2]);
  // The flags as requested and storage for them; the contents are not kept.
  void ChangeRepresentation(const uint8_t flags[2]);
  float MagnitudeAt(int32_t bin) const;
  int32_t BinOfFrequency(float hz) const;
  float MagnitudeAtFrequency(float hz) const { return MagnitudeAt(BinOfFrequency(hz)); }
  // out[1]: both polar arrays exist; out[0]: the complex array exists (also returned).
  uint8_t GetFlags(uint8_t out[2]) const;
  // Frees the arrays whatever keepStorage says.
  void FreeStorage();

  int32_t value = 0;
  float nyquist = 0.0f;
  int32_t binCount = 0;
  std::vector<float> magnitudes;
  std::vector<float> phases;
  std::vector<NoiseBin> bins;
  uint8_t complex = 0;
  uint8_t polar = 1;
  uint8_t storageAllocated = 0;
  uint8_t keepStorage = 0;
};

// The stock as complex spectra of kNoiseBins bins (Nyquist 22,050 Hz), loaded once per process on first
// use and only read after.
std::span<const NoiseSpectrum> LoadedNoiseSpectra();

// The bank's spectra (the loaded stock, not owned) and its walk: 0, 1, ..., count - 1, count - 1, ...,
// 1, 0, 0, 1, ...
class NoiseSpectrumSet {
 public:
  // The spectrum at the current position; the position then moves on.
  const NoiseSpectrum* Next();
  void SetStepForward() { step = 1; }
  // Empties the set: count 0, step +1, position 0.
  void Destroy();

  std::span<const NoiseSpectrum> spectra;
  int32_t count = 0;
  int32_t step = 1;
  int32_t position = 0;
};

class NoiseBank {
 public:
  NoiseBank() : NoiseBank(nullptr, 44100.0f) {}
  NoiseBank(TrackTimeline* timeline, float sampleRate);
  NoiseBank(const NoiseBank&) = delete;
  NoiseBank& operator=(const NoiseBank&) = delete;

  // Gives an empty set the loaded stock; a set that has spectra is left alone.
  static void Load(NoiseSpectrumSet& set);
  void EnsureLoaded();
  // The frame's envelope arrays take the next spectrum shaped by its peaks, the tilt and the amount
  // (above 1 acts as 1; 0 or below zeroes both arrays). A null frame or fewer than 2 bins: nothing.
  void FillFrameNoise(CSMSFrame* frame, float amount);
  void Release();

  const NoiseSpectrumSet* Set() const { return set_.get(); }
  float Nyquist() const { return nyquist_; }

 private:
  float nyquist_;
  std::unique_ptr<NoiseSpectrumSet> set_;
  // The level curve of the frame being filled: positions 0..1 (frequency / Nyquist), reused.
  LevelCurve curve_;
};

}  // namespace TKZ5
