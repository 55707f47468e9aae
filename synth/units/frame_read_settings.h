#pragma once

#include <cstdint>

namespace TKZ5 {

// How a synthesis instance asks frames to be read from the singer's data stream. The instance owns
// three constant records and points each frame it fills at the one of its selection index. Frames use
// only the four thinning fields: with a flag set, the matching envelope is read keeping every n-th point.
struct FrameReadSettings {
  float detailScale;         // instance-side tuning value (0.9, 0.6, 0.45); frames do not read it
  int32_t detailSize;        // instance-side tuning count (192, 128, 64); frames do not read it
  uint8_t thinEpRResidual;   // non-zero: read the EpR residual envelope thinned
  int32_t epRResidualFactor; // keep every n-th point of the EpR residual envelope
  uint8_t thinFourthEnvelope;    // non-zero: read the fourth envelope thinned
  int32_t fourthEnvelopeFactor;  // keep every n-th point of the fourth envelope
};

inline constexpr int kFrameReadSettingsCount = 3;

// The three records, from full detail (0) to the most thinned (2).
extern const FrameReadSettings kFrameReadSettings[kFrameReadSettingsCount];

// The record of a selection index, or null for an index outside 0..2.
const FrameReadSettings* FrameReadSettingsFor(int selectionIndex);

}  // namespace TKZ5
