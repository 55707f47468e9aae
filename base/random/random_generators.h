#pragma once

#include <cstdint>

namespace TKZ5 {

// The minimal-standard generator (multiplier 16807, modulus 2^31 - 1) behind a 32-word shuffle table,
// with a polar-method Gaussian draw. The object carries nothing: the generator state (last output
// word, shuffle table, cached Gaussian value) is one per process and shared by every instance, while
// the caller keeps the seed variable and passes it in. A seed of 0 or below restarts the shared state
// from that seed (from 1 for 0 and for seeds whose negation is not a valid state: the modulus or
// beyond); afterwards the variable holds the running generator state.
//
// Draws from several threads interleave one shared sequence; each draw is made whole under a lock so
// that the interleaving never tears the table.
class CRandomFunction {
 public:
  CRandomFunction() = default;
  virtual ~CRandomFunction();

  // A value in (0, 1), never above 0.99999988.
  float Uniform(int32_t& seed);
  // Mean 0, variance 1. Draws come in pairs: with a seed of 0 or above the second value of the last
  // pair is returned when one is waiting; a negative seed discards it and restarts the generator.
  float Gaussian(int32_t& seed);
  // Seeds the calling thread's 15-bit generator from the clock, then returns Gaussian with a fresh
  // seed of -50, times x / 2 (so the value itself does not depend on the clock).
  float GaussianScaled(float x);
  // Does nothing; 0.
  int32_t NoOperation() const { return 0; }
};

// A 32-bit linear congruential generator (seed x 1566083941 + 1 mod 2^32) with Gaussian draws scaled
// and limited to one of five ranges. Every generator has its own seed; the second value of a Gaussian
// pair waits in one cache shared by all generators of the process, so the next Gaussian draw of any
// generator returns it.
class CRandomGen {
 public:
  static constexpr uint32_t kMultiplier = 1566083941u;
  // Range codes run from 0 to kRangeCount - 1.
  static constexpr int32_t kRangeCount = 5;

  // Seeded with the current time in seconds (low 32 bits); range code 2.
  CRandomGen();
  virtual ~CRandomGen();

  // Codes 0..4 select (low, high, scale) = (-20, 20, 10), (-40, 40, 20), (-60, 60, 30),
  // (-120, 120, 60), (-240, 240, 120); any other code changes nothing.
  void SetRange(int32_t code);

  // The next word of the sequence, which also becomes the seed.
  uint32_t NextRaw();
  // trunc(next / 2^32 x n).
  int32_t NextInt(int32_t n);
  // next / 2^32, in [0, 1).
  double NextUniform();
  // Mean 0, variance 1 (polar method; a pair with radius exactly 1 is accepted and yields 0).
  double NextGaussian();
  // floor(scale x Gaussian), drawn at most twice to land in [low, high], then limited to it.
  int32_t NextGaussianInt();
  // scale x Gaussian, drawn at most twice to land in [low, high], then limited to it.
  double NextGaussianClamped();

  uint32_t Seed() const { return seed_; }
  void SetSeed(uint32_t seed) { seed_ = seed; }
  int32_t RangeCode() const { return rangeCode_; }
  double Scale() const { return scale_; }
  int32_t Low() const { return low_; }
  int32_t High() const { return high_; }

 private:
  uint32_t seed_;
  int32_t rangeCode_ = 2;
  double scale_ = 30.0;
  int32_t low_ = -60;
  int32_t high_ = 60;
};

}  // namespace TKZ5
