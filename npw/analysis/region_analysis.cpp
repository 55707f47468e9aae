#include "npw/analysis/region_analysis.h"

#include <cfloat>

#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/sms/frame.h"
#include "npw/sms/frame_layout.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"

namespace NPW {
namespace {

bool OnTrack(const CSMSGenericTrack* track, const CSMSRegion* region) {
  for (int32_t i = 0; track != nullptr && i < track->RegionCount(); ++i)
    if (track->RegionAt(i) == region) return true;
  return false;
}

}  // namespace


CSMSRegionAnalysis::CSMSRegionAnalysis(int rate, SynthesisParameterSet* parameters) : CSMSAnalysis(rate, parameters) {}

// The track may be gone by now (it belongs to its collection): only the flag decides.
CSMSRegionAnalysis::~CSMSRegionAnalysis() {
  if (!currentRegionAppended) delete currentRegion;
}

bool CSMSRegionAnalysis::CurrentRegionOnATrack() {
  if (!currentRegionAppended && currentRegion != nullptr && OnTrack(track, currentRegion)) currentRegionAppended = true;
  return currentRegionAppended;
}

void CSMSRegionAnalysis::ExtendOnTrack(CSMSRegion* region) {
  if (track == nullptr || track->RegionCount() == 0 || track->RegionAt(track->RegionCount() - 1) != region) return;
  // The track counted the region's duration when the region was put on it; placing it again counts
  // what the region has grown since.
  const double start = track->startTimes.back();
  const double before = track->duration;
  track->regions.pop_back();
  track->startTimes.pop_back();
  track->duration = start;
  if (track->AddRegion(region) != 0 || track->RegionAt(track->RegionCount() - 1) != region) {
    if (track->RegionAt(track->RegionCount() - 1) != region) {
      track->regions.push_back(region);
      track->startTimes.push_back(start);
    }
    track->duration = before;
  }
}

int CSMSRegionAnalysis::StartRegion() {
  if (!CurrentRegionOnATrack()) delete currentRegion;
  currentRegion = new CSMSRegion();
  currentRegionAppended = false;
  currentRegion->regionType = 7;
  currentRegion->framePeriod = period;
  return 0;
}

int CSMSRegionAnalysis::AnalyzeFrame() {
  const int result = CSMSAnalysis::AnalyzeFrame();
  if (result != 0) return result;
  if (currentFrame != nullptr) TagCurrentFrame();
  return 0;
}

int CSMSRegionAnalysis::TagCurrentFrame() {
  if (currentFrame != nullptr && (currentFrame->mask & FrameBits::FeatureClasses) != 0 && currentFrame->featureClasses)
    currentFrame->featureClasses->classes[0] = 7;
  return 0;
}

bool CSMSRegionAnalysis::IsVoiced(const CSMSFrame& frame) {
  if ((frame.mask & FrameBits::Pitch) == 0) return false;
  return (frame.mask & FrameBits::PitchInCents) != 0 ? frame.pitch > -FLT_MAX : frame.pitch > 0.0f;
}

int CSMSRegionAnalysis::AddFrame(CSMSFrame* frame) {
  if (frame == nullptr) return 0;
  if (currentRegion == nullptr) StartRegion();
  const bool split = Channel(47, 0.0) != 0.0f;
  // A region still empty takes the voicing of its first frame, so a sound that starts voiced opens
  // with a voiced region instead of five voiced frames in an unvoiced one.
  if (split && currentRegion->FrameCount() == 0) currentRegion->regionType = IsVoiced(*frame) ? 1 : 7;
  if (split && currentRegion->FrameCount() > 4) {
    const bool voiced = IsVoiced(*frame);
    const bool voicedRegion = currentRegion->regionType == 1;
    if (voiced != voicedRegion) {
      currentRegion->duration += period;
      CSMSRegion* closed = currentRegion;
      if (CurrentRegionOnATrack()) {
        // Put on the track by the caller while still empty: the track learns its final length.
        ExtendOnTrack(closed);
      } else if (!AppendRegion(track, closed)) {
        // A region no track takes is not kept: nothing could ever free it.
        delete closed;
      }
      currentRegion = nullptr;
      currentRegionAppended = false;
      StartRegion();
      currentRegion->regionType = voicedRegion ? 7 : 1;
    }
  }
  if (track != nullptr) frame->time -= track->duration;
  currentRegion->AddFrame(frame);
  return 0;
}

int CSMSRegionAnalysis::Finish() {
  if (currentRegion == nullptr) return 0;
  if (!CurrentRegionOnATrack()) {
    currentRegion->duration += period;
    if (AppendRegion(track, currentRegion)) currentRegionAppended = true;
  } else if (track != nullptr && track->RegionCount() > 0 && track->RegionAt(track->RegionCount() - 1) == currentRegion) {
    currentRegion->duration += period;
    ExtendOnTrack(currentRegion);
  }
  currentRegion->ComputeEnvelopeStatistics(nyquist);
  currentRegion->ComputeFeatureTracks(period);
  if (Channel(124, 0.0) == 0.0f) return 0;
  if ((currentRegion->regionFlags & CSMSRegion::kBlockStatistics) == 0) {
    currentRegion->regionFlags |= CSMSRegion::kBlockStatistics;
    delete currentRegion->frameBlockStatistics;
    currentRegion->frameBlockStatistics = new CSMSRegion::BlockStatistics{};
  }
  currentRegion->ComputeStatistics(period, nyquist);
  return 0;
}

}  // namespace NPW
