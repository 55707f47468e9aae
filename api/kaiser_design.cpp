/*
 * Provides the Kaiser-window pieces behind the designed tap tables: Kaiser's beta formula, the
 * window built from the Bessel series, an order estimate, and the windowed-sinc low-pass.
 */
#include "api/kaiser_design.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "base/fft/window_shapes.h"

namespace TKZ5 {

double BesselI0(double x, int lastTerm) { return tkz::windows::BesselI0(x, lastTerm); }

double Factorial(int m) {
  double product = 1.0;
  // Starting at 2 makes m of 0, 1 or any negative value give 1.
  for (int k = 2; k <= m; ++k) product *= k;
  return product;
}

int32_t DesignKaiserOrder(double attenuationDb, double transitionWidth) {
  if (!(transitionWidth > 0.0)) return 0;
  // For example, 40 dB over a width of 0.5 gives 32 / 1.1425 + 1 ≈ 29.01. That truncates to 29,
  // and the odd value is raised to 30.
  const double estimate = (attenuationDb - 8.0) / (2.285 * transitionWidth) + 1.0;
  // The negated comparison also refuses a NaN estimate.
  if (!(estimate < 1.0e9)) return 0;  // no sensible filter: refuse rather than overflow
  int32_t order = static_cast<int32_t>(estimate);
  if (order % 2 != 0) ++order;
  return order;
}

double KaiserBeta(double attenuationDb) {
  if (attenuationDb > 50.0) return 0.1102 * (attenuationDb - 8.7);
  // For example, 40 dB gives about 0.5842 × 3.247 + 0.07886 × 19 ≈ 3.40. At exactly 21 dB the
  // result is 0, so the 21 dB recipes get a rectangular window.
  if (attenuationDb >= 21.0)
    return 0.5842 * std::pow(attenuationDb - 21.0, 0.4) + 0.07886 * (attenuationDb - 21.0);
  return 0.0;
}

double KaiserWindowValue(double offset, double halfLength, double beta) {
  // Offset 0 is handled before the halfLength check, so a one-tap filter, with halfLength 0, still
  // gets its centre value.
  if (offset == 0.0) return 1.0;
  if (!(halfLength > 0.0) || std::fabs(offset) > halfLength) return 0.0;
  const double ratio = offset / halfLength;
  return BesselI0(beta * std::sqrt(1.0 - ratio * ratio), kKaiserBesselLastTerm) /
         BesselI0(beta, kKaiserBesselLastTerm);
}

void DesignKaiserLowPass(int32_t n, double cutoffHz, double rate, double attenuationDb, double targetSum,
                         float* taps) {
  if (n < 1) return;
  // For example, a cut-off of 20,947.5 Hz at 96,000 Hz gives a bandwidth of about 0.4364.
  const double bandwidth = 2.0 * cutoffHz / rate;  // the ideal filter's gain-1 band, as a fraction of the rate
  const double halfLength = (n - 1) / 2.0;
  const double beta = KaiserBeta(attenuationDb);
  std::vector<double> values(n);
  double sum = 0.0;
  for (int32_t k = 0; k < n; ++k) {
    const double offset = k - halfLength;
    const double angle = std::numbers::pi * bandwidth * offset;
    // At the centre, sin(pi b x) / (pi x) tends to b, which avoids dividing zero by zero.
    const double sinc = offset == 0.0 ? bandwidth : std::sin(angle) / (std::numbers::pi * offset);
    values[k] = sinc * KaiserWindowValue(offset, halfLength, beta);
    sum += values[k];
  }
  // If the raw taps sum to zero, they are left unscaled.
  const double scale = sum != 0.0 ? targetSum / sum : 1.0;
  // Mirror the first half so that rounding can never make the taps asymmetric.
  for (int32_t k = 0; k < n; ++k) {
    // The source is the smaller of k and n - 1 - k. For n = 50, tap 49 copies tap 0 and tap 25
    // copies tap 24.
    const int32_t source = k < n - 1 - k ? k : n - 1 - k;
    taps[k] = static_cast<float>(values[source] * scale);
  }
}

}  // namespace TKZ5
