/*
 * Raises a float to an integer power in double; 1e30f squared stays finite at 1e60.
 */
#include "effects/int_pow.h"

#include <cmath>

double IntPow(float base, int32_t power) {
  const double wide = base;
  if (power == 2) {
    return wide * wide;
  }
  return std::pow(wide, static_cast<double>(power));
}
