#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/frame.h"
#include "npw/sms/resonance.h"

namespace NPW {
namespace {

using namespace FrameBits;

TEST(NpwFrame, FreshFrameDefaults) {
  CSMSFrame f;
  EXPECT_EQ(f.mask, 0u);
  EXPECT_EQ(f.tag, MakeTag("FRM2"));
  EXPECT_EQ(f.windowType, 255);
  EXPECT_EQ(f.peakMagnitudeOffset, -200.0f);
  EXPECT_EQ(f.envelopeMagnitudeOffset, -200.0f);
  EXPECT_EQ(f.residualScale, -200.0f);
  EXPECT_EQ(f.sets[0].gain, 10000.0f);
  EXPECT_EQ(f.sets[0].slopeDepth, 10000.0f);
  EXPECT_EQ(f.sets[1].gain, 0.0f);
  for (const EpRSet& set : f.sets) {
    for (CResonance* slot : set.list) EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(set.epR[0], nullptr);
  }
}

TEST(NpwFrame, ZeroFillClearsExactlyOneFrameOfStorage) {
  constexpr size_t kGuard = 16;
  constexpr size_t kSize = sizeof(CSMSFrame);
  alignas(CSMSFrame) unsigned char storage[kGuard + kSize + kGuard];
  std::memset(storage, 0xA5, sizeof(storage));
  // The frame starts one guard past an aligned start, so the guard keeps the frame's alignment.
  static_assert(kGuard % alignof(CSMSFrame) == 0);
  CSMSFrame::ZeroFill(storage + kGuard);
  for (size_t i = 0; i < sizeof(storage); ++i) {
    const bool inside = i >= kGuard && i < kGuard + kSize;
    ASSERT_EQ(storage[i], inside ? 0x00 : 0xA5) << i;
  }
  auto* frame = new (storage + kGuard) CSMSFrame();
  EXPECT_EQ(frame->mask, 0u);
  EXPECT_EQ(frame->windowType, 255);
  EXPECT_EQ(frame->sets[0].gain, 10000.0f);
  ASSERT_EQ(frame->AllocateResonanceList(1, 2), 0);
  frame->~CSMSFrame();

  // The factory builds its frames the same way; deleting one through its chunk part releases it.
  CChunk* made = CSMSFrame::Create(MakeTag("FRM "));
  ASSERT_NE(made, nullptr);
  auto* created = static_cast<CSMSFrame*>(made);
  EXPECT_EQ(created->tag, MakeTag("FRM2"));
  EXPECT_EQ(created->residualScale, -200.0f);
  EXPECT_EQ(created->time, 0.0);
  delete made;
}

TEST(NpwFrame, PeakAllocationFillsAndGrows) {
  CSMSFrame f;
  ASSERT_EQ(f.AllocatePeaks(3, PeakMagnitudes), 0);
  EXPECT_EQ(f.mask, PeakMagnitudes);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.peakMagnitudes[i], 10000.0f);
  f.peakMagnitudes[0] = -1.0f;
  f.peakMagnitudes[2] = -3.0f;
  ASSERT_EQ(f.AllocatePeaks(5, PeakMagnitudes | PeakFrequencies), 0);
  EXPECT_EQ(f.peakCount, 5);
  EXPECT_EQ(f.peakMagnitudes[0], -1.0f);
  EXPECT_EQ(f.peakMagnitudes[2], -3.0f);
  EXPECT_EQ(f.peakMagnitudes[4], 0.0f);  // grown storage is extended with zeros
  EXPECT_EQ(f.peakFrequencies[4], 0.0f);
  CSMSFrame empty;
  EXPECT_EQ(empty.AllocatePeaks(0, PeakMagnitudes), 2);
  EXPECT_EQ(empty.mask, 0u);
}

TEST(NpwFrame, ResonanceListsAreCappedAndShrunk) {
  CSMSFrame f;
  ASSERT_EQ(f.AllocateResonanceList(0, 30), 0);
  EXPECT_EQ(f.sets[0].listCount, 25);
  EXPECT_TRUE(f.Has(ResonanceList0));
  for (CResonance* r : f.sets[0].list) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->centre, 1000.0);
    EXPECT_EQ(r->amplitude, -20.0);
    EXPECT_EQ(r->bandwidth, 200.0);
  }
  ASSERT_EQ(f.AllocateResonanceList(0, 3), 0);
  EXPECT_EQ(f.sets[0].listCount, 3);
  for (int i = 3; i < 25; ++i) EXPECT_EQ(f.sets[0].list[i], nullptr);

  CSMSFrame g;
  g.AllocateResonanceList(1, 0);
  g.AllocateVQLabels(0, 1);
  EXPECT_EQ(g.mask, 0u);
  FrameLayout layout;
  layout.mask = EpR1;
  layout.epRResonances[1] = 0;
  ASSERT_EQ(g.Allocate(layout, 1), 0);
  EXPECT_TRUE(g.Has(EpR1));
  EXPECT_EQ(g.sets[1].epRCount, 0);
  EXPECT_EQ(g.sets[1].epR[0], nullptr);
}

TEST(NpwFrame, FreeKeepsStoragePerComponentRule) {
  CSMSFrame f;
  f.AllocatePeaks(4, Peaks);
  f.AllocateVQLabels(5, 1);
  const float* magnitudes = f.peakMagnitudes.data();
  f.Free(PeakMagnitudes, 1);
  EXPECT_FALSE(f.Has(PeakMagnitudes));
  EXPECT_EQ(f.peakMagnitudes.data(), magnitudes);
  EXPECT_EQ(f.peakCount, 4);
  f.Free(VQLabels, 1);  // labels are released even in keep mode
  EXPECT_FALSE(static_cast<bool>(f.vqLabels));
  EXPECT_EQ(f.vqLabelCount, 0);
  f.Free(Peaks, 0);
  EXPECT_EQ(f.peakCount, 0);
  EXPECT_FALSE(static_cast<bool>(f.peakFrequencies));

  // Flags and the extra value survive every Free; window info returns to unset.
  FrameLayout layout;
  layout.mask = ExtraValue | PitchInCents | WindowType | WindowLength | Pitch;
  f.Allocate(layout, 1);
  f.extraValue = 4.0f;
  f.windowType = 3;
  f.windowLength = 512;
  f.pitch = 100.0f;
  f.Free(FullComponentMask | Flags, 0);
  EXPECT_EQ(f.mask, ExtraValue | PitchInCents);
  EXPECT_EQ(f.extraValue, 4.0f);
  EXPECT_EQ(f.windowType, 255);
  EXPECT_EQ(f.windowLength, 0);
  EXPECT_EQ(f.pitch, 0.0f);
}

TEST(NpwFrame, PitchUnits) {
  CSMSFrame f;
  f.mask = Pitch | PitchInCents;
  f.pitch = -FLT_MAX;
  EXPECT_EQ(f.GetPitchHz(), 0.0f);
  f.pitch = 1200.0f;
  EXPECT_FLOAT_EQ(f.GetPitchHz(), 880.0f);
  f.mask = Pitch;
  f.pitch = 220.0f;
  EXPECT_NEAR(f.GetPitchCents(), -1200.0f, 1e-3);
  f.pitch = 0.0f;
  EXPECT_EQ(f.GetPitchCents(), -FLT_MAX);
  f.ClearPitch();
  EXPECT_TRUE(f.Has(Pitch));
}

TEST(NpwFrame, RemovingListedResonances) {
  CSMSFrame f;
  f.AllocateResonanceList(0, 1);
  EXPECT_EQ(f.RemoveListedResonance(0, 1), 8);
  EXPECT_EQ(f.RemoveListedResonance(0, 0), 0);
  EXPECT_EQ(f.sets[0].listCount, 0);
  EXPECT_FALSE(f.Has(ResonanceList0));
  EXPECT_NE(f.sets[0].list[0], nullptr);  // kept for reuse

  f.AllocateResonanceList(1, 3);
  for (int i = 0; i < 3; ++i) f.sets[1].list[i]->Set(100.0 * (i + 1), -1.0 * i, 50.0);
  EXPECT_EQ(f.RemoveListedResonance(1, 0), 0);
  EXPECT_EQ(f.sets[1].listCount, 2);
  EXPECT_EQ(f.sets[1].list[0]->centre, 200.0);
  EXPECT_EQ(f.sets[1].list[1]->centre, 300.0);
}

TEST(NpwFrame, ExcitationFoldsIntoResonances) {
  CSMSFrame f;
  f.AllocateResonanceList(0, 1);
  f.AllocateEpR(0, 1);
  EpRSet& set = f.sets[0];
  set.gain = -3.0f;
  set.slopeDepth = 2.0f;
  set.slope = -0.001f;
  set.list[0]->Set(1000.0, -10.0, 100.0);
  const double term = f.ExcitationSlopeTerm(0, 1000.0f);
  EXPECT_NEAR(term, 2.0 * (std::exp(-1.0) - 1.0), 1e-6);
  EXPECT_EQ(f.ExcitationSlopeTerm(1, 1000.0f), 0.0);  // set 1 has no EpR
  f.UpdateResonanceGains(0);
  EXPECT_NEAR(set.list[0]->amplitude, -3.0 - 10.0 + term, 1e-5);
  EXPECT_FALSE(f.Has(EpR0));
}

TEST(NpwFrame, CopyCarriesEveryBlockAndList) {
  CSMSFrame a;
  FrameLayout layout;
  layout.mask = ModelBlocks | ValuePairList | ValueListB | Pitch | PitchInCents | Peaks | ResonanceList1 |
                EpR1 | EpRResidualEnvelope1;
  layout.peaks = 2;
  layout.valuePairList = 3;
  layout.valueListB = 4;
  layout.resonanceLists[1] = 2;
  layout.epRResonances[1] = 1;
  ASSERT_EQ(a.Allocate(layout, 1), 0);
  (*a.modelBlockA)[92] = 7;
  (*a.modelBlockC)[18] = 9;
  for (int i = 0; i < 3; ++i) {
    a.valuePairFirst[i] = 1.0f + i;
    a.valuePairSecond[i] = -1.0f - i;
  }
  (*a.valuePairBlock)[23] = 5.0f;
  a.valuePairValue2 = 42;
  for (int i = 0; i < 4; ++i) a.valueListB[i] = 0.5f * i;
  a.pitch = 300.0f;
  a.sets[1].list[1]->Set(1500.0, -7.0, 80.0);
  a.sets[1].slope = 0.25f;
  a.sets[1].residualEnvelope->SetValue(0.5, -4.0f);
  a.time = 1.5;

  CSMSFrame b;
  ASSERT_EQ(a.CopyTo(b, FullComponentMask, 1), 0);
  EXPECT_EQ(b.mask, a.mask);
  EXPECT_EQ((*b.modelBlockA)[92], 7u);
  EXPECT_EQ((*b.modelBlockC)[18], 9u);
  EXPECT_EQ(b.valuePairCount, 3);
  EXPECT_EQ(b.valuePairSecond[2], -3.0f);
  EXPECT_EQ((*b.valuePairBlock)[23], 5.0f);
  EXPECT_EQ(b.valuePairValue2, 42);
  ASSERT_EQ(b.valueListBCount, 4);
  EXPECT_EQ(b.valueListB[3], 1.5f);
  EXPECT_EQ(b.pitch, 300.0f);
  EXPECT_EQ(b.sets[1].list[1]->centre, 1500.0);
  EXPECT_EQ(b.sets[1].slope, 0.25f);
  EXPECT_NEAR(b.sets[1].residualEnvelope->GetValue(0.5), -4.0f, 1e-6);
  EXPECT_EQ(b.time, 1.5);

  // A target holding more peaks keeps none of them behind the copied count.
  CSMSFrame big;
  big.AllocatePeaks(8, Peaks);
  ASSERT_EQ(a.CopyTo(big, Peaks, 0), 0);
  EXPECT_EQ(big.peakCount, 2);
}

TEST(NpwFrame, EnvelopePhaseInterpolatesAlongTheShorterArc) {
  CSMSFrame f;
  f.AllocateEnvelope(3, EnvelopePhases, 1);
  f.envelopePhases[0] = 6.2f;
  f.envelopePhases[1] = 0.1f;
  f.envelopePhases[2] = 1.0f;
  const double expected = WrapPhase(0.5 * ((0.1 + 2 * M_PI) - 6.2) + 6.2);
  EXPECT_NEAR(f.GetEnvelopePhase(0.5), expected, 1e-5);
  EXPECT_NEAR(f.GetEnvelopePhase(1.5), 0.55, 1e-5);
  // Positions beyond the array read its ends instead of memory past it.
  EXPECT_NEAR(f.GetEnvelopePhase(50.0), 1.0, 1e-6);
  EXPECT_NEAR(f.GetEnvelopePhase(-3.0), 6.2, 1e-6);
  CSMSFrame none;
  EXPECT_EQ(none.GetEnvelopePhase(1.0), 0.0f);
}

TEST(NpwFrameHelpers, PhaseLevelAndAbsolute) {
  EXPECT_NEAR(PhaseDifference(0.1, 6.2), 0.1 + 2 * M_PI - 6.2, 1e-12);
  EXPECT_NEAR(PhaseDifference(10.0, 0.0), 10.0 - 2 * M_PI, 1e-12);
  EXPECT_EQ(PhaseDifference(1.0, 0.5), 0.5);
  EXPECT_EQ(AbsValue(-2.5), 2.5);
  EXPECT_EQ(AbsValue(3.0), 3.0);
  EXPECT_EQ(DbToAmplitude(0.0f), 32768.0f);
  EXPECT_NEAR(DbToAmplitude(-6.0206f), 16384.0f, 0.1f);
  EXPECT_EQ(DbToAmplitude(-FLT_MAX), 0.0f);
}

}  // namespace
}  // namespace NPW

namespace NPW {
namespace {

using namespace FrameBits;

TEST(NpwFrame, LighterCopyAndSetAllocation) {
  CSMSFrame a;
  EXPECT_EQ(a.CopyComponents(nullptr, FullComponentMask), 5);
  ASSERT_EQ(a.AllocateEpR(1, 1), 0);
  ASSERT_NE(a.sets[1].epR[0], nullptr);
  EXPECT_EQ(a.sets[1].epRCount, 1);
  EXPECT_EQ(a.sets[1].epR[0]->centre, 1000.0);
  a.sets[1].gain = -7.0f;
  // Freeing a set's EpR keeps its excitation values; in keep mode its resonance object stays too.
  a.Free(EpR1, 1);
  EXPECT_EQ(a.sets[1].epRCount, 0);
  EXPECT_NE(a.sets[1].epR[0], nullptr);
  EXPECT_EQ(a.sets[1].gain, -7.0f);
  ASSERT_EQ(a.AllocateEpR(1, 1), 0);
  a.Free(EpR1, 0);
  EXPECT_EQ(a.sets[1].epR[0], nullptr);

  CSMSFrame labels;
  ASSERT_EQ(labels.AllocateVQLabels(3, 1), 0);
  EXPECT_EQ(labels.vqLabels[2], -1);
  // The lighter copy leaves the pitch unit of the target alone.
  CSMSFrame source;
  source.mask = Pitch | PitchInCents;
  source.pitch = 300.0f;
  CSMSFrame target;
  ASSERT_EQ(source.CopyComponents(&target, FullComponentMask), 0);
  EXPECT_EQ(target.pitch, 300.0f);
  EXPECT_FALSE(target.Has(PitchInCents));
}

}  // namespace
}  // namespace NPW

namespace NPW {
namespace {

using namespace FrameBits;

// A frame whose four lists hold n values each (value list A, the pair list, value list B, VQ labels),
// every value telling its list, its index and `tag`.
void FillLists(CSMSFrame& frame, int32_t n, float tag) {
  FrameLayout layout;
  layout.mask = ValueListA | ValuePairList | ValueListB | VQLabels;
  layout.valueListA = layout.valuePairList = layout.valueListB = layout.vqLabels = n;
  frame.Free(layout.mask, 0);
  ASSERT_EQ(frame.Allocate(layout, 1), 0);
  for (int32_t i = 0; i < n; ++i) {
    frame.valueListA[i] = tag + i;
    frame.valuePairFirst[i] = tag + 100 + i;
    frame.valuePairSecond[i] = tag + 200 + i;
    frame.valueListB[i] = tag + 300 + i;
    frame.vqLabels[i] = static_cast<int32_t>(tag) + 400 + i;
  }
  (*frame.valuePairBlock)[3] = tag;
  frame.valuePairValue1 = static_cast<int32_t>(tag);
}

// CopyTo into a frame that already holds the lists: the target ends with exactly the source's counts
// and values, whether its own lists were shorter or longer.
TEST(NpwFrame, CopyReplacesListsOfEverySize) {
  for (const int32_t targetCount : {2, 5, 9}) {
    CSMSFrame source, target;
    FillLists(source, 5, 1000.0f);
    FillLists(target, targetCount, 5000.0f);
    ASSERT_EQ(source.CopyTo(target, FullComponentMask, 0), 0);
    ASSERT_EQ(target.valueListACount, 5) << targetCount;
    ASSERT_EQ(target.valuePairCount, 5) << targetCount;
    ASSERT_EQ(target.valueListBCount, 5) << targetCount;
    ASSERT_EQ(target.vqLabelCount, 5) << targetCount;
    for (int32_t i = 0; i < 5; ++i) {
      EXPECT_EQ(target.valueListA[i], 1000.0f + i) << targetCount;
      EXPECT_EQ(target.valuePairFirst[i], 1100.0f + i) << targetCount;
      EXPECT_EQ(target.valuePairSecond[i], 1200.0f + i) << targetCount;
      EXPECT_EQ(target.valueListB[i], 1300.0f + i) << targetCount;
      EXPECT_EQ(target.vqLabels[i], 1400 + i) << targetCount;
    }
    EXPECT_EQ((*target.valuePairBlock)[3], 1000.0f);
    EXPECT_EQ(target.valuePairValue1, 1000);
  }
}

// A residual requested with no samples cannot be provided: Allocate reports 4 and the residual stays
// absent (it used to be marked present with no samples); the other groups are still provided.
TEST(NpwFrame, AllocatingAnEmptyResidualFails) {
  for (const int32_t count : {0, -3}) {
    CSMSFrame frame;
    FrameLayout layout;
    layout.mask = Residual | Pitch;
    layout.residualSamples = count;
    EXPECT_EQ(frame.Allocate(layout, 1), 4) << count;
    EXPECT_FALSE(frame.Has(Residual)) << count;
    EXPECT_EQ(frame.residualCount, 0);
    EXPECT_TRUE(frame.Has(Pitch));
  }
  // A frame marked with a residual of no samples (as one made by hand may be) still copies: the copy
  // simply has no residual.
  CSMSFrame empty, target;
  empty.mask |= Residual | Pitch;
  empty.pitch = 5.0f;
  EXPECT_EQ(empty.CopyTo(target, Residual | Pitch, 1), 0);
  EXPECT_FALSE(target.Has(Residual));
  EXPECT_EQ(target.pitch, 5.0f);
  // A residual with samples is provided as before.
  CSMSFrame frame;
  FrameLayout layout;
  layout.mask = Residual;
  layout.residualSamples = 3;
  EXPECT_EQ(frame.Allocate(layout, 1), 0);
  EXPECT_TRUE(frame.Has(Residual));
  EXPECT_EQ(frame.residualCount, 3);
}

}  // namespace
}  // namespace NPW
