#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "epr_test_support.h"
#include "npw/base/envelope.h"
#include "npw/sms/epr_model.h"
#include "npw/sms/frame.h"
#include "npw/sms/resonance.h"

namespace NPW {
namespace {

using namespace FrameBits;
using test::KnownModel;
using test::FourResonances;
using test::kScale;

// The model's absolute level at a listed resonance's centre: excitation plus its amplitude.
double AbsoluteLevel(const CSMSFrame& frame, int i) {
  const CResonance& r = *frame.sets[0].list[i];
  return ExcitationLevel(frame, 0, static_cast<float>(r.centre)) + r.amplitude;
}

TEST(NpwEpRFit, KnownModelIsRecoveredByFittingEachResonance) {
  // The render road's frames carry an excitation resonance beside the list, as BuildEpRModel leaves it.
  KnownModel truth = FourResonances();
  truth.epR = {{250.0, 4.0, 350.0}};
  CSMSFrame frame;
  test::SampleModel(frame, truth, 100.0f, 200);
  // Start from a displaced model: centres up to 90 Hz off, amplitudes up to 4 dB off.
  KnownModel start = truth;
  const double shifts[4] = {80.0, -70.0, 90.0, -60.0};
  const double levels[4] = {4.0, -3.0, 3.0, -4.0};
  for (int i = 0; i < 4; ++i) {
    start.resonances[i].centre += shifts[i];
    start.resonances[i].amplitude += levels[i];
  }
  test::SetModel(frame, start);
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 0; i < 4; ++i) ASSERT_EQ(frame.EstimateEpRForGroup(0, kScale, i, 0, 300.0f), 0);
  }
  // The centre grid has 20 steps over the about 600 Hz of the fit window: about 30 Hz apart.
  for (int i = 0; i < 4; ++i) {
    const CResonance& r = *frame.sets[0].list[i];
    EXPECT_NEAR(r.centre, truth.resonances[i].centre, 31.0) << i;
    EXPECT_NEAR(r.amplitude, truth.resonances[i].amplitude, 1.0) << i;
    EXPECT_EQ(r.bandwidth, truth.resonances[i].bandwidth);
  }
}

// Refining a set puts two neighbours back when the earlier one has moved up past the midpoint of
// their old centres and the later one farther than the gap left: both are refitted from their old
// centres with a 300 Hz limit, the later one first. The starts are labelled by hand: in the first three
// the earlier resonance climbs towards 700 Hz past the midpoint while the later one heads on towards
// 1100 Hz (they swap roles); in the last three each stays by its own truth. A swapping pair ends as the
// two refits from the old centres, not as the plain fits; the others end as the plain fits.
TEST(NpwEpRFit, RefiningPutsBackNeighboursThatSwapped) {
  KnownModel truth;
  truth.resonances = {{700.0, 14.0, 200.0}, {1100.0, 12.0, 200.0}};
  struct Start {
    double first, second;
    bool swaps;
  };
  int distinct = 0;
  for (const Start& start : {Start{350.0, 650.0, true}, Start{450.0, 800.0, true}, Start{500.0, 750.0, true},
                             Start{600.0, 700.0, false}, Start{650.0, 900.0, false}, Start{700.0, 850.0, false}}) {
    auto fresh = [&](CSMSFrame& frame) {
      KnownModel begin = truth;
      begin.resonances[0].centre = start.first;
      begin.resonances[1].centre = start.second;
      test::SampleModel(frame, truth, 100.0f, 120);
      test::SetModel(frame, begin);
      frame.sets[0].epRCount = 0;
    };
    CSMSFrame refined, plain, putBack;
    fresh(refined);
    fresh(plain);
    fresh(putBack);
    ASSERT_EQ(refined.RefineResonancesWithShift(0, kScale, 250.0f), 0);
    // The plain fits, one after the other with the 250 Hz limit.
    plain.EstimateEpRForGroup(0, kScale, 0, 1, 250.0f);
    plain.EstimateEpRForGroup(0, kScale, 1, 1, 250.0f);
    // The plain fits, then both centres back where they started and refitted with a 300 Hz limit, the
    // later one first.
    putBack.EstimateEpRForGroup(0, kScale, 0, 1, 250.0f);
    putBack.EstimateEpRForGroup(0, kScale, 1, 1, 250.0f);
    putBack.sets[0].list[0]->centre = start.first;
    putBack.sets[0].list[1]->centre = start.second;
    putBack.EstimateEpRForGroup(0, kScale, 1, 1, 300.0f);
    putBack.EstimateEpRForGroup(0, kScale, 0, 1, 300.0f);
    const CSMSFrame& want = start.swaps ? putBack : plain;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(refined.sets[0].list[i]->centre, want.sets[0].list[i]->centre) << start.first << " " << i;
      EXPECT_EQ(refined.sets[0].list[i]->bandwidth, want.sets[0].list[i]->bandwidth) << start.first << " " << i;
    }
    if (start.swaps) {
      for (int i = 0; i < 2; ++i) {
        distinct += plain.sets[0].list[i]->centre != putBack.sets[0].list[i]->centre ||
                    plain.sets[0].list[i]->bandwidth != putBack.sets[0].list[i]->bandwidth;
      }
    }
  }
  // The swapping starts tell the put-back from the plain fits (so the labels are checked, not assumed).
  EXPECT_GT(distinct, 0);
}

TEST(NpwEpRFit, KnownModelIsRecoveredByBuildingASetFromScratch) {
  const KnownModel truth = FourResonances();
  CSMSFrame frame;
  test::SampleModel(frame, truth, 100.0f, 200);
  ASSERT_EQ(frame.BuildEpRModel(0, kScale, 1000.0f), 0);
  ASSERT_TRUE(frame.Has(ResonanceList0));
  ASSERT_TRUE(frame.Has(EpR0));
  ASSERT_TRUE(frame.Has(EpRResidualEnvelope0));
  // Every true resonance has a fitted one within the grid step of its centre, standing at the true
  // absolute level within 1 dB.
  CSMSFrame reference;
  test::SetModel(reference, truth);
  for (size_t t = 0; t < truth.resonances.size(); ++t) {
    int nearest = -1;
    for (int i = 0; i < frame.sets[0].listCount; ++i) {
      if (nearest < 0 || std::fabs(frame.sets[0].list[i]->centre - truth.resonances[t].centre) <
                             std::fabs(frame.sets[0].list[nearest]->centre - truth.resonances[t].centre)) {
        nearest = i;
      }
    }
    ASSERT_GE(nearest, 0);
    EXPECT_NEAR(frame.sets[0].list[nearest]->centre, truth.resonances[t].centre, 31.0) << t;
    float fitted = 0.0f;
    float wanted = 0.0f;
    const float fc = static_cast<float>(truth.resonances[t].centre);
    frame.EvaluateEpR(fc, kScale, &fitted, nullptr, 0, nullptr);
    reference.EvaluateEpR(fc, kScale, &wanted, nullptr, 0, nullptr);
    EXPECT_NEAR(fitted, wanted, 1.0) << t;
  }
  // Resonances stay in centre order.
  for (int i = 1; i < frame.sets[0].listCount; ++i) {
    EXPECT_LE(frame.sets[0].list[i - 1]->centre, frame.sets[0].list[i]->centre);
  }
}

TEST(NpwEpRFit, ALoneResonanceStartsFromTheHighestPointOfItsWindow) {
  // No other resonance responds anywhere: the start level is the envelope's highest point in the
  // window, not its first point, so a resonance far above the window's edges is still reached.
  KnownModel truth;
  truth.resonances = {{1500.0, 18.0, 200.0}};
  CSMSFrame frame;
  test::SampleModel(frame, truth, 100.0f, 200);
  KnownModel start = truth;
  start.resonances[0].amplitude = 0.0;
  test::SetModel(frame, start);
  ASSERT_EQ(frame.EstimateEpRForGroup(0, kScale, 0, 0, 300.0f), 0);
  EXPECT_NEAR(frame.sets[0].list[0]->amplitude, 18.0, 1.0);
  EXPECT_NEAR(frame.sets[0].list[0]->centre, 1500.0, 31.0);
}

TEST(NpwEpRFit, BadIndexesAndSetsWithoutEpRReturn8Unchanged) {
  CSMSFrame frame;
  test::SampleModel(frame, FourResonances(), 100.0f, 100);
  test::SetModel(frame, FourResonances());
  for (int index : {-1, 4, 25}) {
    EXPECT_EQ(frame.EstimateEpRForGroup(0, kScale, index, 1, 300.0f), 8) << index;
  }
  EXPECT_EQ(frame.sets[0].list[0]->centre, 700.0);
  // Set 0 has EpR but no EpR resonance; set 1 has no EpR at all.
  EXPECT_EQ(frame.EstimateResonancesForSet(0, kScale, 0, 0, 0.0f), 8);
  EXPECT_EQ(frame.EstimateResonancesForSet(1, kScale, 0, 0, 0.0f), 8);
  EXPECT_EQ(frame.EstimateEpRForGroup(1, kScale, 0, 0, 0.0f), 8);
}

TEST(NpwEpRFit, ZeroShiftKeepsTheCentreAndBandwidthSearchesStayWithin200To500) {
  CSMSFrame frame;
  test::SampleModel(frame, FourResonances(), 100.0f, 200);
  KnownModel start = FourResonances();
  start.resonances[1].centre = 1320.0;
  start.resonances[2].bandwidth = 90.0;
  start.resonances[3].bandwidth = 1200.0;
  test::SetModel(frame, start);
  frame.EstimateEpRForGroup(0, kScale, 1, 1, 0.0f);
  EXPECT_EQ(frame.sets[0].list[1]->centre, 1320.0);
  for (int i : {2, 3}) {
    frame.EstimateEpRForGroup(0, kScale, i, 1, 150.0f);
    EXPECT_GE(frame.sets[0].list[i]->bandwidth, 200.0) << i;
    EXPECT_LE(frame.sets[0].list[i]->bandwidth, 500.0) << i;
  }
  // The EpR resonance's bandwidth search has the same bounds.
  frame.AllocateEpR(0, 1);
  frame.sets[0].epR[0]->Set(250.0, 0.0, 600.0);
  ASSERT_EQ(frame.EstimateResonancesForSet(0, kScale, 0, 1, 100.0f), 0);
  EXPECT_GE(frame.sets[0].epR[0]->bandwidth, 200.0);
  EXPECT_LE(frame.sets[0].epR[0]->bandwidth, 500.0);
  EXPECT_LE(std::fabs(frame.sets[0].epR[0]->centre - 250.0), 100.0);
}

TEST(NpwEpRFit, RefiningRaisesAResonanceBelowTheEnvelopeOnly) {
  CSMSFrame frame;
  test::SampleModel(frame, FourResonances(), 100.0f, 200);
  test::SetModel(frame, FourResonances());
  CSMSFrame probe;
  test::SampleModel(probe, FourResonances(), 100.0f, 200);
  CEnvelope envelope;
  BuildPeakEnvelope(probe, envelope);
  // Lowering the excitation's gain far below the peaks leaves every resonance under the envelope: the
  // floor raises each until the model meets it at its centre.
  frame.sets[0].gain = -60.0f;
  ASSERT_EQ(frame.RefineResonances(0, kScale), 0);
  for (int i = 0; i < 4; ++i) {
    const CResonance& r = *frame.sets[0].list[i];
    EXPECT_GE(AbsoluteLevel(frame, i), envelope.GetValue(r.centre / kScale) - 1e-3) << i;
  }
  // A resonance far above the envelope is left where the fit puts it (the floor never lowers).
  CSMSFrame high;
  test::SampleModel(high, FourResonances(), 100.0f, 200);
  test::SetModel(high, FourResonances());
  high.sets[0].gain = 60.0f;  // model far above the peaks
  high.RefineResonancesWithShift(0, kScale, 0.0f);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(high.sets[0].list[i]->centre, FourResonances().resonances[i].centre);
  // Unvoiced: nothing changes.
  CSMSFrame unvoiced;
  test::SetModel(unvoiced, FourResonances());
  EXPECT_EQ(unvoiced.RefineResonances(0, kScale), 0);
  EXPECT_EQ(unvoiced.sets[0].list[0]->amplitude, 12.0);
}

TEST(NpwEpRFit, BuildingSeedsOneResonancePerSpacingAndRefusesASpacingAboveF) {
  CSMSFrame frame;
  test::SampleModel(frame, FourResonances(), 100.0f, 200);
  ASSERT_EQ(frame.BuildEpRModel(0, kScale, 1000.0f), 0);
  EXPECT_EQ(frame.sets[0].listCount, 22);
  EXPECT_EQ(frame.sets[0].epRCount, 1);
  for (float spacing : {30000.0f, 0.0f, -5.0f, NAN}) {
    CSMSFrame other;
    test::SampleModel(other, FourResonances(), 100.0f, 200);
    EXPECT_EQ(other.BuildEpRModel(0, kScale, spacing), 8) << spacing;
    EXPECT_FALSE(other.Has(ResonanceList0));
  }
  CSMSFrame unvoiced;
  EXPECT_EQ(unvoiced.BuildEpRModel(0, kScale, 1000.0f), 0);
  EXPECT_FALSE(unvoiced.Has(ResonanceList0));
}

TEST(NpwEpRFit, GridSearchesKeepTheCurrentValueWhenNoCandidateIsDefined) {
  CEnvelope w;
  w.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -20000, 20000, 0, 2, 0, 0);
  for (int i = 1; i < 10; ++i) w.SetValue(i * 100.0 / kScale, 0.0f);
  CSMSFrame frame;
  // Ties go to the earlier candidate: a flat target far below every candidate picks the lowest.
  EXPECT_EQ(FitResonance(w, 1, 5, 300.0, 200.0, 40.0, 80.0, kScale, 0.0), 40.0);
  // NaN levels in the curve make every candidate's error undefined.
  for (int i = 0; i < w.GetPointCount(); ++i) w.PointAt(i).value = NAN;
  EXPECT_EQ(FitResonance(w, 1, 5, 300.0, 200.0, -10.0, 10.0, kScale, -7.0), -7.0);
  EXPECT_EQ(FitResonanceCentre(frame, w, 1, 5, 0.0, 200.0, 20, kScale, 321.0), 321.0);
  EXPECT_EQ(FitResonanceBandwidth(w, 1, 5, 300.0, 0.0, 100.0, 200.0, 100, kScale, 222.0), 222.0);
  // No candidates at all (N = 0) keeps the value too.
  EXPECT_EQ(FitResonanceBandwidth(w, 1, 5, 300.0, 0.0, 100.0, 200.0, 0, kScale, 223.0), 223.0);
}

// A centre search never starts below set 0's EpR resonance + 80 Hz, whichever set is being fitted: an
// envelope peak at 800 Hz under an EpR resonance at 1000 Hz draws the search to the floor, not below.
TEST(NpwEpRFit, CentreSearchesStayAbove80HzOverTheSet0EpRResonance) {
  CEnvelope w;
  w.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -20000, 20000, 0, 2, 0, 0);
  for (int i = 1; i < 40; ++i) {
    const double f = i * 50.0;
    w.SetValue(f / kScale, static_cast<float>(-40.0 - std::fabs(f - 800.0) * 0.05));
  }
  const int32_t first = w.FindNearestPoint(500.0 / kScale);
  const int32_t last = w.FindNearestPoint(1500.0 / kScale);
  CSMSFrame plain;
  const double free = FitResonanceCentre(plain, w, first, last, -40.0, 200.0, 20, kScale, 0.0);
  EXPECT_NEAR(free, 800.0, 60.0);

  CSMSFrame withEpR;
  ASSERT_EQ(withEpR.AllocateEpR(0, 1), 0);
  withEpR.sets[0].epR[0]->Set(1000.0, 0.0, 300.0);
  const double floored = FitResonanceCentre(withEpR, w, first, last, -40.0, 200.0, 20, kScale, 0.0);
  EXPECT_GE(floored, 1080.0);
  EXPECT_LT(floored, 1080.0 + (1500.0 - 1080.0) / 20.0 + 1e-9);  // the floor itself, the best candidate

  // Without a positive EpR count the floor is not applied.
  withEpR.sets[0].epRCount = 0;
  EXPECT_EQ(FitResonanceCentre(withEpR, w, first, last, -40.0, 200.0, 20, kScale, 0.0), free);
}

TEST(NpwEpRFit, AddingAtThePeakAndFittingAnExternalResonance) {
  CSMSFrame frame;
  test::SampleModel(frame, FourResonances(), 100.0f, 200);
  frame.AllocateVoiceModel(PeakEnvelopeCurve, 1);
  BuildPeakEnvelope(frame, *frame.peakEnvelopeCurve);
  // Without anything on the set, the largest point is the strongest formant region.
  ASSERT_EQ(frame.AddResonanceAtPeak(0, kScale), 0);
  ASSERT_TRUE(frame.Has(ResonanceList0));
  ASSERT_EQ(frame.sets[0].listCount, 1);
  EXPECT_GE(frame.sets[0].list[0]->bandwidth, 100.0);
  EXPECT_LT(std::fabs(frame.sets[0].list[0]->centre - 700.0), 250.0);
  // A full list takes nothing more.
  frame.AllocateResonanceList(0, 25);
  EXPECT_EQ(frame.AddResonanceAtPeak(0, kScale), 0);
  EXPECT_EQ(frame.sets[0].listCount, 25);

  CSMSFrame other;
  test::SampleModel(other, FourResonances(), 100.0f, 200);
  CResonance outside;
  outside.Set(1300.0, 0.0, 250.0);
  // Without PeakEnvelopeCurve nothing happens.
  other.FitExternalResonance(0, kScale, &outside, 1, 300.0f);
  EXPECT_EQ(outside.centre, 1300.0);
  other.AllocateVoiceModel(PeakEnvelopeCurve, 1);
  BuildPeakEnvelope(other, *other.peakEnvelopeCurve);
  other.FitExternalResonance(0, kScale, &outside, 1, 300.0f);
  EXPECT_GE(outside.bandwidth, 200.0);
  EXPECT_LE(outside.bandwidth, 500.0);
  EXPECT_LT(std::fabs(outside.centre - 1300.0), 300.0);
}

// Frames with values a file may carry: every operation gives a defined result, reads nothing past an
// array and leaves the excitation within its ranges.
TEST(NpwEpRFit, DamagedFramesThroughEveryOperation) {
  std::vector<test::FrameDamage> damages = test::CommonFrameDamages();
  damages.insert(damages.end(), {
      {"empty frame", [](CSMSFrame&) {}},
      {"all peaks at one frequency",
       [](CSMSFrame& f) {
         for (int i = 0; i < f.peakCount; ++i) f.peakFrequencies[i] = 300.0f;
       }},
      {"NaN resonances",
       [](CSMSFrame& f) {
         for (int i = 0; i < f.sets[0].listCount; ++i) f.sets[0].list[i]->Set(NAN, NAN, NAN);
       }},
      {"silent resonances at the clamps",
       [](CSMSFrame& f) {
         for (int i = 0; i < f.sets[0].listCount; ++i) f.sets[0].list[i]->Set(0.0, -FLT_MAX, i % 2 ? 1.0 : 1e9);
       }},
      {"one-point peak envelope",
       [](CSMSFrame& f) {
         f.AllocateVoiceModel(PeakEnvelopeCurve, 1);
         f.peakEnvelopeCurve->Setup(tkz::kEnvelopeSamples, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -100, 10, 0,
                                    1, 0, 0);
       }},
  });
  for (const test::FrameDamage& d : damages) {
    for (float F : {kScale, 0.0f, NAN}) {
      CSMSFrame frame;
      if (std::string(d.name) != "empty frame") {
        test::SampleModel(frame, FourResonances(), 100.0f, 120);
        test::SetModel(frame, FourResonances());
        frame.AllocateEpR(0, 1);
      }
      d.apply(frame);
      SCOPED_TRACE(std::string(d.name) + " at F " + std::to_string(F));
      frame.ApplyEpR(0, F, 1);
      EXPECT_LE(frame.sets[0].gain, -3.0f);
      EXPECT_GE(frame.sets[0].slopeDepth, 20.0f);
      EXPECT_LE(frame.sets[0].slopeDepth, 100.0f);
      for (int i = 0; i < frame.sets[0].listCount; ++i) frame.EstimateEpRForGroup(0, F, i, 1, 300.0f);
      frame.EstimateResonancesForSet(0, F, 0, 1, 300.0f);
      frame.RefineResonances(0, F);
      frame.ApplyEpREnvelope(0, F);
      float level = 0.0f;
      float phase = 0.0f;
      frame.EvaluateEpR(1000.0f, F, &level, &phase, 0, nullptr);
      EXPECT_GE(phase, 0.0f);
      std::vector<CResonance*> all;
      int32_t n = 0;
      frame.CollectResonances(all, &n, 0, -1, -1, nullptr);
      ResonanceSegmentTable segments;
      BuildResonanceSegments(all.data(), n, F, &segments);
      int32_t cursor = 0;
      for (float f : {0.0f, 500.0f, NAN, 3000.0f, 30000.0f}) {
        EvaluateEpRAtFrequency(frame, all.data(), n, 0, segments, &cursor, f, F, &level, &phase, nullptr, nullptr);
        EXPECT_GE(cursor, 0);
        EXPECT_LT(cursor, n > 0 ? n : 1);
      }
      frame.SortResonances();
      EXPECT_LE(frame.sets[0].listCount, 25);
      frame.AddResonanceAtPeak(0, F);
      CResonance outside;
      frame.FitExternalResonance(0, F, &outside, 1, 300.0f);
      frame.BuildEpRModel(0, F, 1000.0f);
      EXPECT_LE(frame.sets[0].listCount, 25);
    }
  }
}

}  // namespace
}  // namespace NPW
