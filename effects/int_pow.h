#pragma once

#include <cstdint>

// Integer power of a single-precision base, returned in double precision. Squaring is the common case
// (spectral tapers) and is done by one multiplication; every other power goes through pow. The base is
// widened before the arithmetic and the result is not rounded back to float.
double IntPow(float base, int32_t power);
