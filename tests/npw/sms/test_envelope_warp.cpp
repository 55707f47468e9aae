#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/sms/envelope_warp.h"
#include "npw/sms/frame.h"

namespace NPW {
namespace {

using namespace FrameBits;

constexpr float kRate = 44100.0f;
constexpr int kBins = 513;  // 0 .. 22050 Hz in 43 Hz bins
constexpr float kTwoPi = 6.28318530717958647692f;

// A voiced frame whose sampled envelope holds `values` (dB relative to the offset) and whose phases
// are 0.01 per bin.
void MakeFrame(CSMSFrame& frame, const std::vector<float>& values, float offset = 20.0f) {
  const int32_t n = static_cast<int32_t>(values.size());
  frame.AllocateEnvelope(n, EnvelopePhases, 1);
  for (int32_t i = 0; i < n; ++i) frame.envelopePhases[i] = 0.01f * static_cast<float>(i);
  frame.AllocateEnvelopeCurve(EnvelopeCurve | EnvelopeMagnitudeOffset, 1);
  frame.envelopeCurve->Setup(tkz::kEnvelopeSamples, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -FLT_MAX, FLT_MAX, 0.0f,
                             n, 0, 0);
  for (int32_t i = 0; i < n; ++i) frame.envelopeCurve->Samples()[i] = values[static_cast<size_t>(i)];
  frame.envelopeMagnitudeOffset = offset;
  frame.mask |= Pitch;
  frame.mask &= ~PitchInCents;
  frame.pitch = 200.0f;
}

// Harmonic ripples every 200 Hz over a broad hump at `humpHz`.
std::vector<float> Harmonics(float humpHz) {
  std::vector<float> v(kBins);
  for (int i = 0; i < kBins; ++i) {
    const float f = static_cast<float>(i) * 22050.0f / (kBins - 1);
    const float hump = 30.0f * std::exp(-(f - humpHz) * (f - humpHz) / (2.0f * 300.0f * 300.0f));
    v[static_cast<size_t>(i)] = -40.0f + hump + 6.0f * std::cos(kTwoPi * f / 200.0f) - f / 1000.0f;
  }
  return v;
}

void Configure(EnvelopeWarpState& state, CSMSFrame* phases) {
  state.rate = kRate;
  state.timeStep = 0.002f;
  state.phaseSource = phases;
}

TEST(NpwEnvelopeWarp, NoShiftRebuildsTheEnvelopeAndPhasesInsideTheRegion) {
  for (int correction : {0, 1}) {
    SCOPED_TRACE(correction);
    CSMSFrame frame;
    const std::vector<float> values = Harmonics(800.0f);
    MakeFrame(frame, values);
    CSMSFrame phases;
    EnvelopeWarpState state;
    Configure(state, &phases);
    state.energyCorrection = correction;
    ASSERT_EQ(frame.WarpEnvelopeByCents(0.0f, &state), 0);
    EXPECT_FLOAT_EQ(static_cast<float>(frame.warpRegionEnd), 3500.0f / 22050.0f);
    for (double x : {0.01, 0.05, 0.1}) EXPECT_NEAR(state.warpMap.GetValue(x), x, 1e-6) << x;
    const int u = static_cast<int>(kBins * frame.warpRegionEnd);
    for (int i = 0; i < kBins; ++i) {
      if (i < u) {
        EXPECT_NEAR(frame.envelopeCurve->Samples()[i], values[i], 2e-3) << i;
        EXPECT_NEAR(frame.envelopePhases[i], 0.01f * i, 1e-5) << i;
      } else {
        EXPECT_EQ(frame.envelopeCurve->Samples()[i], values[i]) << i;
        EXPECT_EQ(frame.envelopePhases[i], 0.01f * i) << i;
      }
    }
    // The phase source received the frame's phases as they were.
    ASSERT_EQ(phases.envelopeCount, kBins);
    EXPECT_EQ(phases.envelopePhases[100], 1.0f);
  }
}

TEST(NpwEnvelopeWarp, AnOctaveUpMovesEachPeakRegionToTwiceItsFrequency) {
  CSMSFrame frame;
  const std::vector<float> values = Harmonics(600.0f);
  MakeFrame(frame, values);
  EnvelopeWarpState state;
    Configure(state, nullptr);
  ASSERT_EQ(frame.WarpEnvelopeByCents(1200.0f, &state), 0);
  EXPECT_NEAR(state.warpMap.GetValue(1250.0 / 22050.0), 2500.0 / 22050.0, 1e-6);
  EXPECT_NEAR(frame.warpRegionEnd * 22050.0, 2250.0, 1e-3);
  // Above the region's end the map is the identity again.
  EXPECT_NEAR(state.warpMap.GetValue(0.5), 0.5, 1e-6);
  // Every interior peak below the region's end lands at its mapped bin with its own level.
  const int u = static_cast<int>(kBins * frame.warpRegionEnd);
  int checked = 0;
  for (int i = 2; i < u; ++i) {
    if (!(values[i] > values[i - 1] && values[i] > values[i + 1])) continue;
    const int to = static_cast<int>(state.warpMap.GetValue(i / 512.0) * 512.0 + 0.5);
    if (to >= u) continue;
    EXPECT_NEAR(frame.envelopeCurve->Samples()[to], values[i], 2e-3) << i << " -> " << to;
    // Its phase is its own advanced by its accumulated shift.
    EXPECT_NEAR(frame.envelopePhases[to], 0.01f * i + state.phaseAccumulator.Samples()[i], 1e-4) << i;
    ++checked;
  }
  EXPECT_GE(checked, 4);
  for (int i = u; i < kBins; ++i) EXPECT_EQ(frame.envelopeCurve->Samples()[i], values[i]) << i;
}

// With the energy correction an octave up, every region keeps the band energy its peak had: it is
// scaled by the ratio of the input's band energy at the peak to the warped envelope's there (faded in
// below 500 Hz). The regions of the corrected warp stand that many dB from the uncorrected ones, the
// factors differ from 1 where the warp changed the band's energy, and without a shift they are all 1.
TEST(NpwEnvelopeWarp, EnergyCorrectionScalesEachRegionByItsBandEnergyRatio) {
  const std::vector<float> values = Harmonics(600.0f);
  CSMSFrame plain, corrected;
  MakeFrame(plain, values);
  MakeFrame(corrected, values);
  EnvelopeWarpState plainState, correctedState;
  Configure(plainState, nullptr);
  Configure(correctedState, nullptr);
  correctedState.energyCorrection = 1;
  ASSERT_EQ(plain.WarpEnvelopeByCents(1200.0f, &plainState), 0);
  ASSERT_EQ(corrected.WarpEnvelopeByCents(1200.0f, &correctedState), 0);
  ASSERT_EQ(correctedState.peakCount, plainState.peakCount);
  const int u = static_cast<int>(kBins * corrected.warpRegionEnd);
  int changed = 0, checked = 0;
  for (int k = 1; k + 1 < correctedState.peakCount; ++k) {
    const float bin = correctedState.peakBins[k];
    const int to = static_cast<int>(correctedState.warpMap.GetValue(bin / 512.0) * 512.0 + 0.5);
    if (to >= u) continue;
    const float factor = correctedState.peakFactors[k];
    ASSERT_GT(factor, 0.0f);
    changed += std::fabs(factor - 1.0f) > 0.01f;
    EXPECT_NEAR(corrected.envelopeCurve->Samples()[to] - plain.envelopeCurve->Samples()[to], 20.0f * std::log10(factor), 0.01f)
        << "peak at bin " << bin;
    ++checked;
  }
  EXPECT_GE(checked, 4);
  EXPECT_GT(changed, 0);
  // No shift: the band energies are those of the input, every factor 1.
  CSMSFrame same;
  MakeFrame(same, values);
  EnvelopeWarpState sameState;
  Configure(sameState, nullptr);
  sameState.energyCorrection = 1;
  ASSERT_EQ(same.WarpEnvelopeByCents(0.0f, &sameState), 0);
  for (int k = 0; k < sameState.peakCount; ++k) EXPECT_NEAR(sameState.peakFactors[k], 1.0f, 1e-3f) << k;
}

TEST(NpwEnvelopeWarp, ThePhaseAccumulatorAdvancesByTheShiftEveryFrameAndClearsWhenUnvoiced) {
  CSMSFrame frame;
  MakeFrame(frame, Harmonics(600.0f));
  EnvelopeWarpState state;
    Configure(state, nullptr);
  ASSERT_EQ(frame.WarpEnvelopeByCents(1200.0f, &state), 0);
  ASSERT_EQ(state.phaseAccumulator.GetSampleCount(), kBins);
  const int bin = 10;
  const int mapped = static_cast<int>(state.warpMap.GetValue(bin / 512.0) * 512.0 + 0.5);
  const float shiftHz = (mapped - bin) / 512.0f * 22050.0f;
  const float step = shiftHz * kTwoPi * state.timeStep;
  EXPECT_NEAR(state.phaseAccumulator.Samples()[bin], std::fmod(step, kTwoPi), 1e-4);
  MakeFrame(frame, Harmonics(600.0f));
  ASSERT_EQ(frame.WarpEnvelopeByCents(1200.0f, &state), 0);
  EXPECT_NEAR(state.phaseAccumulator.Samples()[bin], std::fmod(2.0f * step, kTwoPi), 1e-4);
  for (int i = 0; i < kBins; ++i) {
    EXPECT_GE(state.phaseAccumulator.Samples()[i], 0.0f) << i;
    EXPECT_LT(state.phaseAccumulator.Samples()[i], kTwoPi) << i;
  }
  // An unvoiced frame clears the accumulator and keeps its own envelope.
  CSMSFrame unvoiced;
  const std::vector<float> values = Harmonics(600.0f);
  MakeFrame(unvoiced, values);
  unvoiced.pitch = 0.0f;
  ASSERT_EQ(unvoiced.WarpEnvelopeByCents(1200.0f, &state), 0);
  EXPECT_EQ(state.phaseAccumulator.Samples()[bin], 0.0f);
  EXPECT_EQ(unvoiced.envelopeCurve->Samples()[100], values[100]);
}

TEST(NpwEnvelopeWarp, SilentSourceRegionsStaySilent) {
  for (int correction : {0, 1}) {
    SCOPED_TRACE(correction);
    std::vector<float> values(kBins, -FLT_MAX);
    values[10] = 0.0f;
    values[40] = 0.0f;
    CSMSFrame frame;
    MakeFrame(frame, values);
    EnvelopeWarpState state;
    Configure(state, nullptr);
    state.energyCorrection = correction;
    ASSERT_EQ(frame.WarpEnvelopeByCents(1200.0f, &state), 0);
    const float* out = frame.envelopeCurve->Samples();
    // The peak itself keeps its level unless the band energies scale it.
    if (correction == 0) {
      EXPECT_NEAR(out[20], 0.0f, 1e-3);
    }
    for (int k = 21; k < 80; ++k) EXPECT_EQ(out[k], -FLT_MAX) << k;
    for (int k = 0; k < kBins; ++k) EXPECT_FALSE(std::isnan(out[k])) << k;
  }
}

TEST(NpwEnvelopeWarp, AtMost999InteriorPeaksAreUsed) {
  // A peak at every other bin: about 2000 interior peaks.
  std::vector<float> values(4097);
  for (size_t i = 0; i < values.size(); ++i) values[i] = (i % 2) ? -10.0f : -20.0f;
  CSMSFrame frame;
  MakeFrame(frame, values);
  EnvelopeWarpState state;
    Configure(state, nullptr);
  ASSERT_EQ(frame.WarpEnvelopeByCents(-300.0f, &state), 0);
  ASSERT_EQ(state.peakCount, EnvelopeWarpState::kMaxPeakEntries);
  EXPECT_EQ(state.peakBins[0], 0.0f);
  EXPECT_EQ(state.peakBins[999], 1999.0f);
  EXPECT_EQ(state.peakBins[1000], 4097.0f);
  // A warp region over the whole axis reaches the last table entry.
  frame.warpRegionEnd = 1.0;
  ASSERT_EQ(frame.WarpEnvelope(&state), 0);
  EXPECT_EQ(state.peakCount, EnvelopeWarpState::kMaxPeakEntries);
}

// Frames as files may carry them: defined results, no index outside an array, no division by zero.
TEST(NpwEnvelopeWarp, DamagedFramesAndStates) {
  struct Damage {
    const char* name;
    std::function<void(CSMSFrame&, EnvelopeWarpState&)> apply;
  };
  const Damage damages[] = {
      {"none", [](CSMSFrame&, EnvelopeWarpState&) {}},
      {"NaN envelope", [](CSMSFrame& f, EnvelopeWarpState&) {
         for (int i = 0; i < f.envelopeCurve->GetSampleCount(); i += 3) f.envelopeCurve->Samples()[i] = NAN;
       }},
      {"-FLT_MAX envelope", [](CSMSFrame& f, EnvelopeWarpState&) {
         for (int i = 0; i < f.envelopeCurve->GetSampleCount(); i += 2) f.envelopeCurve->Samples()[i] = -FLT_MAX;
       }},
      {"FLT_MAX peaks", [](CSMSFrame& f, EnvelopeWarpState&) {
         for (int i = 5; i < f.envelopeCurve->GetSampleCount(); i += 7) f.envelopeCurve->Samples()[i] = FLT_MAX;
       }},
      {"NaN phases", [](CSMSFrame& f, EnvelopeWarpState&) {
         for (int i = 0; i < f.envelopeCount; ++i) f.envelopePhases[i] = NAN;
       }},
      {"short phases", [](CSMSFrame& f, EnvelopeWarpState&) { f.envelopeCount = 7; }},
      {"NaN pitch", [](CSMSFrame& f, EnvelopeWarpState&) { f.pitch = NAN; }},
      {"-FLT_MAX pitch in cents", [](CSMSFrame& f, EnvelopeWarpState&) {
         f.mask |= PitchInCents;
         f.pitch = -FLT_MAX;
       }},
      {"NaN offset", [](CSMSFrame& f, EnvelopeWarpState&) { f.envelopeMagnitudeOffset = NAN; }},
      {"no phases", [](CSMSFrame& f, EnvelopeWarpState&) { f.mask &= ~EnvelopePhases; }},
      {"point curve", [](CSMSFrame& f, EnvelopeWarpState&) {
         f.envelopeCurve->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -100, 100, 0, 2, 0, 0);
       }},
      {"one bin", [](CSMSFrame& f, EnvelopeWarpState&) {
         f.envelopeCurve->Setup(tkz::kEnvelopeSamples, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -100, 100, 0, 1, 0, 0);
       }},
      {"five bins", [](CSMSFrame& f, EnvelopeWarpState&) {
         f.envelopeCurve->Setup(tkz::kEnvelopeSamples, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -100, 100, 0, 5, 0, 0);
         f.envelopeCurve->Samples()[2] = 10.0f;
       }},
      {"zero rate", [](CSMSFrame&, EnvelopeWarpState& s) { s.rate = 0.0f; }},
      {"NaN rate", [](CSMSFrame&, EnvelopeWarpState& s) { s.rate = NAN; }},
      {"low rate", [](CSMSFrame&, EnvelopeWarpState& s) { s.rate = 3000.0f; }},
      {"NaN time step", [](CSMSFrame&, EnvelopeWarpState& s) { s.timeStep = NAN; }},
      {"huge time step", [](CSMSFrame&, EnvelopeWarpState& s) { s.timeStep = 1e30f; }},
      {"phases into the frame itself", [](CSMSFrame& f, EnvelopeWarpState& s) { s.phaseSource = &f; }},
  };
  const float shifts[] = {0.0f, 1200.0f, -2400.0f, NAN, 1e30f, -1e30f};
  for (const Damage& d : damages) {
    for (float cents : shifts) {
      for (int correction : {0, 1}) {
        SCOPED_TRACE(std::string(d.name) + " at " + std::to_string(cents) + " cents, correction " +
                     std::to_string(correction));
        CSMSFrame frame;
        MakeFrame(frame, Harmonics(700.0f));
        CSMSFrame phases;
        EnvelopeWarpState state;
    Configure(state, &phases);
        state.energyCorrection = correction;
        d.apply(frame, state);
        EXPECT_EQ(frame.WarpEnvelopeByCents(cents, &state), 0);
        // A second frame through the same state, and one with a region end outside 0..1.
        EXPECT_EQ(frame.WarpEnvelope(&state), 0);
        for (double end : {-1.0, 7.0, static_cast<double>(NAN)}) {
          frame.warpRegionEnd = end;
          EXPECT_EQ(frame.WarpEnvelope(&state), 0);
        }
        EXPECT_LE(state.peakCount, EnvelopeWarpState::kMaxPeakEntries);
        for (int i = 0; i < state.phaseAccumulator.GetSampleCount(); ++i) {
          const float a = state.phaseAccumulator.Samples()[i];
          EXPECT_TRUE(a >= 0.0f && a < kTwoPi) << i << " " << a;
        }
      }
    }
  }
  EXPECT_EQ(CSMSFrame().WarpEnvelope(nullptr), 0);
}

}  // namespace
}  // namespace NPW
