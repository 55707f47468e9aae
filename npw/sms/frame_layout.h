#pragma once

// The component mask of the analysis side's spectral frames (NPW::CSMSFrame) and the FrameLayout
// record that says what an allocation must provide.
//
//   NPW::FrameLayout layout;
//   layout.mask = NPW::FrameBits::PeakMagnitudes | NPW::FrameBits::PeakFrequencies;
//   layout.peaks = 60;
//   frame.Allocate(layout, 1);      // 60 peaks, magnitudes 10000 (no value), frequencies 0
//
// The analysis frame holds two EpR sets where the engine's holds one: set 0 on bits 21-23, set 1 on
// bits 24-26. A set argument is a byte; any nonzero value selects set 1. The full mask of stored
// components (FullComponentMask) is 0x2F0FFFFFFF, where the engine's is 0x6f0fffffff.

#include <cstdint>

namespace NPW {

namespace FrameBits {
inline constexpr uint64_t PeakMagnitudes = 0x1;
inline constexpr uint64_t PeakFrequencies = 0x2;
inline constexpr uint64_t PeakPhases = 0x4;
inline constexpr uint64_t Peaks = 0x7;
inline constexpr uint64_t EnvelopeMagnitudes = 0x10;
inline constexpr uint64_t EnvelopePhases = 0x20;
inline constexpr uint64_t EnvelopeArrays = 0x30;
inline constexpr uint64_t Residual = 0x40;
inline constexpr uint64_t PeakEnvelopeCurve = 0x80;
inline constexpr uint64_t EnvelopeCurve = 0x100;
inline constexpr uint64_t Pitch = 0x200;
inline constexpr uint64_t PeakMagnitudeOffset = 0x400;
inline constexpr uint64_t EnvelopeMagnitudeOffset = 0x800;
inline constexpr uint64_t ResidualScale = 0x1000;
inline constexpr uint64_t FeatureBlock = 0x2000;
inline constexpr uint64_t FeatureClasses = 0x4000;
inline constexpr uint64_t VQLabels = 0x10000;
inline constexpr uint64_t LandmarkCurve = 0x20000;
inline constexpr uint64_t WindowType = 0x40000;
inline constexpr uint64_t WindowLength = 0x80000;
inline constexpr uint64_t ExtraValue = 0x100000;
inline constexpr uint64_t ResonanceList0 = 0x200000;
inline constexpr uint64_t EpR0 = 0x400000;
inline constexpr uint64_t EpRResidualEnvelope0 = 0x800000;
inline constexpr uint64_t ResonanceList1 = 0x1000000;
inline constexpr uint64_t EpR1 = 0x2000000;
inline constexpr uint64_t EpRResidualEnvelope1 = 0x4000000;
inline constexpr uint64_t ModelBlocks = 0x8000000;
inline constexpr uint64_t ResidualEnvelopeFlag = 0x10000000;
inline constexpr uint64_t CompactEnvelope = 0x20000000;
inline constexpr uint64_t CompactPeaks = 0x40000000;
inline constexpr uint64_t PitchInCents = 0x80000000;
inline constexpr uint64_t ValueListA = 0x100000000;
inline constexpr uint64_t ValuePairList = 0x200000000;
inline constexpr uint64_t ValueListB = 0x400000000;
inline constexpr uint64_t Block52 = 0x800000000;
inline constexpr uint64_t RangeCurve = 0x2000000000;
// Bits 28-31 describe other components; Free never touches them.
inline constexpr uint64_t Flags = 0xF0000000;
inline constexpr uint64_t Set0 = 0xE00000;
inline constexpr uint64_t Set1 = 0x7000000;
}  // namespace FrameBits

inline constexpr uint64_t FullComponentMask = 0x2F0FFFFFFFULL;

inline constexpr int kEpRSets = 2;
inline constexpr uint64_t kResonanceListBits[kEpRSets] = {FrameBits::ResonanceList0, FrameBits::ResonanceList1};
inline constexpr uint64_t kEpRBits[kEpRSets] = {FrameBits::EpR0, FrameBits::EpR1};
inline constexpr uint64_t kEpRResidualEnvelopeBits[kEpRSets] = {FrameBits::EpRResidualEnvelope0,
                                                               FrameBits::EpRResidualEnvelope1};
// The set a set argument selects: 0 for 0, 1 for any other value.
inline constexpr int EpRSetIndex(uint8_t set) { return set != 0 ? 1 : 0; }

// What CSMSFrame::Allocate must provide: the requested mask, then the counts of the counted
// components. Counts of components the mask does not request are ignored.
struct FrameLayout {
  uint64_t mask = 0;
  int32_t peaks = 0;
  int32_t envelopePoints = 0;
  int32_t residualSamples = 0;
  int32_t vqLabels = 0;
  int32_t valueListA = 0;
  int32_t valuePairList = 0;
  int32_t valueListB = 0;
  int32_t resonanceLists[kEpRSets] = {0, 0};
  int32_t epRResonances[kEpRSets] = {0, 0};
};

}  // namespace NPW
