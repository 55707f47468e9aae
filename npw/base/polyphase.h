#pragma once

// The analysis side's resampling kernels: linear and polyphase interpolation of a float signal read at
// a fractional position that advances by a fixed step. They are the engine side's fractional
// interpolation kernels (base/dsp/fractional_interpolation_core.h holds the arithmetic, what each kernel
// reads and the fixed-point position format), and the kernel record is the engine's filter bank; the
// analysis side differs in these ways:
// - its one process-wide record is always built as 16 taps and 16 phases from a 256-value prototype
//   in the reversed layout (phase p, tap i = prototype[16 i + 15 - p]);
// - resetting the record frees its table;
// - the kernels take the record explicitly and report a record of the wrong shape by returning false
//   with nothing written.
// Row 16 of a built table is phase 0 of the tap before; for tap 0 that is the value before the
// prototype's start, which counts as 0 (nothing before the caller's array is read).

#include <cstdint>

#include "base/dsp/fractional_interpolation.h"

namespace NPW {

class ResampleKernel : public TKZ5::PolyphaseFilterBank {
 public:
  static constexpr int kTaps = 16;
  static constexpr int kPhases = 16;
  static constexpr int kPrototypeLength = kTaps * kPhases;

  ResampleKernel() = default;
  // A record of any shape (the bank's own build) remains available for the kernels' other shapes.
  using PolyphaseFilterBank::Build;

  // Empties the process-wide record (0 taps, 0 phases, its table freed) and returns it.
  static ResampleKernel& Reset();
  // Frees the record's table: 0 taps, 0 phases.
  static void Free(ResampleKernel& kernel);
  // Rebuilds the process-wide record from coefficients[0 .. 255] with the gain (0 means 16): 17 rows
  // of 16 floats, 16-byte aligned. No coefficients leave the record empty.
  static void Build(const double* coefficients, double gain);
  // Builds the process-wide record as Build does unless it already holds a table; safe to call from
  // several threads at once (the renderer builds it when the first one is constructed). Kernels that
  // read the record while another thread resets or rebuilds it are for the callers to exclude.
  static ResampleKernel& EnsureBuilt(const double* coefficients, double gain);
};

// The process-wide record: empty until built, freed at unload.
ResampleKernel& ResampleKernelTable();

// The value truncated toward zero; values beyond the 32-bit range give its nearer limit, NaN 0.
int32_t TruncateToInt(double value);

// count outputs src[k] + (src[k + 1] - src[k]) f, with k and f the whole and fractional part of the
// position, which advances by step.
void ResampleLinear(const float* src, double position, double step, float* dst, int count);

// The floating-point kernel for any taps and phases. The source index is the floor of the position,
// so positions below 0 take a phase of the table too.
bool ResamplePolyphase(const ResampleKernel& kernel, const float* src, double position, double step, float* dst,
                       int count);
// The fixed-point kernels: taps a multiple of 4 and any phase count (the phase is the integer part of
// fraction x phases); 16 taps and 16 phases; 8 taps and 16 phases. Four outputs per pass; a count
// that is not a multiple of 4 is finished one output at a time.
bool ResamplePolyphaseFixed(const ResampleKernel& kernel, const float* src, double position, double step,
                            float* dst, int count);
bool ResamplePolyphase16(const ResampleKernel& kernel, const float* src, double position, double step,
                         float* dst, int count);
bool ResamplePolyphase8(const ResampleKernel& kernel, const float* src, double position, double step,
                        float* dst, int count);

// The inner step of the 16- and 8-tap kernels: with A the dot product of src[0 .. T - 1] and the phase
// row phaseRows[0 .. T - 1], and B that with the next row phaseRows[T .. 2T - 1], returns
// A + weight (B - A) for any weight.
float BlendTaps4(const float* src, const float* phaseRows, float weight);  // T = 16
float BlendTaps2(const float* src, const float* phaseRows, float weight);  // T = 8

}  // namespace NPW
