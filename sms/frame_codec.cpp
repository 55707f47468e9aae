#include "sms/frame_codec.h"

namespace TKZ5::FrameCodec {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr float kMissing = 10000.0f;

// Truncation toward zero into a byte (wrapping as an integer store would); values that no integer can
// hold give 0.
uint8_t ToByte(double x) {
  if (!(x > -2147483648.0 && x < 2147483648.0)) return 0;
  return static_cast<uint8_t>(static_cast<int32_t>(x));
}

}  // namespace

uint8_t EncodePeakFrequency(float v, int32_t index) { return ToByte((static_cast<double>(v) - index) * 0.5 * 255.0); }

float DecodePeakFrequency(uint8_t code, int32_t index) {
  return static_cast<float>(index + code / 255.0 * 2.0);
}

uint8_t EncodeMagnitude(float v, bool wideRange) {
  if (v == kMissing) return 255;
  const double value = v;
  if (wideRange) return value > -100.0 && value <= 100.0 ? ToByte((value + 100.0) / 200.0 * 254.0) : 0;
  return value > -100.0 && value <= 0.0 ? ToByte((value + 100.0) / 100.0 * 254.0) : 0;
}

float DecodeMagnitude(uint8_t code, bool wideRange) {
  if (code == 255) return kMissing;
  return static_cast<float>(wideRange ? code / 254.0 * 200.0 - 100.0 : code / 254.0 * 100.0 - 100.0);
}

uint8_t EncodePhase(float v) {
  const double p = v < 0.0f ? v + kTwoPi : v;
  return ToByte(p / kTwoPi * 255.0);
}

float DecodePhase(uint8_t code) { return static_cast<float>(code / 255.0 * kTwoPi); }

}  // namespace TKZ5::FrameCodec
