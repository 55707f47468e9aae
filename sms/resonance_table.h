#pragma once

namespace TKZ5 {

// Response of one EpR resonance relative to its peak, as a function of bandwidth and of the distance
// from its centre frequency. Rows are bandwidths 20 + 10 i Hz (20..1500), columns distances 5 j Hz
// (0..8000). Built from the resonator rule on first use (thread-safe) and constant afterwards.
inline constexpr int kResonanceTableRows = 149;
inline constexpr int kResonanceTableColumns = 1601;

// Row-major tables of kResonanceTableRows x kResonanceTableColumns doubles.
const double* ResonanceGainTable();
const double* ResonancePhaseTable();

// Bilinear look-up of either table at a bandwidth (Hz) and a distance from the centre (Hz, either sign).
double LookupResonanceTable(const double* table, double bandwidth, double distance);

// Both tables at once (one cell look-up).
void LookupResonanceResponse(double bandwidth, double distance, double* gain, double* phase);

// Fills the cubic weight table (synth/vqm/cubic_weight_table.h) once per process; later calls do nothing.
void InitCubicWeightTable();

}  // namespace TKZ5
