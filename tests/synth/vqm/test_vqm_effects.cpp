#include "synth/vqm/vqm_effects.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "sms/frame.h"
#include "synth/instance/unit_transposition.h"
#include "synth/vqm/vqm_morph_voice.h"
#include "voicedb/vqm_samples.h"

namespace TKZ5 {
namespace {

constexpr int32_t kN = 256;  // a small analysis size: 257 bins
constexpr double kPeriod = 256.0 / 44100.0;
constexpr float kNyquist = 22050.0f;

std::unique_ptr<CVQMorph> MakeEffect(int32_t kind) {
  return std::unique_ptr<CVQMorph>(static_cast<CVQMorph*>(CreateVQMEffect(kind, kN, kPeriod, kNyquist, 10, 1)));
}

// A set of entries at these fundamentals, each 200 frames long, no audio or frames.
VQMSampleSet MakeSet(int32_t kind, std::initializer_list<float> fundamentals) {
  VQMSampleSet set;
  set.kind = kind;
  for (float f : fundamentals) {
    VQMSampleEntry entry;
    entry.sampleParameter = f;
    entry.frameCount = 200;
    entry.duration = static_cast<float>((200 + 128) * kPeriod);
    set.entries.push_back(std::move(entry));
  }
  return set;
}

// A voice frame of `bins` spectrum bins with 20 harmonics of f0.
void MakeVoiceFrame(CSMSFrame& frame, float f0, int32_t bins = kN + 1) {
  frame.AllocateEnvelope(bins, FrameBits::kEnvelopeArrays, 1);
  frame.AllocatePeaks(20, FrameBits::kPeaks, 1);
  for (int i = 0; i < 20; ++i) {
    frame.peakFrequencies[i] = static_cast<float>(i + 1) * f0;
    frame.peakMagnitudes[i] = -20.0f;
  }
}

struct Step {
  float f0;
  int32_t run;
};

TEST(VQMEffects, FactoryMakesOneClassPerKindAndNoneOtherwise) {
  struct Case {
    int32_t kind;
    bool growl, tense, breath;
  };
  for (const Case c : {Case{1, true, false, false}, Case{2, false, true, false}, Case{3, false, false, true},
                       Case{0, false, false, false}, Case{4, false, false, false}, Case{-1, false, false, false}}) {
    std::unique_ptr<CVQModification> effect(CreateVQMEffect(c.kind, kN, kPeriod, kNyquist, 10, 1));
    EXPECT_EQ(dynamic_cast<CVQMGrowl*>(effect.get()) != nullptr, c.growl) << c.kind;
    EXPECT_EQ(dynamic_cast<CVQMTense*>(effect.get()) != nullptr, c.tense) << c.kind;
    EXPECT_EQ(dynamic_cast<CVQMBreathiness*>(effect.get()) != nullptr, c.breath) << c.kind;
    if (effect == nullptr) continue;
    auto* morph = static_cast<CVQMorph*>(effect.get());
    // Only breathiness reads its sample unpitched through the pulse window, and asks for more analysis.
    EXPECT_EQ(morph->Unpitched(), c.breath);
    EXPECT_EQ(morph->PulseWindow(), c.breath);
    EXPECT_EQ(effect->RequiresExtraAnalysis(), c.breath);
    // Inactive until activated, with no entry.
    EXPECT_FALSE(effect->IsActive());
    effect->Activate();
    EXPECT_TRUE(effect->IsActive());
    effect->Deactivate();
    EXPECT_FALSE(effect->IsActive());
    EXPECT_EQ(morph->CurrentEntry(), -1);
  }
}

TEST(VQMEffects, BaseModificationIsAlwaysActiveAndChangesNothing) {
  struct Plain : CVQModification {};
  Plain plain;
  EXPECT_TRUE(plain.IsActive());
  plain.Deactivate();
  EXPECT_TRUE(plain.IsActive());
  float gain = 0.7f;
  plain.GainForAmount(1.0f, gain);
  EXPECT_EQ(gain, 0.7f);
  EXPECT_FALSE(plain.RequiresExtraAnalysis());
}

TEST(VQMEffects, AmountSnapping) {
  struct Case {
    float in, out;
  };
  for (const Case c : {Case{0.005f, 0.0f}, Case{0.0099f, 0.0f}, Case{0.01f, 0.01f}, Case{0.5f, 0.5f},
                       Case{0.99f, 0.99f}, Case{0.995f, 1.0f}, Case{-1.0f, 0.0f}, Case{3.0f, 1.0f}}) {
    EXPECT_EQ(SnapVQMAmount(c.in), c.out) << c.in;
  }
}

TEST(VQMEffects, CombineGain) {
  struct Case {
    float a, b, out;
  };
  for (const Case c : {Case{0.5f, 0.8f, 0.5f}, Case{0.8f, 0.5f, 0.5f}, Case{2.0f, 1.5f, 2.0f}, Case{1.5f, 2.0f, 2.0f},
                       Case{0.5f, 2.0f, 1.0f}, Case{2.0f, 0.25f, 0.5f}, Case{1.0f, 0.5f, 0.5f}, Case{3.0f, 1.0f, 3.0f}}) {
    EXPECT_FLOAT_EQ(CombineVQMGain(c.a, c.b), c.out) << c.a << " " << c.b;
  }
}

TEST(VQMEffects, FrequencyWeightsPerClass) {
  // 256 bins over 22050 Hz: bin i at i x 86.13 Hz. F0 = 200 Hz: growl reaches 1 above 500 Hz.
  struct Case {
    int32_t kind;
    float corner;  // 0: all 1
  };
  for (const Case c : {Case{1, 500.0f}, Case{2, 1500.0f}, Case{3, 0.0f}}) {
    auto effect = MakeEffect(c.kind);
    effect->FillFrequencyWeights(kNyquist, kN, 200.0f);
    const float* w = effect->FrequencyWeights();
    for (int i = 0; i < kN; ++i) {
      const float fb = i * kNyquist / kN;
      const float expected = c.corner == 0.0f || fb > c.corner ? 1.0f : fb / c.corner;
      EXPECT_FLOAT_EQ(w[i], expected) << "kind " << c.kind << " bin " << i;
    }
    if (c.corner > 0.0f) {
      EXPECT_EQ(w[0], 0.0f);
    }
  }
}

// Runs frames at these fundamentals; returns the crossfade weight after each.
std::vector<float> RunFrames(CVQMorph& effect, const std::vector<Step>& steps, float amount = 1.0f) {
  std::vector<float> weights;
  for (const Step& s : steps) {
    CSMSFrame frame;
    MakeVoiceFrame(frame, s.f0);
    effect.ProcessFrame(frame, s.f0, 0.0f, s.run, nullptr, amount);
    weights.push_back(effect.CrossfadeWeight());
  }
  return weights;
}

TEST(VQMEffects, EntrySwitchesUpAt75PercentAndDownBelow25Percent) {
  VQMSampleSet set = MakeSet(1, {200.0f, 300.0f});
  auto effect = MakeEffect(1);
  effect->Attach(&set);
  // Up: the nearest entry is 1 from 250 Hz on, but the change starts only past 275 Hz.
  RunFrames(*effect, {{200.0f, 1}, {240.0f, 2}, {260.0f, 3}, {272.0f, 4}});
  EXPECT_EQ(effect->CurrentEntry(), 0);
  EXPECT_EQ(effect->CrossfadeWeight(), 0.0f);
  RunFrames(*effect, {{278.0f, 5}});
  EXPECT_FLOAT_EQ(effect->CrossfadeWeight(), 0.75f);
  RunFrames(*effect, {{278.0f, 6}, {278.0f, 7}, {278.0f, 8}});
  EXPECT_EQ(effect->CurrentEntry(), 1);
  // Down: the nearest entry is 0 below 250 Hz, but the change starts only below 225 Hz.
  RunFrames(*effect, {{240.0f, 9}, {228.0f, 10}});
  EXPECT_EQ(effect->CurrentEntry(), 1);
  EXPECT_EQ(effect->CrossfadeWeight(), 0.0f);
  RunFrames(*effect, {{222.0f, 11}});
  EXPECT_FLOAT_EQ(effect->CrossfadeWeight(), 0.75f);
}

TEST(VQMEffects, EntryChangeFadesTheOldEntryOverThreeFrames) {
  VQMSampleSet set = MakeSet(1, {200.0f, 300.0f, 400.0f});
  auto effect = MakeEffect(1);
  effect->Attach(&set);
  const std::vector<float> weights = RunFrames(*effect, {{200.0f, 1}, {400.0f, 2}, {400.0f, 3}, {400.0f, 4}, {400.0f, 5}});
  EXPECT_EQ(weights, (std::vector<float>{0.0f, 0.75f, 0.5f, 0.25f, 0.0f}));
  EXPECT_EQ(effect->CurrentEntry(), 2);
  EXPECT_EQ(effect->CrossfadeCounter(), 0);
}

TEST(VQMEffects, NewVoicedRunStartsAtTheNearestEntryWithoutFade) {
  VQMSampleSet set = MakeSet(1, {200.0f, 400.0f});
  auto effect = MakeEffect(1);
  effect->Attach(&set);
  RunFrames(*effect, {{200.0f, 1}, {200.0f, 2}, {400.0f, 1}});
  EXPECT_EQ(effect->CurrentEntry(), 1);
  EXPECT_EQ(effect->CrossfadeWeight(), 0.0f);
}

TEST(VQMEffects, AmountBelowOnePercentEndsPlayback) {
  VQMSampleSet set = MakeSet(1, {200.0f, 400.0f});
  auto effect = MakeEffect(1);
  effect->Attach(&set);
  RunFrames(*effect, {{200.0f, 1}, {200.0f, 2}});
  EXPECT_EQ(effect->CurrentEntry(), 0);
  RunFrames(*effect, {{400.0f, 3}}, 0.005f);
  EXPECT_EQ(effect->CurrentEntry(), -1);
  EXPECT_EQ(effect->CurrentVoice().OutputBinCount(), 0);
  // The next frame with an amount starts again at the nearest entry.
  RunFrames(*effect, {{400.0f, 4}});
  EXPECT_EQ(effect->CurrentEntry(), 1);
  EXPECT_EQ(effect->CrossfadeWeight(), 0.0f);
}

TEST(VQMEffects, HoldKeepsTheEntryWhileTheAmountLasts) {
  VQMSampleSet set = MakeSet(1, {200.0f, 400.0f});
  set.flagA = 1;
  auto effect = MakeEffect(1);
  effect->Attach(&set);
  const std::vector<float> weights = RunFrames(*effect, {{200.0f, 1}, {400.0f, 2}, {400.0f, 3}});
  EXPECT_EQ(weights, (std::vector<float>{0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(effect->CurrentEntry(), 0);
}

TEST(VQMEffects, ProcessFrameRealignsHarmonicsToTheMeanFundamental) {
  VQMSampleSet set = MakeSet(1, {200.0f});
  auto effect = MakeEffect(1);
  effect->Attach(&set);
  CSMSFrame frame;
  MakeVoiceFrame(frame, 200.0f);
  frame.peakFrequencies[3] = 0.0f;  // a missing harmonic: no frequency, no level
  frame.peakMagnitudes[3] = CSMSFrame::kMissingMagnitude;
  frame.peakMagnitudes[0] = CSMSFrame::kMissingMagnitude;
  effect->ProcessFrame(frame, 202.0f, 0.0f, 1, nullptr, 1.0f);
  EXPECT_TRUE(frame.Has(FrameBits::kPitchInCents));
  EXPECT_EQ(frame.peakMagnitudes[0], -200.0f);
  EXPECT_EQ(frame.peakFrequencies[3], 0.0f);
  // Peak 0 at 202 Hz, the others at 200 Hz per harmonic; the missing one does not count: the mean
  // of the first 15 is (202 + 13 x 200) / 14.
  const float fh = (202.0f + 13.0f * 200.0f) / 14.0f;
  EXPECT_NEAR(frame.peakFrequencies[0], fh, 0.01f);
  EXPECT_NEAR(frame.peakFrequencies[9], 10.0f * fh, 0.1f);
}

TEST(VQMEffects, HarmonicsATranspositionLeavesEmptyDoNotLowerTheFundamental) {
  // A recording whose two top harmonics are missing: the transposed frame keeps them as peaks without
  // frequency. Their levels start as the missing mark, so the re-alignment averages the eight present
  // harmonics only (at 0 dB they would count as harmonics at 0 Hz: 8 x 200 / 10 = 160 Hz).
  CSMSFrame recorded;
  ASSERT_EQ(recorded.AllocatePeaks(10, FrameBits::kPeaks, 1), 0);
  for (int i = 0; i < 8; ++i) {
    recorded.peakFrequencies[i] = 200.0f * static_cast<float>(i + 1);
    recorded.peakMagnitudes[i] = -20.0f;
  }
  CSMSFrame frame;
  frame.AllocateEnvelope(kN + 1, FrameBits::kEnvelopeArrays, 1);
  TransposePeaks(recorded, recorded, 0.0f, 1.0f, kNyquist, frame);
  ASSERT_EQ(frame.peakCount, 10);
  for (int i = 8; i < 10; ++i) {
    ASSERT_EQ(frame.peakFrequencies[i], 0.0f) << i;
    EXPECT_EQ(frame.peakMagnitudes[i], CSMSFrame::kMissingMagnitude) << i;
  }
  VQMSampleSet set = MakeSet(1, {200.0f});
  auto effect = MakeEffect(1);
  effect->Attach(&set);
  effect->ProcessFrame(frame, 200.0f, 0.0f, 1, nullptr, 1.0f);
  EXPECT_NEAR(frame.peakFrequencies[0], 200.0f, 0.01f);
  EXPECT_NEAR(frame.peakFrequencies[7], 1600.0f, 0.1f);
}

// Mixes a current voice spectrum of constant (1, 0) into a silent frame at F0 = 441 Hz.
struct MixResult {
  std::vector<float> real, weights;
};
MixResult Mix(CVQMorph& effect, float amount, float f0 = 441.0f) {
  CSMSFrame frame;
  MakeVoiceFrame(frame, 441.0f);
  MixResult r{std::vector<float>(kN + 1, 0.0f), std::vector<float>(kN + 1, 1.0f)};
  std::vector<float> imaginary(kN + 1, 0.0f);
  for (MorphVoice* voice : {&effect.CurrentVoice(), &effect.PreviousVoice()}) {
    const float value = voice == &effect.CurrentVoice() ? 1.0f : 0.0f;
    std::fill_n(voice->OutputReal(), kN + 1, value);
    std::fill_n(voice->OutputImaginary(), kN + 1, 0.0f);
    voice->SetOutputBinCount(kN);
  }
  effect.MixSpectrum(r.real.data(), imaginary.data(), amount, f0, frame, r.weights.data());
  return r;
}

TEST(VQMEffects, MixSpectrumFollowsTheGrowlWeights) {
  VQMSampleSet set = MakeSet(1, {200.0f});
  auto effect = MakeEffect(1);
  effect->Attach(&set);
  // Bin width 86.13 Hz: bins 0 and 1 lie below F0 / 2 and keep the voice; from 2.5 F0 (bin 13) on
  // the sample replaces it.
  const MixResult full = Mix(*effect, 1.0f);
  for (int i = 0; i <= kN; ++i) {
    const float fb = i * kNyquist / kN;
    const float w = i < 2 ? 0.0f : (fb > 2.5f * 441.0f ? 1.0f : fb / (2.5f * 441.0f));
    EXPECT_NEAR(full.real[i], w, 1e-6f) << i;
    EXPECT_NEAR(full.weights[i], 1.0f - w, 1e-6f) << i;
  }
  const MixResult half = Mix(*effect, 0.5f);
  EXPECT_NEAR(half.real[100], 0.5f, 1e-6f);
  EXPECT_NEAR(half.weights[100], 0.5f, 1e-6f);
  // 0.995 is 1; 0.005 is nothing.
  EXPECT_EQ(Mix(*effect, 0.995f).real, full.real);
  const MixResult none = Mix(*effect, 0.005f);
  EXPECT_EQ(none.real, std::vector<float>(kN + 1, 0.0f));
  EXPECT_EQ(none.weights, std::vector<float>(kN + 1, 1.0f));
}

// At or below neutral the tense effect only scales the voice, its weights too, by the gain of the
// (snapped) amount: against a value-by-value reference, for spectra of a few sizes.
TEST(VQMEffects, TenseAtOrBelowNeutralScalesTheVoiceByItsGain) {
  auto effect = MakeEffect(2);
  auto* tense = dynamic_cast<CVQMTense*>(effect.get());
  ASSERT_NE(tense, nullptr);
  EXPECT_EQ(tense->GainAt(SnapVQMAmount(0.5f)), 1.0f);
  for (const float amount : {0.0f, 0.2f, 0.5f}) {
    for (const int32_t bins : {1, 7, 8, kN + 1}) {
      CSMSFrame frame;
      MakeVoiceFrame(frame, 441.0f, bins);
      std::vector<float> real(static_cast<size_t>(bins)), imaginary(real.size()), weights(real.size());
      for (int32_t i = 0; i < bins; ++i) {
        real[static_cast<size_t>(i)] = 0.5f + 0.01f * static_cast<float>(i);
        imaginary[static_cast<size_t>(i)] = -0.25f + 0.003f * static_cast<float>(i);
        weights[static_cast<size_t>(i)] = 1.0f - 0.002f * static_cast<float>(i);
      }
      const float g = tense->GainAt(SnapVQMAmount(amount));
      std::vector<float> expectedReal = real, expectedImaginary = imaginary, expectedWeights = weights;
      for (int32_t i = 0; i < bins; ++i) {
        expectedReal[static_cast<size_t>(i)] *= g;
        expectedImaginary[static_cast<size_t>(i)] *= g;
        expectedWeights[static_cast<size_t>(i)] *= g;
      }
      std::vector<float> unweightedReal = real, unweightedImaginary = imaginary;
      tense->MixSpectrum(real.data(), imaginary.data(), amount, 441.0f, frame, weights.data());
      EXPECT_EQ(real, expectedReal) << amount << " " << bins;
      EXPECT_EQ(imaginary, expectedImaginary) << amount << " " << bins;
      EXPECT_EQ(weights, expectedWeights) << amount << " " << bins;
      // Without weights the voice is scaled alike.
      tense->MixSpectrum(unweightedReal.data(), unweightedImaginary.data(), amount, 441.0f, frame, nullptr);
      EXPECT_EQ(unweightedReal, expectedReal) << amount << " " << bins;
      EXPECT_EQ(unweightedImaginary, expectedImaginary) << amount << " " << bins;
    }
  }
}

TEST(VQMEffects, AFundamentalBeyondTheSpectrumKeepsTheVoice) {
  // Every bin lies below half such a fundamental, so nothing of the sample is mixed in, even where
  // the tense weights alone would take it (above 1500 Hz).
  VQMSampleSet set = MakeSet(2, {200.0f});
  auto effect = MakeEffect(2);
  effect->Attach(&set);
  // (The Nyquist bin is left out: the weights are written below it, it keeps the weight it had.)
  for (const float f0 : {3e38f, std::numeric_limits<float>::infinity()}) {
    const MixResult r = Mix(*effect, 1.0f, f0);
    EXPECT_EQ(std::vector<float>(r.real.begin(), r.real.end() - 1), std::vector<float>(kN, 0.0f)) << f0;
    EXPECT_EQ(std::vector<float>(r.weights.begin(), r.weights.end() - 1), std::vector<float>(kN, 1.0f)) << f0;
  }
  EXPECT_NEAR(Mix(*effect, 1.0f).real[100], 1.0f, 1e-6f);
}

TEST(VQMEffects, HarmonicNotchesKeepTheVoiceAtItsHarmonicsUpTo5kHz) {
  VQMSampleSet set = MakeSet(1, {200.0f});
  set.flagE = 1;
  auto effect = MakeEffect(1);
  effect->Attach(&set);
  const MixResult r = Mix(*effect, 1.0f);
  // Harmonic 3 (1323 Hz) lies in bin 15: bins 14..16 keep the voice, 13 and 17 take the sample.
  for (int b : {14, 15, 16}) EXPECT_EQ(r.real[b], 0.0f) << b;
  EXPECT_NEAR(r.real[13], 1.0f, 1e-6f);
  EXPECT_NEAR(r.real[17], 1.0f, 1e-6f);
  // Harmonic 12 (5292 Hz, bin 61) is above the notch limit.
  EXPECT_NEAR(r.real[61], 1.0f, 1e-6f);
}

TEST(VQMEffects, CrossfadeMixesTheOldEntryByItsWeight) {
  VQMSampleSet set = MakeSet(1, {200.0f, 400.0f});
  auto effect = MakeEffect(1);
  effect->Attach(&set);
  RunFrames(*effect, {{200.0f, 1}, {400.0f, 2}});
  ASSERT_FLOAT_EQ(effect->CrossfadeWeight(), 0.75f);
  // The new entry (1.0) at 0.25, the old one (0.0) at 0.75.
  const MixResult r = Mix(*effect, 1.0f);
  EXPECT_NEAR(r.real[100], 0.25f, 1e-6f);
}

}  // namespace
}  // namespace TKZ5
