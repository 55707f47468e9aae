/*
 * Evaluates the filter's frequency response directly, as a sum of cosine and sine terms at one
 * frequency. That single evaluation is all the two searches use. The crossing search scans a fixed
 * grid upward and then bisects between the last grid point at or above the level and the first
 * below it. The peak search keeps the maximum over its own grid.
 */
#include "npw/base/fir_response.h"

#include <cmath>
#include <numbers>

namespace NPW {

double FirLevelDb(const float* taps, int count, double rate, double frequencyHz) {
  const double w = 2.0 * std::numbers::pi * frequencyHz / rate;
  double re = 0.0, im = 0.0;
  for (int k = 0; k < count; ++k) {
    re += taps[k] * std::cos(w * k);
    im -= taps[k] * std::sin(w * k);
  }
  const double magnitude = std::sqrt(re * re + im * im);
  return magnitude > 0.0 ? 20.0 * std::log10(magnitude) : -400.0;
}

double FirFirstCrossingHz(const float* taps, int count, double rate, double levelDb) {
  const double step = rate / 8192.0;
  double below = -1.0;
  // The 1e-9 slack keeps rate / 2 on the grid despite the rounding that accumulates in f.
  for (double f = step; f <= rate * 0.5 + 1e-9; f += step) {
    if (FirLevelDb(taps, count, rate, f) < levelDb) {
      below = f;
      break;
    }
  }
  if (below < 0.0) return -1.0;
  double above = below - step;  // level still at or above levelDb there (or DC)
  // Each halving keeps the level at `above` at or over levelDb and the level at `below` under it.
  // The result is therefore the midpoint of an interval of at most 0.01 Hz around the crossing.
  while (below - above > 0.01) {
    const double mid = 0.5 * (above + below);
    (FirLevelDb(taps, count, rate, mid) < levelDb ? below : above) = mid;
  }
  return 0.5 * (above + below);
}

double FirPeakLevelDb(const float* taps, int count, double rate, double fromHz, double toHz) {
  const double step = rate / 16384.0;
  double peak = -400.0;
  for (double f = fromHz; f <= toHz + 1e-9; f += step) {
    const double level = FirLevelDb(taps, count, rate, f);
    if (level > peak) peak = level;
  }
  return peak;
}

}  // namespace NPW
