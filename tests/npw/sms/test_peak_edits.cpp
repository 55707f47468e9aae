/*
 * Tests a frame's peak edits (frequency shift and stretch, shifting while keeping the spectral
 * shape, odd/even harmonic scaling, and magnitude modulation) and the line fits that skip missing
 * values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "npw/sms/frame.h"
#include "npw/sms/line_fit.h"

namespace NPW {
namespace {

using namespace FrameBits;

TEST(NpwPeakEdits, ShiftAndStretch) {
  CSMSFrame f;
  f.AllocatePeaks(11, Peaks);
  f.peakFrequencies[1] = 200.0f;
  f.peakFrequencies[10] = 1000.0f;
  // Adds 100 Hz to each nonzero frequency: 200 becomes 300.
  f.ShiftPeakFrequencies(1, 1, 1, 0, 100, nullptr, nullptr, 44100, 0);
  EXPECT_EQ(f.peakFrequencies[0], 0.0f);  // a zero frequency is no peak: it stays
  EXPECT_EQ(f.peakFrequencies[1], 300.0f);
  f.peakFrequencies[10] = 1000.0f;
  // A stretch of 0.01 takes the peak at index 10 from 1000 to 1100 Hz.
  f.ShiftPeakFrequencies(1, 1, 1, 0.01f, 0, nullptr, nullptr, 44100, 0);
  EXPECT_NEAR(f.peakFrequencies[10], 1100.0f, 1e-3);
}

TEST(NpwPeakEdits, KeepShapeResamplesTheOldMagnitudes) {
  CSMSFrame f;
  f.AllocatePeaks(2, Peaks);
  f.peakFrequencies[0] = 1000.0f;
  f.peakFrequencies[1] = 3000.0f;
  f.peakMagnitudes[0] = 1.0f;
  f.peakMagnitudes[1] = 3.0f;
  // A last argument of 1 keeps the shape: peak 0 moves from 1000 to 2000 Hz and takes its
  // magnitude from the line through (1000, 1) and (3000, 3).
  f.ShiftPeakFrequencies(1, 1, 1, 0, 1000, nullptr, nullptr, 44100, 1);
  EXPECT_NEAR(f.peakMagnitudes[0], 2.0f, 1e-4);  // the old line at 2000 Hz
}

TEST(NpwPeakEdits, OddEvenScalingAndModulation) {
  CSMSFrame f;
  f.AllocatePeaks(4, Peaks);
  for (int i = 0; i < 4; ++i) f.peakMagnitudes[i] = 8.0f;
  // Peak 0, the first harmonic, doubles to 16, and peak 1 halves to 4.
  f.ScaleOddEvenHarmonics(1, 0.5f, 2, nullptr, nullptr, 1);
  EXPECT_EQ(f.peakMagnitudes[0], 16.0f);
  EXPECT_EQ(f.peakMagnitudes[1], 4.0f);
  f.peakMagnitudes[2] = 0.0f;
  float ampPhase = static_cast<float>(M_PI / 2);
  float freqPhase = 0.0f;
  // At an amplitude phase of a quarter turn, peak 0 rises by a tenth, from 16 to 17.6. A zero
  // magnitude stays 0, and the phase advances by 5 * 2 pi / 100.
  f.ModulatePeaks(10, 5, 0, 0, 100, &ampPhase, &freqPhase);
  EXPECT_NEAR(f.peakMagnitudes[0], 17.6f, 1e-4);
  EXPECT_EQ(f.peakMagnitudes[2], 0.0f);
  EXPECT_NEAR(ampPhase, M_PI / 2 + 5 * 2 * M_PI / 100, 1e-5);
}

TEST(NpwLineFit, SkipsMissingValuesAndHandlesDegenerateSets) {
  const float x[] = {1, 2, 3};
  const float y[] = {1, 10000, 3};
  float offset = -1, slope = -1;
  // The 10000 at x = 2 is a missing value and is skipped, leaving (1, 1) and (3, 3): slope 1,
  // offset 0.
  FitLine(3, x, y, &offset, &slope);
  EXPECT_FLOAT_EQ(slope, 1.0f);
  EXPECT_NEAR(offset, 0.0f, 1e-6);
  // One valid point: no slope, the line is that value (no division by zero).
  const float one[] = {10000, 5, 10000};
  FitLine(3, x, one, &offset, &slope);
  EXPECT_EQ(slope, 0.0f);
  EXPECT_EQ(offset, 5.0f);
  // A null x array uses the indexes 0, 1 and 2 as x, with the missing middle again skipped: (0, 1)
  // and (2, 3) give slope 1.
  FitLineToIndexes(nullptr, 3, y, &offset, &slope);
  EXPECT_FLOAT_EQ(slope, 1.0f);
  const tkz::EnvelopePoint points[] = {{0.0, 7.0f}, {0.5, 1.0f}, {1.0, 2.0f}};
  FitLineToEnvelopePoints(3, points, &offset, &slope);  // the point at position 0 is not used
  // The remaining points (0.5, 1) and (1, 2) give slope 2.
  EXPECT_FLOAT_EQ(slope, 2.0f);
  const tkz::EnvelopePoint* list[] = {&points[0], &points[1], &points[2]};
  FitLineToEnvelopePointList(3, list, &offset, &slope);
  EXPECT_FLOAT_EQ(slope, 2.0f);
}

}  // namespace
}  // namespace NPW
