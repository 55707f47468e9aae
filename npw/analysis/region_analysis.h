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
// With channel 47 on, the frames are cut into voiced (type 1) and unvoiced (type 7) regions: a frame is
// voiced when it holds Pitch and its pitch is above -FLT_MAX in cents (above 0 in Hz), so frames of
// window mode 2 (no Pitch) are unvoiced. A region holds at least five frames before the first frame of
// the other kind closes it and opens the next; a region still empty takes the voicing of its first
// frame (StartRegion makes it type 7, which would otherwise file the first five frames of a sound that
// starts voiced as an unvoiced region). Finish appends the last region and computes its envelope
// statistics, feature tracks and (scalar channel 124) statistics.
//
// Guarantees: a current region that never reached a track (neither `track` nor, by the caller's flag,
// another one) is freed by the next StartRegion or by the destructor; a region the caller put on the
// track is lengthened there when it closes (the next region starts at its end); Finish without a
// region does nothing; AddFrame without a region starts one. A caller that puts the region on a track
// sets currentRegionAppended: the destructor reads only the flag.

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
  // The base frame step, then TagCurrentFrame for a released frame; the base result.
  int AnalyzeFrame() override;
  // The voicing split, then the frame (its time made relative to the region) joins the current region.
  int AddFrame(CSMSFrame* frame) override;
  // Appends the current region and computes its statistics. 0.
  int Finish() override;
  // The released frame's first class byte becomes 7 when it has a FeatureClasses block. 0.
  virtual int TagCurrentFrame();

  static bool IsVoiced(const CSMSFrame& frame);

 protected:
  // True when the current region belongs to a track: by the flag, or found on `track` (which then
  // sets the flag).
  bool CurrentRegionOnATrack();
  // The region, last on the track, is placed again so that the track's duration follows its growth.
  void ExtendOnTrack(CSMSRegion* region);

 public:

  CSMSRegion* currentRegion = nullptr;
  // Whoever hands currentRegion to a track sets this; the destructor frees the region only while it is
  // unset (it never looks at the track, which may be gone by then).
  bool currentRegionAppended = false;  // set by whoever hands currentRegion to a track
};

}  // namespace NPW
