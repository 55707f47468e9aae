#pragma once

// Parameter sets for the analysis tests: the defaults, and one channel held at a value over the
// whole track.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "base/envelope_core.h"
#include "kliv/synthesis_parameter_set.h"

namespace analysis_test {

inline std::unique_ptr<SynthesisParameterSet> Defaults() {
  auto set = std::make_unique<SynthesisParameterSet>();
  set->SetDefaults();
  return set;
}

// Sets a track to one value over its whole length (as two equal points where the track does not
// take a whole-curve value) and checks that the track took it.
inline void SetChannel(SynthesisParameterSet& set, uint32_t channel, float value) {
  set.tracks[channel].SetValue(tkz::kEnvelopeWholeCurve, value);
  if (set.tracks[channel].GetValue(0.0) != value) {
    set.tracks[channel].Clear(0);
    set.tracks[channel].SetValue(0.0, value);
    set.tracks[channel].SetValue(1.0, value);
  }
  ASSERT_EQ(set.GetValue(channel, 0.0f), value) << "channel " << channel;
  ASSERT_EQ(set.GetValue(channel, 0.5f), value) << "channel " << channel;
}

}  // namespace analysis_test
