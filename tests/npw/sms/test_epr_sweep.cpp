/*
 * Checks that EvaluateEpRSweep, which fills level and phase arrays for evenly spaced frequencies,
 * gives the same result in every bin as a separate EvaluateEpR call at that bin's frequency. Each
 * case builds a frame through a builder function. ExpectSweepMatchesEvaluation then runs the sweep
 * into guarded buffers and compares each bin with the single-point evaluation. Level comparison
 * treats NaN and -FLT_MAX as exact matches rather than tolerances. The cases cover models with and
 * without each part, extreme and damaged values, offset and falling sweeps, limits, a zero step,
 * and calls that should write nothing.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "epr_test_support.h"
#include "npw/base/envelope.h"
#include "npw/sms/frame.h"
#include "npw/sms/resonance.h"

namespace NPW {
namespace {

using namespace FrameBits;
using test::kScale;

constexpr int kBins = 1025;
// With 1025 bins the step is kScale / 1024, so a sweep from 0 lands its last bin exactly on
// kScale.
constexpr float kStep = kScale / (kBins - 1);

// A set 0 of 25 listed resonances from 500 Hz up in 850 Hz steps (the list crosses 15000 Hz, so the
// phase stops at the limit), an EpR resonance and a residual envelope.
void FullModel(CSMSFrame& frame) {
  test::KnownModel model;
  for (int i = 0; i < 25; ++i) model.resonances.push_back({500.0 + 850.0 * i, 3.0 - 0.2 * i, 60.0 + 30.0 * i});
  model.epR = {{250.0, 2.0, 350.0}};
  test::SetModel(frame, model);
  frame.AllocateEpRResidualEnvelope(0, 1);
  // The positions are normalised by kScale, and the values wave between -2 and 2 dB so the
  // residual shapes the levels.
  for (int i = 0; i < 735; ++i) frame.sets[0].residualEnvelope->SetValue(i * 30.0 / kScale, 2.0f * std::sin(i * 0.05f));
}

// Pairs a readable case name, used in failure messages, with the function that fills a fresh
// frame.
struct SweepCase {
  std::string name;
  std::function<void(CSMSFrame&)> build;
};

// Every bin of the sweep agrees with EvaluateEpR at the same frequency: levels within float rounding of
// the dB values, phases within 1e-5 rad; undefined levels (-FLT_MAX, NaN) alike.
void ExpectSweepMatchesEvaluation(const CSMSFrame& frame, float first, float step, int count, const float* limit,
                                  const std::string& name) {
  // Two extra slots hold sentinels, and the sweep writes from index 1, so any write before or past
  // the range changes a sentinel.
  std::vector<float> levels(count + 2, 12345.0f);
  std::vector<float> phases(count + 2, 12345.0f);
  frame.EvaluateEpRSweep(first, step, count, kScale, levels.data() + 1, phases.data() + 1, 0, limit);
  // Guard values on both sides stay untouched.
  EXPECT_EQ(levels[0], 12345.0f);
  EXPECT_EQ(levels[count + 1], 12345.0f);
  EXPECT_EQ(phases[count + 1], 12345.0f);
  int mismatches = 0;
  // Stops after five mismatching bins so one broken case does not flood the output.
  for (int k = 0; k < count && mismatches < 5; ++k) {
    // Each reference frequency is rebuilt in double from first + step * k rather than accumulated,
    // so the reference itself does not drift over long sweeps.
    const float f = static_cast<float>(static_cast<double>(first) + static_cast<double>(step) * k);
    float level = 0.0f;
    float phase = 0.0f;
    frame.EvaluateEpR(f, kScale, &level, &phase, 0, limit);
    const float got = levels[k + 1];
    const float gotPhase = phases[k + 1];
    bool same = false;
    if (std::isnan(level) || std::isnan(got)) {
      same = std::isnan(level) && std::isnan(got);
    } else if (level <= -FLT_MAX || got <= -FLT_MAX) {
      same = level == got;
    } else {
      // Tolerance grows with magnitude: a level of -100 dB allows 2e-4 + 1e-4 = 3e-4.
      same = std::fabs(got - level) <= 2e-4 + 1e-6 * std::fabs(level);
    }
    // Phases are compared unless both are NaN. If only one is NaN, the difference is NaN, the test
    // is false and the bin counts as a mismatch.
    if (!std::isnan(phase) || !std::isnan(gotPhase)) same = same && std::fabs(gotPhase - phase) <= 1e-5;
    if (!same) {
      ++mismatches;
      ADD_FAILURE() << name << " bin " << k << " (" << f << " Hz): sweep " << got << " / " << gotPhase
                    << ", evaluation " << level << " / " << phase;
    }
  }
}

TEST(NpwEpRSweep, EveryBinAgreesWithTheEvaluationAtItsFrequency) {
  const std::vector<SweepCase> cases = {
      {"full model", FullModel},
      {"list only, no excitation", [](CSMSFrame& f) {
         f.AllocateResonanceList(0, 3);
         const double centres[3] = {700.0, 2600.0, 16000.0};
         for (int i = 0; i < 3; ++i) f.sets[0].list[i]->Set(centres[i], 5.0, 20.0);  // narrowest bands
       }},
      {"EpR resonance only", [](CSMSFrame& f) {
         test::KnownModel model;
         model.epR = {{400.0, 6.0, 1500.0}};
         test::SetModel(f, model);
         // Clearing the count and the mask bit leaves only the EpR resonance to shape the sweep.
         f.sets[0].listCount = 0;
         f.mask &= ~ResonanceList0;
       }},
      {"excitation without resonances", [](CSMSFrame& f) {
         f.AllocateEpR(0, 1);
         // AllocateEpR provides the excitation values, and a count of zero removes its resonance,
         // leaving gain and slope alone.
         f.sets[0].epRCount = 0;
         f.sets[0].gain = -12.0f;
         f.sets[0].slopeDepth = 30.0f;
         f.sets[0].slope = -0.0002f;
       }},
      {"empty list under its bit", [](CSMSFrame& f) { f.mask |= ResonanceList0; }},
      {"silent and far resonances", [](CSMSFrame& f) {
         f.AllocateResonanceList(0, 4);
         f.sets[0].list[0]->Set(1000.0, -FLT_MAX, 100.0);
         f.sets[0].list[1]->Set(90000.0, 300.0, 100.0);   // far above: a taper below the stepped range
         f.sets[0].list[2]->Set(-50000.0, 0.0, 100.0);
         f.sets[0].list[3]->Set(3000.0, -200.0, 1500.0);
       }},
      {"damaged values", [](CSMSFrame& f) {
         f.AllocateResonanceList(0, 3);
         f.sets[0].list[0]->Set(std::numeric_limits<double>::quiet_NaN(), 0.0, 100.0);
         f.sets[0].list[1]->Set(2000.0, std::numeric_limits<double>::infinity(), 100.0);
         f.sets[0].list[2]->Set(3000.0, 0.0, std::numeric_limits<double>::quiet_NaN());
       }},
  };
  for (const SweepCase& c : cases) {
    CSMSFrame frame;
    c.build(frame);
    ExpectSweepMatchesEvaluation(frame, 0.0f, kStep, kBins, nullptr, c.name);
  }
}

TEST(NpwEpRSweep, OffsetStartsGivenLimitsAndLongSweeps) {
  CSMSFrame frame;
  FullModel(frame);
  const float low = 3000.0f;
  // The last bin lies at 37.5 + 10.25 × 1999 = 20527.25 Hz.
  ExpectSweepMatchesEvaluation(frame, 37.5f, 10.25f, 2000, nullptr, "long sweep across a fresh start");
  ExpectSweepMatchesEvaluation(frame, 0.0f, kStep, kBins, &low, "limit 3000 Hz");
  // All three bins sit at 5000 Hz.
  ExpectSweepMatchesEvaluation(frame, 5000.0f, 0.0f, 3, nullptr, "zero step");
  ExpectSweepMatchesEvaluation(frame, 20000.0f, -kStep, 300, nullptr, "falling sweep");
}

TEST(NpwEpRSweep, NothingWrittenWithoutCountOrOutput) {
  CSMSFrame frame;
  FullModel(frame);
  float level = 7.0f;
  float phase = 7.0f;
  // A zero or negative count, or a null level array, returns 0 and leaves both outputs at their
  // prior values.
  EXPECT_EQ(frame.EvaluateEpRSweep(0.0f, kStep, 0, kScale, &level, &phase, 0, nullptr), 0);
  EXPECT_EQ(frame.EvaluateEpRSweep(0.0f, kStep, -5, kScale, &level, &phase, 0, nullptr), 0);
  EXPECT_EQ(frame.EvaluateEpRSweep(0.0f, kStep, 4, kScale, nullptr, &phase, 0, nullptr), 0);
  EXPECT_EQ(level, 7.0f);
  EXPECT_EQ(phase, 7.0f);
  // Phases are optional.
  EXPECT_EQ(frame.EvaluateEpRSweep(1000.0f, kStep, 1, kScale, &level, nullptr, 0, nullptr), 0);
  float expected = 0.0f;
  frame.EvaluateEpR(1000.0f, kScale, &expected, nullptr, 0, nullptr);
  EXPECT_NEAR(level, expected, 1e-4);
}

}  // namespace
}  // namespace NPW
