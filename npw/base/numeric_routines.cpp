#include "npw/base/numeric_routines.h"

#include <algorithm>
#include <cmath>

#include "base/dsp/cubic_weights.h"
#include "sms/amplitude.h"

namespace NPW {
namespace {

constexpr double kTwoPi = 6.283185307179586476925;
constexpr double kPi = 3.141592653589793238462;
constexpr double kLn2 = 0.6931471805599;  // ln 2 to the precision the pitch unit has always used

float g_cubicWeights[kCubicWeightRows][4];

int Clamp(int index, int n) { return index < 0 ? 0 : (index > n - 1 ? n - 1 : index); }

// values[i - 1] w(-1) + values[i] w(0) + values[i + 1] w(+1) + values[i + 2] w(+2), in single
// precision and in that order, the neighbours clamped into the array; w is stored from +2 down to -1.
float WeightedNeighbours(const float* values, int n, int i, const float w[4]) {
  float sum = values[Clamp(i - 1, n)] * w[3];
  sum += values[Clamp(i, n)] * w[2];
  sum += values[Clamp(i + 1, n)] * w[1];
  sum += values[Clamp(i + 2, n)] * w[0];
  return sum;
}

}  // namespace

float FloatAbs(float x) { return x >= 0.0f ? x : -x; }

float HzToCents(float hz) {
  if (!(hz > 0.0f)) return kNoPitch;
  return static_cast<float>(1200.0 * std::log(static_cast<double>(hz) / 440.0) / kLn2);
}

float CentsToHz(float cents) {
  if (cents == kNoPitch) return 0.0f;
  const float power = std::pow(2.0f, cents / 1200.0f);
  return static_cast<float>(440.0 * static_cast<double>(power));
}

double WrapPhase(double angle) {
  const double turns = std::trunc(angle / kTwoPi);
  if (angle < 0.0) return angle - (turns * kTwoPi - kTwoPi);
  if (angle >= kTwoPi) return angle - turns * kTwoPi;
  return angle;
}

double PhaseDifference(double a, double b) {
  if (a > b + kPi) return a - kTwoPi - b;
  if (a < b - kPi) return a + kTwoPi - b;
  return a - b;
}

double AbsValue(double x) { return x >= 0.0 ? x : -x; }

// The same conversion as the engine's frames use.
float DbToAmplitude(float dB) { return TKZ5::DbToAmplitude(dB); }

void InitCubicWeightTable() {
  // Built once by the first caller, thread-safely, as the static's initialiser: every later call (one per
  // interpolated value on the render path) is only the inlined check of its guard.
  static const bool built = [] {
    tkz::FillUniformCubicWeightTable(g_cubicWeights, tkz::CubicWeightRounding::kDivide);
    return true;
  }();
  (void)built;
}

const float (*CubicWeightTable())[4] {
  InitCubicWeightTable();
  return g_cubicWeights;
}

float CubicInterpolate(const float* values, int n, float x) {
  const float (*table)[4] = CubicWeightTable();
  if (x <= 0.0f) return values[0];
  // i = trunc(x) reaches n - 1 exactly when x does; testing x first keeps huge positions (and NaN)
  // away from the integer conversion.
  if (!(x < static_cast<float>(n - 1))) return values[n - 1];
  const int i = static_cast<int>(x);
  const float f = x - static_cast<float>(i);
  if (f < 1e-8f) return values[i];
  if (n <= 2) return values[0] + (values[1] - values[0]) * f;
  int row = static_cast<int>(f * static_cast<float>(kCubicWeightRows - 1));
  row = std::min(row, kCubicWeightRows - 1);
  return WeightedNeighbours(values, n, i, table[row]);
}

float SplineInterpolate(const float* values, int n, double x) {
  // Whole parts beyond the int range clamp to the ends like any other far neighbour.
  double whole = std::trunc(x);
  if (!(whole >= -1e9)) whole = -1e9;
  if (whole > 1e9) whole = 1e9;
  const int i = static_cast<int>(whole);
  // The table's polynomials at the exact fraction, in double.
  float w[4];
  tkz::UniformCubicWeights(x - whole, tkz::CubicWeightRounding::kDivide, w);
  return WeightedNeighbours(values, n, i, w);
}

double TimeToIndex(double t, double duration, int n) {
  return std::max(0.0, t / duration * static_cast<double>(n - 1));
}

float SplineAtTime(const float* values, int n, double t, double duration) {
  return SplineInterpolate(values, n, TimeToIndex(t, duration, n));
}

double InterpolatePhase(const float* phases, int n, double x) {
  if (!(x >= 0.0)) return phases[0];  // also NaN, which has no neighbours to take
  if (x > static_cast<double>(n - 1)) return phases[n - 1];
  const int i = static_cast<int>(x);
  const double a = phases[std::max(i, 0)];
  double b = phases[std::min(i + 1, n - 1)];
  if (b > a + kPi) {
    b -= kTwoPi;
  } else if (b < a - kPi) {
    b += kTwoPi;
  }
  return WrapPhase(a + (x - i) * (b - a));
}

}  // namespace NPW
