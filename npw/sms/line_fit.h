#pragma once

// Least-squares straight lines through value arrays and curve points that skip missing values: a value
// of 10000 is missing (and, for curve points, a point at position 0 too).
//
//   float offset = 0, slope = 0;
//   NPW::FitLine(3, xs, ys, &offset, &slope);      // y ~ offset + slope x over the valid points
//
// Guarantees: only valid points enter the sums (accumulated in single precision); with fewer than two
// distinct valid positions the slope is 0 and the offset the mean of the valid values (0 without any),
// never a division by zero.

#include <cstdint>

#include "base/curves/envelope_core.h"

namespace NPW {

int FitLine(int32_t count, const float* x, const float* y, float* offset, float* slope);
// x = the index; the first argument is not read (callers pass their frame or null).
int FitLineToIndexes(const void* unused, int32_t count, const float* y, float* offset, float* slope);
int FitLineToEnvelopePoints(int32_t count, const tkz::EnvelopePoint* points, float* offset, float* slope);
int FitLineToEnvelopePointList(int32_t count, const tkz::EnvelopePoint* const* points, float* offset, float* slope);

}  // namespace NPW
