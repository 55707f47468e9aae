#pragma once

#include <cstdint>

#include "npw/base/envelope.h"

namespace tkz::kliv {

// The time modes of the KLIV parameter sets.
inline constexpr uint8_t kTimeModeConstant = 1;    // every curve is used at position 0
inline constexpr uint8_t kTimeModeNormalised = 2;  // positions are divided by the set's duration
// The set's constructor takes this one: positions are used as given.
inline constexpr uint8_t kTimeModeAbsolute = 3;

// The curve position for a caller's position under a set's time mode. A normalised set without a
// positive duration uses positions as given, so that a set whose duration is not known yet stays usable.
inline double PositionInTimeMode(uint8_t timeMode, double duration, double position) {
  if (timeMode == kTimeModeConstant) {
    return 0.0;
  }
  if (timeMode == kTimeModeNormalised && duration > 0.0) {
    return position / duration;
  }
  return position;
}

// A curve of a parameter set read at a caller's position. Sampled curves are indexed by sample number
// and the set's curves over frequency (`positionIsFixed`) by frequency, so both take the position as
// given; every other curve is read through the time mode.
inline float ReadParameterCurve(const NPW::CEnvelope& curve, bool positionIsFixed, uint8_t timeMode,
                                double duration, double position) {
  if (positionIsFixed || curve.GetStorage() == kEnvelopeSamples) {
    return curve.GetValue(position);
  }
  return curve.GetValue(PositionInTimeMode(timeMode, duration, position));
}

}  // namespace tkz::kliv
