// The handle's own queries on its sample state: the segment durations of the loaded sample.

#include <gtest/gtest.h>

#include <cmath>

#include "kliv/kliv_unit_fixture.h"
#include "kliv/samples/kvrna_handle.h"
#include "tkz/kvrna.h"

namespace kliv_test {
namespace {

TEST(KvrnaHandle, SegmentDurationsFollowTheSamplesBoundariesAsConfigured) {
  // A handle without a sample gives nothing and leaves the caller's values.
  kvrnaHandle* fresh = kvrna_Create();
  ASSERT_NE(fresh, nullptr);
  float untouched[3] = {7.0f, 7.0f, 7.0f};
  EXPECT_EQ(GetSegmentDurations(untouched, fresh), 1);
  for (float v : untouched) EXPECT_EQ(v, 7.0f);
  EXPECT_EQ(GetSegmentDurations(untouched, nullptr), 1);
  kvrna_Destroy(fresh);

  // Boundaries off the hop grid (10 ms at 25600 Hz with 256-sample blocks): onset - btime,
  // sustain - onset and etime - sustain as stored, then as the configuration snapped them.
  UnitFixture unit;
  KLIVSampleState& s = *unit.handle->state;
  s.btime = 0.1049f;
  s.onset = 0.2551f;
  s.sustain = 0.4f;
  s.etime = 0.6038f;
  EXPECT_EQ(GetSegmentDurations(nullptr, unit.handle), 1);
  float durations[3] = {};
  ASSERT_EQ(GetSegmentDurations(durations, unit.handle), 0);
  EXPECT_NEAR(durations[0], 0.1502f, 1e-6f);
  EXPECT_NEAR(durations[1], 0.1449f, 1e-6f);
  EXPECT_NEAR(durations[2], 0.2038f, 1e-6f);
  ASSERT_EQ(unit.Configure(1.0f), 0);
  const auto snap = [](double t) { return std::floor(25600.0 * t / 256.0 + 0.5) * 256.0 / 25600.0; };
  ASSERT_EQ(GetSegmentDurations(durations, unit.handle), 0);
  EXPECT_NEAR(durations[0], snap(0.2551) - snap(0.1049), 1e-6);  // 0.26 - 0.10
  EXPECT_NEAR(durations[1], snap(0.4) - snap(0.2551), 1e-6);     // 0.40 - 0.26
  EXPECT_NEAR(durations[2], snap(0.6038) - snap(0.4), 1e-6);     // 0.60 - 0.40
}

}  // namespace
}  // namespace kliv_test
