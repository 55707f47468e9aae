// The converter's tap tables and the filter chooser: stored tables bit for bit, designed tables
// against their listed largest and first taps and sums, and the choice of tables per setting.

#include "api/fir_tap_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "api/fir_filter.h"
#include "api/kaiser_design.h"

namespace {

using TKZ5::FIRTapTableId;
using TKZ5::GetFIRTapTable;

// One row of reference values per table id: tap count, the largest tap and its index, the first
// tap, the sum of all taps and a relative tolerance. A tolerance that is not positive (-1 here)
// makes the shape test check only the largest tap, within 20 percent, and skip the first tap.
struct Listed {
  FIRTapTableId id;
  int32_t count;
  double largest;
  int32_t largestIndex;
  double first;
  double sum;
  double tolerance;  // relative, for the largest and first taps of a designed table
};

// The reference values every table is held to. The revision-1 post filters are not windowed sincs,
// so a Kaiser design of their length and sum only comes near their largest tap.
const Listed kListed[] = {
    {FIRTapTableId::kMainRevision0At96k, 25, 0.436406, 12, -0.00265856, 1.00233, 1e-5},
    {FIRTapTableId::kMainRevision0At48k, 25, 0.872813, 12, 0.00391156, 1.00271, 1e-5},
    {FIRTapTableId::kMain49, 49, 0.158333, 24, -0.00115350, 0.99620, 1e-5},
    {FIRTapTableId::kMain448, 448, 0.0945532, 223, -0.000140458, 1.00000, 1e-5},
    {FIRTapTableId::kPostRevision0At96k, 11, 0.459905, 5, 0.0511928, 1.00000, 1e-5},
    {FIRTapTableId::kPostRevision0At48k, 11, 0.869061, 5, 0.0576259, 1.00000, 1e-5},
    {FIRTapTableId::kPostRevision1At96k, 21, 0.433608, 10, 0.0721684, 0.82530, -1},
    {FIRTapTableId::kPostRevision1At48k, 21, 0.869294, 10, 0.0477644, 1.08911, -1},
    {FIRTapTableId::kPostRevision2At96k, 21, 0.458245, 10, 0.00449599, 1.00000, 1e-5},
    {FIRTapTableId::kPostRevision2At48k, 21, 0.919902, 10, -0.00261995, 1.00000, 1e-5},
    {FIRTapTableId::kPostQuality2At96k, 99, 0.436549, 49, -0.000898270, 1.00000, 1e-5},
    {FIRTapTableId::kPostQuality2At48k, 50, 0.624463, 24, -0.00179847, 1.00000, 1e-5},
};

// Taps must mirror exactly: taps[k] == taps[count-1-k]. For an odd count such as 25, the largest
// tap sits at the centre index 12. For the even 448- and 50-tap tables, max_element returns the
// first of the two equal central taps, so the listed indices are 223 and 24.
TEST(FIRTapTables, EveryTableIsSymmetricWithItsListedShape) {
  for (const Listed& listed : kListed) {
    const auto table = GetFIRTapTable(listed.id);
    SCOPED_TRACE(static_cast<int>(listed.id));
    ASSERT_EQ(table.count, listed.count);
    const std::vector<float> taps(table.taps, table.taps + table.count);
    for (int32_t k = 0; k < table.count; ++k) ASSERT_EQ(taps[k], taps[table.count - 1 - k]) << k;
    // The sum is accumulated in double because the start value is 0.0, so float rounding of a
    // running sum over 448 taps stays well inside the 2e-5 margin.
    EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), listed.sum, 2e-5);
    const auto largest = std::max_element(taps.begin(), taps.end());
    EXPECT_EQ(largest - taps.begin(), listed.largestIndex);
    if (listed.tolerance > 0) {
      EXPECT_NEAR(*largest, listed.largest, listed.tolerance * listed.largest);
      // The added 1e-9 is a floor, so the allowed error for a very small first tap never shrinks
      // to nothing.
      EXPECT_NEAR(taps[0], listed.first, listed.tolerance * std::fabs(listed.first) + 1e-9);
    } else {
      EXPECT_NEAR(*largest, listed.largest, 0.2 * listed.largest);
    }
  }
}

// These are exact float comparisons, so a table that is regenerated or rounded in any other way
// fails. Indices 13 and 35 mirror each other in the 49-tap table (48 - 13 = 35), as do 0 and 48.
TEST(FIRTapTables, StoredTablesHoldTheirValuesBitForBit) {
  const auto main = GetFIRTapTable(FIRTapTableId::kMain49);
  EXPECT_EQ(main.taps[0], -0.00115350005f);
  EXPECT_EQ(main.taps[13], -0.0153780002f);
  EXPECT_EQ(main.taps[24], 0.158333004f);
  EXPECT_EQ(main.taps[35], -0.0153780002f);
  EXPECT_EQ(main.taps[48], -0.00115350005f);
  const auto post96 = GetFIRTapTable(FIRTapTableId::kPostRevision2At96k);
  EXPECT_EQ(post96.taps[0], 0.00449599279f);
  EXPECT_EQ(post96.taps[9], 0.310500622f);
  EXPECT_EQ(post96.taps[10], 0.458245218f);
  EXPECT_EQ(post96.taps[20], 0.00449599279f);
  const auto post48 = GetFIRTapTable(FIRTapTableId::kPostRevision2At48k);
  EXPECT_EQ(post48.taps[1], 0.00637365179f);
  EXPECT_EQ(post48.taps[10], 0.91990155f);
  EXPECT_EQ(post48.taps[19], 0.00637365179f);
  // The stored 49-tap table is what its recipe designs, to float precision.
  std::vector<float> designed(49);
  // The recipe uses 49 taps, cut at kTransitionCutoffHz, at six times 44100 Hz, with 40 dB
  // attenuation, scaled to sum to 0.99620, the sum listed for kMain49.
  TKZ5::DesignKaiserLowPass(49, TKZ5::kTransitionCutoffHz, 264600.0, 40.0, 0.99620, designed.data());
  for (int k = 0; k < 49; ++k) EXPECT_NEAR(designed[k], main.taps[k], 2e-6) << k;
}

// Equal pointers from two calls show the table is served from fixed storage rather than rebuilt.
// An id outside the list yields an empty table: count 0 and null taps.
TEST(FIRTapTables, SameTablesOnEveryCallAndNoTableOutsideTheList) {
  const auto a = GetFIRTapTable(FIRTapTableId::kMain448);
  const auto b = GetFIRTapTable(FIRTapTableId::kMain448);
  EXPECT_EQ(a.taps, b.taps);
  EXPECT_EQ(GetFIRTapTable(static_cast<FIRTapTableId>(12)).count, 0);
  EXPECT_EQ(GetFIRTapTable(static_cast<FIRTapTableId>(-1)).taps, nullptr);
}

// Design gets the oversampled rate (6 x 44100), the output rate and factor 6. In these cases,
// types 0 and 1 pick the same tables whatever the quality. Type 2 with quality 2 switches to the
// 448-tap main table, and any other type, such as 7, falls back to the type-2 choice.
TEST(FIRFilter, DesignChoosesTablesByTypeQualityAndRate) {
  struct Case {
    int32_t type, quality, rate;
    FIRTapTableId main, post;
  };
  using Id = FIRTapTableId;
  const Case cases[] = {
      {0, 0, 96000, Id::kMainRevision0At96k, Id::kPostRevision0At96k},
      {0, 2, 48000, Id::kMainRevision0At48k, Id::kPostRevision0At48k},
      {1, 0, 96000, Id::kMain49, Id::kPostRevision1At96k},
      {1, 2, 48000, Id::kMain49, Id::kPostRevision1At48k},
      {2, 0, 96000, Id::kMain49, Id::kPostRevision2At96k},
      {2, 1, 48000, Id::kMain49, Id::kPostRevision2At48k},
      {2, 2, 96000, Id::kMain448, Id::kPostQuality2At96k},
      {2, 2, 48000, Id::kMain448, Id::kPostQuality2At48k},
      {7, 0, 48000, Id::kMain49, Id::kPostRevision2At48k},  // any other type: the defaults
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << "/" << c.quality << " at " << c.rate);
    TKZ5::CFIRFilter filter(c.type, c.quality);
    ASSERT_TRUE(filter.Design(6.0 * 44100.0, c.rate, 6));
    const auto main = GetFIRTapTable(c.main);
    const auto post = GetFIRTapTable(c.post);
    ASSERT_EQ(filter.GetTapCount(), main.count);
    ASSERT_EQ(filter.GetPostTapCount(), post.count);
    // The differences are pre-filled with 99 as a sentinel, so the check below can prove that only
    // count - 1 entries are written.
    std::vector<float> taps(main.count), differences(main.count, 99.0f), postTaps(post.count);
    filter.CopyTaps(taps.data());
    filter.CopyTapDifferences(differences.data());
    filter.CopyPostTaps(postTaps.data());
    EXPECT_TRUE(std::equal(taps.begin(), taps.end(), main.taps));
    EXPECT_TRUE(std::equal(postTaps.begin(), postTaps.end(), post.taps));
    // Each difference is the forward step taps[k+1] - taps[k], compared exactly.
    for (int32_t k = 0; k + 1 < main.count; ++k) ASSERT_EQ(differences[k], main.taps[k + 1] - main.taps[k]);
    EXPECT_EQ(differences[main.count - 1], 99.0f);  // the last element is not written
  }
  // A default filter is type 2, quality 0. Design with equal rates and factor 1 fails and leaves
  // both tap counts at zero.
  TKZ5::CFIRFilter defaults;
  EXPECT_EQ(defaults.GetType(), 2);
  EXPECT_EQ(defaults.GetQuality(), 0);
  EXPECT_FALSE(defaults.Design(44100.0, 44100.0, 1));
  EXPECT_EQ(defaults.GetTapCount(), 0);
  EXPECT_EQ(defaults.GetPostTapCount(), 0);
}

}  // namespace
