/*
 * Finds the peaks of a power spectrum. It scans the bins for local maxima above a threshold,
 * places each peak by fitting a parabola through three bins (amplitudes or dB), and interpolates
 * its phase from the complex spectrum. The table of kMaxSpectralPeaks entries is made on demand
 * and dropped again when this call made it and found nothing. Each peak's width (its bins up to
 * the next minimum, flat stretch or midpoint to the next peak) is filled in later, while the width
 * is still -1.
 */
#include "npw/base/spectral_peaks.h"

#include <cfloat>
#include <cmath>
#include <new>
#include <numbers>

namespace NPW {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr float kPi = static_cast<float>(std::numbers::pi);

float ToDecibels(float amplitude) {
  return amplitude > 0.0f ? static_cast<float>(20.0 * std::log10(amplitude / 32768.0)) : -FLT_MAX;
}

float BinPhase(const float* spectrum, int bin) { return std::atan2(spectrum[2 * bin + 1], spectrum[2 * bin]); }

}  // namespace

int PickSpectralPeaks(const float* spectrum, const float* power, int binCount, std::unique_ptr<SpectralPeak[]>& table,
                      SpectralPeakList& list, float sampleRate, int dbMode, float threshold, double timeOffset,
                      float maxFrequency) {
  // Only a table made by this call is freed when no peak is found; a caller's table is kept.
  bool allocatedHere = false;
  if (!table) {
    table.reset(new (std::nothrow) SpectralPeak[kMaxSpectralPeaks]());
    if (!table) {
      list.count = 0;
      return 0;
    }
    allocatedHere = true;
  }
  int peakCount = 0;
  if (power != nullptr && binCount >= 3 && sampleRate > 0.0f) {
    // With binCount bins spanning half the rate: 1024 bins at 44100 Hz give about 0.0464 bins per
    // Hz, so 1 kHz lies near bin 46.4.
    const float binsPerHz = static_cast<float>(2.0 * binCount / sampleRate);
    // Keeps i + 1 at most binCount - 2. A maximum frequency lowers the limit only, e.g. 5 kHz here
    // gives bin 232.
    int last = binCount - 2;
    if (maxFrequency > 0.0f && binsPerHz * maxFrequency < static_cast<float>(last)) {
      last = static_cast<int>(binsPerHz * maxFrequency);
    }
    // The threshold is an amplitude compared with powers, so 100 becomes 10000.
    const float powerThreshold = threshold * threshold;
    // Counts the bins since the last boundary; it becomes the width of the open peak.
    int run = 0;
    auto closeOpenPeak = [&](int width) {
      if (peakCount > 0 && table[peakCount - 1].width == -1) table[peakCount - 1].width = width;
    };
    for (int i = 1; i < last && peakCount < kMaxSpectralPeaks; ++i) {
      const float p = power[i - 1];
      const float q = power[i];
      const float s = power[i + 1];
      // A flat stretch closes the open peak and holds no maximum.
      if (p == q && q == s) {
        closeOpenPeak(run);
        run = 1;
        continue;
      }
      if (p >= q && s >= q) {
        closeOpenPeak(run);
        run = 0;
      }
      if (q >= p && q >= s && q > powerThreshold) {
        if (peakCount > 0 && table[peakCount - 1].width == -1) {
          // No minimum since the last peak: the boundary is the bin halfway between the two.
          const int previousBin = static_cast<int>(binsPerHz * table[peakCount - 1].frequency);
          // With the previous peak at bin 10 and this one at 20, half is 5: the previous peak
          // keeps run - 5 bins and the new one starts with 5.
          const int half = static_cast<int>((i - previousBin) * 0.5);
          table[peakCount - 1].width = run - half;
          run = half;
        }
        float a = std::sqrt(p);
        float b = std::sqrt(q);
        float c = std::sqrt(s);
        if (dbMode != 0) {
          a = ToDecibels(a);
          b = ToDecibels(b);
          c = ToDecibels(c);
          // A zero neighbour would make the fit infinite, so the centre value takes its place.
          if (a == -FLT_MAX) a = b;
          if (c == -FLT_MAX) c = b;
        }
        // Vertex of the parabola. For a = 1, b = 2, c = 1.5 the offset is 0.5 x (-0.5) / -1.5 =
        // 0.167 and the height is 2 + 0.125 x 0.167, about 2.02.
        const float denominator = a - 2.0f * b + c;
        float offset =
            denominator != 0.0f ? static_cast<float>(0.5 * (static_cast<double>(a) - c) / denominator) : 0.0f;
        // An infinite power leaves the parabola undefined: the peak stays at its bin, so that its
        // frequency, and the boundary the next peak takes from it, remain numbers.
        if (!std::isfinite(offset)) offset = 0.0f;
        float height = b - 0.25f * (a - c) * offset;
        if (dbMode == 0) height = ToDecibels(height);

        float phase = 0.0f;
        if (spectrum != nullptr) {
          // The phase is interpolated between the two bins around the vertex. When they differ by
          // more than pi, the negative one is raised by 2 pi first.
          const int lowBin = offset >= 0.0f ? i : i - 1;
          float low = BinPhase(spectrum, lowBin);
          float high = BinPhase(spectrum, lowBin + 1);
          if (std::fabs(high - low) > kPi) {
            if (high > 0.0f) {
              low += 2.0f * kPi;
            } else {
              high += 2.0f * kPi;
            }
          }
          const float fraction = offset >= 0.0f ? offset : offset + 1.0f;
          phase = fraction * (high - low) + low;
        }
        const float frequency = (static_cast<float>(i) + offset) / binsPerHz;
        if (timeOffset != 0.0) {
          // Moves the phase back by 2 pi f t and wraps it into -2 pi .. 2 pi; values above pi are
          // then lowered once.
          const double moved = phase - frequency * kTwoPi * timeOffset;
          phase = static_cast<float>(moved - std::trunc(moved / kTwoPi) * kTwoPi);
        }
        if (phase > kPi) phase -= 2.0f * kPi;
        table[peakCount++] = SpectralPeak{frequency, height, phase, -1, i};
        // The bin after a maximum cannot be one: it is passed over.
        ++i;
        // Together with the loop's increment, this counts the two bins passed.
        ++run;
      }
      ++run;
    }
  }
  list.count = peakCount;
  if (peakCount == 0 && allocatedHere) table.reset();
  return 0;
}

}  // namespace NPW
