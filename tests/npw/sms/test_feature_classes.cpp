#include <gtest/gtest.h>

#include <cmath>

#include "npw/sms/feature_classes.h"
#include "npw/sms/frame.h"

namespace NPW {
namespace {

using namespace FrameBits;

void WithBlock(CSMSFrame& frame, float pitch) {
  frame.Allocate(FrameLayout{FeatureBlock | Pitch}, 1);
  frame.pitch = pitch;
}

TEST(NpwFeatureClasses, MembershipRowsFollowTheSlotRule) {
  struct Case {
    FeatureRow row;
    int word;
    float value;
    int firstSlot;
    int count;
    float want[5];
  };
  const Case cases[] = {
      {FeatureRow::Level, 6, -50.0f, 0, 4, {0.5f, 0.5f, 0, 0}},
      {FeatureRow::Level, 6, -5.0f, 0, 4, {0, 0, 0, 1.0f}},
      {FeatureRow::Level, 6, -70.0f, 0, 4, {1.0f, 0, 0, 0}},
      // Word 10 = 0.5 lies between the breakpoints 0 and 1: slots 24 and 25 share it, g = f = 0.
      {FeatureRow::Word10, 10, 0.5f, 22, 5, {0, 0, 0.5f, 0.5f, 0}},
      {FeatureRow::Word9, 9, 2.25f, 10, 3, {0, 0.5f, 0.5f}},
      {FeatureRow::Word1, 1, NAN, 4, 3, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    CSMSFrame frame;
    WithBlock(frame, 200.0f);
    frame.featureBlock->Word(c.word) = c.value;
    float slots[kMembershipSlots];
    for (float& s : slots) s = -7.0f;  // guard values: other slots stay untouched
    for (int i = 0; i < c.count; ++i) slots[c.firstSlot + i] = 0.0f;
    FuzzifyFeature(frame, c.row, slots, 22050.0f);
    for (int i = 0; i < kMembershipSlots; ++i) {
      const bool own = i >= c.firstSlot && i < c.firstSlot + c.count;
      EXPECT_FLOAT_EQ(slots[i], own ? c.want[i - c.firstSlot] : -7.0f) << "slot " << i << " value " << c.value;
    }
  }
}

TEST(NpwFeatureClasses, InharmonicityOfThePeaks) {
  CSMSFrame frame;
  WithBlock(frame, 100.0f);
  frame.AllocatePeaks(3, PeakFrequencies);
  EXPECT_EQ(Inharmonicity(frame, 22050.0f), 1.0f);  // no positive frequency
  frame.peakFrequencies[0] = 110.0f;
  frame.peakFrequencies[1] = 190.0f;
  frame.peakFrequencies[2] = 300.0f;
  EXPECT_NEAR(Inharmonicity(frame, 22050.0f), (0.1f + 0.1f + 0.0f) / 3.0f, 1e-6);
  CSMSFrame unvoiced;
  WithBlock(unvoiced, 0.0f);
  EXPECT_EQ(Inharmonicity(unvoiced, 22050.0f), 1.0f);
}

TEST(NpwFeatureClasses, ScoresForVoicedAndUnvoicedFrames) {
  for (float pitch : {0.0f, 150.0f}) {
    CSMSFrame frame;
    WithBlock(frame, pitch);
    FeatureBlockRecord& b = *frame.featureBlock;
    b.Word(6) = -30.0f;
    b.Word(1) = 0.3f;
    b.Word(2) = 0.1f;
    b.Word(9) = 0.75f;
    b.Word(7) = 0.175f;
    b.Word(5) = 0.35f;
    b.Word(10) = 4.0f;
    ASSERT_EQ(frame.ComputeFeatureClasses(22050.0f), 0);
    ASSERT_TRUE(frame.Has(FeatureClasses));
    EXPECT_EQ(b.Word(8), 1.0f);  // no peaks
    const float* c = frame.featureClasses->values;
    // s10 = s11 = 0.5 (word 9), s13 = s14 = 0.5 (word 7), s16 = s17 = 0.5 (word 5), s3 = 0.
    EXPECT_NEAR(c[1], pitch == 0.0f ? 0.0 : 0.5 * 0.3 + 0.5 * 0.2 + 0.5 * 0.1, 1e-6);
    // Class 0: O = s1 = 1 - 10 / 17.3 (word 6), P5 = 0.5 x 0.05, s25 = 0.25 and g = 0.75 (word 10),
    // f = 0, Q = s20 = 1 (word 8 = 1).
    const double O = 1.0 - 10.0 / 17.3;
    const double c0 = O * 0.05 + 0.025 + (0.25 * 0.2 + 0.75) * 0.8 + 0.05;
    EXPECT_NEAR(c[0], pitch == 0.0f ? c0 / 3 : c0, 1e-5);
    for (int i = 1; i < 7; ++i) {
      EXPECT_GE(c[i], 0.0f);
      EXPECT_LE(c[i], 1.0f);
    }
  }
  // Class 0 = O x 0.05 + P5 + (s25 x 0.2 + g - f) x 0.8 + Q x 0.05, floored at 0 and never clamped above:
  // at its weights' largest (level below -60 dB: O = 1; word 9 at 1.5: s11 = 1; word 10 at 5 or more:
  // g = 1; no peaks, so the inharmonicity is 1: s20 = 1) it is 0.95, a third of that unvoiced; with the
  // level trend at -5 or below (f = 1) it is floored at 0. (0.95 is as far as the weights reach, so the
  // missing upper clamp itself cannot show.)
  struct Case {
    float pitch, word9, word10;
    double want;
  };
  for (const Case c : {Case{150.0f, 1.5f, 9.0f, 0.95}, Case{0.0f, 1.5f, 9.0f, 0.95 / 3.0},
                       Case{150.0f, 1.5f, 3.0f, 0.05 + 0.05 + (0.5 * 0.2 + 0.5) * 0.8 + 0.05},
                       Case{150.0f, 3.0f, -9.0f, 0.0}}) {
    CSMSFrame frame;
    WithBlock(frame, c.pitch);
    frame.featureBlock->Word(6) = -70.0f;
    frame.featureBlock->Word(9) = c.word9;
    frame.featureBlock->Word(10) = c.word10;
    frame.ComputeFeatureClasses(22050.0f);
    EXPECT_NEAR(frame.featureClasses->values[0], c.want, 1e-6) << c.pitch << " " << c.word9 << " " << c.word10;
  }
  // Without a feature block nothing happens.
  CSMSFrame bare;
  EXPECT_EQ(bare.ComputeFeatureClasses(22050.0f), 0);
  EXPECT_FALSE(bare.Has(FeatureClasses));
}

}  // namespace
}  // namespace NPW
