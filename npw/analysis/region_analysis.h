#pragma once

// The frame analysis delivering its frames into regions: the multiphone renderer constructs one per
// renderer, attaches a track, calls StartRegion and appends the current region to its track itself.
//
//   NPW::CSMSRegionAnalysis analysis(44100, &parameters);
//   analysis.track = track;
//   analysis.StartRegion();                 // currentRegion: a new type-7 region, not on the track
//   track->AddRegion(analysis.currentRegion);
//   analysis.currentRegionAppended = true;  // the track owns it now
//
// Guarantees: a current region that never reached a track (neither `track` nor, by the caller's flag,
// another one) is freed by the next StartRegion or by the destructor.
// Still to come: cutting the frames into voiced (type 1) and unvoiced (type 7) regions, the statistics
// of Finish and the tagging of released frames. Until then AddFrame and Finish are the base's, which
// hand frames to the track's regions: with no region on the track a frame is freed, never kept.

#include "npw/analysis/spectral_analysis_driver.h"

namespace NPW {

class CSMSRegionAnalysis : public CSMSAnalysis {
 public:
  CSMSRegionAnalysis(int sampleRate, SynthesisParameterSet* params);
  // Frees a current region that was never appended to the track.
  ~CSMSRegionAnalysis() override;
  // currentRegion = a new type-7 region with the analysis period as its frame period; not put on the
  // track (the caller appends it). A region made earlier and never appended is freed first. 0.
  int StartRegion() override;

  CSMSRegion* currentRegion = nullptr;
  bool currentRegionAppended = false;  // set by whoever hands currentRegion to a track
};

}  // namespace NPW
