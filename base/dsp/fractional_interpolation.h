#pragma once

// The engine side's fractional interpolation: the polyphase filter bank that the VQM morph effect
// builds (16 taps, 16 phases, reversed layout) and reads its sample playback through, and the other
// interpolation kernels of the same family. The arithmetic, the table layouts and what the kernels
// read are described in base/dsp/fractional_interpolation_core.h.

#include "base/dsp/fractional_interpolation_core.h"

namespace TKZ5 {

class PolyphaseFilterBank {
 public:
  // No table: 0 taps, 0 phases.
  PolyphaseFilterBank() = default;
  // A table of T taps and P phases from a prototype of T x P values (see Build).
  PolyphaseFilterBank(const double* prototype, int taps, int phases, bool reversed, double gain);
  PolyphaseFilterBank(const PolyphaseFilterBank&) = delete;
  PolyphaseFilterBank& operator=(const PolyphaseFilterBank&) = delete;

  // Replaces the table (the old one is freed) by (P + 1) x T values built from the prototype with the
  // gain (0 means P). T or P below 1, or no prototype, leaves the bank without a table.
  void Build(const double* prototype, int taps, int phases, bool reversed, double gain);
  // Frees the table: 0 taps, 0 phases.
  void Release();

  // count outputs read from source at start, start + step, .. through a 16-tap, 16-phase table, four
  // at a time. False, with nothing written, when the bank does not have that shape (for example
  // before it is built).
  bool Interpolate(const float* source, double start, double step, float* destination, int count) const;

  int Taps() const { return taps_; }
  int Phases() const { return phases_; }
  const float* Table() const { return table_.get(); }
  tkz::PolyphaseTableView View() const { return {taps_, phases_, table_.get()}; }

 private:
  int taps_ = 0;
  int phases_ = 0;
  tkz::platform::AlignedArray<float> table_;
};

// The process-wide bank: without a table until the first VQM morph effect builds it, freed at
// unload. Building it while a kernel reads it is for its callers to exclude.
PolyphaseFilterBank& SharedPolyphaseFilterBank();

// The other kernels read the process-wide bank unless given one. False, with nothing written, when
// the bank does not have the shape a kernel needs: 8 taps and 16 phases; taps a multiple of 4; any
// table.
bool InterpolatePolyphase8(const float* source, double start, double step, float* destination, int count);
bool InterpolatePolyphase8(const PolyphaseFilterBank& bank, const float* source, double start, double step,
                           float* destination, int count);
bool InterpolatePolyphaseGeneric(const float* source, double start, double step, float* destination,
                                 int count);
bool InterpolatePolyphaseGeneric(const PolyphaseFilterBank& bank, const float* source, double start,
                                 double step, float* destination, int count);
bool InterpolatePolyphaseFloat(const float* source, double start, double step, float* destination, int count);
bool InterpolatePolyphaseFloat(const PolyphaseFilterBank& bank, const float* source, double start,
                               double step, float* destination, int count);

using tkz::InterpolateLinear;

}  // namespace TKZ5
