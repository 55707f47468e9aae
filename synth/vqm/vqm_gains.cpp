#include "synth/vqm/vqm_gains.h"

#include <cstring>

namespace TKZ5 {
namespace {

typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));

constexpr float kDbToLn = 0.115129254649702f;  // ln(10) / 20
constexpr float kLog2e = 1.44269504088896341f;
// ln 2 in two parts: the first exact in few bits, so that n x it is exact for the exponents used.
constexpr float kLn2High = 0.693359375f;
constexpr float kLn2Low = -2.12194440e-4f;
// Exponents beyond these give infinity or 0 (exp(88.72) is the largest float; below -87.33 the result
// would no longer be a normal number).
constexpr float kLargest = 88.7228391f;
constexpr float kSmallest = -87.3365448f;

inline Float4 Splat(float v) { return Float4{v, v, v, v}; }

// exp(x) lane by lane: x = n ln 2 + r with |r| <= ln 2 / 2, exp(r) by its minimax polynomial, and 2^n
// put into the exponent bits.
inline __attribute__((always_inline)) Float4 Exp4(Float4 x) {
  const Int4 tooLarge = x > Splat(kLargest);
  const Int4 tooSmall = x < Splat(kSmallest);
  const Int4 notNumber = x != x;
  const Int4 inRange = ~(tooLarge | tooSmall | notNumber);
  // The other lanes are computed at 0 and replaced below.
  const Float4 y = reinterpret_cast<Float4>(reinterpret_cast<Int4>(x) & inRange);
  // n = y log2(e) rounded half away from zero.
  const Float4 t = y * Splat(kLog2e);
  const Int4 negative = t < Splat(0.0f);
  const Float4 half = reinterpret_cast<Float4>((reinterpret_cast<Int4>(Splat(0.5f)) & ~negative) |
                                               (reinterpret_cast<Int4>(Splat(-0.5f)) & negative));
  const Int4 n = __builtin_convertvector(t + half, Int4);
  const Float4 fn = __builtin_convertvector(n, Float4);
  const Float4 r = (y - fn * Splat(kLn2High)) - fn * Splat(kLn2Low);
  const Float4 r2 = r * r;
  Float4 p = Splat(1.9875691500e-4f);
  p = p * r + Splat(1.3981999507e-3f);
  p = p * r + Splat(8.3334519073e-3f);
  p = p * r + Splat(4.1665795894e-2f);
  p = p * r + Splat(1.6666665459e-1f);
  p = p * r + Splat(5.0000001201e-1f);
  const Float4 e = p * r2 + r + Splat(1.0f);
  // 2^n as a float (n lies in -126 .. 128 here: 2^128 would overflow, so it is applied as 2 x 2^127).
  const Int4 top = n > Int4{127, 127, 127, 127};
  const Int4 exponent = n - (top & Int4{1, 1, 1, 1});
  const Float4 scale = reinterpret_cast<Float4>((exponent + Int4{127, 127, 127, 127}) << 23);
  const Float4 twice = reinterpret_cast<Float4>((reinterpret_cast<Int4>(Splat(2.0f)) & top) |
                                                (reinterpret_cast<Int4>(Splat(1.0f)) & ~top));
  const Float4 value = e * scale * twice;
  const Float4 infinity = Splat(__builtin_inff());
  return reinterpret_cast<Float4>((reinterpret_cast<Int4>(value) & inRange) |
                                  (reinterpret_cast<Int4>(infinity) & tooLarge) | (reinterpret_cast<Int4>(x) & notNumber));
}

}  // namespace

void GainsOfDb(const float* db, float* gains, int32_t n) {
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Float4 x;
    std::memcpy(&x, db + i, sizeof x);
    const Float4 g = Exp4(x * Splat(kDbToLn));
    std::memcpy(gains + i, &g, sizeof g);
  }
  if (i < n) {
    // The last few levels through the same lanes, so that every level gets the same arithmetic.
    float in[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::memcpy(in, db + i, sizeof(float) * static_cast<size_t>(n - i));
    Float4 x;
    std::memcpy(&x, in, sizeof x);
    const Float4 g = Exp4(x * Splat(kDbToLn));
    float out[4];
    std::memcpy(out, &g, sizeof out);
    std::memcpy(gains + i, out, sizeof(float) * static_cast<size_t>(n - i));
  }
}

float GainOfDb(float db) {
  float gain = 0.0f;
  GainsOfDb(&db, &gain, 1);
  return gain;
}

}  // namespace TKZ5
