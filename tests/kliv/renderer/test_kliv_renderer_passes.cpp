// The KLIV renderer's output-frame steps (pitch, transposition and level; harmonics and modulation;
// phases; the partner crossfade), its synthesis pass into the voice ring and its spectral shaping
// toward the caller's envelope, on renderers over small hand-made frame sequences.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "kliv/renderer/kliv_frame_helpers.h"
#include "kliv/renderer/kliv_renderer.h"
#include "kliv/renderer/kliv_renderer_steps.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/frame.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"
#include "kliv_renderer_fixture.h"

namespace kliv_test {
namespace {

using namespace tkz::kliv;
using NPW::CSMSFrame;
namespace Bits = NPW::FrameBits;
constexpr float kRate = 44100.0f;

// Gives a frame LF and HF arrays (one entry per peak) holding constant values.
void AddModulationArrays(CSMSFrame& frame, float lf, float hf) {
  frame.AllocateEnvelope(frame.peakCount, Bits::EnvelopeArrays, 1);
  for (int k = 0; k < frame.envelopeCount; ++k) {
    frame.envelopeMagnitudes[k] = lf;
    frame.envelopePhases[k] = hf;
  }
}

struct Fixture : RendererRig {
  explicit Fixture(int decomposition = 0) : RendererRig(kRate, decomposition) {}
};

// Runs the pitch steps for one output frame made from C (and X) and returns the frame.
std::unique_ptr<CSMSFrame> PitchFrame(KLIVRenderer& r, KLIVRenderer::OutputFrameStep& step) {
  auto o = std::make_unique<CSMSFrame>();
  step.output = o.get();
  r.SetOutputPitch(0, step);
  return o;
}

// ---- pitch, transposition and level --------------------------------------------------------------

TEST(KlivOutputFrame, VibratoWaitsForSeventySixStableFramesAndRestartsOnAWander) {
  Fixture f;
  KLIVRenderer& r = f.R();
  r.settings[0].vibratoAfterStablePitch = 1.0f;
  r.settings[0].vibratoRate = 1.0f;
  r.settings[0].vibratoDepth = 0.1f;  // 75 cents
  auto steady = MakeFrame(0.0, 200.0f, 10);
  KLIVRenderer::OutputFrameStep step;
  step.current = steady.get();
  for (int n = 1; n <= 75; ++n) {
    r.PrepareOutputPitch(0, step);
    ASSERT_EQ(step.ratio, 1.0f) << n;
  }
  r.PrepareOutputPitch(0, step);
  EXPECT_EQ(r.voices[0].stablePitchCount, 76);
  EXPECT_NE(step.ratio, 1.0f);
  EXPECT_NEAR(std::fabs(std::log2(step.ratio) * 1200.0f), 75.0f * std::fabs(std::cos(r.voices[0].vibratoPhase)), 0.01f);

  auto wandered = MakeFrame(0.0, 206.0f, 10);
  step.current = wandered.get();
  r.PrepareOutputPitch(0, step);
  EXPECT_EQ(r.voices[0].stablePitchCount, 1);
  EXPECT_EQ(step.ratio, 1.0f);

  // The level follows the transposition: 6 dB per octave.
  r.settings[0].vibratoRate = 0.0f;
  r.settings[0].pitchRatio = 2.0f;
  r.PrepareOutputPitch(0, step);
  EXPECT_FLOAT_EQ(r.settings[0].levelOffset, 6.0f);
}

TEST(KlivOutputFrame, RepeatedFrameInterpolatesPitchUnlessItJumps) {
  Fixture f;
  KLIVRenderer& r = f.R();
  auto c = MakeFrame(0.0, 200.0f, 10);
  auto x = MakeFrame(0.01, 220.0f, 10);
  r.voices[0].sourcePosition = r.voices[0].previousSourcePosition = 3;
  r.voices[0].readTime = 0.005 * kRate;  // half way from C to X
  r.settings[0].stretchFactor = 5.0f;     // one output frame covers a fifth of the spacing
  KLIVRenderer::OutputFrameStep step;
  step.current = c.get();
  step.next = x.get();
  step.ratio = 1.0f;
  r.ComputeInterpolationWeight(0, step);
  EXPECT_FLOAT_EQ(step.weight, 0.4f);
  auto o = PitchFrame(r, step);
  EXPECT_NEAR(o->pitch, c->pitch + 0.4f * (x->pitch - c->pitch), 1e-3f);

  // Not repeated: no weight.
  r.voices[0].previousSourcePosition = 2;
  r.ComputeInterpolationWeight(0, step);
  EXPECT_EQ(step.weight, 0.0f);

  // A jump of 600 cents or more: C's pitch below a = 0.5, X's from there on.
  auto far = MakeFrame(0.01, 200.0f * std::pow(2.0f, 0.6f), 10);
  step.next = far.get();
  step.weight = 0.4f;
  EXPECT_EQ(PitchFrame(r, step)->pitch, c->pitch);
  step.weight = 0.5f;
  EXPECT_EQ(PitchFrame(r, step)->pitch, far->pitch);
}

TEST(KlivOutputFrame, LowestPitchAndHarmonicCounts) {
  Fixture f;
  KLIVRenderer& r = f.R();
  KLIVRenderer::OutputFrameStep step;
  r.minimumF0 = 100.0f;
  auto low = MakeFrame(0.0, 90.0f, 10);
  step.current = low.get();
  for (const float ratio : {1.0f, 0.5f, 0.01f}) {
    step.ratio = ratio;
    auto o = PitchFrame(r, step);
    EXPECT_GE(o->GetPitchHz(), 110.0f * 0.9999f) << ratio;
    EXPECT_GE(o->GetPitchHz() * step.transposition, 110.0f * 0.999f) << ratio;
  }

  r.minimumF0 = 1.0f;
  struct Case { float f0; int peaks; };
  for (const Case c : {Case{100.0f, 221}, Case{20.0f, 1000}}) {
    auto frame = MakeFrame(0.0, c.f0, 10);
    step.current = frame.get();
    step.ratio = 1.0f;
    EXPECT_EQ(PitchFrame(r, step)->peakCount, c.peaks) << c.f0;
  }
}

TEST(KlivOutputFrame, TargetCurveReplacesRatioAndVibrato) {
  Fixture f;
  KLIVRenderer& r = f.R();
  NPW::CEnvelope target;
  target.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  const float goal = NPW::HzToCents(400.0f);
  target.SetValue(123456.0, goal);
  r.targetF0 = &target;
  auto c = MakeFrame(0.0, 200.0f, 10);
  KLIVRenderer::OutputFrameStep step;
  step.current = c.get();
  step.ratio = 1.3f;  // what vibrato and transposition made of it
  auto o = PitchFrame(r, step);
  EXPECT_NEAR(step.ratio, 2.0f, 1e-3f);
  EXPECT_NEAR(r.settings[0].levelOffset, 6.0f, 1e-3f);
  EXPECT_NEAR(o->GetPitchHz() * step.transposition, 400.0f, 0.1f);
  r.targetF0 = nullptr;
}

// ---- harmonics and modulation --------------------------------------------------------------------

// Output harmonics of C (200 Hz, magnitudes -k dB) under the pitch ratio r.
std::unique_ptr<CSMSFrame> Harmonics(Fixture& f, CSMSFrame& c, float ratio) {
  KLIVRenderer& r = f.R();
  r.settings[0].pitchRatio = ratio;
  KLIVRenderer::OutputFrameStep step;
  step.current = &c;
  r.PrepareOutputPitch(0, step);
  auto o = std::make_unique<CSMSFrame>();
  step.output = o.get();
  r.SetOutputPitch(0, step);
  r.FillOutputHarmonics(0, step);
  return o;
}

TEST(KlivOutputFrame, TranspositionMovesLevelsSixDbPerOctave) {
  Fixture f;
  std::vector<float> mags(60);
  for (int k = 0; k < 60; ++k) mags[k] = -static_cast<float>(k);
  f.AddSource(MakeFrame(0.0, 200.0f, 60, mags));
  CSMSFrame& c = *f.source.frames[0];

  // Identity timbre map: harmonic k of the octave-up frame reads C at 400k Hz (C's harmonic 2k).
  auto up = Harmonics(f, c, 2.0f);
  EXPECT_NEAR(up->peakFrequencies[3], 1200.0f, 1e-3f);
  EXPECT_NEAR(up->peakMagnitudes[1], -1.0f + 6.0f, 1e-4f);  // harmonic 1 keeps C's first level
  for (int k = 2; k < 20; ++k) EXPECT_NEAR(up->peakMagnitudes[k], -2.0f * k + 6.0f, 1e-3f) << k;
  EXPECT_FALSE(up->Has(Bits::EnvelopeArrays));  // no slow/fast split without decomposition

  auto down = Harmonics(f, c, 0.5f);  // (below harmonic 4 the cubic reads past C's first peak)
  for (int k = 4; k < 20; ++k) EXPECT_NEAR(down->peakMagnitudes[k], -0.5f * k - 6.0f, 5e-3f) << k;

  // Unvoiced: half of a negative level offset, none of a positive one.
  auto noise = MakeFrame(0.0, 0.0f, 20, mags);
  EXPECT_NEAR(Harmonics(f, *noise, 0.5f)->peakMagnitudes[4], -4.0f - 3.0f, 1e-3f);
  EXPECT_NEAR(Harmonics(f, *noise, 2.0f)->peakMagnitudes[4], -4.0f, 1e-3f);
}

TEST(KlivOutputFrame, ModulationFadesFromTheHoldFrameOverThreeFrames) {
  Fixture f(1);
  KLIVRenderer& r = f.R();
  f.AddSource(MakeFrame(0.0, 200.0f, 30));
  auto lag = MakeFrame(0.0, 200.0f, 30);
  auto held = MakeFrame(0.0, 200.0f, 30);
  AddModulationArrays(*lag, 0.0f, 3.0f);
  AddModulationArrays(*held, 0.0f, 9.0f);
  for (const auto& [count, expected] : {std::pair{1, 7.0f}, std::pair{2, 5.0f}, std::pair{0, 3.0f}}) {
    KLIVRenderer::OutputFrameStep step;
    step.current = f.source.frames[0];
    step.lagA = step.lagB = lag.get();
    step.hold = held.get();
    step.holdCount = count;
    step.holdLength = 3;
    r.PrepareOutputPitch(0, step);
    auto o = std::make_unique<CSMSFrame>();
    step.output = o.get();
    r.SetOutputPitch(0, step);
    r.FillOutputHarmonics(0, step);
    ASSERT_TRUE(HasLFArray(*o));
    EXPECT_EQ(o->envelopeMagnitudes[0], 0.0f);
    for (int k = 1; k < 10; ++k) EXPECT_NEAR(o->envelopeMagnitudes[k], expected, 1e-3f) << count << " " << k;
  }
}

TEST(KlivOutputFrame, PartnerCrossfadeWritesBothFrames) {
  Fixture mine;
  Fixture theirs;
  KLIVRenderer& r = mine.R();
  r.partner = &theirs.R();
  r.magnitudeCrossfade = 1;
  mine.AddOutput(MakeFrame(0.0, 200.0f, 10));  // the last output frame, t0 = 0
  CSMSFrame* q = theirs.AddOutput(MakeFrame(0.01, 200.0f, 10, std::vector<float>(10, -5.0f)));
  auto c = MakeFrame(0.0, 200.0f, 10);

  struct Case { double start, end; float expected; };
  for (const Case k : {Case{0.01, 1.0, -5.0f}, Case{0.0, 0.02, -12.5f}}) {
    for (int i = 1; i < 10; ++i) q->peakMagnitudes[i] = -5.0f;
    r.partnerWindowStart = k.start;
    r.partnerWindowEnd = k.end;
    auto o = MakeFrame(0.01, 200.0f, 10, std::vector<float>(10, -20.0f));
    KLIVRenderer::OutputFrameStep step;
    step.current = c.get();
    step.output = o.get();
    r.CrossfadePartnerMagnitudes(0, step);
    for (int i = 1; i < 10; ++i) {
      EXPECT_FLOAT_EQ(o->peakMagnitudes[i], k.expected) << k.start;
      EXPECT_FLOAT_EQ(q->peakMagnitudes[i], k.expected) << k.start;
    }
    EXPECT_EQ(o->peakMagnitudes[0], -20.0f);
  }
  r.partner = nullptr;
}

// ---- phases --------------------------------------------------------------------------------------

// Three voiced source frames 10 ms apart with phases 0.1 k, 0.2 k, 0.3 k; F1 and F0 levels differ by
// `rise` dB. The voice repeats the middle frame.
struct PhaseFixture {
  explicit PhaseFixture(float rise) {
    for (int i = 0; i < 3; ++i) {
      CSMSFrame* frame = f.AddSource(MakeFrame(0.01 * i, 200.0f, 12));
      for (int k = 0; k < 12; ++k) {
        frame->peakPhases[k] = 0.1f * (i + 1) * k;
        frame->peakMagnitudes[k] = i == 0 ? -30.0f : -30.0f + rise;
      }
    }
    f.R().voices[0].sourcePosition = f.R().voices[0].previousSourcePosition = 1;
    for (int k = 0; k < 12; ++k) f.R().voices[0].chosenPeak[k] = k;
    f.R().voices[0].chosenPeak[4] = 3;  // harmonics 3 and 4 share source peak 3
  }
  std::unique_ptr<CSMSFrame> Phases() {
    auto o = MakeFrame(0.0, 200.0f, 8);
    KLIVRenderer::OutputFrameStep step;
    step.current = f.source.frames[1];
    step.output = o.get();
    f.R().SetOutputPhases(0, step);
    return o;
  }
  Fixture f;
};

TEST(KlivOutputPhases, SharedPeaksAreMarkedAndRepeatsAlternateTheirReference) {
  PhaseFixture p(0.0f);
  auto first = p.Phases();
  EXPECT_EQ(p.f.R().phaseReference[0], p.f.source.frames[0]);
  EXPECT_GT(first->peakPhases[4], 50.0f);
  EXPECT_LT(first->peakPhases[3], 50.0f);
  EXPECT_EQ(first->peakMagnitudeOffset, -123.0f);  // a repeated source frame
  EXPECT_EQ(FeatureValue(*first, 10), 0.0f);
  p.Phases();
  EXPECT_EQ(p.f.R().phaseReference[0], p.f.source.frames[2]);
  p.Phases();
  EXPECT_EQ(p.f.R().phaseReference[0], p.f.source.frames[0]);
}

TEST(KlivOutputPhases, LevelJumpScalesRelativePhasesAndKeepsTheSharedMark) {
  PhaseFixture flat(0.0f);
  auto reference = flat.Phases();
  struct Case { float rise, scale; };
  for (const Case c : {Case{12.0f, 0.25f}, Case{9.5f, 0.625f}}) {
    PhaseFixture p(c.rise);
    auto o = p.Phases();
    EXPECT_NEAR(FeatureValue(*o, 10), c.rise, 1e-4f);
    for (int k = 1; k < 8; ++k) {
      if (k == 4) {
        EXPECT_NEAR(o->peakPhases[k] - 100.0f, (reference->peakPhases[k] - 100.0f) * c.scale, 1e-4f);
      } else {
        EXPECT_NEAR(o->peakPhases[k], reference->peakPhases[k] * c.scale, 1e-4f) << k;
      }
    }
  }
  // Fewer than two common harmonics: no jump is measured.
  PhaseFixture thin(20.0f);
  thin.f.source.frames[0]->peakCount = 1;
  EXPECT_EQ(FeatureValue(*thin.Phases(), 10), 0.0f);
}

// ---- synthesis -----------------------------------------------------------------------------------

// An output frame as the modification pass leaves it: voiced at f0 with harmonics of -20 dB, the
// window length of its period, feature value 10 zero.
std::unique_ptr<CSMSFrame> OutputFrame(double t, float f0, int harmonics = 20) {
  auto frame = MakeFrame(t, f0, harmonics + 1);
  const int hop = f0 > 0.0f ? static_cast<int>(kRate / f0) : 256;
  int k = 1;
  while (k < static_cast<int>(2.5 * hop + 0.5)) k *= 2;
  frame->windowLength = k + 1;
  frame->mask |= Bits::WindowLength;
  return frame;
}

TEST(KlivSynthesis, WaitsForItsTailAndRoundsTheCentre) {
  Fixture f;
  KLIVRenderer& r = f.R();
  for (int i = 0; i < 5; ++i) f.AddOutput(OutputFrame(500.0 / kRate + i * 0.005, 200.0f));
  r.SynthesizeFrames(0, 2);
  EXPECT_EQ(r.synthesis[0].frameIndex, 0);  // five frames: the tail of five is not passed
  f.AddOutput(OutputFrame(500.0 / kRate + 0.025, 200.0f));
  r.SynthesizeFrames(0, 2);
  EXPECT_EQ(r.synthesis[0].frameIndex, 1);
  EXPECT_EQ(r.synthesis[0].lastCentre, 500);
  EXPECT_EQ(f.Out().frames[0]->peakPhases[1], -1.5f);
  r.SynthesizeFrames(0, 2);
  EXPECT_EQ(r.synthesis[0].frameIndex, 1);  // one call, at most one frame
}

TEST(KlivSynthesis, FramesOnlyKeepsTheRecord) {
  Fixture f;
  KLIVRenderer& r = f.R();
  for (int i = 0; i < 8; ++i) f.AddOutput(OutputFrame(0.01 + i * 0.005, 200.0f));
  r.SynthesizeFrames(0, 2);
  const auto before = r.synthesis[0];
  r.framesOnly = 1;
  r.SynthesizeFrames(0, 3);
  EXPECT_EQ(r.synthesis[0].frameIndex, before.frameIndex);
  EXPECT_EQ(r.synthesis[0].ringWrite, before.ringWrite);
  EXPECT_EQ(r.synthesis[0].writtenPosition, before.writtenPosition);
  EXPECT_EQ(r.synthesis[0].lastCentre, before.lastCentre);
}

TEST(KlivSynthesis, FramesOnlyShapesOnceAndRestoresTheCallersArray) {
  Fixture f;
  KLIVRenderer& r = f.R();
  for (int i = 0; i < 8; ++i) f.AddOutput(OutputFrame(0.01 + i * 0.005, 200.0f));
  std::vector<float> caller(40, -10.0f);
  r.partialCount = 40;
  r.hostF0 = 100.0f;
  r.hostMagnitudes = caller.data();
  std::copy(caller.begin(), caller.end(), r.hostMagnitudeCopy.begin());
  r.timbreLevel = r.registerLevel = 0.5f;
  r.framesOnly = 1;
  r.SynthesizeFrames(0, 3);
  EXPECT_EQ(r.lastShapedIndex, 0);
  EXPECT_EQ(r.lastShapedCount, 40);
  const std::vector<float> shaped = caller;
  const float level = f.Out().frames[0]->peakMagnitudes[5];
  EXPECT_NE(shaped[5], -10.0f);  // the caller receives the shaped envelope

  // The same frame again (the record was kept): the saved envelope comes back, nothing is reshaped.
  std::fill(caller.begin(), caller.end(), 7.0f);
  r.SynthesizeFrames(0, 3);
  EXPECT_EQ(r.synthesis[0].frameIndex, 0);
  for (int j = 0; j < 40; ++j) EXPECT_EQ(caller[j], shaped[j]) << j;
  EXPECT_EQ(f.Out().frames[0]->peakMagnitudes[5], level);

  // Forced reshaping shapes it again, toward the raw target.
  r.forceReshape = 1;
  r.SynthesizeFrames(0, 3);
  EXPECT_NEAR(f.Out().frames[0]->peakMagnitudes[5], -10.0f, 0.05f);
}

TEST(KlivSynthesis, SilenceBeforeTheSilentUntilTime) {
  Fixture f;
  KLIVRenderer& r = f.R();
  std::fill(r.synthesis[0].ring.begin(), r.synthesis[0].ring.end(), 1.0f);
  for (int i = 0; i < 7; ++i) f.AddOutput(OutputFrame(0.05 + i * 0.005, 200.0f));
  r.silentUntil = 10.0;
  r.SynthesizeFrames(0, 2);
  const int centre = static_cast<int>(std::floor(kRate * 0.05 + 0.5));
  for (int s = centre; s < centre + r.longestPeriod; ++s) ASSERT_EQ(r.synthesis[0].ring[s], 0.0f) << s;
}

TEST(KlivSynthesis, RobotisedUnvoicedFramesAlternateZeroAndPi) {
  Fixture f;
  KLIVRenderer& r = f.R();
  r.settings[0].robotizer = 1;
  for (int i = 0; i < 8; ++i) {
    CSMSFrame* frame = f.AddOutput(OutputFrame(0.01 + i * 0.006, 0.0f, 10));
    for (int k = 0; k < frame->peakCount; ++k) frame->peakPhases[k] = 1.0f;
  }
  r.SynthesizeFrames(0, 2);
  r.SynthesizeFrames(0, 2);
  for (int k = 0; k < 11; ++k) {
    EXPECT_EQ(f.Out().frames[0]->peakPhases[k], 0.0f) << k;
    EXPECT_FLOAT_EQ(f.Out().frames[1]->peakPhases[k], static_cast<float>(std::numbers::pi)) << k;
  }
  EXPECT_EQ(f.Out().frames[0]->peakMagnitudes[0], -200.0f);  // peak 0 is silenced
}

TEST(KlivSynthesis, SharedPeakOffsetsAlwaysDrawARandomFactorPlainOnesOnlyWhenRepeated) {
  Fixture f;
  KLIVRenderer& r = f.R();
  for (int i = 0; i < 8; ++i) f.AddOutput(OutputFrame(0.01 + i * 0.005, 200.0f));
  f.Out().frames[0]->peakPhases[6] = 150.0f;  // an offset of 50 rad on a shared source peak
  f.Out().frames[0]->peakPhases[7] = 20.0f;
  const int cursor = r.randomCursor;
  r.SynthesizeFrames(0, 2);
  EXPECT_EQ(r.randomCursor, cursor + 1);
  for (int h = 1; h < 21; ++h) {
    const float phase = f.Out().frames[0]->peakPhases[h];
    if (h > 1) {
      EXPECT_GE(phase, 0.0f) << h;
      EXPECT_LT(phase, 2.0 * std::numbers::pi) << h;
    }
  }
  // A repeated source frame (the -123 mark) randomises every harmonic's offset.
  CSMSFrame& next = *f.Out().frames[1];
  next.peakMagnitudeOffset = -123.0f;
  next.mask |= Bits::PeakMagnitudeOffset;
  r.SynthesizeFrames(0, 2);
  EXPECT_EQ(r.randomCursor, cursor + 1 + 20);
}

TEST(KlivSynthesis, ALevelJumpLeavesASharedSourcePeakMarkedForTheSynthesis) {
  // At a level jump the relative phases are scaled down. Scaling the marked value of a shared source
  // peak (100 plus its offset) as a whole would take it to about 25 at a 12 dB jump: below the mark's
  // threshold of 50, the synthesis would read it as a plain offset of some 25 rad and no longer as a
  // shared peak. Only the offset it carries is scaled; the synthesis still draws that harmonic's random
  // factor, and only that one (the source frame is not a repeat).
  PhaseFixture flat(0.0f), rising(12.0f);
  const float unscaled = flat.Phases()->peakPhases[4];
  ASSERT_GT(unscaled, 50.0f);
  EXPECT_LT(unscaled * 0.25f, 50.0f);  // the mark a whole-value scaling would lose

  KLIVRenderer& r = rising.f.R();
  r.voices[0].previousSourcePosition = 0;
  for (int i = 0; i < 8; ++i) rising.f.AddOutput(OutputFrame(0.01 + i * 0.005, 200.0f));
  CSMSFrame& o = *rising.f.Out().frames[0];
  KLIVRenderer::OutputFrameStep step;
  step.current = rising.f.source.frames[1];
  step.output = &o;
  r.SetOutputPhases(0, step);
  EXPECT_NEAR(FeatureValue(o, 10), 12.0f, 1e-4f);
  EXPECT_NEAR(o.peakPhases[4] - 100.0f, (unscaled - 100.0f) * 0.25f, 1e-4f);
  for (int k = 1; k < o.peakCount; ++k) EXPECT_EQ(o.peakPhases[k] > 50.0f, k == 4) << k;
  const int cursor = r.randomCursor;
  r.SynthesizeFrames(0, 2);
  EXPECT_EQ(r.randomCursor, cursor + 1);
}

TEST(KlivSynthesis, FramesFarApartKeepRingAndPositionsInRange) {
  // A jump of hours between frames (a fuzzed time map can make one): the gap is not walked sample by
  // sample, positions do not overflow, and the ring indexes stay inside the ring.
  Fixture f;
  KLIVRenderer& r = f.R();
  const double times[] = {0.01, 0.015, 40000.0, 1.0e9, 1.0e9 + 0.005, -1.0e9, 0.02, 0.025, 0.03, 0.035, 0.04, 0.045};
  for (const double t : times) f.AddOutput(OutputFrame(t, 200.0f));
  f.Out().frames[3]->pitch = -FLT_MAX;  // an unvoiced frame: its long-period silence spans the gap too
  for (int i = 0; i < 12; ++i) {
    r.SynthesizeFrames(0, 2);
    const auto& record = r.synthesis[0];
    ASSERT_GE(record.ringWrite, 0) << i;
    ASSERT_LT(record.ringWrite, record.ringLength) << i;
    ASSERT_LE(std::abs(static_cast<int64_t>(record.writtenPosition)), int64_t{1} << 30) << i;
  }
  EXPECT_EQ(r.synthesis[0].frameIndex, 7);
  for (const float v : r.synthesis[0].ring) ASSERT_TRUE(std::isfinite(v));
}

// Pitch by normalised autocorrelation over a span of the ring: the first lag whose correlation peaks
// within 10 % of the best one (so that a multiple of the period does not win), refined by a parabola.
double RingPitch(const tkz::kliv::ZeroedFloats& ring, int from, int length) {
  auto at = [&](int lag) {
    double sum = 0.0, a = 0.0, b = 0.0;
    for (int i = from; i < from + length; ++i) {
      sum += ring[i] * ring[i + lag];
      a += ring[i] * ring[i];
      b += ring[i + lag] * ring[i + lag];
    }
    return a > 0.0 && b > 0.0 ? sum / std::sqrt(a * b) : 0.0;
  };
  std::vector<double> r(601, 0.0);
  double best = 0.0;
  for (int lag = 40; lag <= 600; ++lag) best = std::max(best, r[lag] = at(lag));
  int chosen = 0;
  for (int lag = 41; lag < 600 && chosen == 0; ++lag) {
    if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) chosen = lag;
  }
  if (chosen == 0) return 0.0;
  const double a = r[chosen - 1], b = r[chosen], c = r[chosen + 1];
  const double denominator = a - 2.0 * b + c;
  const double shift = denominator != 0.0 ? 0.5 * (a - c) / denominator : 0.0;
  return kRate / (chosen + shift);
}

TEST(KlivSynthesis, SteadyVoicedFramesGiveTheirPitchInTheRing) {
  Fixture f;
  KLIVRenderer& r = f.R();
  const float f0 = 220.0f;
  for (int i = 0; i < 60; ++i) f.AddOutput(OutputFrame(0.02 + i / f0, f0, 30));
  for (int i = 0; i < 60; ++i) r.SynthesizeFrames(0, 2);
  EXPECT_EQ(r.synthesis[0].frameIndex, 55);
  const auto& ring = r.synthesis[0].ring;
  double energy = 0.0;
  for (int i = 2000; i < 9000; ++i) {
    ASSERT_TRUE(std::isfinite(ring[i])) << i;
    energy += ring[i] * ring[i];
  }
  EXPECT_GT(energy, 0.0);
  const double pitch = RingPitch(ring, 3000, 4000);
  EXPECT_NEAR(1200.0 * std::log2(pitch / f0), 0.0, 25.0);
}

TEST(KlivSynthesis, VoicedSourceFrameWithoutHarmonicsGivesSilentHarmonics) {
  // A voiced source frame holding only its zero-frequency peak: the output frame's harmonics are
  // silent, and smoothing them with voiced neighbours keeps the ring finite.
  Fixture f;
  KLIVRenderer& r = f.R();
  auto bare = MakeFrame(0.0, 200.0f, 1);
  for (int i = 0; i < 8; ++i) {
    if (i != 3) {
      f.AddOutput(OutputFrame(0.01 + i * 0.005, 200.0f));
      continue;
    }
    KLIVRenderer::OutputFrameStep step;
    step.current = bare.get();
    auto o = PitchFrame(r, step);
    r.FillOutputHarmonics(0, step);
    ASSERT_GT(o->peakCount, 2);
    for (int k = 1; k < o->peakCount; ++k) ASSERT_LE(o->peakMagnitudes[k], -100.0f) << k;
    o->time = 0.01 + i * 0.005;
    o->windowLength = 1025;
    o->mask |= Bits::WindowLength;
    f.AddOutput(std::move(o));
  }
  for (int i = 0; i < 8; ++i) r.SynthesizeFrames(0, 2);
  EXPECT_EQ(r.synthesis[0].frameIndex, 3);
  for (const float v : r.synthesis[0].ring) ASSERT_TRUE(std::isfinite(v));
}

// ---- shaping -------------------------------------------------------------------------------------

// A voiced frame of n peaks (200 Hz unless given) at `level` dB with LF modulation `lf`, and a caller
// envelope of c values every 100 Hz (the block copy holds the first 1000, as the block driver makes it).
struct ShapeFixture {
  ShapeFixture(int n, float level, float lf, std::vector<float> callerValues, float f0 = 200.0f)
      : caller(std::move(callerValues)), S(kSpectrumFloats, 0.0f) {
    frame = MakeFrame(0.01, f0, n, std::vector<float>(n, level));
    AddModulationArrays(*frame, lf, 0.0f);
    KLIVRenderer& r = f.R();
    r.partialCount = static_cast<int>(caller.size());
    r.hostF0 = 100.0f;
    r.hostMagnitudes = caller.data();
    std::copy_n(caller.begin(), std::min<size_t>(caller.size(), kMaxHarmonics), r.hostMagnitudeCopy.begin());
    r.preserveTKZEnergy = 3;
    r.targetEnvelopeReady = 0;
  }
  void Shape() { f.R().ShapeFrameSpectrum(*frame, S.data(), kDbToLog, frame->peakCount); }
  Fixture f;
  std::vector<float> caller;
  std::vector<float> S;
  std::unique_ptr<CSMSFrame> frame;
};

TEST(KlivShaping, KeepingBothLevelsChangesOnlyOffsetAndModulation) {
  ShapeFixture s(20, -30.0f, 1.5f, std::vector<float>(40, -10.0f));
  s.f.R().levelCorrection = 2.0f;
  s.Shape();
  for (int h = 1; h < 20; ++h) {
    EXPECT_NEAR(s.frame->peakMagnitudes[h], -30.0f + 2.0f + 1.5f, 1e-4f) << h;
    EXPECT_NEAR(s.S[2 * h], -28.0f * kDbToLog, 1e-5f) << h;
  }
  EXPECT_EQ(s.f.R().targetEnvelopeReady, 1);
}

TEST(KlivShaping, ForcedReshapeTakesTheRawTarget) {
  std::vector<float> caller(40);
  for (int j = 0; j < 40; ++j) caller[j] = -static_cast<float>(j + 1);  // value j at (j + 1) 100 Hz
  ShapeFixture s(15, -30.0f, 1.5f, caller);
  s.f.R().forceReshape = 1;
  s.Shape();
  // Harmonic h at 200 h Hz takes caller value 2h - 1 = -2h; from harmonic 2 on plus its modulation.
  EXPECT_NEAR(s.frame->peakMagnitudes[1], -2.0f, 1e-4f);
  for (int h = 2; h < 15; ++h) EXPECT_NEAR(s.frame->peakMagnitudes[h], -2.0f * h + 1.5f, 1e-3f) << h;
}

TEST(KlivShaping, LevelNormalisationFollowsTheTargetUpToFifteenDb) {
  struct Case { float target, rise; };
  for (const Case c : {Case{-20.0f, 10.0f}, Case{-10.0f, 15.0f}}) {
    ShapeFixture s(20, -30.0f, 0.0f, std::vector<float>(40, c.target));
    s.f.R().preserveTKZEnergy = 1;
    s.Shape();  // keep levels 1: the shaped envelope is the frame's own -30 dB
    for (int h = 1; h < 20; ++h) EXPECT_NEAR(s.frame->peakMagnitudes[h], -30.0f + c.rise, 0.05f) << h;
    for (int j = 0; j < 40; ++j) EXPECT_NEAR(s.caller[j], -30.0f + c.rise, 0.05f) << j;
  }
}

TEST(KlivShaping, SecondCallerValueZeroKeepsTheFrame) {
  std::vector<float> caller(40, -10.0f);
  caller[1] = 0.0f;
  ShapeFixture s(20, -30.0f, 0.0f, caller);
  s.f.R().timbreLevel = s.f.R().registerLevel = 0.5f;
  s.Shape();
  for (int h = 1; h < 20; ++h) EXPECT_NEAR(s.frame->peakMagnitudes[h], -30.0f, 1e-4f) << h;
}

TEST(KlivShaping, BeforeTheSilentUntilTimeOnlyTheModulationIsAdded) {
  ShapeFixture s(20, -30.0f, 1.5f, std::vector<float>(40, -10.0f));
  std::fill(s.f.R().hostMagnitudeCopy.begin(), s.f.R().hostMagnitudeCopy.end(), 99.0f);
  s.f.R().silentUntil = 1.0;
  s.Shape();
  EXPECT_EQ(s.frame->peakMagnitudes[1], -30.0f);
  for (int h = 2; h < 20; ++h) EXPECT_NEAR(s.frame->peakMagnitudes[h], -28.5f, 1e-5f);
  for (float v : s.caller) EXPECT_EQ(v, -10.0f);  // the caller's array is not touched
}

TEST(KlivShaping, TargetEnvelopeIsRecomputedOncePerBlock) {
  ShapeFixture s(20, -30.0f, 0.0f, std::vector<float>(40, -10.0f));
  s.f.R().timbreLevel = s.f.R().registerLevel = 0.5f;
  s.Shape();
  const float first = s.f.R().targetEnvelope[10];
  std::fill(s.f.R().hostMagnitudeCopy.begin(), s.f.R().hostMagnitudeCopy.begin() + 40, -40.0f);
  s.Shape();
  EXPECT_EQ(s.f.R().targetEnvelope[10], first);  // same block: the envelope is kept
  s.f.R().targetEnvelopeReady = 0;                // the block driver clears it for the next block
  s.Shape();
  EXPECT_NEAR(s.f.R().targetEnvelope[10], -40.0f, 0.5f);
}

TEST(KlivShaping, ShapingGrowsNoArrayOnTheRenderPath) {
  // The most harmonics an output frame holds (all below the Nyquist frequency, so each becomes a point
  // of the formant curve), formant shift and brightness on, and caller arrays up to beyond the longest
  // one the envelope estimate reads: every array the shaping writes was sized with the renderer.
  for (const int callerCount : {40, 70000}) {
    ShapeFixture s(kMaxHarmonics, -30.0f, 1.0f, std::vector<float>(callerCount, -10.0f), 20.0f);
    KLIVRenderer& r = s.f.R();
    r.timbreLevel = r.registerLevel = 0.5f;
    r.formantShift = 0.5f;
    r.brightness = 1.0f;
    ASSERT_NE(r.formantCurve, nullptr) << callerCount;
    const NPW::CEnvelope* curve = r.formantCurve.get();
    const int32_t pointRoom = curve->GetPointCapacity();
    const float* target = r.targetEnvelope.data();
    const float* raw = r.rawTarget.data();
    const float* shaped = r.shapedMagnitudes.data();
    s.Shape();
    EXPECT_EQ(r.targetEnvelopeReady, 1) << callerCount;
    EXPECT_EQ(r.targetEnvelope.data(), target) << callerCount;
    EXPECT_EQ(r.rawTarget.data(), raw) << callerCount;
    EXPECT_EQ(r.shapedMagnitudes.data(), shaped) << callerCount;
    EXPECT_EQ(r.formantCurve.get(), curve) << callerCount;
    EXPECT_EQ(curve->GetPointCapacity(), pointRoom) << callerCount;
    for (int h = 1; h < kMaxHarmonics; ++h) ASSERT_TRUE(std::isfinite(s.frame->peakMagnitudes[h])) << h;
  }
}

// ---- harmonic envelope and peak helpers ------------------------------------------------------------

TEST(KlivPeakHelpers, HarmonicEnvelopeEndsAtTheLastHarmonicBelowNyquist) {
  Fixture f;
  KLIVRenderer& r = f.R();
  auto frame = MakeFrame(0.0, 8000.0f, 4, {0.0f, -10.0f, -20.0f, -30.0f});  // harmonic 3 at 24 kHz
  r.AttachHarmonicEnvelope(*frame);
  ASSERT_NE(frame->harmonicEnvelope, nullptr);
  const NPW::CEnvelope& curve = *frame->harmonicEnvelope;
  ASSERT_EQ(curve.GetPointCount(), 4);
  EXPECT_DOUBLE_EQ(curve.PointAt(3).position, 1.0);
  EXPECT_FLOAT_EQ(curve.PointAt(3).value, curve.PointAt(2).value);
  EXPECT_NEAR(curve.PointAt(2).position, 16000.0 / 22050.0, 1e-6);
  EXPECT_FLOAT_EQ(curve.PointAt(0).value, curve.PointAt(1).value);

  AddModulationArrays(*frame, 0.0f, 0.0f);
  frame->peakLevelCorrections = {0.0f, 5.0f, -10.0f, 8.0f};
  EXPECT_EQ(r.MatchEnvelopeArrayPeak(*frame, 1, -FLT_MAX), 1);  // 5 above the curve: kept
  EXPECT_EQ(r.MatchEnvelopeArrayPeak(*frame, 2, 1.0f), 2);      // a small deviation: no search
  EXPECT_EQ(r.MatchEnvelopeArrayPeak(*frame, 2, -FLT_MAX), 1);  // the nearer standing peak below
  auto bare = MakeFrame(0.0, 200.0f, 5);
  EXPECT_EQ(r.MatchEnvelopeArrayPeak(*bare, 3, -FLT_MAX), 3);  // no curve attached
  // A peak index beyond the frame comes back as its last peak, searched or not.
  EXPECT_EQ(r.MatchEnvelopeArrayPeak(*bare, 9, -FLT_MAX), 4);
  EXPECT_EQ(r.MatchMagnitudePeak(*bare, 9, -FLT_MAX), 4);
  EXPECT_EQ(r.MatchEnvelopeArrayPeak(*frame, 9, 1.0f), 3);
}

TEST(KlivPeakHelpers, FrequencyCurveAndMagnitudePeakMatch) {
  Fixture f;
  KLIVRenderer& r = f.R();
  r.frequencyCurveCount = 2;
  r.frequencyCurveHz[0] = 1000.0f;
  r.frequencyCurveDb[0] = 6.0f;
  r.frequencyCurveHz[1] = 2000.0f;
  r.frequencyCurveDb[1] = -6.0f;
  auto frame = MakeFrame(0.0, 500.0f, 8, std::vector<float>(8, 0.0f));
  r.ApplyFrequencyCurveToFrame(*frame);
  EXPECT_FLOAT_EQ(frame->peakMagnitudes[1], 6.0f);   // before the first point: its value
  EXPECT_NEAR(frame->peakMagnitudes[3], 0.0f, 1e-5f);  // between two points: linear
  EXPECT_FLOAT_EQ(frame->peakMagnitudes[6], -6.0f);  // after the last point: its value

  // Magnitude peaks against the attached envelope, through the frame's level corrections.
  r.AttachHarmonicEnvelope(*frame);
  frame->peakLevelCorrections = {0.0f, 2.0f, -1.0f, -4.0f, 1.0f, 3.0f, 0.0f, 0.0f};
  EXPECT_EQ(r.MatchMagnitudePeak(*frame, 1, -FLT_MAX), 1);   // harmonic 1 is never moved
  EXPECT_EQ(r.MatchMagnitudePeak(*frame, 4, -FLT_MAX), 4);   // standing above the curve
  EXPECT_EQ(r.MatchMagnitudePeak(*frame, 3, -1.0f), 3);      // a negative deviation given: kept
  EXPECT_EQ(r.MatchMagnitudePeak(*frame, 3, -FLT_MAX), 4);   // |1 - 4| + 1 beats |2 - 4| + 4
  EXPECT_EQ(r.MatchMagnitudePeak(*frame, 2, -FLT_MAX), 1);   // |2 - 1| + 1 beats |1 - 1| + 4
}

}  // namespace
}  // namespace kliv_test
