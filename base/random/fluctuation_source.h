#pragma once

#include <cstdint>

namespace TKZ5 {

// Time-varying draws for the note planners: small variations of a base value. With its tables on, a
// source cycles through two fixed 1024-value tables indexed by the fractional part of the time, so
// that a given time gives a repeatable value; with them off it draws fresh random values. A disabled
// source returns its base (Draw) or 0 (DrawUniform), which makes every draw deterministic.
struct FluctuationSource {
  static constexpr int32_t kTableLength = 1024;

  FluctuationSource() = default;

  // base + scale x a noise value of mean about 0 and standard deviation about 0.36.
  // Tables on: the slot is the fraction of t (the integer part taken of t rounded to single
  // precision) in 1/1024ths; a draw in the same slot as the previous one takes the next table entry
  // instead, so repeated draws at one time step through the table. Tables off: base + scale x a
  // Gaussian of the shared minimal-standard generator / 2.5, its seed drawn from the calling thread's
  // 15-bit generator.
  float Draw(float base, float scale, double t);
  // Tables on: a value in [0, 1) of the uniform table, read like Draw (with its own remembered slot).
  // Tables off: a 15-bit draw / 32767 (so 0..1) after seeding the calling thread's generator from the
  // clock.
  float DrawUniform(double t);

  // Forgets the remembered slots, so the next draws read the tables as a new source's would.
  void ForgetDraws() {
    lastDrawSlot = -1;
    lastDrawIndex = -1;
    lastUniformSlot = -1;
    lastUniformIndex = -1;
  }

  // The two fixed tables, kTableLength values each.
  static const float* NoiseTable();
  static const float* UniformTable();

  uint8_t enabled = 1;
  uint8_t useTables = 1;
  int32_t lastDrawSlot = -1;
  int32_t lastDrawIndex = -1;
  int32_t lastUniformSlot = -1;
  int32_t lastUniformIndex = -1;
};

}  // namespace TKZ5
