#pragma once

// Window functions of the engine side's FFT frame processor, under the engine's names. The shapes,
// the stored shape table and the transform values are shared with the analysis side
// (base/fft/window_shapes.h); the engine numbers its window types as follows:
//   0 Hamming, 1 .. 7 Kaiser (alpha 1.7, 1.8, 1.9, 2.0, 2.5, 3.0, 3.5), 8 and 9 3-term Blackman-Harris
//   (-61 and -67 dB), 10 the cosine sum when computed but the -74 dB Blackman-Harris row when taken
//   from the table, 11 4-term Blackman-Harris (-92 dB), 12 triangular (never from the table), every
//   other code as 8; 255 asks the processor for a unit window (all ones) for its shape and synthesis
//   windows, and is made as 8 when an analysis asks for it.

#include <cstdint>

#include "base/fft/window_shapes.h"

namespace TKZ5 {

// Window type codes with a name of their own.
enum WindowTypeCode : uint8_t {
  kWindowHamming = 0,
  kWindowBlackmanHarris61 = 8,
  kWindowBlackmanHarris67 = 9,
  kWindowCosineSum = 10,
  kWindowBlackmanHarris92 = 11,
  kWindowTriangular = 12,
  kWindowUnit = tkz::windows::kUnitWindowType,
};

// Row r (0 .. 11) of the stored shape table: 10001 samples of window type r, row 10 being the -74 dB
// Blackman-Harris window; null for any other row.
inline const float* WindowShapeTable(int row) { return tkz::windows::ShapeTableRow(row); }

// n samples of the Hamming window scaled to sum 2 (nothing for n below 1).
inline void MakeHammingWindow(int n, float* out) {
  tkz::windows::MakeWindow(tkz::windows::Shape::kHamming, n, out);
}

// Bessel function I0 (the series of 50 terms) and the Dirichlet kernel sin(N x / 2) / sin(x / 2).
inline double BesselI0(double x) { return tkz::windows::BesselI0(x); }
inline double DirichletKernel(float x, float N) { return tkz::windows::DirichletKernel(x, N); }

// Main-lobe values of window transforms at a bin offset, normalised to 1 at offset 0: the -92 dB
// Blackman-Harris window, and the cosine sum (whose offset is first divided by the resolution factor
// when that exceeds 1).
inline float WindowTransformAt(float binOffset) {
  return tkz::windows::BlackmanHarris92TransformAt(binOffset);
}
inline float WindowTransformAt(float binOffset, float resolution) {
  return tkz::windows::CosineSumTransformAt(binOffset, resolution);
}

}  // namespace TKZ5
