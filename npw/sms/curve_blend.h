#pragma once

// The blend of two weight curves at a frequency: frame morphing weights each peak or envelope point by
// a pair of curves over normalised frequency, chosen or mixed by a blend factor.
//
//   float w = NPW::BlendCurves(0.0f, peakHz, 22050.0f, weightLow, weightHigh, blend, blend <= 0.0f,
//                              blend >= 1.0f);
//
// Guarantees: curves are only read; a null curve reads as 0; a zero divisor reads both curves at 0.

namespace NPW {

class CEnvelope;

// With p = a / b: curve1 at p when onlyFirst, else curve2 at p when onlySecond, else
// first + (second - first) factor. The first argument is not read.
float BlendCurves(float unused, float a, float b, const CEnvelope* curve1, const CEnvelope* curve2, float factor,
                  bool onlyFirst, bool onlySecond);

}  // namespace NPW
