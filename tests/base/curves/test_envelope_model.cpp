// Set-up, reset, clearing and copying of engine curves.

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "base/curves/envelope.h"
#include "base/curves/envelope_test_curves.h"
#include "npw/base/envelope.h"

namespace TKZ5 {
namespace {

using namespace tkz::test::envelope;

// Construction and the coded set-ups come from one template for both families; the sine and spectral
// envelope classes are curves of kinds 0 and 3.
static_assert(std::is_base_of_v<tkz::KindEnvelope<TKZ5::CEnvelope, 0>, TKZ5::CEnvelope_SineEnv>);
// The kind numbers are checked at compile time, so a curve class tied to the wrong kind stops the
// build rather than failing a test.
static_assert(std::is_base_of_v<tkz::KindEnvelope<TKZ5::CEnvelope, 3>, TKZ5::CEnvelope_SpecEnv>);
static_assert(std::is_base_of_v<tkz::KindEnvelope<NPW::CEnvelope, 0>, NPW::CEnvelope_SineEnv>);
static_assert(std::is_base_of_v<tkz::KindEnvelope<NPW::CEnvelope, 3>, NPW::CEnvelope_SpecEnv>);

// This fixture is empty. TYPED_TEST_SUITE runs each typed test once for each type in Families, so
// both namespaces' curves must meet the same expectations.
template <class Curve>
class ConstructionOfBothFamilies : public testing::Test {};
using Families = testing::Types<TKZ5::CEnvelope, NPW::CEnvelope>;
TYPED_TEST_SUITE(ConstructionOfBothFamilies, Families);

// A default-built curve has no storage. It reads 0 at any position, ignores writes, and reports
// growth step 25 and quantisation 0.
TYPED_TEST(ConstructionOfBothFamilies, DefaultConstructionHasNoStorage) {
  using CEnvelope = TypeParam;
  CEnvelope curve;
  EXPECT_EQ(curve.tag, MakeTag("ENV "));
  EXPECT_STREQ(curve.GetName(), "default");
  EXPECT_EQ(curve.GetStorage(), tkz::kEnvelopeUnset);
  EXPECT_EQ(curve.GetGrowthStep(), 25);
  EXPECT_EQ(curve.GetQuantisation(), 0);
  EXPECT_EQ(curve.GetValue(0.5), 0.0f);
  curve.SetValue(0.5, 3.0f);  // ignored without storage
  EXPECT_EQ(curve.GetValue(0.5), 0.0f);
  EXPECT_EQ(curve.GetPointCount(), 0);
  // The family's registry makes the family's curve for "ENV ".
  auto expectCurve = [](auto* made) {
    // The lambda owns the registry's object. It checks the object is the family's curve type and
    // then deletes it, so neither branch needs its own cleanup.
    EXPECT_NE(dynamic_cast<CEnvelope*>(made), nullptr);
    delete made;
  };
  // Each family has its own registry, so the branch is picked at compile time from the type under
  // test.
  if constexpr (std::is_same_v<CEnvelope, TKZ5::CEnvelope>) {
    expectCurve(TKZ5::CreateChunkByTag(MakeTag("ENV ")));
  } else {
    expectCurve(NPW::CreateChunkByTag(MakeTag("ENV ")));
  }
}

// The Setup arguments are storage, value kind, interpolation, minimum, maximum, default, count,
// the uniform flag read back by GetUniform, and one further option. A count of 1 still gives two
// points, at 0 and 1.
TEST(EnvelopeModel, SetupLimitsAndDefault) {
  CEnvelope curve;
  // A default above the range becomes the maximum ...
  curve.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 0.0f, 10.0f, 12.0f, 1, 0, 0);
  EXPECT_EQ(PointsOf(curve), (Points{{0.0, 10.0f}, {1.0, 10.0f}}));
  // ... and so does one below it (not the nearer limit).
  curve.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 0.0f, 10.0f, -3.0f, 1, 0, 0);
  EXPECT_EQ(curve.GetDefault(), 10.0f);
  // A maximum below the minimum becomes the minimum.
  curve.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 5.0f, 2.0f, 0.0f, 1, 0, 0);
  EXPECT_EQ(curve.GetMinimum(), 5.0f);
  EXPECT_EQ(curve.GetMaximum(), 5.0f);
  EXPECT_EQ(curve.GetDefault(), 5.0f);
}

// Uniform point positions come from adding one step to a running total, not from multiplying. Five
// points step by 0.25, which binary holds exactly, so the last position lands on 1.
TEST(EnvelopeModel, UniformSetupSpacesPointsByRepeatedAddition) {
  CEnvelope curve;
  curve.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 0.0f, 1.0f, 0.5f, 5, 1, 0);
  EXPECT_EQ(PointsOf(curve)[1].first, 0.25);
  EXPECT_EQ(PointsOf(curve)[4].first, 1.0);
  EXPECT_EQ(curve.GetUniform(), 1);
  // Ten additions of 0.1 fall one bit short of 1.
  curve.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 0.0f, 1.0f, 0.5f, 11, 1, 0);
  // The test builds the same running total in double, so it matches the stored position bit for
  // bit.
  double expected = 0.0;
  for (int i = 0; i < 10; ++i) expected += 0.1;
  EXPECT_EQ(curve.PointAt(10).position, expected);
  EXPECT_NE(curve.PointAt(10).position, 1.0);
}

// Point counts below 2 become 2, and capacity rounds up to the growth step of 25, so 26 points
// need 50. The sample count reports the requested count, with negatives read as 0. Sample storage
// turns a count of 0 into one sample.
TEST(EnvelopeModel, SetupCountsAndCapacities) {
  struct Case {
    uint8_t storage;
    int32_t count;
    int32_t points;
    int32_t capacity;
    int32_t samples;
  };
  const Case cases[] = {
      {kEnvelopePoints, -4, 2, 25, 0},     {kEnvelopePoints, 0, 2, 25, 0},   {kEnvelopePoints, 25, 25, 25, 25},
      {kEnvelopePoints, 26, 26, 50, 26},   {kEnvelopeReferenced, 1, 2, 25, 1},
      {kEnvelopeReferenced, 51, 51, 75, 51}, {kEnvelopeSamples, 0, 0, 0, 1},  {kEnvelopeSamples, 3, 0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "storage " << int(c.storage) << " count " << c.count);
    CEnvelope curve;
    curve.Setup(c.storage, kEnvelopeReal, kEnvelopeLinear, -1.0f, 1.0f, 0.5f, c.count, 0, 0);
    // Point count and capacity mean nothing for sample storage, so only its sample count and
    // values are checked.
    if (c.storage != kEnvelopeSamples) {
      EXPECT_EQ(curve.GetPointCount(), c.points);
      EXPECT_EQ(curve.GetPointCapacity(), c.capacity);
    }
    EXPECT_EQ(curve.GetSampleCount(), c.samples);
    if (c.storage == kEnvelopeSamples) {
      // Each sample starts at the default, 0.5.
      EXPECT_EQ(SamplesOf(curve), std::vector<float>(c.samples, 0.5f));
    }
  }
}

// Referenced storage grows from 25 to 50 to hold 40 points, yet point 1 keeps its address. A
// reference taken before the growth therefore stays valid.
TEST(EnvelopeModel, ReferencedStorageKeepsItsPointObjectsWhenItGrows) {
  CEnvelope curve;
  curve.Setup(kEnvelopeReferenced, kEnvelopeReal, kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 3, 0, 0);
  const EnvelopePoint* second = &curve.PointAt(1);
  curve.Setup(kEnvelopeReferenced, kEnvelopeReal, kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 40, 0, 0);
  EXPECT_EQ(&curve.PointAt(1), second);
  EXPECT_EQ(curve.GetPointCapacity(), 50);
}

// Both curves get the same edits. Only one of them reserves room, so any difference between them
// after the edits comes from the reservation.
TYPED_TEST(ConstructionOfBothFamilies, ReservedPointsStayThroughSetupAndEditsUpToTheirCount) {
  using CEnvelope = TypeParam;
  for (uint8_t storage : {kEnvelopePoints, kEnvelopeReferenced}) {
    SCOPED_TRACE(static_cast<int>(storage));
    CEnvelope reserved;
    CEnvelope plain;
    for (CEnvelope* curve : {&reserved, &plain}) {
      curve->Setup(storage, kEnvelopeReal, kEnvelopeCubic, -100.0f, 100.0f, 0.0f, 3, 0, 0);
      // This point is overwritten so that kept contents can be told apart from a fresh set-up.
      curve->PointAt(2) = {0.5, 7.0f};
    }
    reserved.ReservePoints(130);
    const int32_t room = reserved.GetPointCapacity();
    EXPECT_GE(room, 130);
    EXPECT_EQ(PointsOf(reserved), PointsOf(plain));  // the points are kept
    const EnvelopePoint* first = &reserved.PointAt(0);
    // Set up again and filled with 130 points: no growth, and the same curve as one that grew.
    for (CEnvelope* curve : {&reserved, &plain}) {
      curve->Setup(storage, kEnvelopeReal, kEnvelopeCubic, -100.0f, 100.0f, 0.0f, 1, 0, 0);
      // The positions (i + 0.5) / 130 run from about 0.0038 to 0.9846. They are all distinct and
      // lie strictly inside the curve, so each write adds a point: 2 + 128 = 130. The values cycle
      // from -8 to 8, inside the ±100 range.
      for (int i = 0; i < 128; ++i) curve->SetValue((i + 0.5) / 130.0, static_cast<float>(i % 17) - 8.0f);
    }
    EXPECT_EQ(reserved.GetPointCount(), 130);
    EXPECT_EQ(reserved.GetPointCapacity(), room);
    // The first point keeps its address, which shows the 130 points fit in the reserved room
    // without a reallocation.
    EXPECT_EQ(&reserved.PointAt(0), first);
    EXPECT_EQ(PointsOf(reserved), PointsOf(plain));
    // The curves are cubic, so this also checks that interpolation between the edited points
    // agrees.
    EXPECT_EQ(reserved.GetValue(0.3), plain.GetValue(0.3));
  }
  // Other storages reserve nothing.
  CEnvelope samples;
  // A sample curve ignores ReservePoints: its point capacity stays 0 and its sample count is
  // unchanged.
  samples.Setup(kEnvelopeSamples, kEnvelopeReal, kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 3, 0, 0);
  samples.ReservePoints(100);
  EXPECT_EQ(samples.GetPointCapacity(), 0);
  EXPECT_EQ(samples.GetSampleCount(), 3);
}

// SetupByKind returns 0 for kinds 7, 3, 2 and 6 and 2 for 44 and 11. Only kinds 7 and 3 give one
// zero sample over ±200, and kind 6 gives point storage. Kind 2 is accepted yet sets nothing up.
TYPED_TEST(ConstructionOfBothFamilies, SetupByKind) {
  using CEnvelope = TypeParam;
  CEnvelope seven;
  CEnvelope three;
  EXPECT_EQ(seven.SetupByKind(7), 0);
  EXPECT_EQ(three.SetupByKind(3), 0);
  for (const CEnvelope* curve : {&seven, &three}) {
    EXPECT_EQ(curve->GetStorage(), kEnvelopeSamples);
    EXPECT_EQ(SamplesOf(*curve), std::vector<float>{0.0f});
    EXPECT_EQ(curve->GetMinimum(), -200.0f);
    EXPECT_EQ(curve->GetMaximum(), 200.0f);
    EXPECT_EQ(curve->GetValueKind(), kEnvelopeReal);
    EXPECT_EQ(curve->GetInterpolation(), kEnvelopeLinear);
  }
  CEnvelope unchanged;
  EXPECT_EQ(unchanged.SetupByKind(2), 0);
  EXPECT_EQ(unchanged.GetStorage(), tkz::kEnvelopeUnset);
  EXPECT_EQ(unchanged.SetupByKind(300), 2);  // read as 44
  EXPECT_EQ(unchanged.SetupByKind(11), 2);
  EXPECT_EQ(unchanged.GetStorage(), tkz::kEnvelopeUnset);
  // 262 is read as 6, as 300 is read as 44, so only the low byte of the kind counts.
  EXPECT_EQ(unchanged.SetupByKind(256 + 6), 0);  // read as 6
  EXPECT_EQ(unchanged.GetStorage(), kEnvelopePoints);
  EXPECT_EQ(unchanged.GetMinimum(), -200.0f);

  // The constructor's kind argument sets the curve up. Kind 9 gives two points over 0 to 100000,
  // and kind 4 leaves the curve unset.
  CEnvelope wide(9);
  EXPECT_EQ(wide.GetStorage(), kEnvelopePoints);
  EXPECT_EQ(wide.GetMinimum(), 0.0f);
  EXPECT_EQ(wide.GetMaximum(), 100000.0f);
  EXPECT_EQ(wide.GetPointCount(), 2);
  tkz::KindEnvelope<CEnvelope, 3> spectral;
  EXPECT_EQ(spectral.GetStorage(), kEnvelopeSamples);
  tkz::KindEnvelope<CEnvelope, 0> sine;
  EXPECT_EQ(sine.GetStorage(), kEnvelopePoints);
  CEnvelope untouched(4);
  EXPECT_EQ(untouched.GetStorage(), tkz::kEnvelopeUnset);
}

TEST(EnvelopeModel, ResetRoundsIntegerDefaults) {
  struct Case {
    float defaultValue;
    float expected;
  };
  for (const Case c : {Case{2.5f, 3.0f}, Case{-2.5f, -2.0f}, Case{2.4f, 2.0f}}) {
    CEnvelope curve;
    curve.Setup(kEnvelopePoints, kEnvelopeInteger, kEnvelopeLinear, -10.0f, 10.0f, c.defaultValue, 5, 0, 0);
    curve.Reset();
    EXPECT_EQ(PointsOf(curve), (Points{{0.0, c.expected}, {1.0, c.expected}})) << c.defaultValue;
  }
  // Samples take the default unrounded.
  CEnvelope samples;
  samples.Setup(kEnvelopeSamples, kEnvelopeInteger, kEnvelopeLinear, -10.0f, 10.0f, 2.5f, 3, 0, 0);
  // Sample 1 is changed first, so this shows Reset overwrites every sample.
  samples.Samples()[1] = 7.0f;
  samples.Reset();
  EXPECT_EQ(SamplesOf(samples), (std::vector<float>{2.5f, 2.5f, 2.5f}));
  // An unset value kind leaves the values as they were.
  CEnvelope unsetKind;
  unsetKind.Setup(kEnvelopePoints, 0, kEnvelopeLinear, 0.0f, 10.0f, 4.0f, 3, 0, 0);
  unsetKind.PointAt(0).value = 1.0f;
  unsetKind.PointAt(2) = {1.0, 9.0f};
  // Reset still cuts the curve to two points at 0 and 1. They keep the values of the first two
  // points, the edited 1 and the default 4, and the third point's 9 is dropped.
  unsetKind.Reset();
  EXPECT_EQ(PointsOf(unsetKind), (Points{{0.0, 1.0f}, {1.0, 4.0f}}));
}

// Clear(1) empties the curve but keeps its capacity and storage kind. Clear(0) also releases the
// store.
TEST(EnvelopeModel, ClearKeepsOrReleasesTheStore) {
  CEnvelope curve;
  SetPoints(curve, {{0.0, 1.0f}, {0.5, 2.0f}, {1.0, 3.0f}});
  curve.Clear(1);
  EXPECT_EQ(curve.GetPointCount(), 0);
  EXPECT_EQ(curve.GetPointCapacity(), 25);
  EXPECT_EQ(curve.GetStorage(), kEnvelopePoints);
  EXPECT_EQ(curve.GetValue(0.5), 0.0f);  // a curve without data reads 0, not its default
  curve.Clear(0);
  EXPECT_EQ(curve.GetPointCapacity(), 0);
  // Edits of an emptied point curve change nothing; a whole-curve value brings back two points.
  curve.SetValue(0.5, 2.0f);
  EXPECT_EQ(curve.GetPointCount(), 0);
  // A whole-curve write on an empty point curve rebuilds the two end points with that value.
  curve.SetValue(tkz::kEnvelopeWholeCurve, 2.0f);
  EXPECT_EQ(PointsOf(curve), (Points{{0.0, 2.0f}, {1.0, 2.0f}}));

  CEnvelope samples;
  SetSamples(samples, {1.0f, 2.0f});
  // A sample curve kept by Clear(1) still has room for its two samples.
  samples.Clear(1);
  EXPECT_EQ(samples.GetSampleCount(), 0);
  EXPECT_EQ(samples.GetSampleCapacity(), 2);
  samples.Clear(0);
  EXPECT_EQ(samples.GetSampleCapacity(), 0);
}

// CopyTo carries over the storage kind, interpolation, range, the option read by GetMinAsSilence,
// and the points. The target keeps its own quantisation.
TEST(EnvelopeModel, CopyToMakesAnEqualCurve) {
  CEnvelope source;
  SetPoints(source, {{0.0, 1.0f}, {0.2, -3.0f}, {0.7, 5.0f}, {1.0, 2.0f}}, kEnvelopeReferenced, kEnvelopeStep, -4.0f,
            6.0f, 0, 1);
  source.SetQuantisation(2);
  CEnvelope target;
  target.SetQuantisation(1);
  SetPoints(target, {{0.0, 9.0f}, {1.0, 9.0f}}, kEnvelopePoints);
  EXPECT_EQ(source.CopyTo(target), 0);
  EXPECT_EQ(target.GetStorage(), kEnvelopeReferenced);
  EXPECT_EQ(target.GetInterpolation(), kEnvelopeStep);
  EXPECT_EQ(target.GetMinimum(), -4.0f);
  EXPECT_EQ(target.GetMaximum(), 6.0f);
  EXPECT_EQ(target.GetMinAsSilence(), 1);
  EXPECT_EQ(PointsOf(target), PointsOf(source));
  EXPECT_EQ(target.GetQuantisation(), 1);  // the option is the owner's, not copied

  // Clone returns a new curve that the test owns. It gets quantisation 0 rather than the source's
  // 2.
  std::unique_ptr<CEnvelope> clone(source.Clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(PointsOf(*clone), PointsOf(source));
  EXPECT_EQ(clone->GetQuantisation(), 0);

  // Sample curves copy without their options.
  CEnvelope samples;
  // Both trailing options are set to 1 here, and the copy shows each as 0.
  samples.Setup(kEnvelopeSamples, kEnvelopeReal, kEnvelopeLinear, 0.0f, 10.0f, 1.0f, 3, 1, 1);
  samples.Samples()[2] = 4.0f;
  CEnvelope sampleTarget;
  samples.CopyTo(sampleTarget);
  EXPECT_EQ(SamplesOf(sampleTarget), (std::vector<float>{1.0f, 1.0f, 4.0f}));
  EXPECT_EQ(sampleTarget.GetUniform(), 0);
  EXPECT_EQ(sampleTarget.GetMinAsSilence(), 0);

  // Copying an unset curve makes the target unset too.
  CEnvelope unset;
  // Copying an unset curve over a sample curve drops the target's samples and storage.
  unset.CopyTo(sampleTarget);
  EXPECT_EQ(sampleTarget.GetStorage(), tkz::kEnvelopeUnset);
}

// A curve built with kind 0 counts as untouched until a write lands. An index past the last point
// writes nothing, so the flag stays at 1.
TEST(EnvelopeModel, UntouchedUntilAValueIsWritten) {
  CEnvelope curve(0);
  EXPECT_EQ(curve.IsUntouched(), 1);
  curve.SetValueAt(7, 1.0f);  // outside the points: nothing written
  EXPECT_EQ(curve.IsUntouched(), 1);
  curve.SetValue(0.5, 1.0f);
  EXPECT_EQ(curve.IsUntouched(), 0);
}

}  // namespace
}  // namespace TKZ5
