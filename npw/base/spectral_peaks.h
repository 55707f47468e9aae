#pragma once

// Peak picking of one analysed frame: the local maxima of a power spectrum above a threshold, each
// refined by a parabola through three bins, with a phase interpolated from the complex spectrum and a
// width in bins between its boundaries (a local minimum, the start of a flat run, or the bin halfway
// to the next peak). The caller keeps a SpectralPeakList from frame to frame; its table is allocated
// on the first frame that has a peak and reused afterwards.
//
//   NPW::SpectralPeakList peaks;
//   processor.AnalyzeFloatFrame(frame, n, 12, -200, &power, nullptr, &bins, 2, &spectrum, 1, 1, 0, 0, 1);
//   NPW::PickSpectralPeaks(spectrum.data(), power.data(), bins, peaks.table, peaks, 44100, 1, 1, 0, 0);
//   for (int i = 0; i < peaks.count; ++i) use(peaks.table[i].frequency, peaks.table[i].magnitude);
//
// The search never reads past bin binCount - 1 of the power array nor past position 2 x binCount + 1
// of the spectrum, and stores at most kMaxSpectralPeaks peaks.

#include <cstdint>
#include <memory>
#include <type_traits>

namespace NPW {

struct SpectralPeak {
  float frequency;  // Hz
  float magnitude;  // dB relative to 32768; -FLT_MAX for no energy
  float phase;      // radians, at most pi
  int32_t width;    // bins spanned by the peak; -1 while the peak is still open
  int32_t bin;      // index of the local maximum
};
static_assert(sizeof(SpectralPeak) == 20 && std::is_trivially_copyable_v<SpectralPeak>);

inline constexpr int kMaxSpectralPeaks = 1500;

struct SpectralPeakList {
  int32_t count = 0;
  std::unique_ptr<SpectralPeak[]> table;  // kMaxSpectralPeaks records once allocated
};

// spectrum: the complex spectrum (2 x binCount + 2 floats) or null (phases 0); power: binCount floats.
// threshold is a linear amplitude (power must exceed its square); dbMode 1 interpolates in dB, 0 in
// linear amplitude; a nonzero timeOffset (s) moves each phase to another reference time; a positive
// maxFrequency ends the search below it. `table` is the holder's table (normally list.table). Returns 0.
int PickSpectralPeaks(const float* spectrum, const float* power, int binCount, std::unique_ptr<SpectralPeak[]>& table,
                      SpectralPeakList& list, float sampleRate, int dbMode, float threshold, double timeOffset,
                      float maxFrequency);

}  // namespace NPW
