#pragma once

// Small numeric routines the analysis, multiphone and voice-effect code share: pitch units about
// 440 Hz, 4-point cubic interpolation of sampled curves (through a weight table or evaluated
// directly), linear interpolation of wrapped phases, and phase wrapping.
//
// Pitch unit: cents relative to 440 Hz; kNoPitch (-FLT_MAX) stands for the absence of a pitch.

#include <cfloat>
#include <cstdint>

namespace NPW {

inline constexpr float kNoPitch = -FLT_MAX;

// Rows of the cubic weight table: row r belongs to the fraction r / 499.
inline constexpr int kCubicWeightRows = 500;

// x when x is 0 or more, else -x.
float FloatAbs(float x);

// 1200 ln(f / 440) / ln 2 (in double) for f > 0, else kNoPitch.
float HzToCents(float hz);
// 440 x 2^(c / 1200) (the power in single precision, the product in double) for any c other than
// kNoPitch, which gives 0.
float CentsToHz(float cents);

// The angle wrapped by whole turns into [0, 2 pi): with n the quotient angle / 2 pi truncated toward
// zero, an angle below 0 becomes angle - (n - 1) 2 pi and one at or above 2 pi angle - n 2 pi. A
// negative whole multiple of 2 pi gives 2 pi itself.
double WrapPhase(double angle);

// a - b corrected once by a whole turn: a - 2 pi - b when a > b + pi, a + 2 pi - b when a < b - pi,
// else a - b. Inputs further apart than 3 pi are not brought into [-pi, pi].
double PhaseDifference(double a, double b);
// x when x >= 0, else -x.
double AbsValue(double x);
// 32768 exp(dB ln10 / 20) in single precision; exactly 0 for -FLT_MAX (no level).
float DbToAmplitude(float dB);

// The process-wide weight table, built on first use (thread-safely) and kept for the life of the
// process: 500 rows of the four 4-point cubic Lagrange weights of the neighbours at offsets +2, +1, 0
// and -1, in that order, for the fraction a = r / 499, computed in single precision:
//   w(+2) = a^3/6 - a/6                          w(+1) = (a+1)^3/6 - 2a a^2/3 - (1-a)/6 + a/3
//   w(0)  = (2-a)^3/6 - 2(1-a)(1-a)^2/3 - a/6 + (1-a)/3    w(-1) = (1-a)^3/6 - (1-a)/6
// Row 0 is (0, 0, 1, 0). (The engine side's table holds the same polynomials with the divisions by 6
// and 3 taken as products with rounded reciprocals, so its entries may differ in the last bit.)
void InitCubicWeightTable();
const float (*CubicWeightTable())[4];

// The value at the fractional position x of values[0 .. n - 1] (n >= 1): values[0] for x <= 0,
// values[n - 1] from n - 1 on, values[i] for a fraction below 1e-8, linear for n <= 2, otherwise the
// weights of table row trunc(f x 499) over the neighbours i - 1 .. i + 2 (clamped into the array).
float CubicInterpolate(const float* values, int n, float x);
// The same polynomials evaluated at the exact fraction (in double, each weight rounded to single
// precision), without an end rule: positions outside the array extrapolate the end polynomials over
// the clamped neighbours. i = x truncated toward zero, so a negative x has a negative fraction.
float SplineInterpolate(const float* values, int n, double x);
// max(0, t / duration x (n - 1)).
double TimeToIndex(double t, double duration, int n);
// SplineInterpolate at TimeToIndex (t, duration, n).
float SplineAtTime(const float* values, int n, double t, double duration);
// The phase at the fractional position x of phases[0 .. n - 1]: phases[0] below 0, phases[n - 1]
// above n - 1 (both as stored); otherwise linear between the two neighbouring phases along the
// shorter arc (the second moved by 2 pi when they lie more than pi apart), wrapped by WrapPhase.
double InterpolatePhase(const float* phases, int n, double x);

}  // namespace NPW
