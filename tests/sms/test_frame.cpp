/*
 * Tests CSMSFrame storage and copying. Allocate and the Allocate* helpers set the mask bits of the
 * components they create; Free clears them. Free's keep-storage flag lets a later Allocate of the
 * same or a smaller shape reuse arrays, resonance objects and curve members, and ReserveStorage
 * makes that storage ahead without setting any bit. CopyTo and CopyComponentsTo carry values,
 * arrays and curves between frames while only reading the source. Further tests cover
 * FrameArray::Fill, resonance sorting and removal, Reset and feature classification against a
 * CCodebook.
 */
#include "sms/frame.h"
#include "voicedb/codebook.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/curves/envelope.h"
#include "sms/resonance.h"
#include "synth/units/frame_read_settings.h"

namespace TKZ5 {
namespace {

using namespace FrameBits;

// Copies the first n elements so whole arrays can be compared as vectors.
std::vector<float> Values(const FrameArray<float>& array, int n) { return {array.data(), array.data() + n}; }

// Fill against an element-by-element reference: it writes the first min(n, capacity) elements and
// leaves the rest; zero (cleared in one go), negative zero and other values alike.
TEST(SpectralFrame, ArrayFillWritesTheFirstElementsUpToCapacity) {
  struct Case {
    int32_t n;
    float value;
  };
  // The counts are 0, negative, below capacity 9, at it and above it, with zero, negative zero and
  // other values.
  const Case cases[] = {{0, 0.0f}, {-3, 0.0f}, {5, 0.0f}, {9, 0.0f}, {12, 0.0f}, {5, -0.0f}, {12, -0.0f}, {7, 2.5f},
                        {12, -1.0f}};
  for (const Case& c : cases) {
    FrameArray<float> array;
    ASSERT_TRUE(array.Replace(9));
    std::vector<float> expected(9);
    // Every element starts distinct from any fill value, so untouched elements can be told apart.
    for (int i = 0; i < 9; ++i) array[i] = expected[static_cast<size_t>(i)] = 100.0f + static_cast<float>(i);
    for (int i = 0; i < c.n && i < 9; ++i) expected[static_cast<size_t>(i)] = c.value;
    array.Fill(c.n, c.value);
    for (int i = 0; i < 9; ++i) {
      // -0.0f compares equal to 0.0f, so only the sign bit shows whether negative zero was written
      // rather than a cleared zero.
      EXPECT_EQ(std::signbit(array[i]), std::signbit(expected[static_cast<size_t>(i)])) << "n " << c.n << " at " << i;
      EXPECT_EQ(array[i], expected[static_cast<size_t>(i)]) << "n " << c.n << " value " << c.value << " at " << i;
    }
  }
  FrameArray<float> empty;
  // A FrameArray without storage tests false, and Fill writes nothing into it.
  empty.Fill(4, 0.0f);  // no storage: nothing written
  EXPECT_FALSE(empty);
}

// An element type whose default value is not all zero bytes: filling with that default writes the
// default, not zero bytes; a value of zero bytes clears.
TEST(SpectralFrame, ArrayFillWithANonZeroDefaultWritesThatValue) {
  struct Point {
    float x = 1.5f;
    int32_t y = -2;
  };
  FrameArray<Point> array;
  ASSERT_TRUE(array.Replace(6));
  for (int i = 0; i < 6; ++i) array[i] = Point{9.0f, 9};
  // Point{} is 1.5 and -2, so the first four become that and not zero bytes. Elements 4 and 5 keep
  // 9.
  array.Fill(4, Point{});
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(array[i].x, i < 4 ? 1.5f : 9.0f) << "at " << i;
    EXPECT_EQ(array[i].y, i < 4 ? -2 : 9) << "at " << i;
  }
  // A zero value clears only the first two elements. Elements 2 and 3 keep the default written
  // before.
  array.Fill(2, Point{0.0f, 0});
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(array[i].x, i < 2 ? 0.0f : 1.5f) << "at " << i;
    EXPECT_EQ(array[i].y, i < 2 ? 0 : -2) << "at " << i;
  }
}

TEST(SpectralFrame, StartsEmptyWithUnsetMarkers) {
  CSMSFrame frame;
  EXPECT_EQ(frame.tag, MakeTag("FRM2"));
  EXPECT_EQ(frame.mask, 0u);
  EXPECT_EQ(frame.level10, -200.0f);
  EXPECT_EQ(frame.level11, -200.0f);
  EXPECT_EQ(frame.level12, -200.0f);
  EXPECT_EQ(frame.markerByte, 255);
  EXPECT_EQ(frame.epRGain, 10000.0f);
  EXPECT_EQ(frame.epRSlopeDepth, 10000.0f);
  EXPECT_EQ(frame.resonanceCount, 0);
  EXPECT_EQ(frame.epRResonanceCount, 0);
  EXPECT_EQ(frame.readSettings, nullptr);
}

TEST(SpectralFrame, AllocatesZeroFilledPeaksWithMissingMagnitudes) {
  CSMSFrame frame;
  // The mask gains exactly the peak bits. New magnitudes start at 10000, while frequencies and
  // phases start at zero.
  ASSERT_EQ(frame.AllocatePeaks(4, kPeaks, 1), 0);
  EXPECT_EQ(frame.mask, kPeaks);
  EXPECT_EQ(frame.peakCount, 4);
  EXPECT_EQ(Values(frame.peakMagnitudes, 4), std::vector<float>(4, 10000.0f));
  EXPECT_EQ(Values(frame.peakFrequencies, 4), std::vector<float>(4, 0.0f));
  EXPECT_EQ(Values(frame.peakPhases, 4), std::vector<float>(4, 0.0f));
}

TEST(SpectralFrame, GrowingPresentPeaksKeepsOldValuesAndAppendsZeros) {
  CSMSFrame frame;
  ASSERT_EQ(frame.AllocatePeaks(4, kPeakFrequencies | kPeakMagnitudes, 1), 0);
  for (int i = 0; i < 4; ++i) {
    frame.peakFrequencies[i] = 100.0f * (i + 1);
    frame.peakMagnitudes[i] = -1.0f * i;
  }
  // Growing arrays that are already present keeps their values. New slots are zero, even for
  // magnitudes, unlike the 10000 of a fresh allocation.
  ASSERT_EQ(frame.AllocatePeaks(6, kPeakFrequencies | kPeakMagnitudes, 1), 0);
  EXPECT_EQ(frame.peakCount, 6);
  EXPECT_EQ(Values(frame.peakFrequencies, 6), (std::vector<float>{100, 200, 300, 400, 0, 0}));
  EXPECT_EQ(Values(frame.peakMagnitudes, 6), (std::vector<float>{0, -1, -2, -3, 0, 0}));
}

TEST(SpectralFrame, PeaksShrunkAndGrownAgainReuseTheirStorage) {
  CSMSFrame frame;
  ASSERT_EQ(frame.AllocatePeaks(8, kPeakFrequencies | kPeakMagnitudes, 1), 0);
  for (int i = 0; i < 8; ++i) frame.peakFrequencies[i] = 100.0f * (i + 1);
  // Freed with its storage kept, then given fewer peaks (as a work frame read again every frame).
  ASSERT_EQ(frame.Free(kAll, 1, 0), 0);
  ASSERT_EQ(frame.AllocatePeaks(4, kPeakFrequencies | kPeakMagnitudes, 1), 0);
  ASSERT_EQ(frame.peakCount, 4);
  for (int i = 0; i < 4; ++i) frame.peakFrequencies[i] = 50.0f * (i + 1);
  // Growing from 4 to 6 inside the capacity of 8 must not bring back the stale 500 and 600 still
  // in that storage; slots 4 and 5 read 0.
  ASSERT_EQ(frame.AllocatePeaks(6, kPeakFrequencies | kPeakMagnitudes, 1), 0);
  EXPECT_EQ(frame.peakCount, 6);
  EXPECT_EQ(frame.peakFrequencies.capacity(), 8);  // the storage of 8 serves again
  EXPECT_EQ(Values(frame.peakFrequencies, 6), (std::vector<float>{50, 100, 150, 200, 0, 0}));
}

TEST(SpectralFrame, EnvelopeArraysGrowOnlyWhenANewArrayIsAsked) {
  CSMSFrame frame;
  ASSERT_EQ(frame.AllocateEnvelope(4, kEnvelopeMagnitudes, 1), 0);
  frame.envelopeMagnitudes[0] = 7.0f;
  const float* before = frame.envelopeMagnitudes.data();
  // Present arrays keep their size.
  ASSERT_EQ(frame.AllocateEnvelope(8, kEnvelopeMagnitudes, 1), 0);
  EXPECT_EQ(frame.envelopeCount, 4);
  EXPECT_EQ(frame.envelopeMagnitudes.data(), before);
  // A new phase array at a larger count reallocates both; old magnitudes are dropped.
  ASSERT_EQ(frame.AllocateEnvelope(8, kEnvelopeArrays, 1), 0);
  EXPECT_EQ(frame.envelopeCount, 8);
  EXPECT_EQ(frame.mask & kEnvelopeArrays, kEnvelopeArrays);
  EXPECT_EQ(frame.envelopeMagnitudes.capacity(), 8);
  EXPECT_EQ(frame.envelopePhases.capacity(), 8);
  EXPECT_EQ(frame.envelopeMagnitudes[0], 0.0f);
}

TEST(SpectralFrame, CountsBelowOneInTheGrowingCaseAreRefused) {
  struct Case { uint64_t bits; int expected; };
  const Case cases[] = {{kPeaks, 2}, {kEnvelopeArrays, 3}, {kResidual, 4}};
  for (const Case& c : cases) {
    CSMSFrame frame;
    // The stored counts are set below the requested -1, so the request takes the growing path.
    // Each component then refuses with its own code (2 peaks, 3 envelope, 4 residual) and leaves
    // its bits clear.
    frame.peakCount = frame.envelopeCount = frame.residualCount = -3;  // only a corrupt count is below
    FrameLayout layout;
    layout.mask = c.bits;
    layout.peaks = layout.envelopePoints = layout.residualSamples = -1;
    EXPECT_EQ(frame.Allocate(layout, 1), c.expected) << c.bits;
    EXPECT_EQ(frame.mask & c.bits, 0u) << c.bits;
  }
}

TEST(SpectralFrame, NewCurveMembersAreSetUpAsTheirComponentAsks) {
  struct Case {
    uint64_t bit;
    // A pointer to member lets one loop run the same checks on both curve members.
    CEnvelope* CSMSFrame::*member;
    uint8_t interpolation;
    float minimum;
    float maximum;
    bool setUpAgainWhenKept;  // a member kept from before is set up again when the bit returns
  };
  // The fourth envelope, once kept, keeps whatever set-up it last had. The EpR residual envelope
  // is set up again to its own range each time its bit returns.
  const Case cases[] = {
      {kFourthEnvelope, &CSMSFrame::fourthEnvelope, 3, -20000.0f, 20000.0f, false},
      {kEpRResidualEnvelope, &CSMSFrame::epRResidualEnvelope, 1, -100.0f, 10.0f, true},
  };
  for (const Case& c : cases) {
    CSMSFrame frame;
    FrameLayout layout;
    layout.mask = c.bit;
    ASSERT_EQ(frame.Allocate(layout, 1), 0);
    CEnvelope* member = frame.*c.member;
    ASSERT_NE(member, nullptr);
    // Both members get storage 3 and default 0. Only the interpolation and the range differ.
    EXPECT_EQ(member->GetStorage(), 3) << c.bit;
    EXPECT_EQ(member->GetInterpolation(), c.interpolation) << c.bit;
    EXPECT_EQ(member->GetMinimum(), c.minimum) << c.bit;
    EXPECT_EQ(member->GetMaximum(), c.maximum) << c.bit;
    EXPECT_EQ(member->GetDefault(), 0.0f) << c.bit;
    // Another set-up (as a read curve brings), the bit freed with the member kept, then asked again.
    member->Setup(3, 1, 0, -1.0f, 1.0f, 0.0f, 2, 0, 0);
    ASSERT_EQ(frame.Free(c.bit, 1, 0), 0);
    ASSERT_EQ(frame.Allocate(layout, 1), 0);
    // Free with storage kept leaves the same object in place.
    ASSERT_EQ(frame.*c.member, member) << c.bit;
    EXPECT_EQ(member->GetMinimum(), c.setUpAgainWhenKept ? c.minimum : -1.0f) << c.bit;
    EXPECT_EQ(member->GetInterpolation(), c.setUpAgainWhenKept ? c.interpolation : 0) << c.bit;
  }
}

TEST(SpectralFrame, ResonanceRequestsAreCutToTheTable) {
  CSMSFrame frame;
  ASSERT_EQ(frame.AllocateResonanceList(0, 30, 1), 0);
  // A request for 30 is cut to the 25 slots, and every slot holds an object.
  EXPECT_EQ(frame.resonanceCount, 25);
  for (int i = 0; i < 25; ++i) EXPECT_NE(frame.resonances[i], nullptr);
  CSMSFrame empty;
  // A count of zero still sets the list bit.
  ASSERT_EQ(empty.AllocateResonanceList(0, 0, 1), 0);
  EXPECT_EQ(empty.resonanceCount, 0);
  EXPECT_TRUE(empty.mask & kResonanceList);
  ASSERT_EQ(frame.AllocateEpRResonances(0, 5, 1), 0);
  // The EpR group holds a single resonance, so 5 is cut to 1.
  EXPECT_EQ(frame.epRResonanceCount, 1);
  EXPECT_NE(frame.epRResonances[0], nullptr);
}

TEST(SpectralFrame, FreeingEverythingKeepsValue20AndResetsMarkers) {
  CSMSFrame frame;
  FrameLayout layout;
  // All components except the five curve members are allocated with small sizes.
  layout.mask = kAll & ~(kSineEnvelope | kSpectralEnvelope | kWarpMarkers | kFourthEnvelope | kEpRResidualEnvelope);
  layout.peaks = 3;
  layout.envelopePoints = 5;
  layout.residualSamples = 7;
  layout.intList = 2;
  layout.resonances = 2;
  ASSERT_EQ(frame.Allocate(layout, 1), 0);
  frame.value20 = 3.5f;
  frame.markerByte = 4;
  frame.pitch = 100.0f;
  // Free(kAll, 0, 0) keeps only value20 and its bit and resets markerByte to 255. Unlike the
  // constructed -200, pitch and level10 become 0.
  ASSERT_EQ(frame.Free(kAll, 0, 0), 0);
  EXPECT_EQ(frame.mask, kValue20);
  EXPECT_EQ(frame.value20, 3.5f);
  EXPECT_EQ(frame.markerByte, 255);
  EXPECT_EQ(frame.pitch, 0.0f);
  EXPECT_EQ(frame.level10, 0.0f);
  EXPECT_EQ(frame.peakCount, 0);
  EXPECT_FALSE(frame.peakMagnitudes);
  EXPECT_EQ(frame.resonanceCount, 0);
  // Free does not delete resonance objects unless its third argument asks for it.
  EXPECT_NE(frame.resonances[0], nullptr);  // objects stay in their slots for reuse
}

TEST(SpectralFrame, FreeWithKeepStorageLetsTheSameShapeReuseItsArrays) {
  CSMSFrame frame;
  ASSERT_EQ(frame.AllocatePeaks(16, kPeaks, 1), 0);
  const float* frequencies = frame.peakFrequencies.data();
  const float* magnitudes = frame.peakMagnitudes.data();
  ASSERT_EQ(frame.Free(kAll, 1, 0), 0);
  EXPECT_EQ(frame.mask, 0u);
  ASSERT_EQ(frame.AllocatePeaks(16, kPeaks, 1), 0);
  EXPECT_EQ(frame.peakFrequencies.data(), frequencies);
  EXPECT_EQ(frame.peakMagnitudes.data(), magnitudes);
  // Reused storage is filled again: the last magnitude is back at 10000.
  EXPECT_EQ(frame.peakMagnitudes[15], 10000.0f);
}

// Work frames of the render path are reserved once and then refilled every frame with whatever a unit
// brings: up to the reserved sizes nothing may be allocated, and every component starts as fresh.
TEST(SpectralFrame, ReservedStorageServesLaterFramesWithoutGrowing) {
  CSMSFrame frame;
  FrameLayout room;
  room.mask = kPeaks | kEnvelopeArrays | kFeatureBlock | kBlocks27 | kResonanceList | kEpR;
  room.peaks = 64;
  room.envelopePoints = 32;
  room.resonances = CSMSFrame::kResonanceSlots;
  room.epRResonances = 1;
  // Reserving makes storage only. The mask and counts stay zero, so nothing reads as present.
  ASSERT_EQ(frame.ReserveStorage(room), 0);
  EXPECT_EQ(frame.mask, 0u);
  EXPECT_EQ(frame.peakCount, 0);
  const float* frequencies = frame.peakFrequencies.data();
  const float* phases = frame.envelopePhases.data();
  const FrameFeatureBlock* features = frame.featureBlock.get();
  CResonance* last = frame.resonances[CSMSFrame::kResonanceSlots - 1];
  ASSERT_NE(last, nullptr);

  // Frames of 17 and then 18 peaks, freed with their storage kept in between (a count above the last
  // one used to take fresh storage).
  for (int32_t peaks : {17, 18, 64}) {
    FrameLayout layout;
    layout.mask = kPeaks | kEnvelopeArrays | kFeatureBlock | kBlocks27 | kResonanceList | kEpR;
    layout.peaks = peaks;
    layout.envelopePoints = 32;
    layout.resonances = CSMSFrame::kResonanceSlots;
    layout.epRResonances = 1;
    ASSERT_EQ(frame.Allocate(layout, 1), 0) << peaks;
    EXPECT_EQ(frame.peakCount, peaks);
    EXPECT_EQ(frame.peakFrequencies.data(), frequencies) << peaks;
    EXPECT_EQ(frame.envelopePhases.data(), phases) << peaks;
    EXPECT_EQ(frame.featureBlock.get(), features) << peaks;
    EXPECT_EQ(frame.resonances[CSMSFrame::kResonanceSlots - 1], last) << peaks;
    // New magnitudes start at the missing value and frequencies at zero, even though the previous
    // pass wrote 1 into them.
    EXPECT_EQ(frame.peakMagnitudes[peaks - 1], CSMSFrame::kMissingMagnitude) << peaks;
    EXPECT_EQ(frame.peakFrequencies[peaks - 1], 0.0f) << peaks;
    EXPECT_EQ(frame.envelopePhases[31], 0.0f) << peaks;
    // Writing 1s here lets the next pass prove that reused elements are refilled, not left over.
    for (int32_t i = 0; i < peaks; ++i) frame.peakFrequencies[i] = 1.0f;
    frame.envelopePhases[31] = 1.0f;
    ASSERT_EQ(frame.Free(kAll, 1, 0), 0);
  }
  // Beyond the reserve the frame still grows.
  ASSERT_EQ(frame.AllocatePeaks(65, kPeaks, 1), 0);
  EXPECT_EQ(frame.peakCount, 65);
  EXPECT_EQ(frame.peakMagnitudes[64], CSMSFrame::kMissingMagnitude);
}

TEST(SpectralFrame, ReservingKeepsTheValuesInUse) {
  CSMSFrame frame;
  ASSERT_EQ(frame.AllocatePeaks(4, kPeakFrequencies, 1), 0);
  for (int i = 0; i < 4; ++i) frame.peakFrequencies[i] = 100.0f * (i + 1);
  FrameLayout room;
  room.mask = kPeaks;
  room.peaks = 32;
  // Reserving for all peak arrays adds capacity only. The frequencies in use keep their values,
  // and the mask gains no magnitude or phase bits.
  ASSERT_EQ(frame.ReserveStorage(room), 0);
  EXPECT_EQ(frame.peakCount, 4);
  EXPECT_EQ(frame.mask & kPeaks, kPeakFrequencies);
  EXPECT_EQ(Values(frame.peakFrequencies, 4), (std::vector<float>{100, 200, 300, 400}));
  EXPECT_GE(frame.peakFrequencies.capacity(), 32);
}

TEST(SpectralFrame, ResonanceObjectsOutlastASmallerCountUntilDeleted) {
  CSMSFrame frame;
  ASSERT_EQ(frame.AllocateResonanceList(0, 5, 1), 0);
  ASSERT_NE(frame.resonances[4], nullptr);
  frame.resonances[4]->Set(900.0, -6.0, 100.0);
  // Shrinking the count to 3 keeps the object in slot 4 with its 900 Hz.
  ASSERT_EQ(frame.AllocateResonanceList(0, 3, 1), 0);
  EXPECT_EQ(frame.resonanceCount, 3);
  // The object beyond the count is kept (its values show it was not made again) ...
  ASSERT_NE(frame.resonances[4], nullptr);
  EXPECT_EQ(frame.resonances[4]->frequency, 900.0);
  // ... and comes back into use as a new one.
  ASSERT_EQ(frame.AllocateResonanceList(0, 5, 1), 0);
  EXPECT_EQ(frame.resonanceCount, 5);
  EXPECT_EQ(frame.resonances[4]->frequency, 0.0);
  EXPECT_EQ(frame.resonances[4]->bandwidth, 0.0);
  // Deleting resonances deletes the kept ones beyond the count as well.
  ASSERT_EQ(frame.AllocateResonanceList(0, 2, 1), 0);
  // Deleting reaches every slot, not just the two within the count.
  ASSERT_EQ(frame.Free(kResonanceList, 0, 1), 0);
  for (CResonance* slot : frame.resonances) EXPECT_EQ(slot, nullptr);
}

TEST(SpectralFrame, CopyOfPeaksCarriesTheCompactFlag) {
  for (bool compact : {true, false}) {
    CSMSFrame source;
    ASSERT_EQ(source.AllocatePeaks(3, kPeaks, 1), 0);
    source.peakFrequencies[2] = 440.0f;
    if (compact) source.mask |= kCompactPeaks;
    CSMSFrame target;
    // The target starts with the opposite compact flag, so the check shows the copy sets or clears
    // it from the source.
    if (!compact) target.mask |= kCompactPeaks;
    ASSERT_EQ(source.CopyTo(target, kAll, 1), 0);
    EXPECT_EQ((target.mask & kCompactPeaks) != 0, compact);
    EXPECT_EQ(target.peakCount, 3);
    EXPECT_EQ(target.peakFrequencies[2], 440.0f);
  }
}

TEST(SpectralFrame, CopyIntoSmallerPresentArraysResizesTheTarget) {
  CSMSFrame source;
  ASSERT_EQ(source.AllocateEnvelope(64, kEnvelopeArrays, 1), 0);
  for (int i = 0; i < 64; ++i) source.envelopeMagnitudes[i] = static_cast<float>(i);
  FrameLayout residual;
  residual.mask = kResidual;
  residual.residualSamples = 32;
  ASSERT_EQ(source.Allocate(residual, 1), 0);
  source.residual[31] = 99;

  CSMSFrame target;
  ASSERT_EQ(target.AllocateEnvelope(8, kEnvelopeArrays, 1), 0);
  residual.residualSamples = 4;
  ASSERT_EQ(target.Allocate(residual, 1), 0);
  // With the last argument 0, target arrays of 8 and 4 grow to the source's 64 and 32 and take its
  // values.
  ASSERT_EQ(source.CopyTo(target, kAll, 0), 0);
  EXPECT_EQ(target.envelopeCount, 64);
  EXPECT_EQ(Values(target.envelopeMagnitudes, 64), Values(source.envelopeMagnitudes, 64));
  EXPECT_EQ(target.residualCount, 32);
  EXPECT_EQ(target.residual[31], 99);

  // And a larger target is brought down to the source's count.
  CSMSFrame small;
  ASSERT_EQ(small.AllocateEnvelope(2, kEnvelopeMagnitudes, 1), 0);
  // The source has only magnitudes, yet the target's count still drops to the source's 2.
  ASSERT_EQ(small.CopyTo(target, kAll, 0), 0);
  EXPECT_EQ(target.envelopeCount, 2);
}

TEST(SpectralFrame, CopyCarriesValuesRecordsAndResonances) {
  CSMSFrame source;
  FrameLayout layout;
  // Values, the feature block, records, both resonance groups and the 33 arrays are all allocated,
  // so one copy exercises each kind.
  layout.mask = kPitch | kLevel10 | kFeatureBlock | kIntList | kResonanceList | kEpR | kMarkerInteger | kArrays33;
  layout.intList = 3;
  layout.resonances = 2;
  layout.epRResonances = 1;
  layout.arrays33 = 2;
  ASSERT_EQ(source.Allocate(layout, 1), 0);
  source.mask |= kPitchInCents;
  source.pitch = -700.0f;
  source.level10 = 3.0f;
  source.featureBlock->Word(91) = 1.5f;
  source.intList[2] = 42;
  source.resonances[1]->Set(2500.0, -6.0, 80.0);
  source.epRGain = -12.0f;
  source.epRResonances[0]->Set(300.0, 1.0, 200.0);
  source.markerInteger = 9;
  source.arrays33Second[1] = 2.5f;
  source.time = 1.25;

  CSMSFrame target;
  ASSERT_EQ(source.CopyTo(target, kAll, 1), 0);
  EXPECT_EQ(target.mask, source.mask);
  EXPECT_EQ(target.pitch, -700.0f);
  EXPECT_EQ(target.level10, 3.0f);
  EXPECT_EQ(target.featureBlock->Word(91), 1.5f);
  EXPECT_EQ(target.intList[2], 42);
  EXPECT_EQ(target.resonanceCount, 2);
  EXPECT_EQ(target.resonances[1]->frequency, 2500.0);
  EXPECT_EQ(target.resonances[1]->bandwidth, 80.0);
  EXPECT_EQ(target.epRGain, -12.0f);
  EXPECT_EQ(target.epRResonances[0]->frequency, 300.0);
  EXPECT_EQ(target.markerInteger, 9);
  EXPECT_EQ(target.arrays33Second[1], 2.5f);
  EXPECT_EQ(target.time, 1.25);

  CSMSFrame partial;
  // Only the named components are copied. The time is not part of a component copy and stays 0.
  ASSERT_EQ(source.CopyComponentsTo(&partial, kPitch | kIntList), 0);
  EXPECT_EQ(partial.mask, kPitch | kIntList);
  EXPECT_EQ(partial.time, 0.0);
  // A null target is refused with code 5.
  EXPECT_EQ(source.CopyComponentsTo(nullptr, kAll), 5);
}

// A copy only reads its source: engines copy one cached frame at the same time. A bit that names a
// missing EpR residual envelope is cleared in the target, every time, also where the target held one.
TEST(SpectralFrame, CopyOfAMissingEpRResidualEnvelopeClearsItsBitInTheTargetOnly) {
  CSMSFrame source;
  ASSERT_EQ(source.AllocateEpREnvelope(0, 1), 0);
  ASSERT_EQ(source.AllocatePeaks(2, kPeakMagnitudes, 1), 0);
  // The bit without its envelope: what a caller that dropped the member leaves behind.
  delete source.epRResidualEnvelope;
  source.epRResidualEnvelope = nullptr;
  const uint64_t sourceMask = source.mask;
  // Copying twice shows the first copy left the source mask unchanged.
  for (int copy = 0; copy < 2; ++copy) {
    CSMSFrame target;
    // The target holds an envelope beforehand, and the copy must still clear its bit.
    ASSERT_EQ(target.AllocateEpREnvelope(0, 1), 0);
    ASSERT_EQ(source.CopyTo(target, kAll, 0), 0);
    EXPECT_EQ(source.mask, sourceMask) << "copy " << copy;
    EXPECT_EQ(target.mask & kEpRResidualEnvelope, 0u) << "copy " << copy;
    EXPECT_EQ(target.mask & kPeakMagnitudes, kPeakMagnitudes) << "copy " << copy;
  }
}

TEST(SpectralFrame, ResetReturnsToTheConstructedState) {
  CSMSFrame frame;
  ASSERT_EQ(frame.AllocatePeaks(3, kPeaks, 1), 0);
  ASSERT_EQ(frame.AllocateResonanceList(0, 2, 1), 0);
  frame.SetName("unit");
  frame.time = 2.0;
  frame.readSettings = FrameReadSettingsFor(2);
  // Reset deletes resonance objects, unlike Free without its delete flag, and restores the name
  // "default" and the -200 levels.
  frame.Reset();
  EXPECT_EQ(frame.readSettings, nullptr);
  EXPECT_EQ(frame.tag, MakeTag("FRM2"));
  EXPECT_STREQ(frame.GetName(), "default");
  EXPECT_EQ(frame.mask, 0u);
  EXPECT_EQ(frame.time, 0.0);
  EXPECT_EQ(frame.peakCount, 0);
  EXPECT_FALSE(frame.peakMagnitudes);
  EXPECT_EQ(frame.resonances[0], nullptr);
  EXPECT_EQ(frame.level10, -200.0f);
}

TEST(SpectralFrame, FreeDeletesResonancesAndTheResidualEnvelopeOnlyWhenAsked) {
  for (int deleteResonances : {0, 1}) {
    CSMSFrame frame;
    ASSERT_EQ(frame.AllocateResonanceList(0, 3, 1), 0);
    ASSERT_EQ(frame.AllocateEpRResonances(0, 1, 1), 0);
    ASSERT_EQ(frame.AllocateEpREnvelope(0, 1), 0);
    // A value is set so the check below can tell that a kept envelope was reset.
    frame.epRResidualEnvelope->SetValue(0.5, -7.0f);
    // The second argument keeps storage. The third decides whether resonance objects and the
    // residual envelope are deleted or kept for reuse.
    ASSERT_EQ(frame.Free(kResonanceList | kEpR | kEpRResidualEnvelope, 1, deleteResonances), 0);
    EXPECT_EQ(frame.resonanceCount, 0);
    EXPECT_EQ(frame.epRResonanceCount, 0);
    EXPECT_EQ(frame.resonances[2] == nullptr, deleteResonances == 1);
    EXPECT_EQ(frame.epRResonances[0] == nullptr, deleteResonances == 1);
    EXPECT_EQ(frame.epRResidualEnvelope == nullptr, deleteResonances == 1);
    if (!deleteResonances) {
      EXPECT_EQ(frame.epRResidualEnvelope->GetValue(0.5), 0.0f);  // reset
    }
  }
}

TEST(SpectralFrame, CopyComponentsReplacesCurveMembersWithFreshCopies) {
  CSMSFrame source;
  FrameLayout layout;
  layout.mask = kSineEnvelope | kEnvelopeMagnitudes;
  layout.envelopePoints = 2;
  ASSERT_EQ(source.Allocate(layout, 1), 0);
  // Flag 28 has no storage of its own, yet the component copy must still carry it.
  source.mask |= kEnvelopeFlag28;
  source.sineEnvelope->SetValue(0.5, 30.0f);
  CSMSFrame target;
  ASSERT_EQ(target.Allocate(layout, 1), 0);
  ASSERT_EQ(source.CopyComponentsTo(&target, kAll), 0);
  // The target gets its own copy of the curve, not the source's pointer, and the copy holds the
  // source value.
  EXPECT_NE(target.sineEnvelope, source.sineEnvelope);
  EXPECT_FLOAT_EQ(target.sineEnvelope->GetValue(0.5), 30.0f);
  EXPECT_TRUE(target.mask & kEnvelopeFlag28);
}

TEST(SpectralFrame, SortsResonancesByFrequencyAndDropsUnreachableOnes) {
  CSMSFrame frame;
  ASSERT_EQ(frame.AllocateResonanceList(0, 5, 1), 0);
  // 2000000 Hz is dropped by the sort, so the count falls from 5 to 4. Amplitudes -i tell the two
  // 500 Hz entries apart.
  const double frequencies[] = {3000, 500, 2000000, 500, 1200};
  for (int i = 0; i < 5; ++i) frame.resonances[i]->Set(frequencies[i], -i, 100 + i);
  ASSERT_EQ(frame.SortResonances(), 0);
  ASSERT_EQ(frame.resonanceCount, 4);
  const double sorted[] = {500, 500, 1200, 3000};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(frame.resonances[i]->frequency, sorted[i]) << i;
  // Equal frequencies keep their order: the earlier entry (amplitude -1) comes first.
  EXPECT_EQ(frame.resonances[0]->amplitude, -1.0);
  EXPECT_EQ(frame.resonances[1]->amplitude, -3.0);
}

TEST(SpectralFrame, RemovingResonances) {
  CSMSFrame frame;
  ASSERT_EQ(frame.AllocateResonanceList(0, 3, 1), 0);
  for (int i = 0; i < 3; ++i) frame.resonances[i]->Set(100.0 * (i + 1), 0, 50);
  // Indices 3 and -1 lie outside the count of 3. Both return 8 and leave the list as it was.
  EXPECT_EQ(frame.RemoveResonance(0, 3), 8);
  EXPECT_EQ(frame.RemoveResonance(0, -1), 8);
  // Removing index 0 shifts the later resonances down one slot.
  ASSERT_EQ(frame.RemoveResonance(0, 0), 0);
  EXPECT_EQ(frame.resonanceCount, 2);
  EXPECT_EQ(frame.resonances[0]->frequency, 200.0);
  EXPECT_EQ(frame.resonances[1]->frequency, 300.0);
  ASSERT_EQ(frame.RemoveResonance(0, 1), 0);
  ASSERT_EQ(frame.RemoveResonance(0, 0), 0);
  // Removing the last resonance also clears the list bit.
  EXPECT_EQ(frame.mask & kResonanceList, 0u);
}

TEST(SpectralFrame, ClassifiesFeaturesAgainstTheNearestClass) {
  CSMSFrame frame;
  FrameLayout layout;
  layout.mask = kFeatureBlock | kPitch;
  ASSERT_EQ(frame.Allocate(layout, 1), 0);
  frame.featureBlock->Word(91) = 2.0f;
  frame.featureBlock->Word(92) = 5.0f;
  frame.featureBlock->Word(93) = 5.0f;
  CCodebook model;
  // Table 0: word 91 against the first value of classes {0, 0}, {2, 2}, {5, 5}: the second class.
  // Table 2: words 92, 93 against the same classes: the third class.
  for (int table : {0, 2}) {
    // The second argument is the dimension, 1 for table 0 and 2 for table 2, and the third is the
    // class count. Divisors of 1 leave distances unscaled.
    ASSERT_EQ(model.SetupTable(table, table == 0 ? 1 : 2, 3), 0);
    CCodebook::Table& t = model.tables[table];
    for (int k = 0; k < t.dimension; ++k) t.divisors[k] = 1.0;
    for (int j = 0; j < 3; ++j) {
      // Class j has every coordinate 0, 2 or 5. Word 91 = 2 matches class 1, and words 92 and 93 =
      // 5 match class 2.
      for (int k = 0; k < t.dimension; ++k) t.Class(j)[k] = j == 0 ? 0.0 : j == 1 ? 2.0 : 5.0;
    }
  }
  // Table 3 has more dimensions than the block has words after 112: those read as 0.
  ASSERT_EQ(model.SetupTable(3, 60, 1), 0);
  for (int k = 0; k < 60; ++k) {
    model.tables[3].divisors[k] = 1.0;
    model.tables[3].Class(0)[k] = 0.0;
  }
  // Tables 1 and 4 are empty: -1.
  ASSERT_EQ(frame.ClassifyFeatures(&model, kPitch), 0);
  EXPECT_EQ(frame.intListCount, 5);
  EXPECT_EQ(frame.intList[0], 1);
  EXPECT_EQ(frame.intList[1], -1);
  EXPECT_EQ(frame.intList[2], 2);
  EXPECT_EQ(frame.intList[3], 0);
  EXPECT_EQ(frame.intList[4], -1);
  EXPECT_EQ(frame.mask & kPitch, 0u);
  EXPECT_TRUE(frame.mask & kIntList);
  // Without a codebook the call still returns 0 and leaves the list bit set.
  EXPECT_EQ(frame.ClassifyFeatures(nullptr, kAll), 0);
  EXPECT_TRUE(frame.mask & kIntList);
}

}  // namespace
}  // namespace TKZ5
