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

}  // namespace tkz::platform
