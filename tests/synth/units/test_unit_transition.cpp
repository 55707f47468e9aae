// The join state a note event carries: its built values, and what each reset keeps or gives back.

#include <gtest/gtest.h>

#include "base/curves/envelope.h"
#include "sms/frame.h"
#include "synth/units/unit_transition.h"

namespace {

using TKZ5::UnitTransition;

TEST(UnitTransition, BuiltWithRatesAndNoStorage) {
  UnitTransition t;
  EXPECT_EQ(t.sampleRate, 44100.0f);
  EXPECT_EQ(t.nyquist, 22050.0f);
  EXPECT_EQ(t.joinFrameA, nullptr);
  EXPECT_EQ(t.phaseCurveA1, nullptr);
  EXPECT_EQ(t.prepared, 0);
  // The phase memory comes with the engine's join storage, or on first use as an empty one.
  EXPECT_EQ(t.phaseMemory, nullptr);
  ASSERT_NE(t.EnsurePhaseMemory(), nullptr);
  for (int i : {0, 250, UnitTransition::kPhaseMemoryLength - 1}) EXPECT_EQ(t.phaseMemory[i], 100.0f);
}

TEST(UnitTransition, ResetKeepsOrReleasesStorage) {
  UnitTransition t;
  t.joinFrameA = std::make_unique<TKZ5::CSMSFrame>();
  t.joinFrameB = std::make_unique<TKZ5::CSMSFrame>();
  t.phaseCurveA1 = std::make_unique<TKZ5::CEnvelope>();
  t.prepared = 1;
  t.sampleRate = 48000.0f;
  t.newLeadLength = 12;
  t.EnsurePhaseMemory()[3] = 1.5f;
  const TKZ5::CSMSFrame* frame = t.joinFrameA.get();
  const float* memory = t.phaseMemory.get();

  t.Reset(0);
  EXPECT_EQ(t.prepared, 0);
  EXPECT_EQ(t.sampleRate, 44100.0f);
  EXPECT_EQ(t.newLeadLength, 0);
  EXPECT_EQ(t.joinFrameA.get(), frame);
  EXPECT_EQ(t.phaseMemory.get(), memory);

  t.Reset(1);
  EXPECT_EQ(t.joinFrameA, nullptr);
  EXPECT_EQ(t.joinFrameB, nullptr);
  EXPECT_EQ(t.phaseMemory, nullptr);
  EXPECT_NE(t.phaseCurveA1, nullptr);  // curves live until the transition is destroyed
  float* again = t.EnsurePhaseMemory();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[3], 100.0f);
}

}  // namespace
