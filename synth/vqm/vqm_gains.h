#pragma once

// Linear gains of levels in dB, 10^(dB / 20), for the voice-quality passes that scale every bin of a
// spectrum by its own level: four levels a step with the vector unit rather than one call of the
// math library's exp per bin.
//
//   TKZ5::GainsOfDb(levels, gains, n);     // gains[i] = 10^(levels[i] / 20)
//
// Guarantees: within 3 units in the last place of the single-precision exp of the same exponent for
// every level from -758 to +770 dB; 0 below that range, infinity above it; NaN stays NaN. The result
// of a level does not depend on its place in the array or on n.

#include <cstdint>

namespace TKZ5 {

// `gains` may be `db` itself.
void GainsOfDb(const float* db, float* gains, int32_t n);
// The same for one level.
float GainOfDb(float db);

}  // namespace TKZ5
