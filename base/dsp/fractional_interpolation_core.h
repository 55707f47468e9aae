#pragma once

// Kernels that read a float signal at fractional positions advancing by a constant step (resampling,
// time-stretching): plain linear interpolation, and polyphase interpolation through a table of filter
// phases with linear blending between the two phases adjacent to the exact position, in floating
// point and in 32.32 fixed point. The table is a plain view here so that any owner of a phase table
// can use the kernels; the engine side's owner is TKZ5::PolyphaseFilterBank
// (base/dsp/fractional_interpolation.h).
//
// A table of T taps and P phases holds P + 1 rows of T floats: row p (p < P) is phase p, row P the
// extra phase that lets the last phase blend toward the next source index. Output k is read at the
// position q = start + k x step: with n its source index and p, r its phase and the weight within the
// phase, A = sum over j < T of source[n + j] row p[j], B the same with row p + 1, and the output is
// A + r (B - A). Every kernel reads source[n] .. source[n + T - 1] (the linear kernel source[n] and
// source[n + 1]); the caller provides those samples for every position reached, also for negative
// steps, which read backward.
//
// Fixed point: a position is held as a 64-bit value position x 2^32 (truncated), the index in the
// high 32 bits and an unsigned fraction f in the low 32 bits; the step is held alike and added with
// carry. The phase is the integer part of f x P / 2^32 and the weight its fractional part; for 16
// phases that is p = f >> 28 and r = (f & 0x0fffffff) x 2^-28, so no division or floor is needed per
// output. The generic kernel takes the product rather than a shift by a number of bits derived from
// P: a shift fits only one phase count and, for more phases, picks rows beyond row P.
// Positions beyond +-2^31 are held at that limit.
//
// The fixed-point kernels produce four outputs per pass with four-lane sums over the taps and finish a
// count that is not a multiple of four one output at a time with plain sums, so outputs may differ in
// the last bits with their place in a group; they never write past destination[count - 1]. A table of
// the wrong shape makes a kernel write nothing and return false.

#include <cstdint>

#include "platform/aligned.h"

namespace tkz {

struct PolyphaseTableView {
  int taps = 0;
  int phases = 0;
  const float* table = nullptr;  // (phases + 1) x taps values, 16-byte aligned for the 16-tap kernel
};

// A new 16-byte aligned table of (P + 1) x T values made from the prototype h (T x P values) with the
// gain g (0 means P), computed in double and stored as float:
// - not reversed: value e = g h[e] for e < T x P, the prototype being already in phase rows; row P
//   is row 0 moved on by one tap (row P[i] = row 0[i - 1], row P[0] = 0), the next index's phase 0;
// - reversed: table[p x T + i] = g h[i x P + P - 1 - p], and row P[i] = g h[i x P - 1] (0 for i = 0),
//   which is again phase 0 of the tap before.
// Null when T or P is below 1 or there is no prototype.
platform::AlignedArray<float> BuildPolyphaseTable(const double* prototype, int taps, int phases,
                                                  bool reversed, double gain);

// The fixed-point kernels: 16 taps and 16 phases; 8 taps and 16 phases; any T that is a multiple of
// 4 and any P.
bool InterpolatePolyphase16(const PolyphaseTableView& table, const float* source, double start,
                            double step, float* destination, int count);
bool InterpolatePolyphase8(const PolyphaseTableView& table, const float* source, double start,
                           double step, float* destination, int count);
bool InterpolatePolyphaseGeneric(const PolyphaseTableView& table, const float* source, double start,
                                 double step, float* destination, int count);
// The floating-point kernel for any T and P: q advances by repeated addition in double; n = floor(q)
// (truncation for every q >= 0), u = (q - n) x P, p = trunc(u) (kept below P), r = u - p.
bool InterpolatePolyphaseFloat(const PolyphaseTableView& table, const float* source, double start,
                               double step, float* destination, int count);
// Output = source[n] + (source[n + 1] - source[n]) (q - n) with n = trunc(q), q advancing by repeated
// addition in double.
void InterpolateLinear(const float* source, double start, double step, float* destination, int count);

}  // namespace tkz
