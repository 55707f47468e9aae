#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "epr_test_support.h"
#include "npw/base/envelope.h"
#include "npw/sms/epr_model.h"
#include "npw/sms/frame.h"
#include "npw/sms/region.h"
#include "npw/sms/resonance.h"

namespace NPW {
namespace {

using namespace FrameBits;
using test::KnownModel;
using test::kScale;

// The four resonances with a resonance of the excitation's own.
KnownModel FourResonancesWithEpR() {
  KnownModel model = test::FourResonances();
  model.epR = {{250.0, 4.0, 350.0}};
  return model;
}

// A voiced frame whose 100 Hz harmonics sample the model and which holds the model itself.
CSMSFrame* ModelFrame(const KnownModel& model, double time) {
  auto* frame = new CSMSFrame();
  frame->time = time;
  test::SampleModel(*frame, model, 100.0f, 120);
  test::SetModel(*frame, model);
  return frame;
}

// Gives set 0 a residual envelope of `count` evenly spread points all holding `value`.
void SetResidual(CSMSFrame& frame, int32_t count, float value) {
  frame.AllocateEpRResidualEnvelope(0, 1);
  CEnvelope& v = *frame.sets[0].residualEnvelope;
  v.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -100.0f, 100.0f, 0.0f, count, 1, 0);
  for (int32_t k = 0; k < count; ++k) v.PointAt(k).value = value;
}

TEST(NpwRegionRefit, TruncationFadesTheResidualFromTheLastKeptCentreAndCutsTheList) {
  CSMSRegion region;
  KnownModel model;
  // Resonance 1 (the last kept with keep 2) sits at 0.2 of F: point 20 of a 101-point curve.
  model.resonances = {{700.0, 5.0, 200.0}, {4410.0, 5.0, 200.0}, {6000.0, 5.0, 200.0}, {8000.0, 5.0, 200.0}};
  CSMSFrame* frame = ModelFrame(model, 0.0);
  SetResidual(*frame, 101, 6.0f);
  frame->pitch = -1.0f;  // unvoiced frames are truncated too
  region.AddFrame(frame);
  CSMSFrame* shortList = ModelFrame(model, 0.01);
  shortList->sets[0].listCount = 2;
  SetResidual(*shortList, 101, 6.0f);
  region.AddFrame(shortList);

  for (int keep : {0, 1}) {
    region.TruncateResonances(0, kScale, keep);
    EXPECT_EQ(frame->sets[0].listCount, 4) << keep;
    EXPECT_EQ(frame->sets[0].residualEnvelope->PointAt(50).value, 6.0f) << keep;
  }
  EXPECT_EQ(region.TruncateResonances(0, kScale, 2), 0);
  ASSERT_EQ(frame->sets[0].listCount, 2);
  EXPECT_TRUE(frame->Has(ResonanceList0));
  EXPECT_EQ(frame->sets[0].list[1]->centre, 4410.0);
  const CEnvelope& v = *frame->sets[0].residualEnvelope;
  for (int32_t k = 0; k < 20; ++k) EXPECT_EQ(v.PointAt(k).value, 6.0f) << k;
  for (int32_t k = 20; k < 30; ++k) EXPECT_NEAR(v.PointAt(k).value, 6.0f - 0.6f * static_cast<float>(k - 20), 1e-5) << k;
  for (int32_t k = 30; k < 101; ++k) EXPECT_EQ(v.PointAt(k).value, 0.0f) << k;
  // A frame holding no more than keep resonances is untouched, its residual included.
  EXPECT_EQ(shortList->sets[0].listCount, 2);
  EXPECT_EQ(shortList->sets[0].residualEnvelope->PointAt(50).value, 6.0f);
}

TEST(NpwRegionRefit, TruncationNearTheCurveEndFadesOnlyThePointsThere) {
  CSMSRegion region;
  KnownModel model;
  model.resonances = {{700.0, 5.0, 200.0}, {22000.0, 5.0, 200.0}, {22040.0, 5.0, 200.0}};
  CSMSFrame* frame = ModelFrame(model, 0.0);
  SetResidual(*frame, 12, 6.0f);
  region.AddFrame(frame);
  region.TruncateResonances(0, kScale, 2);
  // The kept centre lies at point 10 of 12: j = 12, a fade over two points.
  const CEnvelope& v = *frame->sets[0].residualEnvelope;
  EXPECT_EQ(v.PointAt(9).value, 6.0f);
  EXPECT_NEAR(v.PointAt(10).value, 6.0f, 1e-6);
  EXPECT_NEAR(v.PointAt(11).value, 3.0f, 1e-6);
}

TEST(NpwRegionRefit, TemplateResetSetsBandwidthsLevelsAndUpperCentres) {
  CSMSRegion region;
  KnownModel model;
  for (double c : {500.0, 1500.0, 2500.0, 3500.0, 4500.0, 5500.0}) model.resonances.push_back({c, 3.0, 100.0});
  CSMSFrame* frame = ModelFrame(model, 0.0);
  frame->AllocatePeaks(0, PeakFrequencies | PeakMagnitudes);  // no peaks: nothing raised
  SetResidual(*frame, 10, 1.0f);
  region.AddFrame(frame);
  EXPECT_EQ(region.ResetResonanceTemplate(), 0);
  EXPECT_FALSE(frame->Has(EpRResidualEnvelope0));
  const double bandwidths[6] = {400.0, 455.0, 565.0, 675.0, 785.0, 895.0};
  const double centres[6] = {500.0, 1500.0, 2500.0, 3500.0, 4000.0, 5000.0};
  for (int k = 0; k < 6; ++k) {
    const CResonance& r = *frame->sets[0].list[k];
    EXPECT_NEAR(r.bandwidth, bandwidths[k], 1e-9) << k;
    EXPECT_EQ(r.amplitude, -50.0) << k;
    EXPECT_EQ(r.centre, centres[k]) << k;
  }
}

// The peak scan of the template reset: harmonic numbers times the pitch, each raising its resonance
// to the peak's level when the model falls short of it there.
TEST(NpwRegionRefit, TemplateResetRaisesResonancesToPeaksAndStopsOutsideTheList) {
  struct Case {
    const char* name;
    std::vector<float> harmonics;  // at a 100 Hz pitch
    bool firstRaised;
    bool secondRaised;
  };
  const Case cases[] = {
      // 700 Hz lies more than 200 Hz below the first centre (1000 Hz): the scan ends at once.
      {"below the first resonance", {7.0f, 10.0f, 20.0f}, false, false},
      {"at both centres", {10.0f, 20.0f}, true, true},
      // 2300 Hz lies more than 200 Hz above the last centre: the scan ends before 2000 Hz is read.
      {"above the last resonance", {10.0f, 23.0f, 20.0f}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSMSRegion region;
    auto* frame = new CSMSFrame();
    KnownModel model;
    model.gain = 0.0f;
    model.resonances = {{1000.0, 0.0, 100.0}, {2000.0, 0.0, 100.0}};
    test::SetModel(*frame, model);
    frame->mask |= Pitch;
    frame->pitch = 100.0f;
    frame->AllocatePeaks(static_cast<int32_t>(c.harmonics.size()), PeakFrequencies | PeakMagnitudes);
    for (size_t i = 0; i < c.harmonics.size(); ++i) {
      frame->peakFrequencies[i] = c.harmonics[i];
      frame->peakMagnitudes[i] = 20.0f;
    }
    region.AddFrame(frame);
    region.ResetResonanceTemplate();
    const CResonance& first = *frame->sets[0].list[0];
    const CResonance& second = *frame->sets[0].list[1];
    // At its centre a resonance's response is its amplitude: raised to the peak's 20 dB above the
    // excitation (gain 20 lower than the peak by the slope term at most).
    const float e1 = ExcitationLevel(*frame, 0, 1000.0f);
    const float e2 = ExcitationLevel(*frame, 0, 2000.0f);
    if (c.firstRaised) {
      EXPECT_NEAR(first.amplitude, 20.0 - e1, 1e-3);
    } else {
      EXPECT_EQ(first.amplitude, -50.0);
    }
    if (c.secondRaised) {
      EXPECT_NEAR(second.amplitude, 20.0 - e2, 1e-3);
    } else {
      EXPECT_EQ(second.amplitude, -50.0);
    }
  }
}

TEST(NpwRegionRefit, TemplatePaddingStopsAtTheTableAndEveryVoicedFrameTakesTheTemplate) {
  KnownModel truth = FourResonancesWithEpR();
  CSMSFrame templateFrame;
  KnownModel shape;
  shape.resonances = {{600.0, 0.0, 200.0}, {1300.0, 0.0, 200.0}, {2500.0, 0.0, 200.0}, {3500.0, 0.0, 200.0}};
  shape.epR = {{260.0, 0.0, 300.0}};
  test::SetModel(templateFrame, shape);
  // A scale far above the table's reach: slots 4 .. 24 are made and filled, none beyond.
  const float F = 40000.0f;
  CSMSRegion region;
  region.AddFrame(ModelFrame(truth, 0.0));
  CSMSFrame* unvoiced = ModelFrame(truth, 0.01);
  unvoiced->pitch = 0.0f;
  region.AddFrame(unvoiced);
  EXPECT_EQ(region.ApplyResonanceTemplate(0, F, templateFrame), 0);
  EXPECT_EQ(templateFrame.sets[0].listCount, 4);
  for (int k = 4; k < EpRSet::kListSlots; ++k) {
    ASSERT_NE(templateFrame.sets[0].list[k], nullptr) << k;
    const double c = 1000.0 * k + 300.0;
    EXPECT_EQ(templateFrame.sets[0].list[k]->centre, c) << k;
    EXPECT_NEAR(templateFrame.sets[0].list[k]->bandwidth, 200.0 + 800.0 * c / F, 1e-9) << k;
  }
  // The voiced frame took the template's four resonances and refined them twice (each refinement
  // moves a centre by at most 150 Hz), in centre order.
  const CSMSFrame& voiced = *region.FrameAt(0);
  ASSERT_EQ(voiced.sets[0].listCount, 4);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(voiced.sets[0].list[k]->centre, shape.resonances[k].centre, 300.0 + 1e-6) << k;
  EXPECT_TRUE(voiced.Has(EpRResidualEnvelope0));
  for (int k = 1; k < 4; ++k) EXPECT_LT(voiced.sets[0].list[k - 1]->centre, voiced.sets[0].list[k]->centre);
  // The unvoiced frame kept its own set.
  EXPECT_EQ(region.FrameAt(1)->sets[0].list[0]->centre, 700.0);

  // At the usual scale only the slots below F are padded; the count never moves.
  CSMSFrame small;
  test::SetModel(small, shape);
  CSMSRegion empty;
  empty.ApplyResonanceTemplate(1, kScale, small);
  EXPECT_EQ(small.sets[0].listCount, 4);
  EXPECT_EQ(small.sets[0].list[21]->centre, 21300.0);
  EXPECT_EQ(small.sets[0].list[22], nullptr);
}

// The template may be one of the region's own frames (a steady frame picked as the model for the
// rest): replacing its set first must not lose what the later frames are to copy.
TEST(NpwRegionRefit, TemplateTakenFromTheRegionItselfReachesEveryFrame) {
  KnownModel shape;
  shape.resonances = {{600.0, 0.0, 200.0}, {1300.0, 0.0, 200.0}, {2500.0, 0.0, 200.0}, {3500.0, 0.0, 200.0}};
  shape.epR = {{260.0, 0.0, 300.0}};
  CSMSRegion inside;
  CSMSRegion outside;
  for (int i = 0; i < 3; ++i) {
    inside.AddFrame(ModelFrame(FourResonancesWithEpR(), 0.01 * i));
    outside.AddFrame(ModelFrame(FourResonancesWithEpR(), 0.01 * i));
  }
  test::SetModel(*inside.FrameAt(0), shape);
  test::SetModel(*outside.FrameAt(0), shape);
  CSMSFrame external;
  outside.FrameAt(0)->CopyTo(external, FullComponentMask, 1);
  EXPECT_EQ(inside.ApplyResonanceTemplate(0, kScale, *inside.FrameAt(0)), 0);
  EXPECT_EQ(outside.ApplyResonanceTemplate(0, kScale, external), 0);
  for (int i = 0; i < 3; ++i) {
    const EpRSet& got = inside.FrameAt(i)->sets[0];
    const EpRSet& want = outside.FrameAt(i)->sets[0];
    ASSERT_EQ(got.listCount, want.listCount) << i;
    ASSERT_EQ(got.epRCount, want.epRCount) << i;
    for (int k = 0; k < want.listCount; ++k) {
      EXPECT_EQ(got.list[k]->centre, want.list[k]->centre) << i << " " << k;
      EXPECT_EQ(got.list[k]->amplitude, want.list[k]->amplitude) << i << " " << k;
      EXPECT_EQ(got.list[k]->bandwidth, want.list[k]->bandwidth) << i << " " << k;
    }
    EXPECT_EQ(got.epR[0]->centre, want.epR[0]->centre) << i;
    EXPECT_EQ(got.gain, want.gain) << i;
  }
}

TEST(NpwRegionRefit, RefittingKeepsCentresAndBandwidthsAndRestoresTheModel) {
  KnownModel truth = FourResonancesWithEpR();
  CSMSRegion region;
  region.AddFrame(ModelFrame(truth, 0.0));
  CSMSFrame& frame = *region.FrameAt(0);
  const double levels[4] = {4.0, -3.0, 3.0, -4.0};
  for (int k = 0; k < 4; ++k) frame.sets[0].list[k]->SetAmplitude(truth.resonances[k].amplitude + levels[k]);
  EXPECT_EQ(region.RefitResonances(0, kScale), 0);
  for (int k = 0; k < 4; ++k) {
    const CResonance& r = *frame.sets[0].list[k];
    EXPECT_EQ(r.centre, truth.resonances[k].centre) << k;
    EXPECT_EQ(r.bandwidth, truth.resonances[k].bandwidth) << k;
    EXPECT_NEAR(r.amplitude, truth.resonances[k].amplitude, 1.0) << k;
  }
  EXPECT_EQ(frame.sets[0].epR[0]->amplitude, truth.epR[0].amplitude);
  EXPECT_TRUE(frame.Has(EpRResidualEnvelope0));
}

TEST(NpwRegionRefit, EnvelopeRefitMovesAmplitudesOnly) {
  KnownModel truth = FourResonancesWithEpR();
  CSMSRegion region;
  region.AddFrame(ModelFrame(truth, 0.0));
  CSMSFrame& frame = *region.FrameAt(0);
  const double levels[4] = {6.0, -6.0, 6.0, -6.0};
  for (int k = 0; k < 4; ++k) frame.sets[0].list[k]->SetAmplitude(truth.resonances[k].amplitude + levels[k]);
  EXPECT_EQ(region.RefitResonancesToEnvelope(0, kScale), 0);
  for (int k = 0; k < 4; ++k) {
    const CResonance& r = *frame.sets[0].list[k];
    EXPECT_EQ(r.centre, truth.resonances[k].centre) << k;
    EXPECT_EQ(r.bandwidth, truth.resonances[k].bandwidth) << k;
    // Each fit sees its resonance alone over three envelope points, with its neighbours' energy
    // included: no better than a few dB, but nearer the truth than the displaced start.
    EXPECT_LT(std::fabs(r.amplitude - truth.resonances[k].amplitude), 6.0) << k;
  }
  EXPECT_FALSE(frame.Has(PeakEnvelopeCurve));  // the working frame's envelope is not kept
}

TEST(NpwRegionRefit, DamagedFramesThroughEveryOperation) {
  std::vector<test::FrameDamage> damages = test::CommonFrameDamages();
  damages.insert(damages.end(), {
      {"empty frame", [](CSMSFrame& f) { f.Free(FullComponentMask, 0); }},
      {"huge magnitudes",
       [](CSMSFrame& f) {
         for (int i = 0; i < f.peakCount; ++i) f.peakMagnitudes[i] = FLT_MAX;
       }},
      {"harmonic numbers", [](CSMSFrame& f) {
         for (int i = 0; i < f.peakCount; ++i) f.peakFrequencies[i] = static_cast<float>(i + 1);
       }},
      {"no peaks", [](CSMSFrame& f) { f.peakCount = 0; }},
      {"NaN resonances",
       [](CSMSFrame& f) {
         for (int i = 0; i < f.sets[0].listCount; ++i) f.sets[0].list[i]->Set(NAN, NAN, NAN);
         f.sets[0].epR[0]->Set(NAN, NAN, NAN);
       }},
      {"resonances at the clamps",
       [](CSMSFrame& f) {
         for (int i = 0; i < f.sets[0].listCount; ++i) f.sets[0].list[i]->Set(-FLT_MAX, -FLT_MAX, i % 2 ? 1.0 : 1e9);
       }},
      {"one-point residual", [](CSMSFrame& f) { SetResidual(f, 1, NAN); }},
      {"two-point peak envelope",
       [](CSMSFrame& f) {
         f.AllocateVoiceModel(PeakEnvelopeCurve, 1);
         f.peakEnvelopeCurve->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -100, 10, 0, 2,
                                    0, 0);
       }},
  });
  for (const test::FrameDamage& d : damages) {
    for (float F : {kScale, 0.0f, -1.0f, NAN}) {
      SCOPED_TRACE(std::string(d.name) + " at F " + std::to_string(F));
      CSMSRegion region;
      for (int i = 0; i < 3; ++i) {
        CSMSFrame* frame = ModelFrame(FourResonancesWithEpR(), 0.01 * i);
        SetResidual(*frame, 40, 2.0f);
        if (i != 1) d.apply(*frame);
        region.AddFrame(frame);
      }
      CSMSFrame templateFrame;
      test::SetModel(templateFrame, FourResonancesWithEpR());
      d.apply(templateFrame);
      for (uint8_t set : {0, 1}) {
        EXPECT_EQ(region.RefitResonances(set, F), 0);
        EXPECT_EQ(region.RefitResonancesToEnvelope(set, F), 0);
        EXPECT_EQ(region.TruncateResonances(set, F, 2), 0);
        EXPECT_EQ(region.ApplyResonanceTemplate(set, F, templateFrame), 0);
      }
      EXPECT_EQ(region.ResetResonanceTemplate(), 0);
      for (int i = 0; i < region.FrameCount(); ++i) {
        const EpRSet& group = region.FrameAt(i)->sets[0];
        EXPECT_GE(group.listCount, 0);
        EXPECT_LE(group.listCount, EpRSet::kListSlots);
        for (int k = 0; k < group.listCount; ++k) {
          ASSERT_NE(group.list[k], nullptr);
          EXPECT_GE(group.list[k]->bandwidth, CResonance::kMinBandwidth);
          EXPECT_LE(group.list[k]->bandwidth, CResonance::kMaxBandwidth);
        }
      }
    }
  }
}

}  // namespace
}  // namespace NPW
