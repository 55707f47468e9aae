#pragma once

// A small YIN fundamental-frequency estimator for judging rendered audio in tests: the cumulative mean
// normalised difference of one analysis window, its first dip below a threshold, refined by a parabola
// through the dip and its neighbours.
//
//   const double hz = tkz::test::YinF0(samples.data() + start, 0.03 * rate, rate, 100.0, 1000.0);
//   if (hz > 0) cents = 1200 * std::log2(hz / 440.0);
//
// The window needs window + rate / minHz samples from the pointer on. Returns 0 when no lag in the range
// falls below the threshold (noise, silence, a consonant). For a clean periodic signal the estimate is
// within a small fraction of a cent; median several windows to ride over jitter.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tkz::test {

template <class Sample>
double YinF0(const Sample* x, size_t window, double rate, double minHz, double maxHz, double threshold = 0.15) {
  const auto minLag = static_cast<size_t>(std::max(2.0, std::floor(rate / maxHz)));
  const auto maxLag = static_cast<size_t>(std::ceil(rate / minHz));
  if (window == 0 || maxLag <= minLag + 2) return 0.0;
  std::vector<double> d(maxLag + 2, 0.0);
  for (size_t lag = 1; lag <= maxLag + 1; ++lag) {
    double sum = 0.0;
    for (size_t i = 0; i < window; ++i) {
      const double diff = static_cast<double>(x[i]) - static_cast<double>(x[i + lag]);
      sum += diff * diff;
    }
    d[lag] = sum;
  }
  // Cumulative mean normalisation: d'(lag) = d(lag) * lag / sum of d(1..lag).
  std::vector<double> normalised(maxLag + 2, 1.0);
  double running = 0.0;
  for (size_t lag = 1; lag <= maxLag + 1; ++lag) {
    running += d[lag];
    normalised[lag] = running > 0.0 ? d[lag] * static_cast<double>(lag) / running : 1.0;
  }
  for (size_t lag = minLag; lag <= maxLag; ++lag) {
    if (normalised[lag] >= threshold) continue;
    // Walk down to the bottom of this dip.
    while (lag + 1 <= maxLag && normalised[lag + 1] < normalised[lag]) ++lag;
    const double a = normalised[lag - 1];
    const double b = normalised[lag];
    const double c = normalised[lag + 1];
    const double curvature = a - 2.0 * b + c;
    const double shift = curvature > 0.0 ? 0.5 * (a - c) / curvature : 0.0;
    return rate / (static_cast<double>(lag) + std::clamp(shift, -1.0, 1.0));
  }
  return 0.0;
}

// The median of the values (the mean of the middle two for an even count); 0 for none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

}  // namespace tkz::test
