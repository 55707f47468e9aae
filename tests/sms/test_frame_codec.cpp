/*
 * Checks the byte codecs for peak frequency, magnitude and phase, each mapping a float onto 0..255
 * by truncation and back. Values outside a range, and NaN phases, go to code 0.
 */
#include "sms/frame_codec.h"

#include <gtest/gtest.h>

#include <cmath>

namespace TKZ5::FrameCodec {
namespace {

TEST(FrameCodec, PeakFrequencyIsHeldRelativeToItsIndex) {
  // The offset from the index spans 2 over 255 steps: (3.5 - 3) / 2 * 255 = 63.75 truncates to 63,
  // and 1.999 gives 254.87, so 254.
  EXPECT_EQ(EncodePeakFrequency(3.5f, 3), 63);
  EXPECT_FLOAT_EQ(DecodePeakFrequency(63, 3), static_cast<float>(3 + 63 / 255.0 * 2));
  EXPECT_EQ(EncodePeakFrequency(0.0f, 0), 0);
  EXPECT_EQ(EncodePeakFrequency(1.999f, 0), 254);
  EXPECT_FLOAT_EQ(DecodePeakFrequency(255, 10), 12.0f);
}

TEST(FrameCodec, MagnitudeRanges) {
  struct Case { float value; bool wide; uint8_t code; float decoded; };
  // Code 255 means 10000 in both ranges. Narrow maps -100..0 and wide -100..100 onto 0..254, so
  // -50 narrow gives 50 / 100 * 254 = 127.
  const Case cases[] = {
      {10000.0f, false, 255, 10000.0f},
      {10000.0f, true, 255, 10000.0f},
      {5.0f, false, 0, -100.0f},          // above the narrow range
      {-100.0f, false, 0, -100.0f},       // the lower edge is excluded
      {0.0f, false, 254, 0.0f},
      {-50.0f, false, 127, static_cast<float>(127 / 254.0 * 100 - 100)},
      {100.0f, true, 254, 100.0f},
      {0.0f, true, 127, 0.0f},
      {150.0f, true, 0, -100.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeMagnitude(c.value, c.wide), c.code) << c.value << " wide " << c.wide;
    EXPECT_FLOAT_EQ(DecodeMagnitude(c.code, c.wide), c.decoded) << c.value << " wide " << c.wide;
  }
}

TEST(FrameCodec, PhaseWrapsNegativeValuesIntoOneTurn) {
  EXPECT_EQ(EncodePhase(0.0f), 0);
  EXPECT_EQ(EncodePhase(3.14159265f), 127);
  EXPECT_EQ(EncodePhase(-3.14159265f), 127);
  EXPECT_EQ(EncodePhase(-0.1f), static_cast<uint8_t>((6.283185307179586 - 0.1) / 6.283185307179586 * 255));
  EXPECT_FLOAT_EQ(DecodePhase(255), 6.2831853f);
  EXPECT_EQ(EncodePhase(NAN), 0);
}

}  // namespace
}  // namespace TKZ5::FrameCodec
