/*
 * Gives the analysis side's window names and numbering over the engine-side generators and
 * transforms in tkz::windows, each a one-line forward. The number in a name does not always match
 * the shape: the 3-term and 4-term Blackman-Harris makers select the -67 and -92 dB shapes.
 */
#include "npw/base/windows.h"

namespace NPW {

using tkz::windows::MakeWindow;
using tkz::windows::Shape;

void MakeHammingWindow(int n, float* out) { MakeWindow(Shape::kHamming, n, out); }
void MakeKaiserWindow(int n, float* out, float alpha) { tkz::windows::MakeKaiserWindow(n, out, alpha); }
void MakeBlackmanHarris61Window(int n, float* out) { MakeWindow(Shape::kBlackmanHarris61, n, out); }
void MakeBlackmanHarris3Window(int n, float* out) { MakeWindow(Shape::kBlackmanHarris67, n, out); }
void MakeCosineSumWindow(int n, float* out, int derivative) {
  // Any nonzero derivative selects the same derivative shape; only whether it is zero is passed
  // on.
  MakeWindow(Shape::kCosineSum, n, out, derivative != 0);
}
void MakeBlackmanHarris74Window(int n, float* out) { MakeWindow(Shape::kBlackmanHarris74, n, out); }
void MakeBlackmanHarris4Window(int n, float* out) { MakeWindow(Shape::kBlackmanHarris92, n, out); }
void MakeTriangularWindow(int n, float* out) { MakeWindow(Shape::kTriangularCentreOverwritten, n, out); }
void MakeRectangularWindow(int n, float* out) { MakeWindow(Shape::kRectangular, n, out); }
void MakeWarpedCosineSumWindow(int n, float* out) { MakeWindow(Shape::kWarpedCosineSum, n, out); }

double BesselI0(double x) { return tkz::windows::BesselI0(x); }
double DirichletKernel(float x, float N) { return tkz::windows::DirichletKernel(x, N); }
float WindowTransformAt(float offset, float oversampling) {
  return tkz::windows::CosineSumTransformAt(offset, oversampling);
}
// This shares the -92 dB shape's transform with MakeBlackmanHarris4Window.
float BlackmanHarrisTransformAt(float offset) { return tkz::windows::BlackmanHarris92TransformAt(offset); }

}  // namespace NPW
