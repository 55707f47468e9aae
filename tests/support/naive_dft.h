#pragma once

// Reference transforms for checking the FFTs: the plain O(n^2) DFT in double precision.

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace tkz::test {

// X(k) = sum over j of x(j) e^(exponentSign 2 pi i jk / n), unscaled.
inline std::vector<std::complex<double>> NaiveDft(const std::vector<std::complex<double>>& x,
                                                  int exponentSign) {
  const size_t n = x.size();
  std::vector<std::complex<double>> result(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0.0;
    for (size_t j = 0; j < n; ++j) {
      const double angle = exponentSign * 2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / n;
      sum += x[j] * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    result[k] = sum;
  }
  return result;
}

// The DFT of real samples.
inline std::vector<std::complex<double>> NaiveRealDft(const std::vector<float>& x, int exponentSign) {
  std::vector<std::complex<double>> complex(x.begin(), x.end());
  return NaiveDft(complex, exponentSign);
}

}  // namespace tkz::test
