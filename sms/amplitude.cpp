/*
 * Converts between linear 16-bit amplitudes and decibels, with -FLT_MAX standing for silence in
 * both directions.
 */
#include "sms/amplitude.h"

#include <cfloat>
#include <cmath>

namespace TKZ5 {

float AmplitudeToDB(float x) {
  if (x > 0.0f) return static_cast<float>(20.0 * std::log10(static_cast<double>(x) / kFullScale));
  return -FLT_MAX;
}

float DbToAmplitude(float d) {
  // Written negated so that NaN, like -FLT_MAX, gives 0.
  if (!(d > -FLT_MAX)) return 0.0f;
  return static_cast<float>(kFullScale * std::exp(static_cast<double>(d) * kDbToNeper));
}

}  // namespace TKZ5
