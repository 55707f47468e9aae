/*
 * Turns peak frequencies, dB magnitudes and phases into single bytes and back. Each encoder scales
 * its value onto a code range and truncates it through ToByte under the family's CodecRules; the
 * decoders scale a code back identically for both families.
 */
#include "sms/frame_codec.h"

namespace tkz::frame_codec {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr float kMissing = 10000.0f;

// Truncation toward zero into a byte, as an integer store of the family's width would keep it.
uint8_t ToByte(double x, const CodecRules& rules) {
  if (rules.truncateThroughInt64) {
    // NaN, or a value outside the int64 range, fails this test and gives 0, which keeps the cast
    // defined.
    if (!(x > -9223372036854775808.0 && x < 9223372036854775808.0)) return 0;
    // Going through uint64 keeps the low 8 bits, so 300.7 truncates to 300 and is stored as 44.
    return static_cast<uint8_t>(static_cast<uint64_t>(static_cast<int64_t>(x)));
  }
  if (!(x > -2147483648.0 && x < 2147483648.0)) return 0;
  return static_cast<uint8_t>(static_cast<int32_t>(x));
}

}  // namespace

uint8_t EncodePeakFrequency(float v, int32_t index, const CodecRules& rules) {
  const double offset = rules.peakOffsetInFloat ? static_cast<double>(v - static_cast<float>(index))
                                                : static_cast<double>(v) - index;
  // At v = index + 1 the offset 1 scales to 127.5 and is stored as 127, which decodes to index +
  // 0.996.
  return ToByte(offset * 0.5 * 255.0, rules);
}

float DecodePeakFrequency(uint8_t code, int32_t index) { return static_cast<float>(code / 255.0 * 2.0 + index); }

uint8_t EncodeMagnitude(float v, bool wideRange, const CodecRules& rules) {
  if (v == kMissing) return 255;
  const double value = v;
  if (wideRange) return value > -100.0 && value <= 100.0 ? ToByte((value + 100.0) / 200.0 * 254.0, rules) : 0;
  return value > -100.0 && value <= 0.0 ? ToByte((value + 100.0) / 100.0 * 254.0, rules) : 0;
}

float DecodeMagnitude(uint8_t code, bool wideRange) {
  if (code == 255) return kMissing;
  return static_cast<float>(wideRange ? code / 254.0 * 200.0 - 100.0 : code / 254.0 * 100.0 - 100.0);
}

uint8_t EncodePhase(float v, const CodecRules& rules) {
  const double p = v < 0.0f ? v + kTwoPi : v;
  return ToByte(p / kTwoPi * 255.0, rules);
}

float DecodePhase(uint8_t code) { return static_cast<float>(code / 255.0 * kTwoPi); }

}  // namespace tkz::frame_codec
