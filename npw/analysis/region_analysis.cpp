#include "npw/analysis/region_analysis.h"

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

CSMSRegionAnalysis::~CSMSRegionAnalysis() {
  if (!currentRegionAppended && !OnTrack(track, currentRegion)) delete currentRegion;
}

int CSMSRegionAnalysis::StartRegion() {
  if (!currentRegionAppended && !OnTrack(track, currentRegion)) delete currentRegion;
  currentRegion = new CSMSRegion();
  currentRegionAppended = false;
  currentRegion->regionType = 7;
  currentRegion->framePeriod = period;
  return 0;
}

}  // namespace NPW
