#include "api/equiripple_design.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

namespace TKZ5 {

namespace {

// Grid points per band, in proportion to the band's width: the stop band of a filter near its
// Nyquist frequency is narrow and gets few, the pass band many.
constexpr int32_t kGridPoints = 4096;
constexpr int32_t kMinimumBandPoints = 32;
constexpr int32_t kMaximumIterations = 100;

struct GridPoint {
  double angle;    // radians per sample
  double desired;  // 1 in the pass band, 0 in the stop band
  int32_t band;
};

// Solves a x = b in place by Gaussian elimination with partial pivoting; false when singular.
bool Solve(std::vector<std::vector<double>>& a, std::vector<double>& b) {
  const size_t n = b.size();
  for (size_t column = 0; column < n; ++column) {
    size_t pivot = column;
    for (size_t row = column + 1; row < n; ++row)
      if (std::fabs(a[row][column]) > std::fabs(a[pivot][column])) pivot = row;
    if (a[pivot][column] == 0.0) return false;
    std::swap(a[pivot], a[column]);
    std::swap(b[pivot], b[column]);
    for (size_t row = 0; row < n; ++row) {
      if (row == column) continue;
      const double factor = a[row][column] / a[column][column];
      for (size_t k = column; k < n; ++k) a[row][k] -= factor * a[column][k];
      b[row] -= factor * b[column];
    }
  }
  for (size_t row = 0; row < n; ++row) b[row] /= a[row][row];
  return true;
}

// The zero-phase response of cosine coefficients c: c[0] + sum c[k] cos(k w).
double Response(const std::vector<double>& cosines, double angle) {
  double sum = 0.0;
  for (size_t k = 0; k < cosines.size(); ++k) sum += cosines[k] * std::cos(static_cast<double>(k) * angle);
  return sum;
}

}  // namespace

bool DesignEquirippleLowPass(int32_t n, double passEdgeHz, double stopEdgeHz, double rate, double targetSum,
                             float* taps) {
  if (n < 3 || n % 2 == 0 || !(rate > 0.0) || !(passEdgeHz > 0.0) || !(stopEdgeHz > passEdgeHz) ||
      !(stopEdgeHz < rate / 2.0))
    return false;
  const int32_t half = (n - 1) / 2;      // cosine terms 0 .. half
  const int32_t extremals = half + 2;    // the alternation points of the optimum

  std::vector<GridPoint> grid;
  const double nyquist = rate / 2.0;
  const auto addBand = [&](double from, double to, double desired, int32_t band) {
    const int32_t points = std::max(kMinimumBandPoints, static_cast<int32_t>(kGridPoints * (to - from) / nyquist));
    for (int32_t i = 0; i <= points; ++i) {
      const double hz = from + (to - from) * i / points;
      grid.push_back({2.0 * std::numbers::pi * hz / rate, desired, band});
    }
  };
  addBand(0.0, passEdgeHz, 1.0, 0);
  addBand(stopEdgeHz, nyquist, 0.0, 1);

  std::vector<size_t> chosen(extremals);
  for (int32_t i = 0; i < extremals; ++i) chosen[i] = static_cast<size_t>(i) * (grid.size() - 1) / (extremals - 1);

  std::vector<double> cosines(half + 1, 0.0);
  std::vector<double> error(grid.size());
  for (int32_t iteration = 0; iteration < kMaximumIterations; ++iteration) {
    // The response through the chosen points with errors of alternating sign and equal size.
    std::vector<std::vector<double>> system(extremals, std::vector<double>(extremals));
    std::vector<double> values(extremals);
    for (int32_t m = 0; m < extremals; ++m) {
      const GridPoint& point = grid[chosen[m]];
      for (int32_t k = 0; k <= half; ++k) system[m][k] = std::cos(k * point.angle);
      system[m][half + 1] = m % 2 == 0 ? 1.0 : -1.0;
      values[m] = point.desired;
    }
    if (!Solve(system, values)) return false;
    std::copy(values.begin(), values.begin() + half + 1, cosines.begin());

    for (size_t i = 0; i < grid.size(); ++i) error[i] = Response(cosines, grid[i].angle) - grid[i].desired;
    // Local extremes of the error inside each band (band ends count), alternating in sign.
    std::vector<size_t> extremes;
    for (size_t i = 0; i < grid.size(); ++i) {
      const bool leftInBand = i > 0 && grid[i - 1].band == grid[i].band;
      const bool rightInBand = i + 1 < grid.size() && grid[i + 1].band == grid[i].band;
      if (leftInBand && std::fabs(error[i - 1]) > std::fabs(error[i])) continue;
      if (rightInBand && std::fabs(error[i + 1]) >= std::fabs(error[i])) continue;
      if (!extremes.empty() && (error[extremes.back()] > 0.0) == (error[i] > 0.0)) {
        if (std::fabs(error[i]) > std::fabs(error[extremes.back()])) extremes.back() = i;
      } else {
        extremes.push_back(i);
      }
    }
    while (static_cast<int32_t>(extremes.size()) > extremals) {
      if (std::fabs(error[extremes.front()]) < std::fabs(error[extremes.back()]))
        extremes.erase(extremes.begin());
      else
        extremes.pop_back();
    }
    if (static_cast<int32_t>(extremes.size()) < extremals || extremes == chosen) break;
    chosen = std::move(extremes);
  }

  std::vector<double> values(n);
  values[half] = cosines[0];
  for (int32_t k = 1; k <= half; ++k) values[half - k] = values[half + k] = cosines[k] / 2.0;
  double sum = 0.0;
  for (double value : values) sum += value;
  const double scale = sum != 0.0 ? targetSum / sum : 1.0;
  for (int32_t k = 0; k < n; ++k) taps[k] = static_cast<float>(values[k] * scale);
  return true;
}

}  // namespace TKZ5
