#pragma once

#include <cstdint>

namespace TKZ5 {

// Component bits of a spectral frame's 64-bit mask. Bits 28-31 are flags carried with components.
namespace FrameBits {
inline constexpr uint64_t kPeakMagnitudes = 0x1;
inline constexpr uint64_t kPeakFrequencies = 0x2;
inline constexpr uint64_t kPeakPhases = 0x4;
inline constexpr uint64_t kPeaks = 0x7;
inline constexpr uint64_t kEnvelopeMagnitudes = 0x10;
inline constexpr uint64_t kEnvelopePhases = 0x20;
inline constexpr uint64_t kEnvelopeArrays = 0x30;
inline constexpr uint64_t kResidual = 0x40;
inline constexpr uint64_t kSineEnvelope = 0x80;
inline constexpr uint64_t kSpectralEnvelope = 0x100;
inline constexpr uint64_t kPitch = 0x200;
inline constexpr uint64_t kLevel10 = 0x400;  // also: compact peak magnitudes use the wide range
inline constexpr uint64_t kLevel11 = 0x800;  // also: compact envelope magnitudes use the wide range
inline constexpr uint64_t kLevel12 = 0x1000;
inline constexpr uint64_t kFeatureBlock = 0x2000;
inline constexpr uint64_t kFeatureClass = 0x4000;
inline constexpr uint64_t kNoData15 = 0x8000;
inline constexpr uint64_t kIntList = 0x10000;
inline constexpr uint64_t kWarpMarkers = 0x20000;
inline constexpr uint64_t kMarkerByte = 0x40000;
inline constexpr uint64_t kMarkerInteger = 0x80000;
inline constexpr uint64_t kValue20 = 0x100000;
inline constexpr uint64_t kResonanceList = 0x200000;
inline constexpr uint64_t kEpR = 0x400000;
inline constexpr uint64_t kEpRResidualEnvelope = 0x800000;
inline constexpr uint64_t kBlocks27 = 0x8000000;
inline constexpr uint64_t kEnvelopeFlag28 = 0x10000000;
inline constexpr uint64_t kCompactEnvelope = 0x20000000;
inline constexpr uint64_t kCompactPeaks = 0x40000000;
inline constexpr uint64_t kPitchInCents = 0x80000000;
inline constexpr uint64_t kArray32 = 0x100000000;
inline constexpr uint64_t kArrays33 = 0x200000000;
inline constexpr uint64_t kArray34 = 0x400000000;
inline constexpr uint64_t kBlock35 = 0x800000000;
inline constexpr uint64_t kFourthEnvelope = 0x2000000000;
inline constexpr uint64_t kAll = 0x6f0fffffff;
// Flags that a frame body stores beside the components: they are not components themselves.
inline constexpr uint64_t kFlags = 0xf0000000;
}  // namespace FrameBits

// EpR groups are addressed by a set index; a frame holds set 0 only.
inline constexpr uint64_t EpRMask(int set) { return set == 0 ? FrameBits::kEpR : 0; }
inline constexpr uint64_t ResonanceListMask(int set) { return set == 0 ? FrameBits::kResonanceList : 0; }
inline constexpr uint64_t EpRResidualEnvelopeMask(int set) {
  return set == 0 ? FrameBits::kEpRResidualEnvelope : 0;
}

// What CSMSFrame::Allocate is asked to provide: a component mask and the element counts of the
// components that have counts. Only the counts of requested components are read.
struct FrameLayout {
  uint64_t mask = 0;
  int32_t peaks = 0;
  int32_t envelopePoints = 0;
  int32_t residualSamples = 0;
  int32_t intList = 0;
  int32_t array32 = 0;
  int32_t arrays33 = 0;
  int32_t array34 = 0;
  int32_t resonances = 0;
  int32_t epRResonances = 0;
};

}  // namespace TKZ5
