#pragma once

// Equiripple (minimax) design of a linear-phase low-pass filter by the Remez exchange: among all
// symmetric filters of n taps, the one whose largest error, |H - 1| in the pass band and |H| in the
// stop band (equal weights), is smallest. The error then ripples with equal peaks across both bands.
//
//   float taps[21];
//   TKZ5::DesignEquirippleLowPass(21, 19845.0, 22050.0, 96000.0, 0.8253, taps);
//
// Short filters with a narrow transition band ripple strongly: their gain at DC is 1 plus or minus
// the ripple, which is what a design with that length and those band edges sounds like. Computed in
// double precision and deterministic; allocates while designing (only at set-up).

#include <cstdint>

namespace TKZ5 {

// Designs n taps (n odd, at least 3) passing 0 .. passEdgeHz and stopping stopEdgeHz .. rate / 2,
// then scales them to sum to targetSum. Symmetric: tap k equals tap n - 1 - k. Leaves taps untouched
// and returns false for arguments that describe no low-pass (even n, edges out of order).
bool DesignEquirippleLowPass(int32_t n, double passEdgeHz, double stopEdgeHz, double rate, double targetSum,
                             float* taps);

}  // namespace TKZ5
