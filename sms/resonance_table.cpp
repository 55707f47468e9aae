#include "sms/resonance_table.h"

#include <cmath>
#include <complex>
#include <mutex>
#include <vector>

#include "base/dsp/cubic_weights.h"
#include "platform/process_owned.h"
#include "synth/vqm/cubic_weight_table.h"

namespace TKZ5 {
namespace {

constexpr double kPi = 3.14159265358979323846;
// The resonator is modelled at half the engine rate: its poles sit at the Nyquist angle of 22050 Hz.
constexpr double kResonatorRate = 22050.0;
constexpr double kBandwidthBase = 20.0;
constexpr double kBandwidthStep = 10.0;
constexpr double kDistanceStep = 5.0;
// Far from the centre the response fades with a Gaussian of this squared width (Hz^2).
constexpr double kFadeWidthSquared = 4000000.0;

// The tables are kept to eight decimals, so that responses far from the centre are exactly zero.
double Round8(double v) { return std::round(v * 1e8) / 1e8; }

struct ResonanceTables {
  std::vector<double> gain;
  std::vector<double> phase;

  ResonanceTables()
      : gain(static_cast<size_t>(kResonanceTableRows) * kResonanceTableColumns),
        phase(gain.size()) {
    for (int row = 0; row < kResonanceTableRows; ++row) {
      const double bandwidth = kBandwidthBase + kBandwidthStep * row;
      const double r = std::exp(-kPi * bandwidth / kResonatorRate);
      const double numerator = (1.0 + r) * (1.0 + r);
      const double peak = numerator / ((1.0 - r) * (1.0 - r));  // |H| at the pole angle
      for (int column = 0; column < kResonanceTableColumns; ++column) {
        const double distance = kDistanceStep * column;
        const double w = (kResonatorRate / 2.0 - distance) * 2.0 * kPi / kResonatorRate;
        const std::complex<double> zInverse = std::polar(1.0, -w);
        const std::complex<double> denominator = 1.0 + 2.0 * r * zInverse + r * r * zInverse * zInverse;
        const std::complex<double> response = numerator / denominator;
        const size_t at = static_cast<size_t>(row) * kResonanceTableColumns + column;
        gain[at] = Round8(std::abs(response) / peak *
                          std::exp(-distance * distance / kFadeWidthSquared));
        phase[at] = Round8(-std::arg(response));
      }
    }
  }
};

const ResonanceTables& Tables() {
  static const tkz::platform::ProcessOwned<const ResonanceTables> tables;
  return *tables;
}

}  // namespace

const double* ResonanceGainTable() { return Tables().gain.data(); }
const double* ResonancePhaseTable() { return Tables().phase.data(); }

namespace {

// Where a bandwidth and a distance fall in the tables: the cell's first entry and the blend weights.
struct TableCell {
  size_t at;
  double fx;
  double fy;
};

TableCell Locate(double bandwidth, double distance) {
  double y = (bandwidth - kBandwidthBase) / kBandwidthStep;
  double x = std::fabs(distance) / kDistanceStep;
  // The last blend needs a following row and column. A resonance that was never set has bandwidth 0
  // and NaN may come from a corrupt file: both are held at the table's edges rather than read outside.
  if (!(y > 0.0)) y = 0.0;
  if (y > kResonanceTableRows - 2) y = kResonanceTableRows - 2;
  if (!(x > 0.0)) x = 0.0;
  if (x > kResonanceTableColumns - 2) x = kResonanceTableColumns - 2;
  const int i = static_cast<int>(y);
  const int j = static_cast<int>(x);
  return {static_cast<size_t>(i) * kResonanceTableColumns + j, x - j, y - i};
}

// First along the column, then along the row.
double Blend(const double* table, const TableCell& cell) {
  const double* row = table + cell.at;
  const double* next = row + kResonanceTableColumns;
  const double low = row[0] + (row[1] - row[0]) * cell.fx;
  const double high = next[0] + (next[1] - next[0]) * cell.fx;
  return low + (high - low) * cell.fy;
}

}  // namespace

double LookupResonanceTable(const double* table, double bandwidth, double distance) {
  return Blend(table, Locate(bandwidth, distance));
}

void LookupResonanceResponse(double bandwidth, double distance, double* gain, double* phase) {
  const ResonanceTables& tables = Tables();
  const TableCell cell = Locate(bandwidth, distance);
  *gain = Blend(tables.gain.data(), cell);
  *phase = Blend(tables.phase.data(), cell);
}

void InitCubicWeightTable() {
  static std::once_flag once;
  std::call_once(once, [] {
    tkz::FillUniformCubicWeightTable(CubicWeightStorage(), tkz::CubicWeightRounding::kRoundedReciprocals);
    MarkCubicWeightTableBuilt();
  });
}

}  // namespace TKZ5
