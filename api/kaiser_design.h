#pragma once

// Kaiser-window design of the converter's low-pass filters: the window value, its Bessel function,
// the order estimate and the windowed-sinc low-pass that the converter's tap tables come from.
//
//   float taps[49];
//   TKZ5::DesignKaiserLowPass(49, 20947.5, 264600.0, 40.0, 0.9962, taps);  // symmetric, sum 0.9962
//
// Everything is computed in double precision and is deterministic: the same arguments give the same
// taps on every call and thread.

#include <cstdint>

namespace TKZ5 {

// The design helpers sum the Bessel series up to this term (21 terms): more than enough for the
// window parameters the converter uses (beta below 6).
inline constexpr int kKaiserBesselLastTerm = 20;

// Modified Bessel function of order 0 summed to lastTerm: 1 plus the sum for m = 1 .. lastTerm of
// ((x / 2)^m / m!)^2. The same series the window functions use (they sum 50 terms).
double BesselI0(double x, int lastTerm);

// m! as a double (1 for m below 2).
double Factorial(int m);

// Filter order for a stop-band attenuation (dB) and a transition width (radians per sample):
// truncation of (attenuation - 8) / (2.285 x width) + 1, raised to the next even number. 0 for a
// width that is not positive.
int32_t DesignKaiserOrder(double attenuationDb, double transitionWidth);

// Kaiser's beta for a stop-band attenuation in dB: 0.1102 (A - 8.7) above 50 dB,
// 0.5842 (A - 21)^0.4 + 0.07886 (A - 21) from 21 to 50 dB, 0 below (a rectangular window).
double KaiserBeta(double attenuationDb);

// I0(beta x sqrt(1 - (offset / halfLength)^2)) / I0(beta): the window at `offset` from its centre,
// 1 at the centre; 0 beyond halfLength or for a halfLength that is not positive (except at offset 0).
double KaiserWindowValue(double offset, double halfLength, double beta);

// Windowed-sinc low-pass of n taps (n >= 1) at `rate` Hz with its cut-off (half-amplitude point) at
// cutoffHz, windowed by a Kaiser window of the given attenuation spanning all n taps (half length
// (n - 1) / 2), then scaled so that the taps sum to targetSum. Symmetric: tap k equals tap n - 1 - k.
void DesignKaiserLowPass(int32_t n, double cutoffHz, double rate, double attenuationDb, double targetSum,
                         float* taps);

}  // namespace TKZ5
