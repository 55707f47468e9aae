#pragma once

#include <cstdint>

namespace tkz::platform {

// The library's own 15-bit pseudo-random generator. It replaces the C runtime's rand/srand everywhere:
// the engine's formulas assume a largest value of 32767 and reproducible seeded sequences, so it keeps
// the classic linear congruential sequence (state * 214013 + 2531011, value = bits 16..30 of the state).
// Each thread has its own state, seeded with 1 until SeedRandom is called on that thread.
inline constexpr int kRandomMax = 32767;

void SeedRandom(uint32_t seed);
int NextRandom();

// The same sequence with a state of its own, for work that must not depend on (or disturb) what the
// calling thread drew before: an engine's phase jitter, the noise stock built once per process.
//   RandomSequence random(23);
//   int r = random.Next();   // 0 .. kRandomMax, as NextRandom after SeedRandom(23)
class RandomSequence {
 public:
  explicit RandomSequence(uint32_t seed = 1) : state_(seed) {}
  void Seed(uint32_t seed) { state_ = seed; }
  int Next() {
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int>((state_ >> 16) & 0x7FFFu);
  }

 private:
  uint32_t state_;
};

}  // namespace tkz::platform
