#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include <unistd.h>

#include "effect_template_writer.h"
#include "effects/voice_effect_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/region.h"
#include "npw/sms/resonance.h"
#include "tests/effects/core_call_rig.h"

namespace {

using NPW::CEnvelope;
using NPW::CSMSFrame;
constexpr double kTwoPi = 2.0 * M_PI;
constexpr float kNyquist = 22050.0f;
constexpr int kBins = 1025;

const EffectTemplateFolders kNoTemplates{"/nonexistent/tkz/templates", "/nonexistent/tkz/templates/second"};

// Peak level in dB of harmonic k (counted from 1) of the test voice.
float HarmonicDb(int k) { return -20.0f - 1.5f * static_cast<float>(k); }

// A voiced frame: peak i at (i + 1) f0 with falling levels and given phases, and a spectrum of kBins
// bins whose magnitudes are lobes (12 dB per bin squared) around the harmonics over a -90 dB floor.
std::unique_ptr<CSMSFrame> VoicedFrame(float f0, double time = 0.0, int peaks = -1, int bins = kBins) {
  auto frame = std::make_unique<CSMSFrame>();
  frame->time = time;
  const int count = peaks >= 0 ? peaks : static_cast<int>(kNyquist / f0) - 1;
  if (count > 0) {
    frame->AllocatePeaks(count, NPW::FrameBits::Peaks);
    for (int i = 0; i < count; ++i) {
      frame->peakFrequencies[i] = f0 * static_cast<float>(i + 1);
      frame->peakMagnitudes[i] = HarmonicDb(i + 1);
      frame->peakPhases[i] = static_cast<float>(std::fmod(0.3 + 0.9 * i, kTwoPi));
    }
  }
  frame->AllocateEnvelope(bins, NPW::FrameBits::EnvelopeArrays, 1);
  const double binHz = kNyquist / (bins - 1);
  for (int k = 0; k < bins; ++k) {
    const double h = k * binHz / f0;
    const int nearest = std::max(1, static_cast<int>(std::lround(h)));
    const double distance = (h - nearest) * f0 / binHz;
    const double lobe = HarmonicDb(nearest) - 12.0 * distance * distance;
    frame->envelopeMagnitudes[k] = static_cast<float>(std::max(lobe, -90.0));
    frame->envelopePhases[k] = static_cast<float>(std::fmod(0.3 + 0.9 * (nearest - 1) + 0.05 * k, kTwoPi));
  }
  return frame;
}

// The driver's spectral shape: a point curve through the peaks over f / nyquist.
void ShapeThroughPeaks(const CSMSFrame& frame, CEnvelope& shape) {
  shape.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  for (int i = 0; i < frame.peakCount; ++i) {
    if (frame.peakFrequencies[i] > 0.0f) shape.SetValue(frame.peakFrequencies[i] / kNyquist, frame.peakMagnitudes[i]);
  }
  shape.SetValue(1.0, -200.0f);
  shape.SetValue(0.0, shape.GetPointCount() > 2 ? shape.PointAt(1).value - 3.0f : -200.0f);
}

// One processor with the curves and accumulators of a lead-voice call.
struct Core : tkz_test::CoreCallRig {
  explicit Core(float stereo = 0.0f, float choir = 0.0f) {
    params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kStereoSynthesis, stereo, 0.0);
    params.SetValue(VoiceEffectParameters::kChoirSynthesis, choir, 0.0);
    params.SetValue(7, 1.0f, VoiceEffectParameters::kWholeCurvePosition);
    params.SetValue(8, 1.0f, VoiceEffectParameters::kWholeCurvePosition);
    processor = std::make_unique<CVoiceEffectProcessor>(&params, kNoTemplates);
    tkz_test::IdentityCurve(warp);
    tkz_test::FlatCurve(levelOffset, 0.0f);
    tkz_test::FlatCurve(shape, -20.0f);
    outRe.assign(kBins, 0.0f);
    outIm.assign(kBins, 0.0f);
  }

  // Pitch history of a voiced stretch at f0 Hz, as the frame driver keeps it.
  void Voiced(float f0, int frames) {
    auto& history = processor->histories[0];
    std::fill(history.begin(), history.end(), 0.0f);
    for (int i = 0; i < frames && i < static_cast<int>(history.size()); ++i) history[history.size() - 1 - i] = f0;
    processor->voicedCount = frames;
  }

  CoreVoiceCall Call(CSMSFrame& source, const CSMSFrame& reference, float pitchFactor) {
    bounds.assign(static_cast<size_t>(std::max(reference.peakCount, 1)), -1);
    for (int i = 0; i < reference.peakCount; ++i) {
      const float f = reference.peakFrequencies[i];
      const float g = i + 1 < reference.peakCount ? reference.peakFrequencies[i + 1] : 0.0f;
      // The region ends midway to the next harmonic, or five bins above the last one.
      const double end =
          g > 0.0f ? (0.5 * f + 0.5 * g) / kNyquist * (kBins - 1) + 0.5 : (kBins - 1) * f / kNyquist + 5.5;
      bounds[static_cast<size_t>(i)] = static_cast<int32_t>(end);
    }
    const float sourceF0 = source.peakCount > 0 ? source.peakFrequencies[0] : 200.0f;
    return LeadCall(source, reference, sourceF0, pitchFactor, kNyquist);
  }
};

// The bin with the largest magnitude within +-radius of `around`.
int LoudestBin(const Core& core, int around, int radius) {
  int best = around;
  for (int k = std::max(around - radius, 0); k <= std::min(around + radius, kBins - 1); ++k) {
    if (core.Magnitude(k) > core.Magnitude(best)) best = k;
  }
  return best;
}

TEST(FrameTransformationCore, HarmonyFactorMinusOneIsThePitchFactor) {
  Core a, b;
  for (Core* core : {&a, &b}) {
    core->Voiced(200.0f, 5);
    core->processor->frameCounter = 5;
  }
  auto frameA = VoicedFrame(200.0f, 0.5);
  auto frameB = VoicedFrame(200.0f, 0.5);
  ShapeThroughPeaks(*frameA, a.shape);
  ShapeThroughPeaks(*frameB, b.shape);
  CoreVoiceCall callA = a.Call(*frameA, *frameA, 1.3f);
  callA.harmonyFactor = -1.0f;
  CoreVoiceCall callB = b.Call(*frameB, *frameB, 1.3f);
  callB.harmonyFactor = 1.3f;
  a.processor->TransformFrameCore(callA);
  b.processor->TransformFrameCore(callB);
  EXPECT_EQ(a.outRe, b.outRe);
  EXPECT_EQ(a.outIm, b.outIm);
  EXPECT_EQ(a.phase, b.phase);
  // A different second factor changes the voice's running phase.
  Core c;
  c.Voiced(200.0f, 5);
  c.processor->frameCounter = 5;
  auto frameC = VoicedFrame(200.0f, 0.5);
  ShapeThroughPeaks(*frameC, c.shape);
  CoreVoiceCall callC = c.Call(*frameC, *frameC, 1.3f);
  callC.harmonyFactor = 0.7f;
  c.processor->TransformFrameCore(callC);
  EXPECT_NE(c.phase, a.phase);
}

TEST(FrameTransformationCore, HarmonicCountAndMapClamps) {
  {
    // nyquist / targetF0 = 2205 harmonics are more than the output holds.
    Core core;
    auto frame = VoicedFrame(20.0f, 0.0, 50);
    core.processor->TransformFrameCore(core.Call(*frame, *frame, 0.5f));
    EXPECT_EQ(core.processor->outputFrame.peakCount, 700);
  }
  struct Case {
    float warpValue;  // the frequency warp's constant value
    int peaks;
    int32_t expected;
  };
  for (Case c : {Case{0.0f, 30, 0}, Case{-0.5f, 30, 0}, Case{1.0f, 30, 29}, Case{1.0f, 3, 2}, Case{0.02f, 30, 1}}) {
    Core core;
    tkz_test::FlatCurve(core.warp, c.warpValue);
    auto frame = VoicedFrame(220.5f, 0.0, c.peaks);
    core.processor->TransformFrameCore(core.Call(*frame, *frame, 1.0f));
    const int count = core.processor->outputFrame.peakCount;
    ASSERT_EQ(count, 100);
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(core.processor->mapS[static_cast<size_t>(i)], c.expected) << c.warpValue << " " << c.peaks << " " << i;
      ASSERT_EQ(core.processor->mapR[static_cast<size_t>(i)], c.expected);
    }
    EXPECT_EQ(core.processor->previousMapS[99], c.expected);
    EXPECT_EQ(core.processor->previousMapS[100], -1);
  }
}

// A source frame without peaks (the reference has them): its map is not clamped to a last peak it does
// not have (which made entries -1), nothing is read outside the source's arrays, no harmonic region is
// copied.
TEST(FrameTransformationCore, SourceWithoutPeaksKeepsItsMapUnclamped) {
  Core core;
  auto source = VoicedFrame(220.5f, 0.0, 0);
  auto reference = VoicedFrame(220.5f);
  CoreVoiceCall call = core.Call(*source, *reference, 1.0f);
  call.sourceF0 = 220.5f;
  core.processor->TransformFrameCore(call);
  ASSERT_EQ(core.processor->outputFrame.peakCount, 100);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(core.processor->mapS[static_cast<size_t>(i)], i);
    EXPECT_EQ(core.processor->previousMapS[static_cast<size_t>(i)], i);
    EXPECT_EQ(core.processor->mapR[static_cast<size_t>(i)], std::min(i, reference->peakCount - 1));
    EXPECT_EQ(core.processor->outputFrame.peakFrequencies[i], 0.0f);
  }
  // Only the low bins below the first harmonic come through.
  for (int k = 10; k < kBins; ++k) ASSERT_EQ(core.outRe[static_cast<size_t>(k)], 0.0f) << k;
}

// An unvoiced source, or a pitch that is not a number, has no harmonics: nothing is added and the
// voice's state stays finite.
TEST(FrameTransformationCore, UnvoicedSourceAddsNothing) {
  for (float pitch : {0.0f, -100.0f, std::nanf(""), INFINITY}) {
    Core core;
    core.Voiced(200.0f, 5);
    core.processor->frameCounter = 5;
    auto frame = VoicedFrame(200.0f, 0.5);
    CoreVoiceCall call = core.Call(*frame, *frame, 1.2f);
    call.sourceF0 = pitch;
    core.processor->TransformFrameCore(call);
    EXPECT_EQ(core.processor->outputFrame.peakCount, 0) << pitch;
    for (int k = 0; k < kBins; ++k) {
      ASSERT_EQ(core.outRe[static_cast<size_t>(k)], 0.0f) << pitch << " " << k;
      ASSERT_EQ(core.outIm[static_cast<size_t>(k)], 0.0f);
    }
    EXPECT_EQ(core.processor->previousMapS[0], -1);
    EXPECT_TRUE(std::isfinite(core.phase)) << pitch;
    EXPECT_TRUE(std::isfinite(core.processor->outputFundamentalPhase)) << pitch;
  }
}

// The output work frame keeps its storage from call to call: a call with more harmonics or bins than
// the one before, or than any before, allocates nothing and gives the same frame as a fresh processor.
TEST(FrameTransformationCore, OutputFrameReusesItsStorageWhenTheCountGrows) {
  Core core;
  auto low = VoicedFrame(200.0f, 0.5);                // 110 harmonics over 1025 bins
  auto high = VoicedFrame(400.0f, 0.6, -1, 513);      // 55 harmonics over 513 bins
  auto lowAgain = VoicedFrame(200.0f, 0.7);
  CSMSFrame& out = core.processor->outputFrame;
  core.processor->TransformFrameCore(core.Call(*low, *low, 1.0f));
  const float* frequencies = out.peakFrequencies.data();
  const float* magnitudes = out.peakMagnitudes.data();
  const float* spectrum = out.envelopeMagnitudes.data();
  core.processor->TransformFrameCore(core.Call(*high, *high, 1.0f));
  ASSERT_EQ(out.peakCount, 55);
  ASSERT_EQ(out.envelopeCount, 513);
  core.processor->TransformFrameCore(core.Call(*lowAgain, *lowAgain, 1.0f));
  ASSERT_EQ(out.peakCount, 110);
  ASSERT_EQ(out.envelopeCount, kBins);
  EXPECT_EQ(out.peakFrequencies.data(), frequencies);
  EXPECT_EQ(out.peakMagnitudes.data(), magnitudes);
  EXPECT_EQ(out.envelopeMagnitudes.data(), spectrum);
  Core fresh;
  auto same = VoicedFrame(200.0f, 0.7);
  fresh.processor->TransformFrameCore(fresh.Call(*same, *same, 1.0f));
  for (int i = 0; i < 110; ++i) {
    EXPECT_EQ(out.peakFrequencies[i], fresh.processor->outputFrame.peakFrequencies[i]) << i;
    EXPECT_EQ(out.peakMagnitudes[i], fresh.processor->outputFrame.peakMagnitudes[i]) << i;
  }
  // A pitch lower than any before: more harmonics than any earlier call.
  auto lower = VoicedFrame(100.0f, 0.8);
  core.processor->TransformFrameCore(core.Call(*lower, *lower, 1.0f));
  ASSERT_EQ(out.peakCount, 221);
  EXPECT_EQ(out.peakFrequencies.data(), frequencies);
  EXPECT_EQ(out.peakMagnitudes.data(), magnitudes);
  EXPECT_EQ(out.envelopeMagnitudes.data(), spectrum);
  // An unvoiced call after them has no harmonics, whatever storage the frame keeps.
  CoreVoiceCall unvoiced = core.Call(*lower, *lower, 1.0f);
  unvoiced.sourceF0 = 0.0f;
  core.processor->TransformFrameCore(unvoiced);
  EXPECT_EQ(out.peakCount, 0);
}

TEST(FrameTransformationCore, ChoirTemplateModeLeavesFrequenciesAndSpectraEmpty) {
  Core core;
  core.params.SetValue(VoiceEffectParameters::kChoirTemplateSynthesis, 1.0f, 0.0);
  auto frame = VoicedFrame(220.5f);
  core.processor->TransformFrameCore(core.Call(*frame, *frame, 1.0f));
  ASSERT_EQ(core.processor->outputFrame.peakCount, 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(core.processor->outputFrame.peakFrequencies[i], 0.0f);
  for (int k = 0; k < kBins; ++k) {
    ASSERT_EQ(core.outRe[static_cast<size_t>(k)], 0.0f);
    ASSERT_EQ(core.outIm[static_cast<size_t>(k)], 0.0f);
  }
}

// Levels: the envelope's value, the odd and even gains (harmonic 1, i = 0, is even), the voice's gain,
// capped at -2 dB.
TEST(FrameTransformationCore, TargetLevels) {
  struct Case {
    float envelopeDb, gainDb, oddAmp, evenDb, oddDb;
  };
  for (Case c : {Case{-1.5f, 0.0f, 1.0f, -2.0f, -2.0f}, Case{-2.5f, 0.0f, 1.0f, -2.5f, -2.5f},
                 Case{-20.0f, 30.0f, 1.0f, -2.0f, -2.0f}, Case{-20.0f, -3.0f, 0.5f, -23.0f, -29.0206f},
                 Case{-20.0f, 0.0f, 0.0f, -20.0f, -180.0f}}) {
    Core core;
    core.params.SetValue(7, c.oddAmp, VoiceEffectParameters::kWholeCurvePosition);
    tkz_test::FlatCurve(core.shape, c.envelopeDb);
    auto frame = VoicedFrame(220.5f);
    CoreVoiceCall call = core.Call(*frame, *frame, 1.0f);
    call.gainDb = c.gainDb;
    core.processor->TransformFrameCore(call);
    const CSMSFrame& out = core.processor->outputFrame;
    ASSERT_EQ(out.peakCount, 100);
    EXPECT_NEAR(out.peakMagnitudes[0], c.evenDb, 1e-3) << c.envelopeDb << " " << c.gainDb;
    EXPECT_NEAR(out.peakMagnitudes[1], c.oddDb, 1e-3) << c.envelopeDb << " " << c.gainDb;
    EXPECT_NEAR(out.peakMagnitudes[50], c.evenDb, 1e-3);
  }
}

// A source with resonances: harmonics of a reference below 3000 Hz take the resonance model's level,
// higher ones the envelope's; the resonances move to where the frequency warp takes them (read
// backwards), their levels raised by the level offset there.
TEST(FrameTransformationCore, ResonanceLevelsAndWarp) {
  Core core;
  tkz_test::FlatCurve(core.shape, -30.0f);
  auto frame = VoicedFrame(250.0f);
  frame->AllocateResonanceList(0, 2);
  frame->Set(0).list[0]->Set(500.0, -10.0, 100.0);
  frame->Set(0).list[1]->Set(4410.0, -5.0, 200.0);
  {
    CoreVoiceCall call = core.Call(*frame, *frame, 1.0f);
    core.processor->TransformFrameCore(call);
    const CSMSFrame& out = core.processor->outputFrame;
    EXPECT_NEAR(out.peakMagnitudes[1], -10.0f, 0.2f);   // 500 Hz, at the first resonance
    EXPECT_LT(out.peakMagnitudes[5], -12.0f);           // 1500 Hz, between them
    EXPECT_FLOAT_EQ(out.peakMagnitudes[17], -30.0f);    // 4500 Hz: the envelope
    EXPECT_NEAR(frame->Set(0).list[1]->centre, 4410.0, 1e-3);
  }
  // The warp reads source 0.4 at output 0.5: the resonance at 0.2 x nyquist moves to 0.25 x nyquist.
  Core warped;
  warped.warp.SetValue(0.5, 0.4f);
  tkz_test::FlatCurve(warped.levelOffset, 2.0f);
  auto moved = VoicedFrame(250.0f);
  moved->AllocateResonanceList(0, 1);
  moved->Set(0).list[0]->Set(4410.0, -5.0, 200.0);
  warped.processor->TransformFrameCore(warped.Call(*moved, *moved, 1.0f));
  EXPECT_NEAR(moved->Set(0).list[0]->centre, 5512.5, 1e-3);
  EXPECT_NEAR(moved->Set(0).list[0]->amplitude, -3.0, 1e-6);
}

// The reference below the first harmonic is copied with a fade whose length follows the harmonic
// spacing s = int(min(bT, bS)) (in half bins).
TEST(FrameTransformationCore, LowBinCopyFade) {
  struct Case {
    int s;
    std::vector<float> weights;  // bins 0, 1, ...; the rest 0
  };
  const std::vector<Case> cases = {
      {4, {}},           {7, {1.0f, 0.5f}},  {8, {1.0f, 0.5f}}, {9, {}}, {10, {}}, {11, {}}, {12, {1.0f}},
      {14, {1.0f, 0.5f}}, {15, {1.0f, 0.5f}}, {16, {1.0f, 1.0f, 1.0f, 2.0f / 3.0f, 1.0f / 3.0f}},
  };
  for (const Case& c : cases) {
    Core core;
    // int((n - 1) f0 / nyquist) = 2 s + 1, so both half distances are s + 0.5.
    const float f0 = (2.0f * c.s + 1.5f) * kNyquist / (kBins - 1);
    auto frame = VoicedFrame(f0);
    for (int k = 0; k < kBins; ++k) {
      frame->envelopeMagnitudes[k] = 0.0f;  // 32768 in every bin, phase 0
      frame->envelopePhases[k] = 0.0f;
    }
    CoreVoiceCall call = core.Call(*frame, *frame, 1.0f);
    call.whisperAmount = 1.0f;  // the lead voice's whisper leaves only the low-bin copy
    core.processor->TransformFrameCore(call);
    for (int k = 0; k < 8; ++k) {
      const float w = k < static_cast<int>(c.weights.size()) ? c.weights[static_cast<size_t>(k)] : 0.0f;
      EXPECT_NEAR(core.outRe[static_cast<size_t>(k)], 32768.0f * w, 0.05f) << "s " << c.s << " bin " << k;
      EXPECT_EQ(core.outIm[static_cast<size_t>(k)], 0.0f);
    }
  }
}

// The minimum phase of each output harmonic from its target level, against a naive real cepstrum of
// the same log spectrum (bin 0 the first level raised by 13 dB, bin i the level of harmonic i - 1),
// folded onto its causal half.
TEST(FundamentalPhase, MinimumPhasesOfTheTargetLevels) {
  Core core;
  const float f0 = 441.0f;  // 50 output harmonics: transforms of 128 points
  auto frame = VoicedFrame(f0);
  std::vector<double> levels(50);
  core.shape.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  for (int i = 0; i < 50; ++i) {
    levels[static_cast<size_t>(i)] = static_cast<float>(-20.0 - 12.0 * std::sin(i * 0.23) - 0.3 * i);
    core.shape.SetValue((i + 1) * f0 / kNyquist, static_cast<float>(levels[static_cast<size_t>(i)]));
  }
  core.processor->TransformFrameCore(core.Call(*frame, *frame, 1.0f));
  ASSERT_EQ(core.processor->outputFrame.peakCount, 50);

  constexpr int V = 128;
  const double w = 0.05 / std::log10(std::exp(1.0));
  std::vector<double> logSpectrum(V / 2 + 1, 0.0), cepstrum(V, 0.0);
  logSpectrum[0] = w * (levels[0] + 13.0);
  for (int k = 1; k <= 50; ++k) logSpectrum[static_cast<size_t>(k)] = w * levels[static_cast<size_t>(k - 1)];
  for (int n = 0; n < V; ++n) {
    double sum = 0.0;
    for (int k = 0; k < V; ++k) {
      sum += logSpectrum[static_cast<size_t>(k <= V / 2 ? k : V - k)] * std::cos(kTwoPi * k * n / V);
    }
    cepstrum[static_cast<size_t>(n)] = sum / V;
  }
  for (int n = 1; n < V / 2; ++n) {
    cepstrum[static_cast<size_t>(n)] += cepstrum[static_cast<size_t>(V - n)];
    cepstrum[static_cast<size_t>(V - n)] = 0.0;
  }
  const float* minimumPhases = core.processor->largeWork[CVoiceEffectProcessor::kMinimumPhases].get();
  for (int k = 1; k <= 50; ++k) {
    double phase = 0.0;
    for (int n = 0; n < V; ++n) phase -= cepstrum[static_cast<size_t>(n)] * std::sin(kTwoPi * k * n / V);
    EXPECT_NEAR(NPW::PhaseDifference(minimumPhases[k - 1], NPW::WrapPhase(phase)), 0.0, 2e-4) << k;
  }
}

TEST(PhaseOffsetEstimator, FindsThePhaseAtWhichTheHarmonicsLineUp) {
  // Harmonic i has phase c + (i + 1) beta: a pulse at a delay; shifted in time they all read c.
  for (double c : {1.0, 2.5, 4.0, 5.9}) {
    Core core;
    auto frame = VoicedFrame(200.0f, 0.0, 12);
    for (int i = 0; i < 12; ++i) {
      frame->peakMagnitudes[i] = -20.0f;
      frame->peakPhases[i] = static_cast<float>(NPW::WrapPhase(c + (i + 1) * 0.7));
    }
    const float estimate = core.processor->EstimatePhaseOffset(0.0f, 200.0f, *frame);
    EXPECT_NEAR(NPW::PhaseDifference(estimate, c), 0.0, 2.0 * M_PI / 160.0 + 1e-4) << c;
    EXPECT_GE(estimate, 0.0f);
    EXPECT_LT(estimate, static_cast<float>(kTwoPi));
    EXPECT_EQ(core.processor->phaseOffsetHistory.back(), estimate >= M_PI ? estimate - static_cast<float>(kTwoPi)
                                                                         : estimate);
  }
}

TEST(PhaseOffsetEstimator, KeepsThePreviousValueWithoutUsableHarmonics) {
  Core core;
  // Every harmonic at frequency 0: no reference, the previous estimate wrapped.
  auto silent = VoicedFrame(200.0f, 0.0, 12);
  for (int i = 0; i < 12; ++i) silent->peakFrequencies[i] = 0.0f;
  EXPECT_FLOAT_EQ(core.processor->EstimatePhaseOffset(-1.0f, 200.0f, *silent), static_cast<float>(kTwoPi - 1.0));
  // A fundamental more than 40 dB above every harmonic below 1600 Hz.
  auto strong = VoicedFrame(200.0f, 0.0, 12);
  strong->peakMagnitudes[0] = 0.0f;
  for (int i = 1; i < 12; ++i) strong->peakMagnitudes[i] = -41.0f;
  EXPECT_FLOAT_EQ(core.processor->EstimatePhaseOffset(2.0f, 200.0f, *strong), 2.0f);
  // Harmonics above 1600 Hz do not count: a 250 Hz voice whose only loud harmonics lie above.
  auto high = VoicedFrame(250.0f, 0.0, 12);
  high->peakMagnitudes[0] = 0.0f;
  for (int i = 1; i < 12; ++i) high->peakMagnitudes[i] = (i + 1) * 250.0f > 1600.0f ? 0.0f : -41.0f;
  EXPECT_FLOAT_EQ(core.processor->EstimatePhaseOffset(2.0f, 250.0f, *high), 2.0f);
  // No magnitudes, or a single peak: 0.
  auto lone = VoicedFrame(200.0f, 0.0, 1);
  EXPECT_EQ(core.processor->EstimatePhaseOffset(2.0f, 200.0f, *lone), 0.0f);
}

TEST(PhaseOffsetEstimator, LocksOnAStableEstimateAndUnlocksAtABreak) {
  Core core;
  auto frame = VoicedFrame(200.0f, 0.0, 12);
  float estimate = 0.0f;
  for (int f = 0; f < 14; ++f) {
    core.processor->frameCounter = f;
    core.Voiced(200.0f, f + 1);
    estimate = core.processor->EstimatePhaseOffset(estimate, 200.0f, *frame);
    EXPECT_EQ(core.processor->phaseOffsetLocked, f >= 11 ? 1 : 0) << f;
  }
  // A voicing break before the frame: the lock is cleared.
  core.processor->frameCounter = 20;
  core.Voiced(200.0f, 1);
  core.processor->EstimatePhaseOffset(estimate, 200.0f, *frame);
  EXPECT_EQ(core.processor->phaseOffsetLocked, 0);
}

TEST(PhaseOffsetEstimator, SmoothsTowardsANewEstimateByALimitedStep) {
  Core core;
  auto frame = VoicedFrame(200.0f, 0.0, 12);
  for (int i = 0; i < 12; ++i) {
    frame->peakMagnitudes[i] = -20.0f;
    frame->peakPhases[i] = static_cast<float>(NPW::WrapPhase(3.0 + (i + 1) * 0.7));
  }
  core.processor->frameCounter = 5;
  core.Voiced(200.0f, 5);
  // A close fit (cost well below 0.7) moves a quarter of the way, by at most 2 rad.
  const float fromNear = core.processor->EstimatePhaseOffset(2.5f, 200.0f, *frame);
  EXPECT_NEAR(fromNear, 2.5 + 0.25 * (3.0 - 2.5), 0.25 * 0.04);
  const float fromFar = core.processor->EstimatePhaseOffset(0.5f, 200.0f, *frame);
  EXPECT_NEAR(fromFar, 0.5 + 0.25 * 2.0, 1e-5);
  // The level weight of a fundamental 30 dB above its harmonics (d = 1 - 10 x 0.075 = 0.25) is
  // quartered too.
  frame->peakMagnitudes[0] = 10.0f;
  const float weak = core.processor->EstimatePhaseOffset(2.5f, 200.0f, *frame);
  EXPECT_NEAR(weak, 2.5 + 0.0625 * (3.0 - 2.5), 0.0625 * 0.04);
}

// A frame of a steady voice at f0 as the frame driver receives it at time t: pitch in Hz, each
// harmonic's phase where it is at t, and its feature block.
std::unique_ptr<CSMSFrame> DriverFrame(float f0, double t) {
  auto frame = VoicedFrame(f0, t, 12);
  for (int i = 0; i < frame->peakCount; ++i) {
    frame->peakPhases[i] = static_cast<float>(NPW::WrapPhase(0.3 + kTwoPi * (i + 1) * f0 * t));
  }
  frame->pitch = f0;
  frame->mask |= NPW::FrameBits::Pitch;
  frame->featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
  frame->mask |= NPW::FrameBits::FeatureBlock;
  return frame;
}

// The lead voice's running phase through the frame driver: frames one period apart keep it (an
// untransposed voice needs no correction); three frame periods since the last frame subtract twice
// the fundamental's advance per period; the same frame again adds one advance. Each needs the time of
// the frame before, which the driver keeps.
TEST(FundamentalPhase, SkippedAndRepeatedFramesThroughTheFrameDriver) {
  Core core;
  CVoiceEffectProcessor& processor = *core.processor;
  const double period = processor.framePeriod;
  const float f0 = 200.0f;
  const double advance = kTwoPi * f0 * period;
  auto process = [&](double t) {
    auto frame = DriverFrame(f0, t);
    processor.ProcessFrame(frame.get(), nullptr, kNyquist, 0, nullptr);
    return frame;
  };
  for (int i = 0; i < 10; ++i) process(i * period);
  EXPECT_NEAR(processor.mainPhase, 0.0, 1e-3);
  EXPECT_EQ(processor.lastFrameTime, 9 * period);

  const auto skipped = process(12 * period);
  EXPECT_NEAR(processor.mainPhase, -2.0 * advance, 1e-3);
  EXPECT_NE(processor.phaseOffsetEstimate, 0.0f);
  EXPECT_EQ(skipped->featureBlock->Word(134), processor.phaseOffsetEstimate);  // the frame's phase offset
  EXPECT_EQ(processor.earlierSourceTime, 9 * period);
  EXPECT_EQ(processor.lastSourceTime, 12 * period);

  // The same frame again (time not advanced): the earlier memory stays, the last is overwritten, and
  // the repeat counts as one more period (its deviation recomputed from the older memory: 0 here).
  process(12 * period);
  EXPECT_EQ(processor.earlierSourceTime, 9 * period);
  EXPECT_EQ(processor.lastSourceTime, 12 * period);
  EXPECT_NEAR(processor.mainPhase, -advance, 1e-3);
}

// With the pitch unchanged and the output envelope through the source's peaks, every moved region keeps
// the reference's magnitudes: neighbouring regions replace each other rather than add up.
TEST(RegionPath, UnchangedPitchKeepsTheReferenceMagnitudes) {
  Core core;
  core.Voiced(220.5f, 5);
  auto frame = VoicedFrame(220.5f);
  auto reference = VoicedFrame(220.5f);
  ShapeThroughPeaks(*frame, core.shape);
  core.processor->TransformFrameCore(core.Call(*frame, *frame, 1.0f));
  for (int k = 20; k < 900; ++k) {
    const float expected = NPW::DbToAmplitude(reference->envelopeMagnitudes[k]);
    ASSERT_NEAR(core.Magnitude(k), expected, expected * 2e-3f + 1e-3f) << k;
  }
}

// Transposed voices have their harmonics at the new pitch, at the level the envelope gives there.
TEST(RegionPath, TransposedHarmonicsLieAtTheNewPitch) {
  for (float factor : {1.5f, 0.8f, 2.0f}) {
    Core core;
    core.Voiced(215.0f, 5);
    const float f0 = 10.0f * kNyquist / (kBins - 1);  // harmonics on every tenth bin
    auto frame = VoicedFrame(f0);
    ShapeThroughPeaks(*frame, core.shape);
    core.processor->TransformFrameCore(core.Call(*frame, *frame, factor));
    const double targetBin = 10.0 * factor;
    for (int h = 1; h <= 20; ++h) {
      const int expected = static_cast<int>(std::lround(h * targetBin));
      EXPECT_EQ(LoudestBin(core, expected, static_cast<int>(targetBin / 3)), expected) << factor << " h " << h;
      // The level at the harmonic follows the envelope (the source's peak levels) at the new frequency.
      const float envelopeDb = core.shape.GetValue(h * f0 * factor / kNyquist);
      EXPECT_NEAR(20.0 * std::log10(core.Magnitude(expected) / 32768.0), envelopeDb, 1.0) << factor << " h " << h;
    }
  }
}

// The last harmonic of a voice whose top harmonic lands one bin past the spectrum keeps its level but
// gets no region and no phase.
TEST(RegionPath, HarmonicCentredPastTheLastBinIsSkipped) {
  Core core;
  const float f0 = 22050.0f * kBins / (kBins - 1) / 50.0f;  // harmonic 50 at bin n
  auto frame = VoicedFrame(f0, 0.0, 50);
  core.processor->TransformFrameCore(core.Call(*frame, *frame, 1.0f));
  const CSMSFrame& out = core.processor->outputFrame;
  ASSERT_EQ(out.peakCount, 50);
  EXPECT_EQ(core.processor->mapS[49], 49);
  EXPECT_FLOAT_EQ(out.peakMagnitudes[49], -20.0f);
  EXPECT_EQ(out.peakPhases[49], 0.0f);
  EXPECT_NE(out.peakPhases[48], 0.0f);
}

// Per-bin rules over regions of a fixed width: rule 3 folds every bin back into its region (nothing is
// silenced); rule 4 at the unchanged pitch silences only the region edges rounding puts beyond half a
// harmonic (at most one bin per harmonic), transposed up by an octave a large share of the bins; rule 1
// silences edge bins next to a neighbouring source harmonic.
TEST(RegionPath, PerBinRules) {
  struct Case {
    int rule;
    float factor;
    double maxPerHarmonic;  // silenced bins per output harmonic at most
    double minShare;        // share of the span's bins silenced at least
  };
  for (Case c : {Case{3, 1.5f, 0.0, 0.0}, Case{3, 0.8f, 0.0, 0.0}, Case{4, 1.0f, 1.0, 0.0}, Case{4, 2.0f, 10.0, 0.25},
                 Case{1, 1.0f, 1.0, 0.0}}) {
    Core core;
    core.params.SetValue(VoiceEffectParameters::kSwitch271, 1.0f, 0.0);
    core.params.SetValue(VoiceEffectParameters::kSwitch270, static_cast<float>(c.rule), 0.0);
    core.Voiced(220.5f, 5);
    auto frame = VoicedFrame(220.5f);
    ShapeThroughPeaks(*frame, core.shape);
    core.processor->TransformFrameCore(core.Call(*frame, *frame, c.factor));
    const float* magnitudes = core.processor->outputFrame.envelopeMagnitudes.data();
    int silenced = 0;
    const int first = static_cast<int>(20 * c.factor), last = std::min(static_cast<int>(600 * c.factor), kBins);
    for (int k = first; k < last; ++k) silenced += magnitudes[k] == -200.0f ? 1 : 0;
    const double harmonics = (last - first) / (10.24 * c.factor);
    EXPECT_LE(silenced, c.maxPerHarmonic * harmonics) << "rule " << c.rule << " factor " << c.factor;
    EXPECT_GE(silenced, c.minShare * (last - first)) << "rule " << c.rule << " factor " << c.factor;
    for (int k = 0; k < kBins; ++k) ASSERT_TRUE(std::isfinite(core.outRe[static_cast<size_t>(k)])) << k;
  }
}

// The newest ring envelope holds the harmonic envelope, averaged over more neighbours above 1300 Hz.
TEST(ChoirVoices, EnvelopeRingSmoothsHigherHarmonics) {
  Core core(1.0f);
  ASSERT_EQ(core.processor->envelopeRing.size(), 25u);
  CEnvelope* oldest = core.processor->envelopeRing.front().get();
  auto frame = VoicedFrame(650.0f);
  core.shape.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  for (int i = 1; i <= 30; ++i) core.shape.SetValue(i * 650.0 / kNyquist, static_cast<float>(-i * i) / 10.0f);
  core.shape.SetValue(0.0, -7.0f);
  core.shape.SetValue(1.0, -200.0f);
  CoreVoiceCall call = core.Call(*frame, *frame, 1.0f);
  call.sourceF0 = 650.0f;
  core.processor->TransformFrameCore(call);
  CEnvelope& newest = *core.processor->envelopeRing.back();
  EXPECT_EQ(&newest, oldest);  // rotated, not reallocated
  auto value = [](int i) { return static_cast<float>(-i * i) / 10.0f; };
  auto mean = [&](int i, int w) {
    float sum = 0.0f;
    for (int k = i - w; k <= i + w; ++k) sum += value(std::clamp(k, 1, 30));
    return sum / static_cast<float>(2 * w + 1);
  };
  EXPECT_FLOAT_EQ(newest.GetValue(0.0), -7.0f);
  EXPECT_FLOAT_EQ(newest.GetValue(2 * 650.0 / kNyquist), value(2));    // 1300 Hz: copied
  EXPECT_FLOAT_EQ(newest.GetValue(10 * 650.0 / kNyquist), mean(10, 1));  // 6500 Hz: three points
  EXPECT_FLOAT_EQ(newest.GetValue(18 * 650.0 / kNyquist), mean(18, 2));  // 11700 Hz: five points
}

// A looping choir template of 420 frames whose spectra hold one level per frame (-30 - frame / 100 dB).
std::unique_ptr<NPW::CSMSRegion> ChoirTemplate(float pitch) {
  auto region = std::make_unique<NPW::CSMSRegion>();
  for (int f = 0; f < 420; ++f) {
    auto* frame = VoicedFrame(pitch, f * 0.005, 40).release();
    for (int k = 0; k < kBins; ++k) frame->envelopeMagnitudes[k] = -30.0f - f / 100.0f;
    region->AddFrame(frame);
  }
  return region;
}

struct ChoirCase {
  Core core{1.0f, 1.0f};
  std::unique_ptr<CSMSFrame> frame = VoicedFrame(200.0f);
  CSMSFrame& out = core.processor->outputFrame;

  ChoirCase() {
    core.Voiced(200.0f, 25);
    out.AllocateEnvelope(kBins, NPW::FrameBits::EnvelopeArrays, 1);
    std::fill_n(out.envelopeMagnitudes.data(), kBins, 123.0f);
    std::fill_n(core.processor->spectrumRe.data(), kBins, 0.0f);
    for (auto& voice : core.processor->choirVoices) voice.gain = 0.0f;
  }
  // Bins of the output frame the voices wrote.
  std::vector<int> Written() const {
    std::vector<int> bins;
    for (int k = 0; k < kBins; ++k) {
      if (out.envelopeMagnitudes[k] != 123.0f) bins.push_back(k);
    }
    return bins;
  }
};

TEST(ChoirVoices, WithoutTemplateAVoicesAreSkipped) {
  ChoirCase c;
  for (auto& voice : c.core.processor->choirVoices) voice.gain = 1.0f;
  ASSERT_EQ(c.core.processor->choirRegionA, nullptr);
  c.core.processor->AddStereoSubVoices(3, c.out, 1.0f);
  EXPECT_TRUE(c.Written().empty());
  for (int k = 0; k < kBins; ++k) ASSERT_EQ(c.core.processor->spectrumRe[static_cast<size_t>(k)], 0.0f);
}

TEST(ChoirVoices, VoicesFollowTheirTemplatePitchAndDelayedPitch) {
  auto templateA = ChoirTemplate(CVoiceEffectProcessor::kChoirPitchA);
  auto templateB = ChoirTemplate(CVoiceEffectProcessor::kChoirPitchB);
  const int j = 4;  // harmonic 5
  const double binsPerHz = (kBins - 1) / 22050.0;
  auto halfWidth = [&](float pitch) { return static_cast<int>(pitch * binsPerHz * 0.5 + 0.5); };
  {
    // Voice 1 (odd) reads template B when it exists, template A otherwise: the region's width says which.
    for (bool withB : {false, true}) {
      ChoirCase c;
      c.core.processor->choirRegionA = templateA.get();
      c.core.processor->choirRegionB = withB ? templateB.get() : nullptr;
      c.core.processor->choirVoices[1].gain = 1.0f;
      c.core.processor->AddStereoSubVoices(j, c.out, 1.0f);
      const int half = halfWidth(withB ? CVoiceEffectProcessor::kChoirPitchB : CVoiceEffectProcessor::kChoirPitchA);
      EXPECT_EQ(static_cast<int>(c.Written().size()), 2 * half) << withB;
    }
  }
  {
    // Voice 0 follows the mean pitch of frames 0..2 back; from beyond the voiced stretch, the newest.
    for (int from : {0, 6}) {
      ChoirCase c;
      c.core.processor->choirRegionA = templateA.get();
      auto& history = c.core.processor->histories[0];
      history[24] = 300.0f;
      history[23] = history[22] = 150.0f;
      c.core.processor->voicedCount = 5;
      ChoirVoice& voice = c.core.processor->choirVoices[0];
      voice.gain = 1.0f;
      voice.pitchFrom = from;
      c.core.processor->AddStereoSubVoices(j, c.out, 1.0f);
      const float followed = from == 0 ? 200.0f : 300.0f;
      const int centre = static_cast<int>(followed * (j + 1) * binsPerHz + 0.5);
      const std::vector<int> written = c.Written();
      ASSERT_FALSE(written.empty());
      EXPECT_EQ(written.front() + written.size() / 2, static_cast<size_t>(centre)) << from;
    }
  }
  {
    // A voice without main weight leaves the output frame alone and still sounds in the choir spectra;
    // the voices' spectra add up.
    ChoirCase c;
    c.core.processor->choirRegionA = templateA.get();
    std::fill(c.core.processor->choirSpectrumRe.begin(), c.core.processor->choirSpectrumRe.end(), 0.0f);
    ChoirVoice& voice = c.core.processor->choirVoices[0];
    voice.gain = 1.0f;
    voice.weightA = 0.0;
    voice.weightB = 1.0;
    c.core.processor->AddStereoSubVoices(j, c.out, 1.0f);
    EXPECT_TRUE(c.Written().empty());
    double choirEnergy = 0.0;
    for (float v : c.core.processor->choirSpectrumRe) choirEnergy += std::fabs(v);
    EXPECT_GT(choirEnergy, 0.0);
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(c.core.processor->spectrumRe[static_cast<size_t>(k)], 0.0f);
  }
  {
    // Two voices on the same bins: the later one's magnitudes and phases stay in the output frame, the
    // spectra hold the sum of both.
    std::vector<float> alone[2];
    std::vector<float> written[2];
    for (int v = 0; v < 2; ++v) {
      ChoirCase c;
      c.core.processor->choirRegionA = templateA.get();
      c.core.processor->choirVoices[static_cast<size_t>(v)].gain = 1.0f;
      c.core.processor->AddStereoSubVoices(j, c.out, 1.0f);
      alone[v].assign(c.core.processor->spectrumRe.begin(), c.core.processor->spectrumRe.begin() + kBins);
      written[v].assign(c.out.envelopePhases.data(), c.out.envelopePhases.data() + kBins);
    }
    ChoirCase both;
    both.core.processor->choirRegionA = templateA.get();
    both.core.processor->choirVoices[0].gain = both.core.processor->choirVoices[1].gain = 1.0f;
    both.core.processor->AddStereoSubVoices(j, both.out, 1.0f);
    const std::vector<int> bins = both.Written();
    ASSERT_FALSE(bins.empty());
    for (int k : bins) {
      EXPECT_EQ(both.out.envelopePhases[k], written[1][static_cast<size_t>(k)]) << k;
      EXPECT_NEAR(both.core.processor->spectrumRe[static_cast<size_t>(k)],
                  alone[0][static_cast<size_t>(k)] + alone[1][static_cast<size_t>(k)], 1e-3f) << k;
    }
  }
  {
    // All six voices with the default records: every sub-voice finite; the main spectrum sums them.
    ChoirCase c;
    c.core.processor->choirRegionA = templateA.get();
    c.core.processor->choirRegionB = templateB.get();
    float gains[6] = {0.8f, 1.3f, 0.7f, 1.5f, 0.65f, 1.7f};
    for (int v = 0; v < 6; ++v) c.core.processor->choirVoices[static_cast<size_t>(v)].gain = gains[v];
    c.core.processor->AddStereoSubVoices(j, c.out, 1.0f);
    EXPECT_FALSE(c.Written().empty());
    for (const auto& spectrum : c.core.processor->delayedSpectra) {
      for (float v : spectrum) ASSERT_TRUE(std::isfinite(v));
    }
    for (int k = 0; k < kBins; ++k) ASSERT_TRUE(std::isfinite(c.core.processor->spectrumRe[static_cast<size_t>(k)]));
  }
}

// A followed pitch that is not a finite number (an overflowing history entry) gives the voice no bins
// and leaves its running phase as it was, so later frames of that harmonic still sound.
TEST(ChoirVoices, PitchThatIsNotFiniteLeavesTheVoicePhaseAlone) {
  auto templateA = ChoirTemplate(CVoiceEffectProcessor::kChoirPitchA);
  for (float pitch : {INFINITY, -INFINITY, std::nanf(""), 3e38f}) {
    ChoirCase c;
    c.core.processor->choirRegionA = templateA.get();
    c.core.processor->choirVoices[0].gain = 1.0f;
    c.core.processor->choirVoices[0].pitchFactor = 2.0f;
    const double before = c.core.processor->choirPhaseTables[0][4];
    c.core.processor->histories[0].back() = pitch;
    c.core.processor->voicedCount = 1;
    c.core.processor->AddStereoSubVoices(4, c.out, 1.0f);
    EXPECT_TRUE(c.Written().empty()) << pitch;
    EXPECT_EQ(c.core.processor->choirPhaseTables[0][4], before) << pitch;
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(c.core.processor->spectrumRe[static_cast<size_t>(k)], 0.0f) << pitch;
  }
}

// The stereo voice with the generated templates: each of the six choir voices sounds, in the main and
// in the choir spectra, at a finite level.
TEST(ChoirVoices, SixSubVoicesWithTheGeneratedTemplates) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tkz_core_templates_" + std::to_string(::getpid()));
  ASSERT_TRUE(effect_template_writer::WriteEffectTemplates(folder.string()));
  const int bins = effect_template_writer::kSpectrumBins;
  for (int v = 0; v < CVoiceEffectProcessor::kChoirVoices; ++v) {
    VoiceEffectParameters params;
    params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kStereoSynthesis, 1.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kChoirSynthesis, 1.0f, 0.0);
    CVoiceEffectProcessor processor(&params, {folder.string(), (folder / "second").string()});
    ASSERT_NE(processor.choirRegionA, nullptr);
    ASSERT_NE(processor.choirRegionB, nullptr);
    for (int other = 0; other < CVoiceEffectProcessor::kChoirVoices; ++other) {
      if (other != v) processor.choirVoices[static_cast<size_t>(other)].gain = 0.0f;
    }
    CEnvelope shape, warp, levelOffset;
    tkz_test::IdentityCurve(warp);
    tkz_test::FlatCurve(levelOffset, 0.0f);
    std::vector<float> re(static_cast<size_t>(bins), 0.0f), im(static_cast<size_t>(bins), 0.0f);
    std::vector<int32_t> bounds(700, -1);
    double phase = 0.0;
    auto& history = processor.histories[0];
    // Frames of a steady 200 Hz voice: the pitch history and envelope ring fill up as they go.
    for (int f = 0; f < 30; ++f) {
      auto frame = VoicedFrame(200.0f, f * processor.framePeriod, -1, bins);
      ShapeThroughPeaks(*frame, shape);
      std::copy(history.begin() + 1, history.end(), history.begin());
      history.back() = 200.0f;
      processor.voicedCount = f + 1;
      processor.frameCounter = f;
      for (auto& slot : processor.delayedSpectra) std::fill(slot.begin(), slot.end(), 0.0f);
      std::fill(processor.choirSpectrumRe.begin(), processor.choirSpectrumRe.end(), 0.0f);
      std::fill(processor.choirSpectrumIm.begin(), processor.choirSpectrumIm.end(), 0.0f);
      std::fill(re.begin(), re.end(), 0.0f);
      std::fill(im.begin(), im.end(), 0.0f);
      CoreVoiceCall call;
      call.nyquist = kNyquist;
      call.sourceF0 = 200.0f;
      call.source = frame.get();
      call.reference = frame.get();
      call.outRe = re.data();
      call.outIm = im.data();
      call.amplitudeEnvelope = &shape;
      call.mapEnvelope = &processor.frequencyMap;
      call.frequencyWarp = &warp;
      call.levelOffsetEnvelope = &levelOffset;
      call.phaseAccumulator = &phase;
      call.regionBounds = bounds.data();
      call.regionBoundCount = 700;
      processor.TransformFrameCore(call);
    }
    const ChoirVoice& voice = processor.choirVoices[static_cast<size_t>(v)];
    // A delayed voice writes its slot; an undelayed one the current spectra (and so the core's output).
    auto slot = [&](int pair) { return processor.delayedSpectra[static_cast<size_t>(2 * pair)].data(); };
    const float* mainRe = voice.delay == 0 ? re.data() : slot(voice.delay - 1);
    const float* choirRe = voice.delay == 0 ? processor.choirSpectrumRe.data() : slot(12 + voice.delay - 1);
    double mainEnergy = 0.0, choirEnergy = 0.0;
    for (int k = 0; k < bins; ++k) {
      ASSERT_TRUE(std::isfinite(mainRe[k]) && std::isfinite(choirRe[k])) << v << " " << k;
      mainEnergy += static_cast<double>(mainRe[k]) * mainRe[k];
      choirEnergy += static_cast<double>(choirRe[k]) * choirRe[k];
    }
    EXPECT_GT(mainEnergy, 0.0) << "voice " << v;
    EXPECT_GT(choirEnergy, 0.0) << "voice " << v;
    // No bin above full scale: the voice's level follows the lead's envelope (-20 dB and below).
    for (int k = 0; k < bins; ++k) ASSERT_LT(std::fabs(mainRe[k]), 32768.0f) << v << " " << k;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
