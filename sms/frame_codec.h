#pragma once

// The 8-bit forms in which frame bodies of both families may store peak and envelope arrays (the
// "compact" peaks and envelope). One codec serves the engine's frames and the analysis side's frames;
// the two differ only in how a value becomes a byte, which each family names in a CodecRules value:
//
//   uint8_t code = tkz::frame_codec::EncodeMagnitude(-20.0f, /*wideRange=*/false, NPW::kCodecRules);
//   float back = tkz::frame_codec::DecodeMagnitude(code, false);   // -20 within one step of 100/254 dB
//
// Guarantees: a missing magnitude (10000) survives the round trip exactly; every other value comes back
// within one code step of what was stored (or as the bottom of the range when it was out of range).

#include <cstdint>

namespace tkz::frame_codec {

struct CodecRules {
  // The peak frequency's offset from its index is taken in single precision (else in double).
  bool peakOffsetInFloat;
  // A code is the value truncated through a 64-bit integer, keeping its low 8 bits; otherwise through a
  // 32-bit integer, a value no 32-bit integer can hold giving 0. Values no integer can hold give 0.
  bool truncateThroughInt64;
};

// Peak frequencies are held relative to the peak's index: v in [i, i + 2) maps onto 0..255.
uint8_t EncodePeakFrequency(float v, int32_t index, const CodecRules& rules);
float DecodePeakFrequency(uint8_t code, int32_t index);
// Magnitudes in dB: the wide range covers (-100, 100], the narrow one (-100, 0]; 255 marks a missing
// value (10000) and anything out of range is stored as 0.
uint8_t EncodeMagnitude(float v, bool wideRange, const CodecRules& rules);
float DecodeMagnitude(uint8_t code, bool wideRange);
// Phases in radians over one turn (a negative phase is first raised by one turn).
uint8_t EncodePhase(float v, const CodecRules& rules);
float DecodePhase(uint8_t code);

}  // namespace tkz::frame_codec

namespace TKZ5 {

// The engine's frames compute the peak offset in double and truncate through 32 bits.
inline constexpr tkz::frame_codec::CodecRules kCodecRules{false, false};

namespace FrameCodec {
inline uint8_t EncodePeakFrequency(float v, int32_t index) {
  return tkz::frame_codec::EncodePeakFrequency(v, index, kCodecRules);
}
inline uint8_t EncodeMagnitude(float v, bool wideRange) {
  return tkz::frame_codec::EncodeMagnitude(v, wideRange, kCodecRules);
}
inline uint8_t EncodePhase(float v) { return tkz::frame_codec::EncodePhase(v, kCodecRules); }
using tkz::frame_codec::DecodeMagnitude;
using tkz::frame_codec::DecodePeakFrequency;
using tkz::frame_codec::DecodePhase;
}  // namespace FrameCodec

}  // namespace TKZ5
