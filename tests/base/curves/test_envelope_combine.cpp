// Combining curves: interpolation, weighted sums and interpolation along a warp. Both families combine
// through the same core, so the cases they share run for both; the engine-only cases follow them.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "base/curves/envelope.h"
#include "base/curves/envelope_test_curves.h"
#include "npw/base/envelope.h"
#include "platform/random.h"

namespace TKZ5 {
namespace {

using namespace tkz::test::envelope;

using Families = testing::Types<TKZ5::CEnvelope, NPW::CEnvelope>;

// Each case runs for both families (a test names the family's curve class CEnvelope) and, in
// CombinePointStorages, for both point storages.
template <class CurveClass, uint8_t Storage>
struct CurveInStorage {
  using Curve = CurveClass;
  static constexpr uint8_t kStorage = Storage;
};
using FamiliesAndPointStorages =
    testing::Types<CurveInStorage<TKZ5::CEnvelope, kEnvelopePoints>, CurveInStorage<TKZ5::CEnvelope, kEnvelopeReferenced>,
                   CurveInStorage<NPW::CEnvelope, kEnvelopePoints>, CurveInStorage<NPW::CEnvelope, kEnvelopeReferenced>>;

template <class Setting>
class CombinePointStorages : public testing::Test {};
TYPED_TEST_SUITE(CombinePointStorages, FamiliesAndPointStorages);

template <class Curve>
class CombineFamilies : public testing::Test {};
TYPED_TEST_SUITE(CombineFamilies, Families);

TYPED_TEST(CombinePointStorages, Interpolate) {
  using CEnvelope = typename TypeParam::Curve;
  struct Case {
    const char* name;
    Points a, b;
    float t;
    bool withFactor;  // the factor is then a curve rising from 0 at 0 to 1 at 1
    Points expected;
  };
  const Case cases[] = {
      {"two points", {{0.0, 0.0f}, {1.0, 10.0f}}, {{0.0, 10.0f}, {1.0, 30.0f}}, 0.5f, false, {{0.0, 5.0f}, {1.0, 20.0f}}},
      {"two points, a quarter", {{0.0, 0.0f}, {1.0, 10.0f}}, {{0.0, 10.0f}, {1.0, 30.0f}}, 0.25f, false,
       {{0.0, 2.5f}, {1.0, 15.0f}}},
      {"0 copies A", {{0.0, 0.0f}, {0.4, 3.0f}, {1.0, 10.0f}}, {{0.0, 10.0f}, {1.0, 30.0f}}, 0.0f, false,
       {{0.0, 0.0f}, {0.4, 3.0f}, {1.0, 10.0f}}},
      {"1 copies B", {{0.0, 0.0f}, {0.4, 3.0f}, {1.0, 10.0f}}, {{0.0, 10.0f}, {1.0, 30.0f}}, 1.0f, false,
       {{0.0, 10.0f}, {1.0, 30.0f}}},
      // B at 0.5 lies on its line from (0.3, 40) to (1, 0): 40 - 80/7.
      {"merge", {{0.0, 0.0f}, {0.5, 10.0f}, {1.0, 20.0f}}, {{0.0, 10.0f}, {0.3, 40.0f}, {1.0, 0.0f}}, 0.5f, false,
       {{0.0, 5.0f}, {0.3, 23.0f}, {0.5, 10.0f + 0.5f * (40.0f - 80.0f / 7.0f - 10.0f)}, {1.0, 10.0f}}},
      // A two-point A is a straight line that B's points move towards.
      {"line towards a longer curve", {{0.0, 0.0f}, {1.0, 10.0f}}, {{0.0, 10.0f}, {0.2, 0.0f}, {1.0, 20.0f}}, 0.5f,
       false, {{0.0, 5.0f}, {0.2, 1.0f}, {1.0, 15.0f}}},
      {"factor curve", {{0.0, 0.0f}, {0.5, 5.0f}, {1.0, 10.0f}}, {{0.0, 10.0f}, {1.0, 30.0f}}, 0.9f, true,
       {{0.0, 0.0f}, {0.5, 12.5f}, {1.0, 30.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CEnvelope a, b, factor, out;
    SetPoints(a, c.a, TypeParam::kStorage);
    SetPoints(b, c.b, TypeParam::kStorage);
    SetPoints(factor, {{0.0, 0.0f}, {1.0, 1.0f}});
    EXPECT_EQ(a.Interpolate(b, out, c.t, c.withFactor ? &factor : nullptr), 0);
    EXPECT_EQ(out.GetStorage(), TypeParam::kStorage);
    ExpectPointsNear(out, c.expected);
    EXPECT_EQ(out.GetUniform(), 0);
  }
}

TYPED_TEST(CombinePointStorages, InterpolateWithAnEmptyCurve) {
  using CEnvelope = typename TypeParam::Curve;
  const uint8_t storage = TypeParam::kStorage;
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 2.0f}, {0.5, 4.0f}, {1.0, 6.0f}}, storage);
  SetPoints(b, {{0.0, 1.0f}, {1.0, 1.0f}}, storage);
  b.Clear(1);
  // B without points: A's points scaled by 1 - t, written into the output as it stands.
  out.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 0.0f, 100.0f, 0.0f, 1, 0, 0);
  a.Interpolate(b, out, 0.25f, nullptr);
  ExpectPointsNear(out, {{0.0, 1.5f}, {0.5, 3.0f}, {1.0, 4.5f}});
  // A without points: A's default at both ends.
  CEnvelope emptyA;
  emptyA.Setup(storage, kEnvelopeReal, kEnvelopeLinear, 0.0f, 100.0f, 7.0f, 1, 0, 0);
  emptyA.Clear(1);
  CEnvelope out2;
  out2.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 0.0f, 100.0f, 0.0f, 1, 0, 0);
  emptyA.Interpolate(a, out2, 0.5f, nullptr);
  EXPECT_EQ(PointsOf(out2), (Points{{0.0, 7.0f}, {1.0, 7.0f}}));
}

TYPED_TEST(CombinePointStorages, AddWeighted) {
  using CEnvelope = typename TypeParam::Curve;
  const uint8_t storage = TypeParam::kStorage;
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {1.0, 10.0f}}, storage);
  SetPoints(b, {{0.0, 10.0f}, {1.0, 30.0f}}, storage);
  EXPECT_EQ(a.AddWeighted(b, out, 0.5f, 0.5f), 0);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 5.0f}, {1.0, 20.0f}}));
  CEnvelope a3, b3;
  SetPoints(a3, {{0.0, 0.0f}, {0.5, 10.0f}, {1.0, 20.0f}}, storage);
  SetPoints(b3, {{0.0, 10.0f}, {0.3, 40.0f}, {1.0, 0.0f}}, storage);
  a3.AddWeighted(b3, out, 1.0f, 2.0f);
  ExpectPointsNear(out, {{0.0, 20.0f}, {0.3, 86.0f}, {0.5, 10.0f + 2.0f * (40.0f - 80.0f / 7.0f)}, {1.0, 20.0f}});
  // A straight two-point A against a longer B.
  a.AddWeighted(b3, out, 2.0f, 1.0f);
  ExpectPointsNear(out, {{0.0, 10.0f}, {0.3, 46.0f}, {1.0, 20.0f}});
  // B without points: A weighted by its own weight.
  b.Clear(1);
  CEnvelope scaled;
  scaled.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -100.0f, 100.0f, 0.0f, 1, 0, 0);
  a3.AddWeighted(b, scaled, 3.0f, 0.5f);
  ExpectPointsNear(scaled, {{0.0, 0.0f}, {0.5, 30.0f}, {1.0, 60.0f}});
}

TYPED_TEST(CombineFamilies, InterpolateUniformInlineCurvesPointByPoint) {
  using CEnvelope = TypeParam;
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {0.5, 2.0f}, {1.0, 4.0f}}, kEnvelopePoints, kEnvelopeLinear, -100.0f, 100.0f, 1);
  SetPoints(b, {{0.0, 4.0f}, {0.5, 6.0f}, {1.0, 8.0f}}, kEnvelopePoints, kEnvelopeLinear, -100.0f, 100.0f, 1);
  a.Interpolate(b, out, 0.25f, nullptr);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 1.0f}, {0.5, 3.0f}, {1.0, 5.0f}}));
  EXPECT_EQ(out.GetUniform(), 1);
  // Referenced curves take the general merge: the same values, not marked uniform.
  CEnvelope ra, rb, rout;
  SetPoints(ra, PointsOf(a), kEnvelopeReferenced, kEnvelopeLinear, -100.0f, 100.0f, 1);
  SetPoints(rb, PointsOf(b), kEnvelopeReferenced, kEnvelopeLinear, -100.0f, 100.0f, 1);
  ra.Interpolate(rb, rout, 0.25f, nullptr);
  EXPECT_EQ(PointsOf(rout), PointsOf(out));
  EXPECT_EQ(rout.GetUniform(), 0);
}

TYPED_TEST(CombineFamilies, InterpolateSamples) {
  using CEnvelope = TypeParam;
  CEnvelope shortCurve, longCurve, out;
  SetSamples(shortCurve, {0.0f, 1.0f, 2.0f, 3.0f});
  SetSamples(longCurve, std::vector<float>(8, 10.0f));
  const std::vector<float> expected{5.0f, 5.25f, 5.5f, 5.75f, 6.0f, 6.25f, 6.5f, 6.5f};
  EXPECT_EQ(shortCurve.Interpolate(longCurve, out, 0.5f, nullptr), 0);
  EXPECT_EQ(SamplesOf(out), expected);
  longCurve.Interpolate(shortCurve, out, 0.5f, nullptr);
  EXPECT_EQ(SamplesOf(out), expected);
  // Equal counts, sample by sample.
  CEnvelope other;
  SetSamples(other, {4.0f, 4.0f, 4.0f, 4.0f});
  shortCurve.Interpolate(other, out, 0.5f, nullptr);
  EXPECT_EQ(SamplesOf(out), (std::vector<float>{2.0f, 2.5f, 3.0f, 3.5f}));
  // Two samples on each side; two against four (A read as a line over the output's samples).
  CEnvelope twoA, twoB;
  SetSamples(twoA, {0.0f, 2.0f});
  SetSamples(twoB, {4.0f, 6.0f});
  twoA.Interpolate(twoB, out, 0.5f, nullptr);
  EXPECT_EQ(SamplesOf(out), (std::vector<float>{2.0f, 4.0f}));
  twoA.Interpolate(other, out, 0.5f, nullptr);
  EXPECT_EQ(SamplesOf(out), (std::vector<float>{2.0f, 2.25f, 2.5f, 2.75f}));
}

TYPED_TEST(CombineFamilies, StoragesThatDoNotMatch) {
  using CEnvelope = TypeParam;
  CEnvelope points, samples, out;
  SetPoints(points, {{0.0, 1.0f}, {1.0, 2.0f}});
  SetSamples(samples, {1.0f, 2.0f});
  SetPoints(out, {{0.0, 9.0f}, {1.0, 9.0f}});
  // Nothing is done, and the caller is told so.
  EXPECT_EQ(points.Interpolate(samples, out, 0.5f, nullptr), tkz::kEnvelopeModeMismatch);
  EXPECT_EQ(points.AddWeighted(samples, out, 0.5f, 0.5f), tkz::kEnvelopeModeMismatch);
  EXPECT_EQ(points.InterpolateWarped(samples, out, 0.5f, 0.5f, &points, 0.0), tkz::kEnvelopeModeMismatch);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 9.0f}, {1.0, 9.0f}}));  // untouched
  CEnvelope unsetA, unsetB;
  EXPECT_EQ(unsetA.Interpolate(unsetB, out, 0.5f, nullptr), 2);
  EXPECT_EQ(unsetA.AddWeighted(unsetB, out, 0.5f, 0.5f), 2);
  EXPECT_EQ(samples.AddWeighted(samples, out, 0.5f, 0.5f), 2);
  EXPECT_EQ(samples.InterpolateWarped(samples, out, 0.5f, 0.5f, &points, 0.0), 2);
}

TEST(EnvelopeCombine, CreatingCombinedCurves) {
  CEnvelope a, b;
  SetPoints(a, {{0.0, 0.0f}, {1.0, 10.0f}});
  SetPoints(b, {{0.0, 10.0f}, {1.0, 30.0f}});
  CEnvelope* result = nullptr;
  EXPECT_EQ(CEnvelope::CreateInterpolated(a, b, &result, 0.5f, nullptr), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(PointsOf(*result), (Points{{0.0, 5.0f}, {1.0, 20.0f}}));
  delete result;
  EXPECT_EQ(CEnvelope::CreateWeightedSum(a, b, &result, 1.0f, 1.0f), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(PointsOf(*result), (Points{{0.0, 10.0f}, {1.0, 40.0f}}));
  delete result;
  CEnvelope unset;
  result = &a;
  EXPECT_EQ(CEnvelope::CreateInterpolated(unset, unset, &result, 0.5f, nullptr), 2);
  EXPECT_EQ(result, nullptr);
}

// ---- interpolation along a warp ------------------------------------------------------------------------

template <class Curve>
class WarpTest : public testing::Test {
 protected:
  void SetUp() override { SetPoints(identity, {{0.0, 0.0f}, {1.0, 1.0f}}); }
  Curve identity;
};
TYPED_TEST_SUITE(WarpTest, Families);

TYPED_TEST(WarpTest, BlendsAlongTheWarpAndStopsAtTheFirstLastPoint) {
  using CEnvelope = TypeParam;
  const CEnvelope& identity = this->identity;
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {0.5, 10.0f}, {1.0, 20.0f}}, kEnvelopePoints, kEnvelopeLinear, -200.0f, 200.0f);
  SetPoints(b, {{0.0, 10.0f}, {0.3, 40.0f}, {1.0, 0.0f}}, kEnvelopePoints, kEnvelopeLinear, -200.0f, 200.0f);
  EXPECT_EQ(a.InterpolateWarped(b, out, 0.5f, 0.5f, &identity, 0.0), 0);
  // The walk ends once B's next point reaches 1; the end value comes from the second-to-last values.
  ExpectPointsNear(out, {{0.0, 5.0f}, {0.3, 23.0f}, {1.0, 25.0f}});
  EXPECT_EQ(a.PointAt(2).value, 20.0f);
  EXPECT_EQ(b.PointAt(2).value, 0.0f);
}

TYPED_TEST(WarpTest, FullWeightOnAKeepsItsInnerPoints) {
  using CEnvelope = TypeParam;
  const CEnvelope& identity = this->identity;
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {0.4, 8.0f}, {0.7, 2.0f}, {1.0, 6.0f}}, kEnvelopePoints, kEnvelopeLinear, 0.0f, 10.0f);
  SetPoints(b, {{0.0, 1.0f}, {0.5, 3.0f}, {0.8, 4.0f}, {1.0, 5.0f}}, kEnvelopePoints, kEnvelopeLinear, 0.0f, 10.0f);
  // The inputs are not changed, not even a last value outside the limits.
  a.PointAt(3).value = 50.0f;
  a.InterpolateWarped(b, out, 1.0f, 0.0f, &identity, 0.0);
  ExpectPointsNear(out, {{0.0, 0.0f}, {0.4, 8.0f}, {0.5, 6.0f}, {0.7, 2.0f}, {1.0, 2.0f}});
  EXPECT_EQ(a.PointAt(3).value, 50.0f);
  EXPECT_EQ(b.PointAt(3).value, 5.0f);
}

TYPED_TEST(WarpTest, ReferencedCurvesKeepTheirEndValues) {
  using CEnvelope = TypeParam;
  const CEnvelope& identity = this->identity;
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {0.5, 10.0f}, {1.0, 20.0f}}, kEnvelopeReferenced, kEnvelopeLinear, -200.0f, 200.0f);
  SetPoints(b, {{0.0, 10.0f}, {0.3, 40.0f}, {1.0, 0.0f}}, kEnvelopeReferenced, kEnvelopeLinear, -200.0f, 200.0f);
  a.InterpolateWarped(b, out, 0.5f, 0.5f, &identity, 0.0);
  ExpectPointsNear(out, {{0.0, 5.0f}, {0.3, 23.0f}, {1.0, 10.0f}});
  EXPECT_EQ(out.GetStorage(), kEnvelopeReferenced);
}

// Walks traced by hand through the warp segments, the marks and the end values.
// The warped interpolation written out step by step as a reference: plain point lists, the last values
// of inline inputs replaced in the reference's own copies, the marks and segments kept as named, and
// every output point written through the output curve's SetValue. Valid inputs only: positions rising
// from 0 to 1 and a rising warp that ends at (1, 1).
template <class Curve>
void ReferenceWarped(Points a, Points b, float wA, float wB, const Points& w, double g, uint8_t storage, Curve& o) {
  o.Setup(storage, kEnvelopeReal, kEnvelopeLinear, -1000.0f, 1000.0f, 0.0f, 1, 0, 0);
  if (storage == kEnvelopeReferenced && g > 0.0) {
    for (int k = 1; k <= static_cast<int>(1.0 / g); ++k) o.SetValue(k * g, 0.0f);
    o.SetUniform(1);
  }
  o.SetValue(0.0, static_cast<float>(wA * static_cast<double>(a[0].second) + wB * static_cast<double>(b[0].second)));
  if (storage == kEnvelopePoints) {
    a.back().second = a[a.size() - 2].second;
    b.back().second = b[b.size() - 2].second;
  }
  o.SetValue(1.0, static_cast<float>(wA * static_cast<double>(a.back().second) + wB * static_cast<double>(b.back().second)));
  auto line = [](const Points& p, size_t k, double x) {
    const double v0 = p[k - 1].second;
    return v0 + (p[k].second - v0) * (x - p[k - 1].first) / (p[k].first - p[k - 1].first);
  };
  size_t k = 0;
  double su = 0.0, sv = 0.0;
  double du = w[1].first - su, dv = w[1].second - sv;
  size_t j = 1, i = 1;
  int64_t last = 0;
  double tA = (a[j].first - su) * dv / du + sv;
  double tB = (b[i].first - sv) * du / dv + su;
  bool pastA = false, pastB = false;
  size_t previousJ = 0, previousI = 0;
  for (;;) {
    const double pA = a[j].first, pB = b[i].first;
    if (pA >= su + du - 1e-8) pastA = true;
    if (pB >= sv + dv - 1e-8) pastB = true;
    if (j == previousJ && i == previousI) pastA = pastB = false;
    if (pA >= su + du - 1e-8 && pB >= sv + dv - 1e-8) {
      if (k == w.size() - 2) break;
      ++k;
      su = w[k].first;
      sv = w[k].second;
      du = w[k + 1].first - su;
      dv = w[k + 1].second - sv;
      pastA = pastB = false;
      tA = (pA - su) * dv / du + sv;
      tB = (pB - sv) * du / dv + su;
    }
    const double base = wB * sv + wA * su;
    const double posA = (pA - su) * (1.0 + wB * (dv / du - 1.0)) + base;
    const double posB = (pB - sv) * (1.0 + wA * (du / dv - 1.0)) + base;
    const size_t usedJ = j, usedI = i;
    double position, value;
    if (posB + 1e-8 < posA) {
      position = posB;
      value = wA * line(a, j, tB) + wB * static_cast<double>(b[i].second);
      if (!pastB) ++i;
    } else {
      position = posA;
      value = wA * static_cast<double>(a[j].second) + wB * line(b, i, tA);
      if (posB - 1e-8 <= posA && !pastB) ++i;
      if (!pastA) ++j;
    }
    if (g > 0.0) {
      const int64_t cell = static_cast<int64_t>(position / g + 0.5);
      if (cell > last + 1) {
        const double previous = o.GetValueAt(static_cast<int32_t>(last));
        for (int64_t m = 1; m <= cell - last - 1; ++m) {
          o.SetValue((last + m) * g, static_cast<float>(previous + static_cast<double>(m) / (cell - last) * (value - previous)));
        }
      }
      position = cell * g;
      last = cell;
    }
    o.SetValue(position, static_cast<float>(value));
    // The steps as written would read past the last point here (see the core); the walk ends instead.
    if (j >= a.size() || i >= b.size()) break;
    tA = (a[j].first - su) * dv / du + sv;
    if (tA >= 0.99999999) break;
    tB = (b[i].first - sv) * du / dv + su;
    if (tB >= 0.99999999) break;
    previousJ = usedJ;
    previousI = usedI;
  }
  if (g > 0.0) o.SetUniform(1);
}

// Rising positions from 0 to 1 with values in -100..100; `count` points in all.
Points RandomCurvePoints(int count) {
  Points points{{0.0, 0.0f}};
  double position = 0.0;
  for (int k = 1; k < count - 1; ++k) {
    position += (1.0 - position) * (1 + tkz::platform::NextRandom() % 60) / 100.0;
    points.emplace_back(position, 0.0f);
  }
  points.emplace_back(1.0, 0.0f);
  for (auto& point : points) point.second = static_cast<float>(tkz::platform::NextRandom() % 2001) / 10.0f - 100.0f;
  return points;
}

TYPED_TEST(WarpTest, AgreesWithTheStepsTakenLiterally) {
  using CEnvelope = TypeParam;
  tkz::platform::SeedRandom(23);
  for (int round = 0; round < 3000; ++round) {
    const Points pa = RandomCurvePoints(2 + tkz::platform::NextRandom() % 7);
    const Points pb = RandomCurvePoints(2 + tkz::platform::NextRandom() % 7);
    // A rising warp from (0, 0) to (1, 1); its first point is never read.
    Points pw = RandomCurvePoints(2 + tkz::platform::NextRandom() % 4);
    pw.front().second = 0.0f;
    pw.back().second = 1.0f;
    for (size_t k = 1; k + 1 < pw.size(); ++k) {
      pw[k].second = static_cast<float>(pw[k - 1].second + (1.0 - pw[k - 1].second) * (1 + tkz::platform::NextRandom() % 60) / 100.0);
    }
    // Weights in 64ths, so that 1 - wA is exact in single precision; the engine also takes weights that
    // do not sum to 1.
    const float wA = static_cast<float>(tkz::platform::NextRandom() % 65) / 64.0f;
    const bool sumToOne = std::is_same_v<CEnvelope, NPW::CEnvelope> || tkz::platform::NextRandom() % 2 == 0;
    const float wB = sumToOne ? 1.0f - wA : static_cast<float>(tkz::platform::NextRandom() % 65) / 64.0f;
    const double grids[] = {0.0, 0.0, 0.125, 1.0 / 32.0};
    const double grid = grids[tkz::platform::NextRandom() % 4];
    const uint8_t storage = tkz::platform::NextRandom() % 2 ? kEnvelopePoints : kEnvelopeReferenced;
    SCOPED_TRACE(testing::Message() << "round " << round);
    CEnvelope a, b, warp, out, expected;
    SetPoints(a, pa, storage);
    SetPoints(b, pb, storage);
    SetPoints(warp, pw);
    ASSERT_EQ(a.InterpolateWarped(b, out, wA, wB, &warp, grid), 0);
    ReferenceWarped(pa, pb, wA, wB, pw, grid, storage, expected);
    ASSERT_EQ(PointsOf(out), PointsOf(expected));
    ASSERT_EQ(out.GetUniform(), expected.GetUniform());
  }
}

TYPED_TEST(WarpTest, WalksTracedByHand) {
  using CEnvelope = TypeParam;
  struct Case {
    const char* name;
    Points warp, a, b;
    double grid;
    Points expected;
  };
  const Case cases[] = {
      // A's 0.5 corresponds to B's 0.25 and is placed at 0.375 in the second segment, with the mean of the
      // values; B's 0.6 follows on A's line; B's next point ends the walk; the end value comes from the
      // second-to-last values.
      {"two segments",
       {{0.0, 0.0f}, {0.5, 0.25f}, {1.0, 1.0f}},
       {{0.0, 0.0f}, {0.5, 10.0f}, {0.75, 10.0f}, {1.0, 0.0f}},
       {{0.0, 0.0f}, {0.25, 20.0f}, {0.6, 20.0f}, {1.0, 0.0f}},
       0.0,
       {{0.0, 0.0f}, {0.375, 15.0f}, {0.35 * (1.0 + 0.5 * (0.5 / 0.75 - 1.0)) + 0.375, 15.0f}, {1.0, 15.0f}}},
      // B's 0.3 lands on grid point 2; grid point 1 is filled halfway between point 0 and it.
      {"grid",
       {{0.0, 0.0f}, {1.0, 1.0f}},
       {{0.0, 0.0f}, {0.5, 10.0f}, {1.0, 20.0f}},
       {{0.0, 10.0f}, {0.3, 40.0f}, {1.0, 0.0f}},
       0.125,
       {{0.0, 5.0f}, {0.125, 14.0f}, {0.25, 23.0f}, {1.0, 25.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CEnvelope warp, a, b, out;
    SetPoints(warp, c.warp);
    SetPoints(a, c.a, kEnvelopePoints, kEnvelopeLinear, -200.0f, 200.0f);
    SetPoints(b, c.b, kEnvelopePoints, kEnvelopeLinear, -200.0f, 200.0f);
    EXPECT_EQ(a.InterpolateWarped(b, out, 0.5f, 0.5f, &warp, c.grid), 0);
    ExpectPointsNear(out, c.expected);
    EXPECT_EQ(out.GetUniform(), c.grid > 0.0 ? 1 : 0);
    EXPECT_EQ(PointsOf(a), c.a);
    EXPECT_EQ(PointsOf(b), c.b);
  }
}

TYPED_TEST(WarpTest, AnEmptySecondCurveLeavesTheFirstScaledByItsOwnWeight) {
  using CEnvelope = TypeParam;
  const CEnvelope& identity = this->identity;
  // B's weight belongs to B's values, which are absent: A's points carry A's weight, at their positions
  // or the nearest grid positions.
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 2.0f}, {0.4, 4.0f}, {1.0, 6.0f}});
  SetPoints(b, {{0.0, 1.0f}, {1.0, 1.0f}});
  b.Clear(1);
  SetPoints(out, {{0.0, 0.0f}, {1.0, 0.0f}});
  EXPECT_EQ(a.InterpolateWarped(b, out, 0.75f, 0.25f, &identity, 0.0), 0);
  ExpectPointsNear(out, {{0.0, 1.5f}, {0.4, 3.0f}, {1.0, 4.5f}});
  SetPoints(out, {{0.0, 0.0f}, {1.0, 0.0f}});
  EXPECT_EQ(a.InterpolateWarped(b, out, 0.75f, 0.25f, &identity, 0.25), 0);
  ExpectPointsNear(out, {{0.0, 1.5f}, {0.5, 3.0f}, {1.0, 4.5f}});
}

TYPED_TEST(WarpTest, GridPlacesPointsOnMultiplesOfTheStep) {
  using CEnvelope = TypeParam;
  const CEnvelope& identity = this->identity;
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {0.5, 10.0f}, {1.0, 20.0f}}, kEnvelopeReferenced, kEnvelopeLinear, -200.0f, 200.0f);
  SetPoints(b, {{0.0, 10.0f}, {0.3, 40.0f}, {1.0, 0.0f}}, kEnvelopeReferenced, kEnvelopeLinear, -200.0f, 200.0f);
  a.InterpolateWarped(b, out, 0.5f, 0.5f, &identity, 0.25);
  EXPECT_EQ(out.GetUniform(), 1);
  ExpectPointsNear(out, {{0.0, 5.0f}, {0.25, 23.0f}, {0.5, 0.0f}, {0.75, 0.0f}, {1.0, 10.0f}});
}

TYPED_TEST(WarpTest, GridFillStaysOnTheAxisForStrayPositions) {
  using CEnvelope = TypeParam;
  const CEnvelope& identity = this->identity;
  // A point far off the axis (as a corrupt file may hold) must not ask for billions of grid points.
  CEnvelope a, b, out;
  SetPoints(a, {{0.0, 0.0f}, {-1e15, 5.0f}, {0.5, 10.0f}, {1.0, 20.0f}});
  SetPoints(b, {{0.0, 10.0f}, {0.3, 40.0f}, {1.0, 0.0f}});
  EXPECT_EQ(a.InterpolateWarped(b, out, 0.5f, 0.5f, &identity, 0.25), 0);
  EXPECT_LE(out.GetPointCount(), 6);
  for (int32_t i = 0; i < out.GetPointCount(); ++i) {
    EXPECT_GE(out.PointAt(i).position, 0.0);
    EXPECT_LE(out.PointAt(i).position, 1.0);
  }
}

TYPED_TEST(WarpTest, GridSurvivesPositionsFarOffBothEndsOfTheAxis) {
  // A curve used as its own warp, its positions and values neither rising nor on the axis (as a corrupt
  // file may hold them), sends one output point far below the axis and a later one far above it.
  using CEnvelope = TypeParam;
  CEnvelope a, out;
  SetPoints(a, {{0.0, 0.0f}, {-1e-12, 0.25f}, {0.0, 0.0f}, {-1e-12, 0.0f}, {5e-9, 4e21f}, {1.0, 0.0f}, {1e34, 0.0f}});
  EXPECT_EQ(a.InterpolateWarped(a, out, 0.25f, 0.75f, &a, 0.125), 0);
  EXPECT_LE(out.GetPointCount(), 10);
  for (int32_t i = 0; i < out.GetPointCount(); ++i) {
    EXPECT_GE(out.PointAt(i).position, 0.0);
    EXPECT_LE(out.PointAt(i).position, 1.0);
  }
}

TYPED_TEST(WarpTest, Statuses) {
  using CEnvelope = TypeParam;
  const CEnvelope& identity = this->identity;
  CEnvelope a, b, out, shortWarp;
  SetPoints(a, {{0.0, 0.0f}, {1.0, 1.0f}});
  SetPoints(b, {{0.0, 0.0f}, {1.0, 1.0f}});
  SetPoints(shortWarp, {{0.0, 0.0f}, {1.0, 1.0f}});
  shortWarp.Clear(1);
  EXPECT_EQ(a.InterpolateWarped(b, out, 0.5f, 0.5f, nullptr, 0.0), 6);
  EXPECT_EQ(a.InterpolateWarped(b, out, 0.5f, 0.5f, &shortWarp, 0.0), 6);
  EXPECT_EQ(a.InterpolateWarpedUniform(b, out, 0.5f, 0.5f, nullptr), 6);
  EXPECT_EQ(a.InterpolateWarpedUniform(b, out, 0.5f, 0.5f, &identity), 7);  // not uniform
  CEnvelope u5, u3, r5;
  SetPoints(u5, {{0.0, 0.0f}, {0.25, 1.0f}, {0.5, 2.0f}, {0.75, 3.0f}, {1.0, 4.0f}}, kEnvelopePoints, kEnvelopeLinear,
            -10.0f, 10.0f, 1);
  SetPoints(u3, {{0.0, 0.0f}, {0.5, 1.0f}, {1.0, 2.0f}}, kEnvelopePoints, kEnvelopeLinear, -10.0f, 10.0f, 1);
  SetPoints(r5, PointsOf(u5), kEnvelopeReferenced, kEnvelopeLinear, -10.0f, 10.0f, 1);
  EXPECT_EQ(u5.InterpolateWarpedUniform(u3, out, 0.5f, 0.5f, &identity), 7);  // spacings differ
  EXPECT_EQ(u5.InterpolateWarpedUniform(r5, out, 0.5f, 0.5f, &identity), 2);  // storages differ
  CEnvelope s1, s2;
  s1.Setup(kEnvelopeSamples, kEnvelopeReal, kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 3, 1, 0);
  s2.Setup(kEnvelopeSamples, kEnvelopeReal, kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 3, 1, 0);
  EXPECT_EQ(s1.InterpolateWarpedUniform(s2, out, 0.5f, 0.5f, &identity), 2);
}

TYPED_TEST(WarpTest, UniformCurvesBlendOnTheirGrid) {
  using CEnvelope = TypeParam;
  const CEnvelope& identity = this->identity;
  CEnvelope a, b, out;
  a.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -10.0f, 10.0f, 9.0f, 5, 1, 0);
  b.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -10.0f, 10.0f, 9.0f, 5, 1, 0);
  for (int i = 0; i < 5; ++i) {
    a.PointAt(i).value = static_cast<float>(i);
    b.PointAt(i).value = static_cast<float>(i + 4);
  }
  EXPECT_EQ(a.InterpolateWarpedUniform(b, out, 0.5f, 0.5f, &identity), 0);
  // Point 0 lies at the segment start and keeps the default of the set-up.
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 9.0f}, {0.25, 3.0f}, {0.5, 4.0f}, {0.75, 5.0f}, {1.0, 6.0f}}));
  EXPECT_EQ(out.GetUniform(), 1);
  // Referenced curves also write the grid index at the segment start.
  CEnvelope ra, rb, rout;
  SetPoints(ra, PointsOf(a), kEnvelopeReferenced, kEnvelopeLinear, -10.0f, 10.0f, 1);
  SetPoints(rb, PointsOf(b), kEnvelopeReferenced, kEnvelopeLinear, -10.0f, 10.0f, 1);
  ra.InterpolateWarpedUniform(rb, rout, 0.5f, 0.5f, &identity);
  EXPECT_EQ(PointsOf(rout), (Points{{0.0, 2.0f}, {0.25, 3.0f}, {0.5, 4.0f}, {0.75, 5.0f}, {1.0, 6.0f}}));
}

// Engine only: the analysis side runs the last warp segment to the last point (see the twin tests).
TEST(EngineWarp, UniformBlendStopsAtTheWarpsEnd) {
  // A warp whose blended end falls short of 1 leaves the later points as the set-up left them: point 1
  // at the default, the points the set-up leaves to its caller at 0 in a new store.
  CEnvelope a, b, out, warp;
  SetPoints(warp, {{0.0, 0.0f}, {0.5, 0.5f}});
  a.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -10.0f, 10.0f, 9.0f, 5, 1, 0);
  b.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -10.0f, 10.0f, 9.0f, 5, 1, 0);
  for (int i = 0; i < 5; ++i) a.PointAt(i).value = b.PointAt(i).value = static_cast<float>(i);
  a.InterpolateWarpedUniform(b, out, 0.5f, 0.5f, &warp);
  EXPECT_EQ(PointsOf(out), (Points{{0.0, 9.0f}, {0.25, 1.0f}, {0.5, 2.0f}, {0.75, 0.0f}, {1.0, 0.0f}}));
}

}  // namespace
}  // namespace TKZ5
