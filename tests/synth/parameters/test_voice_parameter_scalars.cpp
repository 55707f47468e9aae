/*
 * Tests VoiceParameterScalars, a record of frame settings set by keyword. It checks what Reset
 * restores, and that SetValue and the direct setters clamp or round every value into its range. An
 * unknown keyword is refused.
 */
#include "synth/parameters/voice_parameter_scalars.h"

#include <gtest/gtest.h>

#include <cmath>

namespace TKZ5 {
namespace {

// Values are changed first, so the test proves Reset overwrites them rather than relying on the
// constructor.
TEST(VoiceParameterScalars, ResetValues) {
  VoiceParameterScalars set;
  set.SetValue(VoiceParameterScalars::kFrameSize, 1024.0f);
  set.SetValue(VoiceParameterScalars::kPulseSynthesis, 1.0f);
  set.Reset();
  EXPECT_EQ(set.windowType, 11);
  EXPECT_EQ(set.windowSize, 2.0f);
  EXPECT_EQ(set.frameSize, 256);
  EXPECT_EQ(set.overlap, 50.0f);
  EXPECT_EQ(set.pulseSynthesis, 0);
}

// Frame size rounds down to a power of two within 4..65536 (300 and 511.9 give 256). Window size
// stays within 1..64 and keeps fractions. Overlap stays within 0..50, and NaN gives 50. Window
// type is truncated into 0..12. Pulse synthesis is truncated into 0..1, so 0.5 gives 0.
TEST(VoiceParameterScalars, SettersApplyTheirLimits) {
  const struct {
    int32_t keyword;
    float value;
    float stored;
  } cases[] = {
      {VoiceParameterScalars::kFrameSize, 300.0f, 256.0f},   {VoiceParameterScalars::kFrameSize, 2.0f, 4.0f},
      {VoiceParameterScalars::kFrameSize, 1e6f, 65536.0f},   {VoiceParameterScalars::kFrameSize, 511.9f, 256.0f},
      {VoiceParameterScalars::kWindowSize, 100.0f, 64.0f},   {VoiceParameterScalars::kWindowSize, 3.5f, 3.5f},
      {VoiceParameterScalars::kWindowSize, 0.5f, 1.0f},      {VoiceParameterScalars::kWindowSize, -3.0f, 1.0f},
      {VoiceParameterScalars::kOverlap, 70.0f, 50.0f},       {VoiceParameterScalars::kOverlap, -5.0f, 0.0f},
      {VoiceParameterScalars::kOverlap, 12.5f, 12.5f},       {VoiceParameterScalars::kOverlap, NAN, 50.0f},
      {VoiceParameterScalars::kWindowType, 12.7f, 12.0f},    {VoiceParameterScalars::kWindowType, 13.0f, 12.0f},
      {VoiceParameterScalars::kWindowType, 200.0f, 12.0f},   {VoiceParameterScalars::kWindowType, -3.0f, 0.0f},
      {VoiceParameterScalars::kWindowType, 3.9f, 3.0f},      {VoiceParameterScalars::kPulseSynthesis, 1.0f, 1.0f},
      {VoiceParameterScalars::kPulseSynthesis, 0.5f, 0.0f},  {VoiceParameterScalars::kPulseSynthesis, 7.0f, 1.0f},
      {VoiceParameterScalars::kPulseSynthesis, -2.0f, 0.0f},
  };
  for (const auto& c : cases) {
    VoiceParameterScalars set;
    EXPECT_EQ(set.SetValue(c.keyword, c.value), 0);
    EXPECT_EQ(set.GetValue(c.keyword), c.stored) << c.keyword << " " << c.value;
  }
  // The direct setters keep the same ranges.
  VoiceParameterScalars set;
  set.SetWindowType(40);
  EXPECT_EQ(set.windowType, 12);
  set.SetWindowType(-1);
  EXPECT_EQ(set.windowType, 0);
  set.SetPulseSynthesis(5);
  EXPECT_EQ(set.pulseSynthesis, 1);
  set.SetPulseSynthesis(-5);
  EXPECT_EQ(set.pulseSynthesis, 0);
  // This record does not hold keyword 249: SetValue returns 1 and GetValue reads 0.
  EXPECT_EQ(set.SetValue(249, 1.0f), 1);
  EXPECT_EQ(set.GetValue(249), 0.0f);
}

}  // namespace
}  // namespace TKZ5
