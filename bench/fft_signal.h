#pragma once

// The input of the FFT benchmarks: n samples of two sinusoids and a short repeating ramp, followed by
// zeros up to `length` floats (the room a real transform's packed spectrum needs).

#include <cmath>
#include <cstddef>
#include <vector>

namespace tkz_bench {

inline std::vector<float> FftTestSignal(long n, size_t length) {
  std::vector<float> signal(length, 0.0f);
  for (long j = 0; j < n; ++j)
    signal[j] = static_cast<float>(std::sin(0.1 * j) + 0.5 * std::cos(0.37 * j) + 0.01 * (j % 7));
  return signal;
}

}  // namespace tkz_bench
