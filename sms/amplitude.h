#pragma once

namespace TKZ5 {

// Frame amplitudes are linear on the 16-bit scale: 32768 is 0 dB.
inline constexpr double kFullScale = 32768.0;
// ln(10) / 20: dB to natural-log units.
inline constexpr double kDbToNeper = 0.1151292546497;

// 20 log10(x / 32768) for x > 0, else -FLT_MAX (silence).
float AmplitudeToDB(float x);
// 32768 exp(d ln10/20) rounded to float, 0 for d at or below -FLT_MAX.
float DbToAmplitude(float d);

}  // namespace TKZ5
