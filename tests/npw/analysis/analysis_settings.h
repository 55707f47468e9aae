#pragma once

// Parameter sets for the analysis tests: the defaults, and one channel held at a value over the
// whole track; and the frames an analysis run left in its track.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/curves/envelope_core.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"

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

// Frames of the single track an analysis run added to the collection, in time order; with `times`,
// each frame's time from the track's start (region offsets added).
inline std::vector<NPW::CSMSFrame*> TrackFrames(const NPW::CSMSGenericTrack& track,
                                                std::vector<double>* times = nullptr) {
  std::vector<NPW::CSMSFrame*> frames;
  double start = 0.0;
  for (int32_t r = 0; r < track.RegionCount(); ++r) {
    NPW::CSMSRegion* region = track.RegionAt(r);
    for (int32_t i = 0; i < region->FrameCount(); ++i) {
      frames.push_back(region->FrameAt(i));
      if (times != nullptr) times->push_back(start + region->FrameAt(i)->time);
    }
    start += region->duration;
  }
  return frames;
}

}  // namespace analysis_test
