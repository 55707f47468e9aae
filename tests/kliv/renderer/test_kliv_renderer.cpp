// The KLIV renderer's own rules: the shared helpers and tables, construction, the voice driver's mix,
// source preparation (dip filling, the slow/fast split and its smoothing), the frame loop's hop and
// window rules and the lag choice's gates.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "effects/effect_template_cache.h"
#include "effects/voice_effect_processor.h"
#include "kliv/renderer/kliv_frame_helpers.h"
#include "kliv/renderer/kliv_renderer.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/envelope.h"
#include "npw/base/polyphase.h"
#include "npw/base/sound_io.h"
#include "npw/base/spectral_frame_processor.h"
#include "npw/sms/frame.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"
#include "kliv_renderer_fixture.h"

namespace kliv_test {
namespace {

using namespace tkz::kliv;
using NPW::CSMSFrame;
namespace Bits = NPW::FrameBits;

// A renderer at 44100 Hz over a region of frames the test fills.
struct RendererFixture : RendererRig {
  explicit RendererFixture(int decomposition = 1) : RendererRig(44100.0f, decomposition) {}
};

// ---- helpers and process-wide tables ------------------------------------------------------------

TEST(KlivHelpers, SplineSeriesEdgesAndCubicWeights) {
  const float v[4] = {0.0f, 0.0f, 1.0f, 0.0f};
  EXPECT_NEAR(SplineSeriesValue(v, 4, 1.5f), 0.56137f, 2e-4f);  // row 249 of the weight table
  EXPECT_EQ(SplineSeriesValue(v, 1, 0.7f), 0.0f);
  const float w[3] = {3.0f, 5.0f, 9.0f};
  EXPECT_EQ(SplineSeriesValue(w, 1, 2.5f), 3.0f);
  EXPECT_EQ(SplineSeriesValue(w, 3, 2.0f), 9.0f);
  EXPECT_EQ(SplineSeriesValue(w, 3, -1.0f), 3.0f);
  EXPECT_FLOAT_EQ(SplineSeriesValue(w, 2, 0.5f), 4.0f);  // two values: linear
}

TEST(KlivHelpers, SampleCurveOnGridEnds) {
  NPW::CEnvelope curve;
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -100.0f, 100.0f, 0.0f, 3, 0, 0);
  curve.PointAt(0) = tkz::EnvelopePoint{0.2, 1.0f};
  curve.PointAt(1) = tkz::EnvelopePoint{0.5, 3.0f};
  curve.PointAt(2) = tkz::EnvelopePoint{0.8, 2.0f};
  ASSERT_EQ(curve.GetPointCount(), 3);
  std::vector<float> out(5, -1.0f);
  SampleCurveOnGrid(curve, 0.01f, out.data(), 5, 0.8f);  // starts at the last point: all zeros
  for (float v : out) EXPECT_EQ(v, 0.0f);
  SampleCurveOnGrid(curve, 0.01f, out.data(), 5, 0.79f);  // just before: the last value from then on
  EXPECT_GT(out[0], 2.0f);
  for (int k = 2; k < 5; ++k) EXPECT_FLOAT_EQ(out[k], 2.0f);
  std::vector<float> early(10, -1.0f);
  SampleCurveOnGrid(curve, 0.01f, early.data(), 10, 0.0f);  // never reaches the first point
  for (float v : early) EXPECT_EQ(v, 0.0f);
  std::vector<float> mid(3);
  SampleCurveOnGrid(curve, 0.15f, mid.data(), 3, 0.2f);  // through the points themselves
  EXPECT_FLOAT_EQ(mid[0], 1.0f);
  EXPECT_FLOAT_EQ(mid[2], 3.0f);
  float added[3] = {1.0f, 1.0f, 1.0f};
  const float x[2] = {0.0f, 1.0f};
  const float y[2] = {0.0f, 10.0f};
  EXPECT_FLOAT_EQ(AddCurveOnGrid(x, y, 2, 0.5f, added, 3, 0.0f), 10.0f);
  EXPECT_FLOAT_EQ(added[1], 6.0f);
  const float positions[3] = {0.0f, 0.35f, 1.0f};
  float at[3];
  SampleCurveAtPositions(curve, positions, 3, at);
  EXPECT_FLOAT_EQ(at[0], 1.0f);
  EXPECT_FLOAT_EQ(at[2], 2.0f);
}

TEST(KlivHelpers, FrameSeriesReadAtHarmonicIndex) {
  auto frame = MakeFrame(0.0, 100.0f, 5, {0.0f, 10.0f, 20.0f, 30.0f, 40.0f});
  EXPECT_FLOAT_EQ(HarmonicMagnitudeAt(*frame, 200.0f), 20.0f);  // peak 0 skipped: 200 Hz is entry 2
  EXPECT_FLOAT_EQ(HarmonicMagnitudeAt(*frame, 50.0f), 10.0f);   // below the first harmonic
  EXPECT_FLOAT_EQ(HarmonicMagnitudeAt(*frame, 900.0f), 40.0f);  // beyond the last
  EXPECT_NEAR(HarmonicMagnitudeAt(*frame, 250.0f), 25.0f, 0.1f);
  EXPECT_EQ(SmoothMagnitudeAt(*frame, 200.0f), 0.0f);  // no LF array
  frame->AllocateEnvelope(5, Bits::EnvelopeArrays, 1);
  for (int k = 0; k < 5; ++k) {
    frame->envelopeMagnitudes[k] = -static_cast<float>(k);
    frame->envelopePhases[k] = static_cast<float>(2 * k);
  }
  EXPECT_FLOAT_EQ(SmoothMagnitudeAt(*frame, 300.0f), -3.0f);
  EXPECT_FLOAT_EQ(ModulationAt(*frame, 300.0f), 6.0f);
  frame->featureBlock->Word(9) = 5.0f;
  EnsureFeatureBlock(*frame, 0);
  EXPECT_EQ(FeatureValue(*frame, 9), 5.0f);
  EnsureFeatureBlock(*frame, 1);
  EXPECT_EQ(FeatureValue(*frame, 9), 0.0f);
}

TEST(KlivHelpers, WindowSetAndKernelTable) {
  RendererFixture fixture;  // the first renderer builds both tables
  EXPECT_TRUE(IsResampleKernelTableBuilt());
  for (int j = 0; j < kKlivWindowCount; ++j) {
    const int n = KlivWindowLength(j);
    ASSERT_EQ(n, (1 << (j + 2)) + 1);
    const float* w = KlivWindow(j);
    ASSERT_NE(w, nullptr);
    const float top = w[n / 2];
    for (int i = 0; i < n; ++i) EXPECT_LE(w[i], top);
    EXPECT_NEAR(w[0], w[n - 1], 1e-6f * top);
    EXPECT_LT(w[0], 1e-3f * top);
  }
  EXPECT_EQ(KlivWindow(16), nullptr);
  const double* h = ResamplePrototype();
  EXPECT_DOUBLE_EQ(h[128], 0.0596127248593383);
  // The prototype's stated end taps.
  EXPECT_NEAR(h[0], -6.92091121173834e-05, 1e-12);
  EXPECT_NEAR(h[256], -6.92091121173834e-05, 1e-12);
  for (int n = 0; n <= 256; ++n) {
    EXPECT_DOUBLE_EQ(h[n], h[256 - n]);
    EXPECT_LE(h[n], h[128]);
  }
  double sum = 0.0;
  for (int n = 0; n <= 256; ++n) sum += h[n];
  EXPECT_NEAR(sum, 1.0, 0.01);  // unit gain per phase: 16 phases of 16 taps at gain 16
  // Row 16 is phase 0 of the tap before: it starts with the value before the prototype (0).
  const float* row16 = ResampleKernelRow(16);
  ASSERT_NE(row16, nullptr);
  EXPECT_EQ(row16[0], 0.0f);
}

// Prepared rendering leaves the first renderer nothing of the process's to build or read: the tables
// are there, and its voice-effect processor finds every template in the cache.
TEST(KlivHelpers, PreparedRenderingLeavesTheFirstRendererNothingToRead) {
  EffectTemplateCache::Instance().Clear();
  PrepareRendering();
  EXPECT_TRUE(IsResampleKernelTableBuilt());
  EXPECT_NE(KlivWindow(kKlivWindowCount - 1), nullptr);
  const int reads = EffectTemplateCache::Instance().ReadCount();
  EXPECT_GT(reads, 0);
  {
    RendererFixture fixture;
    EXPECT_EQ(EffectTemplateCache::Instance().ReadCount(), reads);
  }
  PrepareRendering();  // again: nothing more is read
  EXPECT_EQ(EffectTemplateCache::Instance().ReadCount(), reads);
}

TEST(KlivHelpers, FramePartsAreSynthesisedByWhatTheFrameHolds) {
  NPW::SpectralFrameProcessor processor(nullptr, 0, 0);
  auto frame = MakeFrame(0.25, 200.0f, 20);
  for (int k = 1; k < 20; ++k) frame->peakMagnitudes[k] = -10.0f;
  std::vector<float> spectrum(static_cast<size_t>(processor.FftSize()) + 2, 0.0f);
  // Envelope part only: the frame has no envelope, nothing is added; the time is taken over.
  EXPECT_EQ(SynthesizeFrameParts(processor, *frame, 2, spectrum.data(), 44100, 512, 1.0f), 0);
  for (float v : spectrum) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(processor.PreviousFrame().time, 0.25);
  // Peak part: the harmonics land in the spectrum.
  EXPECT_EQ(SynthesizeFrameParts(processor, *frame, 1, spectrum.data(), 44100, 512, 1.0f), 0);
  double energy = 0.0;
  for (float v : spectrum) energy += static_cast<double>(v) * v;
  EXPECT_GT(energy, 0.0);
}

// ---- construction --------------------------------------------------------------------------------

TEST(KlivRendererConstruction, PeriodLatencyRingAndDecompositionBuffers) {
  RendererFixture with(1);
  RendererFixture without(0);
  const KLIVRenderer& a = *with.renderer;
  const KLIVRenderer& b = *without.renderer;
  EXPECT_EQ(a.longestPeriod, 1103);  // channel 12 at its default 40 Hz
  EXPECT_EQ(a.decompositionWidth, 10);
  EXPECT_EQ(a.correlation.size(), 220u);
  ASSERT_EQ(a.lagWeights.size(), 21u);
  EXPECT_EQ(a.lagWeights[0], -1.0f);
  EXPECT_EQ(b.decompositionWidth, 0);
  EXPECT_TRUE(b.correlation.empty());
  EXPECT_TRUE(b.lagWeights.empty());
  // The decomposition adds N periods to the latency.
  EXPECT_NEAR(a.GetLatency() - b.GetLatency(), 10.0 * 1103 / 44100.0, 1e-5);
  EXPECT_GT(b.GetLatency(), 13.0 * 1103 / 44100.0);
  for (const KLIVRenderer* r : {&a, &b}) {
    ASSERT_EQ(r->synthesis.size(), 1u);
    EXPECT_GE(r->synthesis[0].ringLength, 88200);
    EXPECT_GE(r->synthesis[0].ringLength, static_cast<int>(r->GetLatency() * 44100.0f * 1.25f) - 1);
    EXPECT_EQ(r->synthesis[0].readPosition, 0);
    EXPECT_EQ(r->previousLogSpectrum[0], kEmptySpectrumMark);
    ASSERT_NE(r->voices[0].outputRegion, nullptr);
    EXPECT_EQ(r->voices[0].previousSourcePosition, -1);
  }
  // Every renderer draws the same table from its own sequence, whatever other renderers drew.
  EXPECT_EQ(a.randomTable, b.randomTable);
  for (float v : a.randomTable) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
  // The output collection was made and holds the renderer's own region.
  ASSERT_NE(with.output, nullptr);
  EXPECT_EQ(a.analysedRegion, &with.source);
  EXPECT_NE(a.savedRegion, nullptr);
}

// The renderer builds its voice-effect processor on a parameter set of its own, in absolute time with
// no duration and SPP synthesis switched on, so the processor has built its SPP state (maps, spectra,
// templates); the processor works on that set, not on the sample's.
TEST(KlivRendererConstruction, ItsEffectProcessorIsBuiltOnItsOwnSetWithSppSynthesisOn) {
  RendererFixture fixture;
  const KLIVRenderer& r = *fixture.renderer;
  ASSERT_NE(r.ownEffects, nullptr);
  ASSERT_NE(r.effectProcessor, nullptr);
  EXPECT_EQ(r.ownEffects->timeMode, tkz::kliv::kTimeModeAbsolute);
  EXPECT_EQ(r.ownEffects->duration, 0.0);
  EXPECT_EQ(r.ownEffects->GetValue(VoiceEffectParameters::kSPPSynthesis, 0.0), 1.0f);
  EXPECT_EQ(r.effectProcessor->transformer.params, r.ownEffects.get());
  EXPECT_NE(r.effectProcessor->builtGroups & CVoiceEffectProcessor::kSppGroup, 0u);
}

TEST(KlivRendererConstruction, BlockSettingsFromTheEffectParameters) {
  RendererFixture fixture;
  KLIVRenderer& r = *fixture.renderer;
  VoiceEffectParameters effects;
  effects.SetDefaults();
  r.effects = &effects;
  r.sourceLength = 44100;
  effects.SetValue(VoiceEffectParameters::kJXWLeadVoiceGain, 0.0f, VoiceEffectParameters::kWholeCurvePosition);
  effects.SetValue(VoiceEffectParameters::kJXWRobotizer, 1.0f, VoiceEffectParameters::kWholeCurvePosition);
  effects.SetValue(VoiceEffectParameters::kJXWVibratoFreq, 0.5f, VoiceEffectParameters::kWholeCurvePosition);
  r.RefreshBlockSettings(0);
  EXPECT_EQ(r.settings[0].gain, -200.0f);
  EXPECT_EQ(r.settings[0].robotizer, 1);
  EXPECT_EQ(r.settings[0].vibratoRate, 0.0f);
  effects.SetValue(VoiceEffectParameters::kJXWRobotizer, 0.0f, VoiceEffectParameters::kWholeCurvePosition);
  r.RefreshBlockSettings(0);
  EXPECT_NEAR(r.settings[0].vibratoRate, effects.GetValue(VoiceEffectParameters::kJXWVibratoFreq, 0.0), 1e-6f);
  NPW::CEnvelope* map = nullptr;
  ASSERT_EQ(effects.GetParam(VoiceEffectParameters::kJXWLeadVoiceTimbreMapping, &map), 0);
  EXPECT_EQ(r.settings[0].timbreMap, map);  // a reference, not a copy
}

TEST(KlivBlockDriver, IdlePassesClampingAndFramesOnly) {
  RendererFixture f(0);
  KLIVRenderer& r = *f.renderer;
  NPW::CSoundIO* sound = nullptr;
  r.BindSample(128, &f.source, &sound, nullptr);
  std::unique_ptr<NPW::CSoundIO> owned(sound);
  // No analysed frames: 56 idle passes, then 1; each pass counts a block of input.
  EXPECT_EQ(r.RenderAudioChunk(1.0f, 1.0f, 0, 0.0f, nullptr, nullptr), 1);
  EXPECT_EQ(r.consumedInput, 56 * 128);
  EXPECT_EQ(r.outputWritten, 0);
  // Frames only: always 0.
  r.framesOnly = 1;
  EXPECT_EQ(r.RenderAudioChunk(1.0f, 1.0f, 0, 0.0f, nullptr, nullptr), 0);
  r.framesOnly = 0;
  // Delivery: the output gain, then the 16-bit range.
  r.outputGain = 2.0f;
  r.outputPair->first.assign(128, 0.0f);
  r.outputPair->first[0] = 20000.0f;
  r.outputPair->first[1] = -20000.0f;
  r.outputPair->first[2] = 100.0f;
  r.audioStarted = 1;
  r.DeliverBlock();
  EXPECT_EQ(r.outputPair->first[0], 32767.0f);
  EXPECT_EQ(r.outputPair->first[1], -32767.0f);
  EXPECT_EQ(r.outputPair->first[2], 200.0f);
  EXPECT_EQ(r.firstAudioPosition, 0);
  EXPECT_EQ(r.outputWritten, 128);
  float got[3] = {};
  sound->GetFloatSamples(got, 3, 0);
  EXPECT_EQ(got[0], 32767.0f);
  EXPECT_EQ(got[2], 200.0f);
  // The end-of-sample steps put the own region back.
  EXPECT_EQ(r.analysedRegion, &f.source);
  r.effects = nullptr;
  EXPECT_EQ(r.FinishSample(), 0);
  EXPECT_EQ(r.analysedRegion, r.savedRegion);
  EXPECT_EQ(r.outputPair, nullptr);
}

TEST(KlivBlockDriver, SampleLengthsFromCorruptFrameTimesStayInRange) {
  // The sample's length comes from the time of its last analysed frame, read from the database.
  struct Case {
    double lastTime;
    int32_t length;
  };
  const Case cases[] = {{1.0, 44100}, {1e30, INT32_MAX}, {-1e30, 0}, {std::nan(""), 0}};
  for (const Case& c : cases) {
    RendererFixture f(0);
    f.AddSource(MakeFrame(0.0, 220.0f, 4));
    f.AddSource(MakeFrame(c.lastTime, 220.0f, 4));
    NPW::CSoundIO* sound = nullptr;
    f.renderer->BindSample(128, &f.source, &sound, nullptr);
    std::unique_ptr<NPW::CSoundIO> owned(sound);
    EXPECT_EQ(f.renderer->sourceLength, c.length) << c.lastTime;
    EXPECT_EQ(f.renderer->endPosition, c.length - 1) << c.lastTime;
  }
}

TEST(KlivBlockDriver, TheEndLimitOfTheSoundHoldsNearTheTopOfTheSampleRange) {
  // The end of the sample limits the sound to the source length after the first audio; positions
  // near the top of the sample range leave the sound as it is.
  RendererFixture f(0);
  KLIVRenderer& r = *f.renderer;
  NPW::CSoundIO* sound = nullptr;
  r.BindSample(128, &f.source, &sound, nullptr);
  std::unique_ptr<NPW::CSoundIO> owned(sound);
  VoiceEffectParameters effects;
  effects.SetDefaults();
  ASSERT_NE(effects.IsUnchanged(VoiceEffectParameters::kTimeStretch), 0);
  r.effects = &effects;
  sound->lastIndex = 5000;
  r.firstAudioPosition = 2000000000;
  r.sourceLength = 2000000000;
  EXPECT_EQ(r.FinishSample(), 0);
  EXPECT_EQ(sound->lastIndex, 5000);
  r.firstAudioPosition = 1000;
  r.sourceLength = 3000;
  r.FinishSample();
  EXPECT_EQ(sound->lastIndex, 4000);
}

TEST(KlivBlockDriver, SeamFractionBetweenTheOutputFramesAroundTheOutputTime) {
  RendererFixture f(0);
  KLIVRenderer& r = *f.renderer;
  NPW::CSMSRegion& out = *r.voices[0].outputRegion;
  for (double t : {0.10, 0.11, 0.12}) out.AppendFrame(MakeFrame(t, 100.0f, 3).release());
  r.synthesis[0].frameIndex = 2;
  r.outputWritten = static_cast<int32_t>(0.1125 * 44100);
  EXPECT_NEAR(r.SeamFraction(), 0.25f, 3e-3f);  // a quarter of the way from 0.11 to 0.12
  r.outputWritten = static_cast<int32_t>(0.05 * 44100);
  EXPECT_EQ(r.SeamFraction(), 0.0f);  // no frame before the output time
  r.forceReshape = 1;  // the frames-only clock
  r.framesOnlyPosition = static_cast<int32_t>(0.105 * 44100);
  EXPECT_NEAR(r.SeamFraction(), 0.5f, 3e-3f);  // positions are whole samples
}

// ---- voice driver ---------------------------------------------------------------------------------

struct MixFixture : RendererFixture {
  MixFixture() {
    KLIVRenderer& r = *renderer;
    pair.first.assign(8, 7.0f);
    pair.second.assign(8, 7.0f);
    KLIVRenderer::VoiceSynthesis& record = r.synthesis[0];
    for (int i = 0; i < record.ringLength; ++i) record.ring[static_cast<size_t>(i)] = static_cast<float>(i % 1000);
  }
  KLIVRenderer::OutputPair pair;
};

TEST(KlivRenderVoices, SilenceThresholdModeThreeAndPartialBlocks) {
  MixFixture f;
  KLIVRenderer& r = *f.renderer;
  r.settings[0].voiceOffset = -100.0f;
  r.RenderVoices(&f.pair, 8, 2);
  EXPECT_EQ(r.voices[0].sourcePosition, 0);  // exactly -100 dB still renders
  r.settings[0].voiceOffset = -100.001f;
  EXPECT_FALSE(r.RenderVoices(&f.pair, 8, 2));
  EXPECT_EQ(r.voices[0].sourcePosition, -1);
  EXPECT_EQ(r.synthesis[0].frameIndex, -1);
  r.settings[0].voiceOffset = 0.0f;
  r.synthesis[0].lastCentre = 100;
  // Back from silence: voice 0 takes its own state again and its frame index restarts at 0.
  f.pair.first.assign(8, 7.0f);
  EXPECT_FALSE(r.RenderVoices(&f.pair, 8, 3));
  EXPECT_EQ(r.synthesis[0].frameIndex, 0);
  for (float v : f.pair.first) EXPECT_EQ(v, 7.0f);  // mode 3 leaves the pair alone
  r.synthesis[0].lastCentre = 5;  // fewer than 8 samples ahead: no partial block
  EXPECT_FALSE(r.RenderVoices(&f.pair, 8, 2));
  EXPECT_EQ(r.synthesis[0].readPosition, 0);
  for (float v : f.pair.first) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(r.audioStarted, 0);
}

TEST(KlivRenderVoices, MixReadsTheRingWithPanAndWrap) {
  MixFixture f;
  KLIVRenderer& r = *f.renderer;
  KLIVRenderer::VoiceSynthesis& record = r.synthesis[0];
  record.lastCentre = 1000;
  EXPECT_TRUE(r.RenderVoices(&f.pair, 0, 2));  // count 0 still counts as audio
  EXPECT_EQ(r.audioStarted, 1);
  EXPECT_EQ(record.readPosition, 0);
  r.settings[0].pan = 0.0f;
  record.readPosition = -3;  // a delay at the start reads from the ring's end
  ASSERT_TRUE(r.RenderVoices(&f.pair, 8, 2));
  const int L = record.ringLength;
  for (int j = 0; j < 8; ++j) {
    const int i = ((-3 + j) % L + L) % L;
    EXPECT_EQ(f.pair.first[static_cast<size_t>(j)], static_cast<float>(i % 1000)) << j;
    EXPECT_EQ(f.pair.second[static_cast<size_t>(j)], 0.0f);
  }
  EXPECT_EQ(record.readPosition, 5);
  r.settings[0].pan = 1.0f;
  ASSERT_TRUE(r.RenderVoices(&f.pair, 8, 2));
  for (int j = 0; j < 8; ++j) {
    EXPECT_NEAR(f.pair.first[static_cast<size_t>(j)], 0.0f, 1e-3f);
    EXPECT_EQ(f.pair.second[static_cast<size_t>(j)], static_cast<float>(5 + j));
  }
}

// The end of a unit: the ring up to the end position in blocks of the hop, faded over the 5 ms before the
// end by sample position (the blocks before the fade whole, whatever the hop), zeros after the end and
// in the ring past it, then nothing more.
TEST(KlivUnitEnd, EndBlocksFadeByPositionAndStop) {
  for (int hop : {64, 100, 256}) {
    SCOPED_TRACE(hop);
    RendererFixture f;
    KLIVRenderer& r = *f.renderer;
    KLIVRenderer::VoiceSynthesis& record = r.synthesis[0];
    std::fill(record.ring.begin(), record.ring.end(), 1000.0f);
    r.settings[0].pan = 0.0f;
    r.blockLength = hop;
    r.outputPair = std::make_unique<KLIVRenderer::OutputPair>();
    r.outputPair->first.assign(static_cast<size_t>(hop), 0.0f);
    r.outputPair->second.assign(static_cast<size_t>(hop), 0.0f);
    record.readPosition = 1000;
    record.writtenPosition = 3000;
    r.endPosition = 1999;  // the unit's last sample: 1000 samples to deliver
    std::vector<float> out;
    int blocks = 0;
    while (blocks < 100 && r.MixUnitEnd()) {
      out.insert(out.end(), r.outputPair->first.begin(), r.outputPair->first.end());
      ++blocks;
    }
    EXPECT_EQ(blocks, (1000 + hop - 1) / hop);
    ASSERT_EQ(out.size(), static_cast<size_t>(blocks * hop));
    const int fade = static_cast<int>(std::lround(0.005 * 44100.0));
    for (int j = 0; j < 1000 - fade; ++j) ASSERT_EQ(out[static_cast<size_t>(j)], 1000.0f) << j;
    for (int j = 1000 - fade; j < 1000; ++j) {
      ASSERT_LT(out[static_cast<size_t>(j)], j > 0 ? out[static_cast<size_t>(j - 1)] : 1001.0f) << j;
    }
    EXPECT_LT(out[999], 1.0f);
    EXPECT_GT(out[1000 - fade], 999.0f);
    for (size_t j = 1000; j < out.size(); ++j) ASSERT_EQ(out[j], 0.0f) << j;
    for (int p = 2000; p < 3000; ++p) ASSERT_EQ(record.ring[static_cast<size_t>(p % record.ringLength)], 0.0f) << p;
    EXPECT_FALSE(r.MixUnitEnd());
    // Frames-only mode never ends a unit this way.
    record.readPosition = 1000;
    r.framesOnly = 1;
    EXPECT_FALSE(r.MixUnitEnd());
  }
}

// ---- source preparation -------------------------------------------------------------------------

TEST(KlivSourcePreparation, DipsDeeperThanThirtyDecibelsAreFilled) {
  RendererFixture f(0);
  // Harmonic 2 of frame 1 lies 31 dB below harmonic 1 (filled), harmonic 4 exactly 30 dB below
  // harmonic 3 (kept). Frame 1 has a voiced successor, so the fill averages three frames.
  f.AddSource(MakeFrame(0.00, 200.0f, 6, {0, -10, -12, -10, -10, -10}));
  f.AddSource(MakeFrame(0.01, 200.0f, 6, {0, -10, -41, -10, -40, -10}));
  f.AddSource(MakeFrame(0.02, 200.0f, 6, {0, -10, -14, -10, -10, -10}));
  KLIVRenderer& r = *f.renderer;
  r.voices[0].sourcePosition = 0;
  r.FillSourceDips(0, 5);
  EXPECT_EQ(f.source.FrameAt(1)->peakMagnitudes[2], -41.0f);  // source position 0: nothing happens
  r.voices[0].sourcePosition = 1;
  r.FillSourceDips(0, 5);
  const CSMSFrame& F = *f.source.FrameAt(1);
  EXPECT_FLOAT_EQ(F.peakMagnitudes[2], (-41.0f - 12.0f - 14.0f) / 3.0f);
  EXPECT_EQ(F.peakMagnitudes[4], -40.0f);
  EXPECT_EQ(F.peakMagnitudes[1], -10.0f);
  // Without a usable successor, frame 1 is filled from its predecessor alone (frame i - 2 needs i > 2).
  RendererFixture g(0);
  g.AddSource(MakeFrame(0.00, 200.0f, 4, {0, -10, -12, -10}));
  g.AddSource(MakeFrame(0.01, 200.0f, 4, {0, -10, -50, -10}));
  g.AddSource(MakeFrame(0.02, 0.0f, 4));
  g.renderer->voices[0].sourcePosition = 1;
  g.renderer->FillSourceDips(0, 5);
  EXPECT_FLOAT_EQ(g.source.FrameAt(1)->peakMagnitudes[2], -31.0f);
}

TEST(KlivSourcePreparation, SmoothingKeepsLowBinsAndRemovesHighOnes) {
  RendererFixture f;
  std::vector<float> v(18, 0.0f);
  for (int j = 0; j < 5; ++j) v[j] = 4.0f;
  f.renderer->SmoothAcrossFrames(v.data(), 5, 16, 3.0f, 5.0f);
  for (int j = 0; j < 16; ++j) EXPECT_NEAR(v[j], 4.0f, 1e-4f) << j;  // a constant comes back unchanged
  std::vector<float> alt(18, 0.0f);
  for (int j = 0; j < 5; ++j) alt[j] = j % 2 == 0 ? 1.0f : -1.0f;
  f.renderer->SmoothAcrossFrames(alt.data(), 5, 16, 3.0f, 5.0f);
  float swing = 0.0f;
  for (int j = 1; j < 4; ++j) swing = std::max(swing, std::fabs(alt[j] - alt[j - 1]));
  EXPECT_LT(swing, 1.0f);  // the frame-to-frame alternation (2 per step) is mostly gone
}

TEST(KlivSourcePreparation, DecompositionSplitsSlowAndFastParts) {
  RendererFixture f(1);
  // 40 voiced frames at 10 ms; harmonic 3 alternates by 2 dB around -20 dB.
  for (int i = 0; i < 40; ++i) {
    const float m3 = i % 2 == 0 ? -19.0f : -21.0f;
    f.AddSource(MakeFrame(i * 0.01, 200.0f, 8, {0, -10, -15, m3, -25, -30, -35, -40}));
  }
  KLIVRenderer& r = *f.renderer;
  r.readyIndex = 40;
  r.voices[0].sourcePosition = 0;
  r.DecomposeSourceFrames(0, 2);
  EXPECT_EQ(r.lastDecomposedIndex, 40 - 2 - 10);
  const CSMSFrame& F = *f.source.FrameAt(15);
  ASSERT_TRUE(HasLFArray(F));
  ASSERT_TRUE(HasHFArray(F));
  ASSERT_EQ(F.envelopeCount, 8);
  EXPECT_NEAR(F.envelopeMagnitudes[3], -20.0f, 0.5f);  // the slow part is the mean level
  EXPECT_NEAR(F.envelopeMagnitudes[3] + F.envelopePhases[3], F.peakMagnitudes[3], 1e-4f);
  EXPECT_NEAR(F.envelopeMagnitudes[0], F.GetPitchCents(), 0.01f);  // a steady pitch stays
  EXPECT_NEAR(FeatureValue(F, 136), F.envelopeMagnitudes[0], 1e-4f);
  EXPECT_NEAR(FeatureValue(F, 8), F.envelopePhases[0], 1e-4f);
  EXPECT_FALSE(HasLFArray(*f.source.FrameAt(35)));  // beyond the look-ahead: not yet
  // An onset at a frame makes it keep its raw values and drop the split.
  RendererFixture g(1);
  for (int i = 0; i < 30; ++i) g.AddSource(MakeFrame(i * 0.01, 200.0f, 8));
  g.source.FrameAt(12)->featureBlock->Word(10) = 6.0f;
  g.renderer->readyIndex = 30;
  g.renderer->DecomposeSourceFrames(0, 2);
  EXPECT_FALSE(HasLFArray(*g.source.FrameAt(12)));
  EXPECT_FLOAT_EQ(FeatureValue(*g.source.FrameAt(12), 136), g.source.FrameAt(12)->GetPitchCents());
  EXPECT_TRUE(HasLFArray(*g.source.FrameAt(5)));
}

TEST(KlivSourcePreparation, UnvoicedNeighboursAndZeroLevels) {
  // Frame 15 is unvoiced: frames within 37.5 ms of it follow their raw values so closely (onset
  // strength 10 x (1 - d / 50 ms) of at least 2.5) that they keep no split; 50 ms away it is gone.
  // Harmonic 3 at exactly 0 dB everywhere smooths to exactly 0, which is stored as -200.
  RendererFixture f(1);
  for (int i = 0; i < 40; ++i) f.AddSource(MakeFrame(i * 0.01, i == 15 ? 0.0f : 200.0f, 8, {0, -10, -15, 0, -25, -30, -35, -40}));
  KLIVRenderer& r = *f.renderer;
  r.readyIndex = 40;
  r.DecomposeSourceFrames(0, 2);
  EXPECT_FALSE(HasLFArray(*f.source.FrameAt(14)));
  EXPECT_FALSE(HasLFArray(*f.source.FrameAt(12)));
  EXPECT_FLOAT_EQ(FeatureValue(*f.source.FrameAt(14), 136), f.source.FrameAt(14)->GetPitchCents());
  const CSMSFrame& far = *f.source.FrameAt(20);
  ASSERT_TRUE(HasLFArray(far));
  EXPECT_EQ(far.envelopeMagnitudes[3], -200.0f);
  EXPECT_EQ(far.envelopePhases[3], 0.0f);
}

// ---- frame loop and lag choice ---------------------------------------------------------------------

TEST(KlivFrameModification, UnvoicedHopsSetWindowLengthsAndZeroHopsDrop) {
  struct Case {
    float hop;
    int window;  // 0: dropped
  };
  // (int)(2.5 H + 0.5) equal to a power of two gives that power + 1, one above the next power + 1.
  // A corrupt hop of 3e38 samples moves the clocks by no more than the longest window.
  const Case cases[] = {{0.0f, 0}, {0.5f, 0}, {102.2f, 257}, {102.8f, 513}, {60000.0f, 131072}, {3e38f, 131072}};
  for (const Case& c : cases) {
    RendererFixture f(0);
    for (int i = 0; i < 12; ++i) {
      auto frame = MakeFrame(i * 0.01, 0.0f, 10);
      frame->featureBlock->Word(9) = c.hop;
      f.AddSource(std::move(frame));
    }
    KLIVRenderer& r = *f.renderer;
    r.readyIndex = 12;
    r.ModifyFrames(0);
    const NPW::CSMSRegion& out = *r.voices[0].outputRegion;
    if (c.window == 0) {
      EXPECT_EQ(out.FrameCount(), 0) << c.hop;
      EXPECT_EQ(r.voices[0].sourcePosition, 12 - 5 + 1) << c.hop;
      continue;
    }
    ASSERT_GT(out.FrameCount(), 0) << c.hop;
    EXPECT_EQ(out.FrameAt(0)->windowLength, c.window) << c.hop;
    EXPECT_LE(r.voices[0].writeTime, 131072.0 * out.FrameCount());
    EXPECT_EQ(out.FrameAt(0)->windowType, 12);
    EXPECT_TRUE(out.FrameAt(0)->Has(Bits::WindowType | Bits::WindowLength));
  }
}

TEST(KlivFrameModification, OutputFramesFollowTheReadPositionAtUnitStretch) {
  RendererFixture f(0);
  for (int i = 0; i < 60; ++i) {
    auto frame = MakeFrame(i * 0.01, 0.0f, 10);
    frame->featureBlock->Word(9) = 441.0f;  // 10 ms hops
    f.AddSource(std::move(frame));
  }
  KLIVRenderer& r = *f.renderer;
  r.readyIndex = 60;
  r.ModifyFrames(0);
  const NPW::CSMSRegion& out = *r.voices[0].outputRegion;
  ASSERT_GT(out.FrameCount(), 40);
  for (int i = 1; i < out.FrameCount(); ++i) {
    EXPECT_NEAR(out.FrameAt(i)->time - out.FrameAt(i - 1)->time, 0.01, 1e-6);
  }
  EXPECT_NEAR(r.voices[0].readTime, r.voices[0].writeTime, 1e-6);
  EXPECT_LE(r.voices[0].sourcePosition, 60 - 5 + 1);  // the last step may pass the bound by one
}

TEST(KlivFrameModification, AReadTimeThatDoesNotAdvanceMakesBoundedFrames) {
  // A stretch factor below 0 moves the read time back with every output frame: the source position
  // never passes its bound, and frames are made only as far ahead of the synthesis as the limit.
  RendererFixture f(0);
  for (int i = 0; i < 30; ++i) {
    auto frame = MakeFrame(i * 0.01, 0.0f, 10);
    frame->featureBlock->Word(9) = 64.0f;
    f.AddSource(std::move(frame));
  }
  KLIVRenderer& r = *f.renderer;
  r.readyIndex = 30;
  r.settings[0].stretchFactor = -1.0f;
  for (int call = 0; call < 6; ++call) r.ModifyFrames(0);
  const int made = r.voices[0].outputRegion->FrameCount();
  EXPECT_GE(made, 256);
  EXPECT_LE(made, 512);
}

TEST(KlivFrameModification, VoicedFramesArePitchSynchronousAndStopBeforeUnvoicedOnes) {
  // Frames 0 .. 19 voiced at 200 Hz, 20 .. 39 unvoiced (10 ms hops).
  auto build = [](RendererFixture& f) {
    for (int i = 0; i < 40; ++i) {
      auto frame = MakeFrame(i * 0.01, i < 20 ? 200.0f : 0.0f, 20);
      frame->featureBlock->Word(9) = 441.0f;
      f.AddSource(std::move(frame));
    }
    f.renderer->readyIndex = 40;
  };
  // Strong stretching repeats every voiced source frame; each output frame lies one period of the
  // previous one's pitch after it.
  RendererFixture stretched(0);
  build(stretched);
  stretched.renderer->settings[0].stretchFactor = 4.0f;
  stretched.renderer->ModifyFrames(0);
  const NPW::CSMSRegion& out = *stretched.renderer->voices[0].outputRegion;
  ASSERT_GT(out.FrameCount(), 100);
  int voiced = 0;
  for (int i = 1; i < out.FrameCount(); ++i) {
    const CSMSFrame& P = *out.FrameAt(i - 1);
    if (!IsVoicedFrame(P) || !IsVoicedFrame(*out.FrameAt(i))) continue;
    EXPECT_NEAR(out.FrameAt(i)->time - P.time, 1.0 / FramePitchHz(P), 1e-6) << i;
    ++voiced;
  }
  EXPECT_GT(voiced, 100);
  // At unit stretch, no voiced output frame is made from the last voiced frame beyond 75 % of the way
  // to its unvoiced successor.
  RendererFixture plain(0);
  build(plain);
  plain.renderer->ModifyFrames(0);
  const NPW::CSMSRegion& flat = *plain.renderer->voices[0].outputRegion;
  double lastVoiced = -1.0;
  for (int i = 0; i < flat.FrameCount(); ++i) {
    if (IsVoicedFrame(*flat.FrameAt(i))) lastVoiced = flat.FrameAt(i)->time;
  }
  EXPECT_GT(lastVoiced, 0.18);
  EXPECT_LE(lastVoiced, 0.19 + 0.75 * 0.01 + 1e-9);
}

TEST(KlivLagSelection, OnsetsAndUnvoicedNeighboursPreventALag) {
  struct Case {
    float onset;
    double distance;  // seconds from the current frame
    bool lagAllowed;
  };
  // An onset of 3 at the frame itself blocks; at 40 ms its weighted value is 1.5 and does not.
  const Case cases[] = {{3.0f, 0.0, false}, {3.0f, 0.04, true}, {0.0f, 0.0, true}};
  for (const Case& c : cases) {
    RendererFixture f(1);
    for (int i = 0; i < 60; ++i) f.AddSource(MakeFrame(i * 0.01, 200.0f, 12));
    KLIVRenderer& r = *f.renderer;
    r.readyIndex = 60;
    r.DecomposeSourceFrames(0, 2);
    const int p = 30;
    const int onsetFrame = p + static_cast<int>(std::lround(c.distance / 0.01));
    f.source.FrameAt(onsetFrame)->featureBlock->Word(10) = c.onset;
    r.voices[0].sourcePosition = p;
    r.voices[0].readTime = 0.3 * 44100.0 + 0.004 * 44100.0;  // 40 % of the way to frame 31
    r.voices[0].timeOffset = 0.0f;
    r.relativeRate = 0;  // the lag follows the read time
    KLIVRenderer::OutputFrameStep step;
    step.current = f.source.FrameAt(p);
    r.SelectLagFrames(0, step);
    EXPECT_EQ(step.lag, 0) << c.onset << " " << c.distance;
    EXPECT_EQ(step.lagA, f.source.FrameAt(p));
    if (c.lagAllowed) {
      EXPECT_NEAR(r.voices[0].timeOffset, 0.0f, 1e-6f);  // the lag frame is the read position's own
      EXPECT_EQ(r.lastChosenIndex, p);
    } else {
      EXPECT_EQ(r.voices[0].timeOffset, 0.0f);
    }
    EXPECT_FALSE(step.jumpStarted);
  }
  // With relativeRate on and no earlier choice, the first candidate is lag 0.
  RendererFixture g(1);
  for (int i = 0; i < 60; ++i) g.AddSource(MakeFrame(i * 0.01, 200.0f, 12));
  KLIVRenderer& r = *g.renderer;
  r.readyIndex = 60;
  r.DecomposeSourceFrames(0, 2);
  r.relativeRate = 1;
  r.voices[0].sourcePosition = 25;
  KLIVRenderer::OutputFrameStep step;
  step.current = g.source.FrameAt(25);
  r.SelectLagFrames(0, step);
  EXPECT_EQ(step.lag, 0);
  EXPECT_EQ(r.lastChosenIndex, 25);
  EXPECT_EQ(step.lagB, g.source.FrameAt(26));
  // The next call continues the chosen sequence: one frame on from the last choice.
  r.voices[0].sourcePosition = 25;
  r.SelectLagFrames(0, step);
  EXPECT_EQ(step.lag, 1);
  EXPECT_EQ(r.lastChosenIndex, 26);
  EXPECT_EQ(r.holdCount, 0);  // a valid candidate at stretch 1 starts no hold
}


TEST(KlivLagSelection, ACandidateBeyondEightFramesSearchesARestrictedRange) {
  // N = 10, m = 8: the read time plus an offset of 85 ms gives a candidate of 8.5 frames, which is
  // invalid; the search then keeps to lags from -2 (the last choice lies behind) and starts a hold of
  // the old sequence.
  RendererFixture f(1);
  for (int i = 0; i < 60; ++i) {
    const float wobble = i % 4 < 2 ? 1.5f : -1.5f;
    f.AddSource(MakeFrame(i * 0.01, 200.0f, 12, {0, -10, -12 + wobble, -14 - wobble, -16 + wobble, -18, -20 + wobble, -22,
                                          -24 - wobble, -26, -28, -30}));
  }
  KLIVRenderer& r = *f.renderer;
  r.readyIndex = 60;
  r.DecomposeSourceFrames(0, 2);
  r.relativeRate = 0;
  const int p = 20;
  r.lastChosenIndex = p - 1;
  r.voices[0].sourcePosition = p;
  r.voices[0].readTime = 0.2 * 44100.0;
  r.voices[0].timeOffset = 0.085f;
  KLIVRenderer::OutputFrameStep step;
  step.current = f.source.FrameAt(p);
  r.SelectLagFrames(0, step);
  EXPECT_GE(step.lag, -2);
  EXPECT_LE(step.lag, 9);
  EXPECT_NE(r.lagWeights[0], -1.0f);  // the weights were made for the search
  EXPECT_FLOAT_EQ(r.lagWeights[10], 1.0f);
  EXPECT_FLOAT_EQ(r.lagWeights[0], 0.0f);
  EXPECT_FLOAT_EQ(r.lagWeights[5], 1.0f);  // lag -5: N / 2 from the end
  EXPECT_FLOAT_EQ(r.lagWeights[4], 0.8f);
  EXPECT_FLOAT_EQ(r.lagWeights[3], 0.6f);
  if (step.jumpStarted) {
    EXPECT_EQ(r.holdCount, 1);
    EXPECT_EQ(r.holdFrameIndex, p);  // the frame the old sequence would have used next
    EXPECT_EQ(step.hold, f.source.FrameAt(p));
  }
}

TEST(KlivLagSelection, CorrelationSearchReadsShortModulationArraysOnlyWithinThem) {
  // Frames of six peaks carry modulation arrays of six entries: the search's harmonics 2 .. 9 stop at
  // the arrays' ends (a read beyond them is what the sanitizer build would report).
  RendererFixture f(1);
  for (int i = 0; i < 60; ++i) {
    const float wobble = (i % 3 == 0) ? 2.0f : -1.0f;
    f.AddSource(MakeFrame(i * 0.01, 200.0f, 6, {0, -10, -12 + wobble, -14 - wobble, -16 + wobble, -18}));
  }
  KLIVRenderer& r = *f.renderer;
  r.readyIndex = 60;
  r.DecomposeSourceFrames(0, 2);
  ASSERT_TRUE(HasHFArray(*f.source.FrameAt(30)));
  ASSERT_EQ(f.source.FrameAt(30)->envelopeCount, 6);
  r.relativeRate = 0;
  r.settings[0].stretchFactor = 3.0f;  // above 2: every choice searches
  for (int p = 25; p < 35; ++p) {
    r.voices[0].sourcePosition = p;
    r.voices[0].readTime = p * 0.01 * 44100.0;
    KLIVRenderer::OutputFrameStep step;
    step.current = f.source.FrameAt(p);
    r.SelectLagFrames(0, step);
    ASSERT_NE(step.lagA, nullptr);
    EXPECT_GE(step.lag, -8);
    EXPECT_LE(step.lag, 8);
    EXPECT_TRUE(std::isfinite(r.voices[0].timeOffset));
  }
}

}  // namespace
}  // namespace kliv_test
