#pragma once

#include <cstdint>

namespace TKZ5 {

// The 8-bit forms in which frame bodies may store peak and envelope arrays. Values are computed in
// double precision; conversions to a byte truncate toward zero.
namespace FrameCodec {

// Peak frequencies are held relative to the peak's index: v in [i, i + 2) maps onto 0..255.
uint8_t EncodePeakFrequency(float v, int32_t index);
float DecodePeakFrequency(uint8_t code, int32_t index);
// Magnitudes in dB: the wide range covers -100..100, the narrow one -100..0; 255 marks a missing value
// (10000) and anything out of range is stored as 0.
uint8_t EncodeMagnitude(float v, bool wideRange);
float DecodeMagnitude(uint8_t code, bool wideRange);
// Phases in radians over one turn.
uint8_t EncodePhase(float v);
float DecodePhase(uint8_t code);

}  // namespace FrameCodec
}  // namespace TKZ5
