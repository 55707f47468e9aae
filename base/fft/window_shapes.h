#pragma once

// Window shapes shared by both frame-processor families: the formulas, the stored shape table from
// which short windows are resampled, and the closed-form main-lobe values of two window transforms.
// The engine side (base/fft/windows.h) and the analysis side (npw/base/windows.h) number their window
// types differently; each maps its type codes onto the shapes here (WindowFamily below).
//
// Every window is n floats over i = 0 .. n - 1 scaled so that its samples sum to 2 (each divided by
// half of the sum of the unscaled samples). A window of one sample is the single value 2; a window
// whose samples sum to 0 keeps its unscaled (zero) samples.

#include <cstdint>

namespace tkz::windows {

enum class Shape : uint8_t {
  kHamming,            // 0.54 - 0.46 cos t
  kKaiser17,           // Kaiser, alpha 1.7 .. 3.5 (beta = pi alpha)
  kKaiser18,
  kKaiser19,
  kKaiser20,
  kKaiser25,
  kKaiser30,
  kKaiser35,
  kBlackmanHarris61,   // 3-term, -61 dB
  kBlackmanHarris67,   // 3-term, -67 dB
  kCosineSum,          // 0.47 - 0.45 cos t - 0.01 cos 2t - 0.01 cos 3t
  kBlackmanHarris74,   // 4-term, -74 dB
  kBlackmanHarris92,   // 4-term, -92 dB
  kTriangular,         // 2 min(i, n - 1 - i) / (n - 1), symmetric for every n
  kTriangularCentreOverwritten,  // even n: rising 2i/n to n/2, then the falling half overwrites the centre
  kRectangular,        // 1
  kWarpedCosineSum,    // cosine sum over t = 2 pi (i / (n - 1))^1.9464..., ends set to 0 after summing
};

// Kaiser alpha of a Kaiser shape (0 for any other shape).
double KaiserAlpha(Shape shape);

// Writes the n samples of the shape, scaled to sum 2; nothing for n below 1. With `derivative` and the
// cosine-sum shape the samples are the window's negated derivative with respect to i, divided by half
// of the window's own sum; `derivative` is ignored for every other shape.
void MakeWindow(Shape shape, int n, float* out, bool derivative = false);

// The windows of lengths 2^p + 1 for p = firstPower .. lastPower (1 <= firstPower <= lastPower <= 24),
// window p into out[p - firstPower], each as MakeWindow writes it. For the cosine sums (kHamming, the
// Blackman-Harris shapes, kCosineSum) sample i of length 2^p + 1 is the same number as sample
// i 2^(lastPower - p) of the longest window, so the set is computed from the longest window's samples
// at about the cost of that one; other shapes are made one by one.
void MakeDyadicWindows(Shape shape, int firstPower, int lastPower, float* const* out);

// Kaiser window of any alpha (beta = pi alpha), scaled to sum 2.
void MakeKaiserWindow(int n, float* out, double alpha);

// The stored shape table: 12 rows of 10001 samples, scaled to sum 2 and rounded to multiples of 1e-6.
// Rows 0 .. 9 hold the shapes kHamming .. kBlackmanHarris67, row 10 kBlackmanHarris74 and row 11
// kBlackmanHarris92. Generated from the formulas on first use, thread-safely, then read-only.
inline constexpr int kShapeTableRows = 12;
inline constexpr int kShapeTableLength = 10001;
const float* ShapeTableRow(int row);
// Shape held by a table row.
Shape ShapeOfTableRow(int row);

// Resamples table row `row` to n samples (n >= 1, at most kShapeTableLength) in 16.16 fixed point:
// sample i takes the row element nearest to i x 10000 / (n - 1), the first and last samples the
// row's ends, a single sample element 0; the n samples are then scaled to sum 2.
void ResampleTableRow(int row, int n, float* out);

// Modified Bessel function of order 0: the power series sum of ((x/2)^k / k!)^2 for k = 0 .. lastTerm.
// The windows sum 50 terms; the resampler's filter design sums 21 (lastTerm 20), plenty for the
// window parameters it uses.
double BesselI0(double x, int lastTerm = 49);

// sin(N x / 2) / sin(x / 2), and N where sin(x / 2) is 0.
double DirichletKernel(float x, float N);

// Main-lobe value of the cosine-sum window's transform at a bin offset (a 512-point transform),
// normalised to 1 at offset 0; the offset is first divided by `oversampling` when that exceeds 1.
float CosineSumTransformAt(float offset, float oversampling);
// The same for the -92 dB Blackman-Harris window.
float BlackmanHarris92TransformAt(float offset);

// |W((m - 2048) / 512)| for m = 0 .. 4095: the -92 dB Blackman-Harris window's transform from -4 to +4
// bins in steps of 1/512 bin, normalised to 1 at offset 0. Built on first use, thread-safely.
inline constexpr int kMainLobeTableLength = 4096;
const double* MainLobeTable();

// Peak-to-mean constants of the synthesis normalisation, indexed by the analysis family's window
// type 0 .. 15 (the engine family takes its own codes through WindowFamily).
inline constexpr int kGainConstantCount = 16;
extern const double kWindowGainConstants[kGainConstantCount];
// Constant used for the unit window (type 255, all ones, not scaled): the peak-to-mean ratio of a
// rectangle.
inline constexpr double kUnitWindowGainConstant = 1.0;
// Type code of the unit window in both families.
inline constexpr uint8_t kUnitWindowType = 255;

// How one family numbers its window types.
enum class WindowFamily : uint8_t {
  // Engine side: 0 Hamming, 1 .. 7 Kaiser, 8 and 9 3-term Blackman-Harris, 10 cosine sum (computed) or
  // the -74 dB Blackman-Harris row (table), 11 -92 dB Blackman-Harris, 12 triangular, any other code as 8.
  kEngine,
  // Analysis side: 0 .. 9 as the engine, 10 cosine sum, 11 -74 dB and 12 -92 dB Blackman-Harris,
  // 13 triangular (centre overwritten for even n), 14 rectangular, 15 warped cosine sum, any other
  // code as 8.
  kAnalysis,
};

// Shape computed for a type code of the family.
Shape ComputedShape(WindowFamily family, uint8_t type);
// Table row read for a type code when the caller asks for the table, or -1 when the type is always
// computed.
int TableRowOfType(WindowFamily family, uint8_t type);
// The window of a type: from the table when `fromTable` is set, the type has a row and n is at most
// kShapeTableLength; otherwise computed. `derivative` as in MakeWindow.
void PrepareWindow(WindowFamily family, int n, uint8_t type, float* out, bool fromTable,
                   bool derivative = false);
// Peak-to-mean constant c of a type code in the family (the unit window 255 gives
// kUnitWindowGainConstant; codes without a constant of their own give that of the shape they are
// made as).
double WindowGainConstant(WindowFamily family, uint8_t type);

}  // namespace tkz::windows
