#include "npw/analysis/region_analysis.h"

#include <gtest/gtest.h>

#include <memory>

#include "kliv/synthesis_parameter_set.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"

namespace {

std::unique_ptr<SynthesisParameterSet> Defaults() {
  auto set = std::make_unique<SynthesisParameterSet>();
  set->SetDefaults();
  return set;
}

TEST(RegionAnalysis, StartRegionMakesAnUnappendedType7Region) {
  auto set = Defaults();
  NPW::CSMSRegionAnalysis analysis(44100, set.get());
  EXPECT_EQ(analysis.currentRegion, nullptr);
  NPW::CSMSGenericTrack track;
  analysis.track = &track;
  EXPECT_EQ(analysis.StartRegion(), 0);
  ASSERT_NE(analysis.currentRegion, nullptr);
  EXPECT_EQ(analysis.currentRegion->regionType, 7);
  EXPECT_DOUBLE_EQ(analysis.currentRegion->framePeriod, analysis.Period());
  EXPECT_EQ(track.RegionCount(), 0);
  // A second StartRegion replaces (and frees) the region never appended; the destructor frees the last
  // one, which the leak checker of the sanitizer build verifies.
  EXPECT_EQ(analysis.StartRegion(), 0);
  // A region the caller appends belongs to the track.
  ASSERT_EQ(track.AddRegion(analysis.currentRegion), 0);
  analysis.track = nullptr;
  analysis.currentRegionAppended = true;
}

}  // namespace
