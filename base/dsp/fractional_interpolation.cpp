/*
 * Wraps the core polyphase kernels for the engine side: PolyphaseFilterBank owns one aligned table
 * and passes it to the kernels as a view of taps, phases and table. Each free kernel has two
 * overloads, one reading a given bank and one reading the process-wide bank. Until Build succeeds
 * on a bank, its view has no table, so every kernel returns false and writes nothing.
 */
#include "base/dsp/fractional_interpolation.h"

#include "platform/process_owned.h"

namespace TKZ5 {

PolyphaseFilterBank::PolyphaseFilterBank(const double* prototype, int taps, int phases, bool reversed,
                                         double gain) {
  Build(prototype, taps, phases, reversed, gain);
}

void PolyphaseFilterBank::Build(const double* prototype, int taps, int phases, bool reversed, double gain) {
  // Release comes first so that a failed build ends with 0 taps and 0 phases, not the old shape
  // beside a null table.
  Release();
  table_ = tkz::BuildPolyphaseTable(prototype, taps, phases, reversed, gain);
  // Taps and phases are stored only on success, so View never reports a shape without a table.
  if (table_ != nullptr) {
    taps_ = taps;
    phases_ = phases;
  }
}

void PolyphaseFilterBank::Release() {
  table_.reset();
  taps_ = 0;
  phases_ = 0;
}

bool PolyphaseFilterBank::Interpolate(const float* source, double start, double step, float* destination,
                                      int count) const {
  // Only a 16-tap, 16-phase table is accepted; a bank built with 8 taps makes this return false
  // and leaves the destination untouched.
  return tkz::InterpolatePolyphase16(View(), source, start, step, destination, count);
}

PolyphaseFilterBank& SharedPolyphaseFilterBank() {
  // Built after it is made (by its first user): a forked child, whose parent may have been building it
  // at the fork, leaves its copy to the system.
  static tkz::platform::ProcessOwned<PolyphaseFilterBank> bank;
  return *bank;
}

bool InterpolatePolyphase8(const float* source, double start, double step, float* destination, int count) {
  // Each overload without a bank forwards to its bank overload, so the shape checks live only in
  // the core kernels.
  return InterpolatePolyphase8(SharedPolyphaseFilterBank(), source, start, step, destination, count);
}

bool InterpolatePolyphase8(const PolyphaseFilterBank& bank, const float* source, double start, double step,
                           float* destination, int count) {
  return tkz::InterpolatePolyphase8(bank.View(), source, start, step, destination, count);
}

bool InterpolatePolyphaseGeneric(const float* source, double start, double step, float* destination,
                                 int count) {
  return InterpolatePolyphaseGeneric(SharedPolyphaseFilterBank(), source, start, step, destination, count);
}

bool InterpolatePolyphaseGeneric(const PolyphaseFilterBank& bank, const float* source, double start,
                                 double step, float* destination, int count) {
  return tkz::InterpolatePolyphaseGeneric(bank.View(), source, start, step, destination, count);
}

bool InterpolatePolyphaseFloat(const float* source, double start, double step, float* destination, int count) {
  return InterpolatePolyphaseFloat(SharedPolyphaseFilterBank(), source, start, step, destination, count);
}

bool InterpolatePolyphaseFloat(const PolyphaseFilterBank& bank, const float* source, double start,
                               double step, float* destination, int count) {
  return tkz::InterpolatePolyphaseFloat(bank.View(), source, start, step, destination, count);
}

}  // namespace TKZ5
