#include "base/fft/radix2_fft_core.h"

#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <utility>
#include <vector>

#include "platform/process_owned.h"

namespace tkz {
namespace {

// The process-wide table values, one size at a time. A table is computed on its own from its angles
// pi j / 2^k (the same doubles, to the last bit, as every 2^(17 - k)-th entry of the largest table,
// since the angles differ only by powers of two), so a process that transforms only small sizes, or
// none, never pays for the 2 MB of the largest.
struct TrigTable {
  std::once_flag built;
  std::unique_ptr<double[]> sine;
  std::unique_ptr<double[]> cosine;
};

// Table k, built once, thread-safely, on its first use; given back when the library is unloaded or
// the process ends (not by a forked child, whose parent may have been building one at the fork).
const TrigTable& SharedTrigTable(int k) {
  static platform::ProcessOwned<std::array<TrigTable, Radix2FftTables::kTableCount>> tables;
  TrigTable& table = (*tables)[static_cast<size_t>(k)];
  std::call_once(table.built, [&table, k] {
    const int size = 1 << k;
    table.sine = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(size) + 1);
    table.cosine = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(size) + 1);
    const double step = std::numbers::pi / size;
    for (int j = 0; j <= size; ++j) {
      table.sine[j] = std::sin(step * j);
      table.cosine[j] = std::cos(step * j);
    }
  });
  return table;
}

bool IsSupportedHalfSize(int nn) { return nn >= 1 && nn <= kRadix2MaxHalfSize && (nn & (nn - 1)) == 0; }

int Log2(int powerOfTwo) {
  int exponent = 0;
  while ((1 << exponent) < powerOfTwo) ++exponent;
  return exponent;
}

// The transforms below are written with the algorithm's 1-based indexes over a 0-based array x:
// element i of the algorithm is x[i - 1].

void ComplexTransform(const Radix2FftTables& tables, float* x, int nn, int sign) {
  auto at = [x](int i) -> float& { return x[i - 1]; };
  const int n = 2 * nn;

  // Bit-reversal permutation of the complex pairs.
  int j = 1;
  for (int i = 1; i < n; i += 2) {
    if (j > i) {
      std::swap(at(j), at(i));
      std::swap(at(j + 1), at(i + 1));
    }
    int m = n / 2;
    while (m >= 2 && j > m) {
      j -= m;
      m /= 2;
    }
    j += m;
  }

  // Span 2: the twiddle is 1. The bound keeps a single complex value (nn = 1) untouched.
  for (int i = 1; i + 3 <= n; i += 4) {
    const float a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    at(i + 2) = a - c;
    at(i + 3) = b - d;
    at(i) = a + c;
    at(i + 1) = b + d;
  }

  // Span mmax (in floats) = 2^(t + 1): the k-th butterfly of every block turns by pi k / 2^t.
  const double direction = sign == 1 ? 1.0 : -1.0;
  for (int mmax = 4, t = 1; mmax < n; mmax *= 2, ++t) {
    const int step = 2 * mmax;
    const double* cosine = tables.Cosine(t);
    const double* sine = tables.Sine(t);
    for (int m = 1; m < mmax; m += 2) {
      const int k = (m - 1) / 2;
      const double wr = cosine[k];
      const double wi = direction * sine[k];
      for (int i = m; i <= n; i += step) {
        const int jj = i + mmax;
        const double tr = wr * at(jj) - wi * at(jj + 1);
        const double ti = wr * at(jj + 1) + wi * at(jj);
        at(jj) = static_cast<float>(at(i) - tr);
        at(jj + 1) = static_cast<float>(at(i + 1) - ti);
        at(i) = static_cast<float>(at(i) + tr);
        at(i + 1) = static_cast<float>(at(i + 1) + ti);
      }
    }
  }
}

void RealTransform(const Radix2FftTables& tables, float* x, int nn, int sign) {
  auto at = [x](int i) -> float& { return x[i - 1]; };
  const int n = 2 * nn;
  const bool forward = sign == 1;
  const int t = Log2(nn);
  const double c1 = 0.5;
  const double c2 = forward ? -0.5 : 0.5;
  if (forward) ComplexTransform(tables, x, nn, 1);

  // Separates the spectra of the even and odd samples and recombines them: bins i - 1 and
  // nn - (i - 1) are formed together.
  const double* cosine = tables.Cosine(t);
  const double* sine = tables.Sine(t);
  for (int i = 2; i <= nn / 2; ++i) {
    const int i1 = 2 * i - 1, i2 = 2 * i, i3 = n + 3 - i2, i4 = i3 + 1;
    const double wr = cosine[i - 1];
    const double wi = forward ? sine[i - 1] : -sine[i - 1];
    const double h1r = c1 * (static_cast<double>(at(i1)) + at(i3));
    const double h1i = c1 * (static_cast<double>(at(i2)) - at(i4));
    const double h2r = -c2 * (static_cast<double>(at(i2)) + at(i4));
    const double h2i = c2 * (static_cast<double>(at(i1)) - at(i3));
    at(i1) = static_cast<float>(h1r + wr * h2r - wi * h2i);
    at(i2) = static_cast<float>(h1i + wr * h2i + wi * h2r);
    at(i3) = static_cast<float>(h1r - wr * h2r + wi * h2i);
    at(i4) = static_cast<float>(-h1i + wr * h2i + wi * h2r);
  }

  const float h = at(1);
  if (forward) {
    at(1) = h + at(2);
    at(2) = h - at(2);
  } else {
    at(1) = 0.5f * (h + at(2));
    at(2) = 0.5f * (h - at(2));
    ComplexTransform(tables, x, nn, -1);
  }
}

}  // namespace

Radix2FftTables::Radix2FftTables() : sizes_{} {
  for (int k = 0; k < kTableCount; ++k) sizes_[k] = int32_t{1} << k;
}

const double* Radix2FftTables::Sine(int k) const { return SharedTrigTable(k).sine.get(); }
const double* Radix2FftTables::Cosine(int k) const { return SharedTrigTable(k).cosine.get(); }

bool ComplexFFT(const Radix2FftTables* tables, float* data, int nn, int sign) {
  if (tables == nullptr || data == nullptr || !IsSupportedHalfSize(nn)) return false;
  ComplexTransform(*tables, data + 1, nn, sign);
  return true;
}

bool RealFFT(const Radix2FftTables* tables, float* data, int nn, int sign) {
  if (tables == nullptr || data == nullptr || !IsSupportedHalfSize(nn)) return false;
  RealTransform(*tables, data + 1, nn, sign);
  return true;
}

bool RealFFTArray(const Radix2FftTables* tables, float* data, int n, int sign) {
  if (tables == nullptr || data == nullptr || !IsSupportedHalfSize(n / 2)) return false;
  RealTransform(*tables, data, n / 2, sign);
  return true;
}

bool RealFFTConjugated(const Radix2FftTables* tables, float* data, int n, int sign) {
  if (tables == nullptr || data == nullptr || !IsSupportedHalfSize(n / 2)) return false;
  if (sign != 1) NegateOddFloats(data, n);
  RealTransform(*tables, data, n / 2, sign);
  if (sign == 1) NegateOddFloats(data, n);
  return true;
}

bool RealFFTShifted(const Radix2FftTables* tables, float* data, int n, int sign) {
  if (tables == nullptr || data == nullptr || n > kRadix2MaxHalfSize / 2 || !IsSupportedHalfSize(2 * n))
    return false;
  RealTransform(*tables, data + 2, 2 * n, sign);
  return true;
}

void NegateOddFloats(float* data, int n) {
  for (int i = 3; i < n; i += 2) data[i] = -data[i];
}

void NegateOddDoubles(double* data, int n) {
  for (int i = 3; i < n; i += 2) data[i] = -data[i];
}

}  // namespace tkz
