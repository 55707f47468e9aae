#pragma once

// Window functions of the analysis side, identified by a window type 0 .. 15:
//   0 Hamming, 1 .. 7 Kaiser (alpha 1.7, 1.8, 1.9, 2.0, 2.5, 3.0, 3.5), 8 and 9 3-term Blackman-Harris
//   (-61 and -67 dB), 10 cosine sum, 11 and 12 4-term Blackman-Harris (-74 and -92 dB), 13 triangular,
//   14 rectangular, 15 warped cosine sum; types 16 .. 255 are made as type 8 where a window is
//   computed, and 255 means no window (all ones) where the processor says so.
// Every window is scaled so that its samples sum to 2. The shapes, the stored table and the transform
// values are those of the engine side (base/fft/window_shapes.h); only the numbering and the even-length
// triangle differ: here the falling half overwrites the centre sample of an even-length triangle.

#include <cstdint>

#include "base/fft/window_shapes.h"

namespace NPW {

enum WindowTypeCode : uint8_t {
  kWindowHamming = 0,
  kWindowBlackmanHarris61 = 8,
  kWindowBlackmanHarris67 = 9,
  kWindowCosineSum = 10,
  kWindowBlackmanHarris74 = 11,
  kWindowBlackmanHarris92 = 12,
  kWindowTriangular = 13,
  kWindowRectangular = 14,
  kWindowWarpedCosineSum = 15,
  kWindowNone = tkz::windows::kUnitWindowType,
};

// Row r of the stored shape table: rows 0 .. 9 window types 0 .. 9, rows 10 and 11 types 11 and 12,
// 10001 samples each; rows 12 .. 15 are never read (null here).
inline const float* WindowShapeTable(int row) { return tkz::windows::ShapeTableRow(row); }

// Window generators: n samples scaled to sum 2 into out; nothing for n below 1.
void MakeHammingWindow(int n, float* out);
void MakeKaiserWindow(int n, float* out, float alpha);
void MakeBlackmanHarris61Window(int n, float* out);
void MakeBlackmanHarris3Window(int n, float* out);  // the -67 dB one
void MakeCosineSumWindow(int n, float* out, int derivative);
void MakeBlackmanHarris74Window(int n, float* out);
void MakeBlackmanHarris4Window(int n, float* out);  // the -92 dB one
void MakeTriangularWindow(int n, float* out);
void MakeRectangularWindow(int n, float* out);
void MakeWarpedCosineSumWindow(int n, float* out);

double BesselI0(double x);
// sin(N x / 2) / sin(x / 2); N where sin(x / 2) is 0.
double DirichletKernel(float x, float N);
// The type-10 window's transform at a bin offset (divided by the oversampling when that exceeds 1),
// normalised to 1 at offset 0.
float WindowTransformAt(float offset, float oversampling);
// The same for the type-12 window.
float BlackmanHarrisTransformAt(float offset);

// 4096 values |W((m - 2048) / 512)| of the type-12 window's transform, -4 to +4 bins in 1/512 bin.
inline constexpr int kMainLobeTableLength = tkz::windows::kMainLobeTableLength;
inline const double* MainLobeTable() { return tkz::windows::MainLobeTable(); }

}  // namespace NPW
