#pragma once

// Magnitude response of a real FIR filter, used to design and to check the decimation filters: the
// level in dB (relative to a gain of 1) at a frequency, the first frequency where the response falls
// below a level, and the highest level over a band. Double precision throughout; nothing is allocated.
//
//   double f3 = FirFirstCrossingHz(taps, n, 44100.0, -3.0);   // -3 dB point of a low-pass filter
//   double alias = FirPeakLevelDb(taps, n, 44100.0, 5512.5, 22050.0);

namespace NPW {

// 20 log10 |sum taps[k] e^(-i 2 pi f k / rate)|; -400 for a response of exactly 0.
double FirLevelDb(const float* taps, int count, double rate, double frequencyHz);

// The lowest frequency in (0, rate / 2] where the level first drops below levelDb, found on a grid of
// rate / 8192 and refined by bisection to 0.01 Hz; -1 when the level never drops below it.
double FirFirstCrossingHz(const float* taps, int count, double rate, double levelDb);

// The highest level over [fromHz, toHz] on a grid of rate / 16384.
double FirPeakLevelDb(const float* taps, int count, double rate, double fromHz, double toHz);

}  // namespace NPW
