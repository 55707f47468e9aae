#pragma once

// A small YIN fundamental-frequency estimator for judging rendered audio in tests: the cumulative
// mean normalised difference of a window, its first dip below the threshold (deepened to the local
// minimum; moved to a multiple of its lag where the window repeats far better there) refined by a
// parabola through its neighbours.
//
//   double f0 = tkz::test::YinPitch(samples, 44100.0, 80.0, 1000.0);   // 0: no pitch found
//   double median = tkz::test::YinMedianPitch(samples, 44100.0, 80.0, 1000.0, 2048, 512);
//
// Accuracy on a steady periodic tone is far better than a cent; it does not allocate beyond its
// difference buffer.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tkz::test {

// A first dip this low is the period whatever its multiples do: a voice whose strongest harmonic stands
// 25 dB over its fundamental leaves a tenth of the window unexplained at that harmonic's period, while a
// frame-by-frame processed tone leaves 3-4 % at its own (and repeats better only at the frame's length).
inline constexpr double kRepeatsCleanly = 0.05;
// A multiple of the first dip's lag, up to this one, whose difference is below kFarBetter of the dip's
// is the period: the strongest harmonic of a voice lies near its first formant (below 800 Hz), at most
// the fourth harmonic of the notes judged (from 200 Hz).
inline constexpr size_t kHighestStrongHarmonic = 4;
inline constexpr double kFarBetter = 0.25;

template <typename Sample>
double YinPitch(std::span<const Sample> x, double rate, double lowest, double highest, double threshold = 0.15) {
  const size_t maxLag = static_cast<size_t>(rate / lowest) + 2;
  const size_t minLag = std::max<size_t>(2, static_cast<size_t>(rate / highest));
  if (x.size() < 2 * maxLag + 2) return 0.0;
  const size_t width = x.size() - maxLag - 1;
  std::vector<double> d(maxLag + 2, 0.0);
  for (size_t lag = 1; lag <= maxLag + 1; ++lag) {
    double sum = 0.0;
    for (size_t i = 0; i < width; ++i) {
      const double diff = static_cast<double>(x[i]) - static_cast<double>(x[i + lag]);
      sum += diff * diff;
    }
    d[lag] = sum;
  }
  // Cumulative mean normalised difference.
  std::vector<double> c(maxLag + 2, 1.0);
  double running = 0.0;
  for (size_t lag = 1; lag <= maxLag + 1; ++lag) {
    running += d[lag];
    c[lag] = running > 0.0 ? d[lag] * static_cast<double>(lag) / running : 1.0;
  }
  size_t best = 0;
  for (size_t lag = minLag; lag <= maxLag; ++lag) {
    if (c[lag] < threshold) {
      while (lag + 1 <= maxLag && c[lag + 1] < c[lag]) ++lag;
      best = lag;
      break;
    }
  }
  if (best == 0) return 0.0;
  // A harmonic far stronger than the fundamental (the third of an "a" sung near its first formant, 25 dB
  // over the first) dips below the threshold at its own period, but the window repeats far better at
  // the fundamental's, a multiple of it: there the difference falls to a fraction of the first dip's.
  // A steady periodic tone repeats about as well at every multiple of its period, so its dip stays.
  for (bool moved = true; moved && c[best] > kRepeatsCleanly;) {
    moved = false;
    for (size_t multiple = 2; multiple <= kHighestStrongHarmonic && multiple * best <= maxLag; ++multiple) {
      const size_t centre = multiple * best;
      size_t lowest = centre;
      for (size_t lag = centre - multiple; lag <= std::min(maxLag, centre + multiple); ++lag) {
        if (c[lag] < c[lowest]) lowest = lag;
      }
      if (c[lowest] < kFarBetter * c[best]) {
        best = lowest;
        moved = true;
        break;
      }
    }
  }
  const double a = c[best - 1];
  const double b = c[best];
  const double e = c[best + 1];
  const double denominator = a - 2.0 * b + e;
  const double shift = denominator != 0.0 ? 0.5 * (a - e) / denominator : 0.0;
  return rate / (static_cast<double>(best) + std::clamp(shift, -1.0, 1.0));
}

// The median of the estimates of windows of `window` samples every `hop` samples (0 when none found).
template <typename Sample>
double YinMedianPitch(std::span<const Sample> x, double rate, double lowest, double highest, size_t window,
                      size_t hop) {
  std::vector<double> found;
  for (size_t start = 0; start + window <= x.size(); start += hop) {
    const double f = YinPitch(x.subspan(start, window), rate, lowest, highest);
    if (f > 0.0) found.push_back(f);
  }
  if (found.empty()) return 0.0;
  std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(found.size() / 2), found.end());
  return found[found.size() / 2];
}

inline double CentsBetween(double f, double reference) { return 1200.0 * std::log2(f / reference); }

}  // namespace tkz::test
