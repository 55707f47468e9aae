// The tense and breathy voices on their own: amount mapping, gains, envelope shaping and the mixes,
// on small hand-made frames and envelopes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

#include "base/curves/envelope.h"
#include "sms/frame.h"
#include "synth/vqm/vqm_effects.h"
#include "synth/vqm/vqm_morph_voice.h"
#include "voicedb/vqm_samples.h"

namespace TKZ5 {
namespace {

constexpr int32_t kN = 256;  // 257 bins
constexpr double kPeriod = 256.0 / 44100.0;
constexpr float kNyquist = 22050.0f;
constexpr float kRate = 44100.0f;

template <class T>
std::unique_ptr<T> Make(int32_t kind) {
  return std::unique_ptr<T>(static_cast<T*>(CreateVQMEffect(kind, kN, kPeriod, kNyquist, 10, 1)));
}

// A linear point curve over 0..1 through (hz / Nyquist, dB) points; the two end points included.
void MakeEnvelope(CEnvelope& e, const std::vector<std::pair<float, float>>& points) {
  e.Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
  for (const auto& [hz, db] : points) e.SetValue(hz / kNyquist, db);
}

std::vector<float> Levels(const CEnvelope& e) {
  std::vector<float> out;
  for (int32_t i = 0; i < e.GetPointCount(); ++i) out.push_back(e.PointAt(i).value);
  return out;
}

// A voice spectral envelope at F0 = 200 Hz: 0 dB at F0 falling 6 dB per octave, points at the harmonics.
void MakeVoiceEnvelope(CEnvelope& e, std::vector<float>* frequencies, std::vector<float>* levels, int harmonics) {
  std::vector<std::pair<float, float>> points{{0.0f, -10.0f}};
  for (int k = 1; k <= harmonics; ++k) {
    const float f = 200.0f * static_cast<float>(k);
    const float db = -6.0f * std::log2(static_cast<float>(k));
    points.emplace_back(f, db);
    if (frequencies != nullptr) frequencies->push_back(f);
    if (levels != nullptr) levels->push_back(db);
  }
  points.emplace_back(kNyquist, points.back().second - 3.0f);
  MakeEnvelope(e, points);
}

float Mean2(const std::vector<float>& levels) {
  // (largest + largest inner other than it) / 2
  size_t at = 0;
  for (size_t i = 1; i < levels.size(); ++i) {
    if (levels[i] > levels[at]) at = i;
  }
  float second = -200.0f;
  bool found = false;
  for (size_t i = 1; i + 1 < levels.size(); ++i) {
    if (i == at) continue;
    if (!found || levels[i] > second) second = levels[i];
    found = true;
  }
  return (levels[at] + second) * 0.5f;
}

// ---- tense ---------------------------------------------------------------------------------------

TEST(VQMTense, AmountMapsFromNeutralAndGainFollowsTheAmount) {
  auto tense = Make<CVQMTense>(VQMSampleSet::kTense);
  struct Case {
    float amount, mapped, gain;
  };
  for (const Case c : {Case{0.0f, 0.0f, 0.251189f}, Case{0.3f, 0.0f, 0.251189f + 0.6f * (1.0f - 0.251189f)},
                       Case{0.5f, 0.0f, 1.0f}, Case{0.75f, 0.5f, 1.2062690f}, Case{1.0f, 1.0f, 1.412538f}}) {
    SCOPED_TRACE(c.amount);
    EXPECT_FLOAT_EQ(tense->MapAmount(c.amount), c.mapped);
    EXPECT_NEAR(tense->GainAt(c.amount), c.gain, 1e-5f);
    float gain = 1.0f;
    tense->GainForAmount(c.amount, gain);
    EXPECT_NEAR(gain, c.gain, 1e-5f);
  }
  // Combined with another effect's gain by the gain rule: two cuts keep the deeper one.
  float gain = 0.5f;
  tense->GainForAmount(0.0f, gain);
  EXPECT_NEAR(gain, 0.251189f, 1e-5f);
}

TEST(VQMTense, BelowNeutralTheMixOnlyLowersTheVoice) {
  auto tense = Make<CVQMTense>(VQMSampleSet::kTense);
  CSMSFrame frame;
  frame.AllocateEnvelope(kN + 1, FrameBits::kEnvelopeArrays, 1);
  for (const auto& [amount, g] : {std::pair{0.0f, 0.251189f}, std::pair{0.005f, 0.251189f}, std::pair{0.5f, 1.0f}}) {
    std::vector<float> re(kN + 1, 2.0f), im(kN + 1, -1.0f), weights(kN + 1, 1.0f);
    tense->MixSpectrum(re.data(), im.data(), amount, 200.0f, frame, weights.data());
    for (int i = 0; i <= kN; i += 64) {
      EXPECT_NEAR(weights[i], g, 1e-5f) << amount;
      EXPECT_NEAR(re[i], 2.0f * g, 1e-5f);
      EXPECT_NEAR(im[i], -g, 1e-5f);
    }
  }
}

TEST(VQMTense, EnvelopeUnchangedAtNeutralAndBelow) {
  auto tense = Make<CVQMTense>(VQMSampleSet::kTense);
  for (const float amount : {0.0f, 0.49f, 0.5f}) {
    CEnvelope envelope;
    std::vector<float> frequencies, levels;
    MakeVoiceEnvelope(envelope, &frequencies, &levels, 40);
    const std::vector<float> before = Levels(envelope);
    const std::vector<float> peaks = levels;
    tense->ShapeEnvelope(&envelope, frequencies.data(), levels.data(), static_cast<int32_t>(levels.size()), 200.0f,
                         kRate, amount);
    EXPECT_EQ(Levels(envelope), before) << amount;
    EXPECT_EQ(levels, peaks) << amount;
  }
}

TEST(VQMTense, FullAmountLiftsTowardTheTiltAndPullsBackBeyond3dB) {
  auto tense = Make<CVQMTense>(VQMSampleSet::kTense);
  bool pulledBack = false;
  for (const int harmonics : {10, 60}) {
    SCOPED_TRACE(harmonics);
    CEnvelope envelope;
    std::vector<float> frequencies, levels;
    MakeVoiceEnvelope(envelope, &frequencies, &levels, harmonics);
    const std::vector<float> before = Levels(envelope);
    const std::vector<float> peaksBefore = levels;
    const float h = envelope.GetValue(200.0f / kNyquist);
    tense->ShapeEnvelope(&envelope, frequencies.data(), levels.data(), static_cast<int32_t>(levels.size()), 200.0f,
                         kRate, 1.0f);
    const std::vector<float> after = Levels(envelope);
    // Every point from the second on rises by its full positive distance below the tilt target (over
    // the smoothed envelope), less one common pull-back.
    float pull = 0.0f;
    bool lifted = false;
    for (int32_t i = 2; i < envelope.GetPointCount(); ++i) {
      const double x = envelope.PointAt(i).position;
      const float delta = std::max(0.0f, tense->TiltTarget().GetValue(x) + h - tense->SmoothedEnvelope().GetValue(x));
      lifted = lifted || delta > 1.0f;
      const float rest = delta - (after[i] - before[i]);
      if (i == 2) pull = rest;
      EXPECT_NEAR(rest, pull, 1e-3f) << i;
      // The harmonic under the point moves with it.
      if (i - 1 < static_cast<int32_t>(levels.size())) {
        EXPECT_NEAR(levels[i - 1] - peaksBefore[i - 1], after[i] - before[i], 1e-3f);
      }
    }
    EXPECT_TRUE(lifted);
    EXPECT_GE(pull, 0.0f);
    // The first point after 0 takes the level at F0.
    EXPECT_FLOAT_EQ(after[1], h);
    pulledBack = pulledBack || pull > 0.0f;
    if (pull > 0.0f) {
      // Pulled back: the two strongest levels rose by 3 dB on average (point 1 set to h afterwards).
      std::vector<float> check = after;
      check[1] = before[1] - pull;
      EXPECT_NEAR(Mean2(check) - Mean2(before), 3.0f, 1e-3f);
    }
  }
  EXPECT_TRUE(pulledBack);
}

TEST(VQMTense, WithoutAnEnvelopeTheShapeComesFromThePeaks) {
  auto tense = Make<CVQMTense>(VQMSampleSet::kTense);
  std::vector<float> frequencies, levels;
  CEnvelope unused;
  MakeVoiceEnvelope(unused, &frequencies, &levels, 30);
  const std::vector<float> before = levels;
  tense->ShapeEnvelope(nullptr, frequencies.data(), levels.data(), static_cast<int32_t>(levels.size()), 200.0f, kRate,
                       1.0f);
  EXPECT_NE(levels, before);
  // Without peaks nothing is done.
  tense->ShapeEnvelope(nullptr, nullptr, nullptr, 0, 200.0f, kRate, 1.0f);
}

// ---- breathiness ---------------------------------------------------------------------------------

TEST(VQMBreathiness, KernelOf93PointsSmoothsAConstantToItself) {
  auto breath = Make<CVQMBreathiness>(VQMSampleSet::kBreathiness);
  const VQMFrameBuffers& kernel = breath->Kernel();
  EXPECT_EQ(kernel.gridSize, 512);
  EXPECT_EQ(kernel.kernelLength, 93);
  EXPECT_FLOAT_EQ(kernel.kernel[0], 0.0f);
  EXPECT_NEAR(kernel.kernel[46], 1.0f, 1e-3f);
  for (int i = 0; i < 93; ++i) EXPECT_NEAR(kernel.kernel[i], kernel.kernel[92 - i == 92 ? 0 : 93 - i], 1e-6f) << i;
  // The window is cut at the grid's ends: the sums there are about half of those inside.
  EXPECT_NEAR(kernel.sums[256], 46.0f, 0.6f);
  EXPECT_LT(kernel.sums[0], 0.6f * kernel.sums[256]);

  CEnvelope flat;
  MakeEnvelope(flat, {{0.0f, -30.0f}, {5000.0f, -30.0f}, {kNyquist, -30.0f}});
  std::vector<float> sampled(512), smoothed(512);
  kernel.SmoothEnvelope(flat, sampled.data(), smoothed.data());
  for (int i = 0; i < 512; i += 37) EXPECT_NEAR(smoothed[i], -30.0f, 1e-4f);

  // The positive-difference ratio of a constant difference d is d; none where y lies above x.
  std::vector<float> x(512, 5.0f), y(512, 2.0f), out(512);
  kernel.SmoothPositiveDifference(x.data(), y.data(), out.data());
  EXPECT_NEAR(out[100], 3.0f, 1e-5f);
  kernel.SmoothPositiveDifference(y.data(), x.data(), out.data());
  EXPECT_EQ(out[100], 0.0f);
}

TEST(VQMBreathiness, EnvelopeSamplingLinearForTwoPointsCubicThroughThePointsOtherwise) {
  CEnvelope two;
  MakeEnvelope(two, {{0.0f, 0.0f}, {kNyquist, 10.0f}});
  std::vector<float> out(5);
  SampleEnvelopeUniform(two, 0.25, out.data(), 5, 0.0);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 2.5f, 5.0f, 7.5f, 10.0f}));
  // Outside the points, the end values.
  SampleEnvelopeUniform(two, 1.0, out.data(), 2, -1.0);
  EXPECT_EQ(out[0], 0.0f);
  SampleEnvelopeUniform(two, 1.0, out.data(), 1, 2.0);
  EXPECT_EQ(out[0], 10.0f);

  CEnvelope curve;
  MakeEnvelope(curve, {{0.0f, 0.0f}, {5512.5f, 10.0f}, {11025.0f, -10.0f}, {kNyquist, 0.0f}});
  // Through the points, and the cubic between them overshoots where the linear does not.
  SampleEnvelopeUniform(curve, 0.25, out.data(), 5, 0.0);
  EXPECT_NEAR(out[1], 10.0f, 1e-4f);
  EXPECT_NEAR(out[2], -10.0f, 1e-4f);
  std::vector<float> at(1);
  SampleEnvelopeUniform(curve, 0.0, at.data(), 1, 0.2);
  EXPECT_GT(at[0], 8.0f);

  CEnvelope positions;
  MakeEnvelope(positions, {{0.0f, 0.0f}, {2756.25f, 0.0f}, {kNyquist, 0.0f}});
  std::vector<float> values(3);
  EvaluateEnvelopePoints(curve, positions, values.data(), true);
  EXPECT_NEAR(values[1], 5.0f, 1e-4f);
  EvaluateEnvelopePoints(curve, positions, values.data(), false);
  EXPECT_GT(values[1], 5.0f);
  // Fewer than three points: linear whatever is asked.
  EvaluateEnvelopePoints(two, positions, values.data(), false);
  EXPECT_NEAR(values[1], 1.25f, 1e-4f);
}

TEST(VQMBreathiness, GainFallsTo10dBBelowAtFullAmount) {
  auto breath = Make<CVQMBreathiness>(VQMSampleSet::kBreathiness);
  struct Case {
    float amount, in, out;
  };
  for (const Case c : {Case{0.0f, 1.0f, 1.0f}, Case{-1.0f, 0.7f, 0.7f}, Case{1.0f, 1.0f, 0.316228f},
                       Case{0.5f, 1.0f, 0.749894f}, Case{1.0f, 0.1f, 0.1f}, Case{1.0f, 2.0f, 0.632456f}}) {
    float gain = c.in;
    breath->GainForAmount(c.amount, gain);
    EXPECT_NEAR(gain, c.out, 1e-5f) << c.amount << " " << c.in;
  }
}

TEST(VQMBreathiness, BreathyTargetFollowsThePitch) {
  auto breath = Make<CVQMBreathiness>(VQMSampleSet::kBreathiness);
  struct Case {
    float f0, at0, at3000;
  };
  for (const Case c : {Case{100.0f, -15.0f, -25.0f}, Case{150.0f, -15.0f, -25.0f}, Case{250.0f, -12.0f, -20.0f},
                       Case{350.0f, -9.0f, -15.0f}, Case{500.0f, -9.0f, -15.0f}}) {
    CEnvelope envelope;
    MakeVoiceEnvelope(envelope, nullptr, nullptr, 40);
    breath->ShapeEnvelope(&envelope, nullptr, nullptr, 0, c.f0, kRate, 1.0f);
    EXPECT_NEAR(breath->TargetEnvelope().GetValue(0.0), c.at0, 1e-4f) << c.f0;
    EXPECT_NEAR(breath->TargetEnvelope().GetValue(3000.0 / kNyquist), c.at3000, 1e-4f) << c.f0;
  }
}

TEST(VQMBreathiness, EnvelopeShapingBlendsWithTheAmountAndSkipsWhatItCannotShape) {
  auto breath = Make<CVQMBreathiness>(VQMSampleSet::kBreathiness);
  CEnvelope reference;
  MakeVoiceEnvelope(reference, nullptr, nullptr, 60);
  const std::vector<float> before = Levels(reference);

  auto shaped = [&](float amount, float f0, std::vector<float>* peaks) {
    CEnvelope envelope;
    std::vector<float> frequencies;
    MakeVoiceEnvelope(envelope, &frequencies, peaks, 60);
    breath->ShapeEnvelope(&envelope, frequencies.data(), peaks->data(), static_cast<int32_t>(peaks->size()), f0, kRate,
                          amount);
    return Levels(envelope);
  };
  std::vector<float> fullPeaks, halfPeaks, nonePeaks, noPitchPeaks;
  const std::vector<float> full = shaped(0.5f, 200.0f, &fullPeaks);
  const std::vector<float> atOne = shaped(1.0f, 200.0f, &fullPeaks);
  EXPECT_EQ(full, atOne);  // full from 0.5 on
  const std::vector<float> half = shaped(0.25f, 200.0f, &halfPeaks);
  EXPECT_EQ(shaped(0.0f, 200.0f, &nonePeaks), before);
  EXPECT_EQ(shaped(1.0f, 0.0f, &noPitchPeaks), before);
  bool changed = false;
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_NEAR(half[i] - before[i], (full[i] - before[i]) * 0.5f, 1e-3f) << i;
    changed = changed || std::fabs(full[i] - before[i]) > 1.0f;
    // A harmonic moves with the point above it.
    if (i >= 1 && i - 1 < halfPeaks.size()) {
      EXPECT_NEAR(halfPeaks[i - 1] - before[i], half[i] - before[i], 1e-3f);
    }
  }
  EXPECT_TRUE(changed);
  // High above 6 kHz a point never rises more than 10 dB.
  for (int32_t i = 2; i < reference.GetPointCount(); ++i) {
    if (reference.PointAt(i).position * kNyquist > 6000.0) {
      EXPECT_LE(full[i] - before[i], 10.0f + 1e-3f) << i;
    }
  }

  // Envelopes of 8192 points or more are left alone; one point fewer is shaped.
  for (const int32_t points : {8191, 8192, 9000}) {
    CEnvelope big;
    big.Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 0.0f, points, 1, 0);
    for (int32_t i = 0; i < points; ++i) big.PointAt(i).value = -20.0f - 40.0f * big.PointAt(i).position;
    const std::vector<float> bigBefore = Levels(big);
    breath->ShapeEnvelope(&big, nullptr, nullptr, 0, 200.0f, kRate, 1.0f);
    EXPECT_EQ(Levels(big) == bigBefore, points >= 8192) << points;
  }
}

// A breathiness effect whose noise is a flat spectrum of 1 + 0i over every bin.
struct BreathRig {
  BreathRig() : breath(Make<CVQMBreathiness>(VQMSampleSet::kBreathiness)) {
    MorphVoice& noise = breath->CurrentVoice();
    for (int i = 0; i <= kN; ++i) {
      noise.OutputReal()[i] = 1.0f;
      noise.OutputImaginary()[i] = 0.0f;
    }
    noise.SetOutputBinCount(kN);
    frame.AllocateEnvelope(kN + 1, FrameBits::kEnvelopeArrays, 1);
  }
  // Harmonics of f0 (count of them): -10 dB at the first two, then falling 6 dB per octave of the
  // harmonic number, so harmonic k + 1 lies 6 log2(k + 1) dB below the first.
  void Harmonics(float f0, int count) {
    frame.AllocatePeaks(count, FrameBits::kPeaks, 1);
    for (int k = 0; k < count; ++k) {
      frame.peakFrequencies[k] = f0 * static_cast<float>(k + 1);
      frame.peakMagnitudes[k] = -10.0f - 6.0f * std::log2(static_cast<float>(std::max(k, 1)));
    }
  }
  void Mix(float amount, float f0) {
    re.assign(kN + 1, 0.0f);
    im.assign(kN + 1, 0.0f);
    weights.assign(kN + 1, 1.0f);
    breath->MixSpectrum(re.data(), im.data(), amount, f0, frame, weights.data());
  }
  std::unique_ptr<CVQMBreathiness> breath;
  CSMSFrame frame;
  std::vector<float> re, im, weights;
};

TEST(VQMBreathiness, FewHarmonicsSilenceTheModelToMinus70dB) {
  BreathRig rig;
  rig.Harmonics(200.0f, 3);
  rig.Mix(0.3f, 200.0f);
  EXPECT_EQ(rig.breath->ModelA(), 0.0f);
  EXPECT_EQ(rig.breath->Vertex(), 0.0f);
  const float u = std::pow(10.0f, -70.0f / 20.0f);
  for (const int bin : {3, 50, 200}) {
    EXPECT_NEAR(rig.re[bin], u, u * 1e-4f) << bin;
    EXPECT_EQ(rig.weights[bin], 1.0f);
  }
  // Nothing at amount 0 (or below 1 %).
  rig.Mix(0.005f, 200.0f);
  EXPECT_EQ(rig.re[50], 0.0f);
}

TEST(VQMBreathiness, TheSlopeFitFeedsTheNoiseModel) {
  // Harmonics falling 6 dB per octave: the fit is level = -6 log2(k + 1) exactly (c0 = c2 = 0, c1 = -6).
  BreathRig rig;
  rig.Harmonics(200.0f, 40);
  rig.Mix(0.3f, 200.0f);
  const double v[4] = {200.0, 0.0, -6.0, 0.0};
  const double lo[4] = {164.9172, -5.576662, -34.106567, -53.891277};
  const double hi[4] = {908.81757, 3.3894536, 29.67065, 38.833023};
  double u[4];
  for (int k = 0; k < 4; ++k) u[k] = 2.0 * (v[k] - lo[k]) / (hi[k] - lo[k]) - 1.0;
  const double a =
      ((0.08320447 * u[0] - 0.40914342 * u[1] - 0.9117354 * u[2] - 0.37238836 * u[3] - 0.16460976) * 0.5 + 0.5) *
          5.3147383 -
      0.81085086;
  EXPECT_NEAR(rig.breath->ModelA(), a, 1e-3);
  ASSERT_GT(rig.breath->ModelA(), 0.0f);
  EXPECT_NEAR(rig.breath->Vertex(), -rig.breath->ModelB() * 0.5f / rig.breath->ModelA(), 1e-4f);
  // Amount 0.3: the voice keeps its level; above the vertex (and an octave above F0, above 500 Hz) the
  // noise is lowered by (1 - 0.6) x 35 = 14 dB less 10 dB.
  for (float w : rig.weights) EXPECT_EQ(w, 1.0f);
  const int bin = 200;
  const float fb = bin * kNyquist / kN;
  ASSERT_GT(std::log2(fb / 200.0f), rig.breath->Vertex());
  EXPECT_NEAR(rig.re[bin], std::pow(10.0f, -4.0f / 20.0f), 1e-4f);
}

TEST(VQMBreathiness, FullAmountGivesTheVoiceWayToTheNoise) {
  BreathRig rig;
  rig.Harmonics(200.0f, 40);
  rig.Mix(1.0f, 200.0f);
  // The voice: -60 dB... -120 dB high up, -60 dB below 1.5 F0 (only the two late terms).
  const int low = 2;     // 172 Hz
  const int high = 100;  // 8.6 kHz
  EXPECT_NEAR(rig.weights[low], 1e-3f, 1e-6f);
  EXPECT_NEAR(rig.weights[high], 1e-6f, 1e-9f);
  // The noise: -12 dB (10^-0.6) without the model's shaping above 1200 Hz.
  EXPECT_NEAR(rig.re[high], std::pow(10.0f, -0.6f), 1e-4f);
  EXPECT_LT(rig.re[low], rig.re[high] * 0.1f);
  // At F0 = 1000 Hz the noise is lowered by a further 1000 / 300 dB.
  rig.Harmonics(1000.0f, 20);
  rig.Mix(1.0f, 1000.0f);
  EXPECT_NEAR(rig.re[high], std::pow(10.0f, -0.6f) * std::pow(10.0f, -(1000.0f / 300.0f) / 20.0f), 1e-4f);
}

}  // namespace
}  // namespace TKZ5

namespace TKZ5 {
namespace {

TEST(VQMBreathiness, CorruptPitchOrLevelsLeaveTheSpectrumFinite) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float f0, firstPeak, level;
  };
  for (const Case c : {Case{kInf, 200.0f, -20.0f}, Case{200.0f, kInf, -20.0f}, Case{200.0f, 200.0f, kNaN},
                       Case{200.0f, 200.0f, -kInf}, Case{1e30f, 1e30f, -20.0f}}) {
    BreathRig rig;
    rig.Harmonics(200.0f, 30);
    rig.frame.peakFrequencies[0] = c.firstPeak;
    for (int k = 5; k < 10; ++k) rig.frame.peakMagnitudes[k] = c.level;
    for (const float amount : {0.3f, 1.0f}) {
      rig.Mix(amount, c.f0);
      for (int i = 0; i <= kN; ++i) {
        ASSERT_TRUE(std::isfinite(rig.re[i]) && std::isfinite(rig.weights[i]))
            << c.f0 << " " << c.firstPeak << " " << c.level << " bin " << i;
      }
    }
  }
}

}  // namespace
}  // namespace TKZ5

namespace TKZ5 {
namespace {

// Entries as a damaged "VQM.vdb" may leave them: no samples, no frames, loop points outside the
// entry, a fundamental of 0. Every kind plays them through every pass without reading outside its
// buffers and leaves the mix finite.
TEST(VQMEffects, DamagedEntriesPlayWithoutHarm) {
  for (const int32_t kind : {VQMSampleSet::kGrowl, VQMSampleSet::kTense, VQMSampleSet::kBreathiness}) {
    VQMSampleSet set;
    set.kind = kind;
    for (const auto& [fundamental, start, end] : {std::tuple{0.0f, -5.0f, 100.0f}, std::tuple{220.0f, 3.0f, 1.0f},
                                                  std::tuple{440.0f, 0.0f, 0.0f}}) {
      VQMSampleEntry entry;
      entry.sampleParameter = fundamental;
      entry.constant = start;
      entry.duration = end;
      set.entries.push_back(std::move(entry));
    }
    auto effect = Make<CVQMorph>(kind);
    effect->Attach(&set);
    effect->Activate();
    CSMSFrame frame;
    frame.AllocateEnvelope(kN + 1, FrameBits::kEnvelopeArrays, 1);
    frame.AllocatePeaks(20, FrameBits::kPeaks, 1);
    std::vector<float> phases(20, 0.5f);
    for (int n = 0; n < 8; ++n) {
      const float f0 = n == 3 ? 0.0f : 150.0f + 60.0f * static_cast<float>(n);
      for (int k = 0; k < 20; ++k) {
        frame.peakFrequencies[k] = f0 * static_cast<float>(k + 1);
        frame.peakMagnitudes[k] = -10.0f - 2.0f * static_cast<float>(k);
      }
      std::vector<float> re(kN + 1, 0.0f), im(kN + 1, 0.0f), weights(kN + 1, 1.0f);
      effect->ProcessFrame(frame, f0, 0.001f, n + 1, phases.data(), 1.0f);
      effect->MixSpectrum(re.data(), im.data(), 1.0f, f0, frame, weights.data());
      for (int i = 0; i <= kN; ++i) {
        ASSERT_TRUE(std::isfinite(re[i]) && std::isfinite(im[i]) && std::isfinite(weights[i])) << kind << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace TKZ5
