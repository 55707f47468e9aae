// The renderer's offline variant: a whole sound analysed as it is read and rendered block by block into
// new output sounds, judged by length, pitch, level and finiteness, and its refusal of unusable input.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>
#include <memory>
#include <vector>

#include "kliv/renderer/kliv_renderer.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/sound_io.h"
#include "npw/sms/frame.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"
#include "tools/kliv_unit_render.h"

namespace kliv_test {
namespace {

constexpr float kRate = 44100.0f;

// A sound of `seconds` at f0 Hz: harmonics `lowest` to 12 falling 6 dB an octave, 40 ms fades at both ends.
std::unique_ptr<NPW::CSoundIO> HarmonicSound(float f0, double seconds, float level = 8000.0f, int channels = 1,
                                             int lowest = 1) {
  auto sound = std::make_unique<NPW::CSoundIO>();
  sound->storageMode = 2;
  sound->sampleRate = static_cast<int32_t>(kRate);
  sound->channels = static_cast<int16_t>(channels);
  const int n = static_cast<int>(seconds * kRate);
  std::vector<float> values(static_cast<size_t>(n) * channels);
  const int fade = static_cast<int>(0.04 * kRate);
  for (int i = 0; i < n; ++i) {
    double v = 0.0;
    for (int h = lowest; h <= 12; ++h) v += std::sin(2.0 * M_PI * f0 * h * i / kRate) / h;
    const double g = std::min({1.0, static_cast<double>(i) / fade, static_cast<double>(n - 1 - i) / fade});
    for (int c = 0; c < channels; ++c) values[static_cast<size_t>(i) * channels + c] = static_cast<float>(level * 0.5 * v * g);
  }
  sound->WriteSamples(values.data(), static_cast<int>(values.size()), 0);
  return sound;
}

std::vector<float> Samples(NPW::CSoundIO& sound) {
  const int n = sound.sampleCount;
  std::vector<float> out(static_cast<size_t>(std::max(n, 0)));
  if (n > 0) sound.GetFloatSamples(out.data(), n, 0);
  return out;
}

// A fresh renderer with the default parameters, its own output collection and a set of effects.
struct OfflineRig {
  OfflineRig() {
    parameters.SetDefaults();
    renderer = std::make_unique<KLIVRenderer>(kRate, &parameters, &collection, 1);
  }
  ~OfflineRig() {
    renderer->timeMap = nullptr;
    renderer.reset();
    delete collection;
  }
  SynthesisParameterSet parameters;
  NPW::CSMSCollection* collection = nullptr;
  std::unique_ptr<KLIVRenderer> renderer;
  VoiceEffectParameters effects;
  NPW::CEnvelope map;  // a time map a test may hand the renderer
};

// Median pitch (Hz) of 40 ms windows every 20 ms over [from, to) of the samples.
double MedianPitch(const std::vector<float>& x, size_t from, size_t to) {
  std::vector<double> hz;
  const int window = static_cast<int>(0.04 * kRate);
  for (size_t at = from; at + window <= to; at += static_cast<size_t>(0.02 * kRate)) {
    const double period = kliv_render::AutocorrelationPeriod(x.data() + at, window, 40, 600);
    if (period > 0.0) hz.push_back(kRate / period);
  }
  if (hz.empty()) return 0.0;
  std::sort(hz.begin(), hz.end());
  return hz[hz.size() / 2];
}

double Rms(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// The level (amplitude) of the component at f Hz over [from, to).
double LevelAt(const std::vector<float>& x, double f, size_t from, size_t to) {
  double re = 0.0, im = 0.0;
  for (size_t i = from; i < to; ++i) {
    re += x[i] * std::cos(2.0 * M_PI * f * static_cast<double>(i) / kRate);
    im += x[i] * std::sin(2.0 * M_PI * f * static_cast<double>(i) / kRate);
  }
  return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(to - from);
}

struct Rendered {
  int status = -1;
  std::vector<float> first, second;
};

Rendered Render(OfflineRig& rig, NPW::CSoundIO& input, const KLIVRenderer::SpectralShape* shape = nullptr) {
  Rendered r;
  NPW::CSoundIO out, second;
  r.status = rig.renderer->RenderSoundBuffer(&input, &out, &second, &rig.effects, shape);
  r.first = Samples(out);
  r.second = Samples(second);
  EXPECT_EQ(out.sampleRate, static_cast<int32_t>(kRate));
  return r;
}

bool Finite(const std::vector<float>& x) {
  for (float v : x) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The input is rendered at its own pitch and length, through both channels (the voice sits in the
// middle: each channel carries cos(pi/4) of it), its harmonics at the input's levels.
TEST(KlivRenderSoundBuffer, RendersTheInputAtItsPitchLevelAndLength) {
  OfflineRig rig;
  rig.parameters.scalars.channel84 = 2;
  auto input = HarmonicSound(220.0f, 1.0);
  const Rendered r = Render(rig, *input);
  ASSERT_EQ(r.status, KLIVRenderer::kOfflineDone);
  // The analysis's envelope mode, switched for the run, is the parameter set's own again.
  EXPECT_EQ(rig.parameters.scalars.channel84, 2u);
  ASSERT_EQ(r.first.size(), 44100u);
  ASSERT_EQ(r.second.size(), 44100u);
  EXPECT_TRUE(Finite(r.first));
  EXPECT_NEAR(1200.0 * std::log2(MedianPitch(r.first, 4410, 39690) / 220.0), 0.0, 25.0);
  const std::vector<float> in = Samples(*input);
  const double share = std::cos(M_PI / 4.0);
  for (double f : {220.0, 440.0, 880.0, 1320.0}) {
    SCOPED_TRACE(f);
    const double ratio = LevelAt(r.first, f, 11025, 33075) / (share * LevelAt(in, f, 11025, 33075));
    EXPECT_NEAR(20.0 * std::log10(ratio), 0.0, 3.0);
  }
  for (size_t i = 0; i < r.first.size(); ++i) ASSERT_NEAR(r.first[i], r.second[i], 1e-3f * (1.0f + std::fabs(r.first[i]))) << i;
  // The rendering is its own: a second renderer, a stereo copy of the input and another thread give
  // the same samples.
  std::vector<float> again;
  std::thread([&] {
    OfflineRig other;
    auto stereo = HarmonicSound(220.0f, 1.0, 8000.0f, 2);
    again = Render(other, *stereo).first;
  }).join();
  EXPECT_EQ(again, r.first);
}

// Every analysed frame reaches the passes with harmonic k at peak k and peak 0 an empty slot, also where
// the analysis did not find the fundamental (its first peak then has no frequency): such a frame used to
// be taken as laid out already, so the passes read each of its harmonics one place too low.
TEST(KlivRenderSoundBuffer, FramesWithoutTheFundamentalKeepHarmonicPlaces) {
  OfflineRig rig;
  auto input = HarmonicSound(220.0f, 1.0, 8000.0f, 1, 2);
  const Rendered r = Render(rig, *input);
  ASSERT_EQ(r.status, KLIVRenderer::kOfflineDone);
  EXPECT_TRUE(Finite(r.first));
  const NPW::CSMSRegion& region = *rig.renderer->analysisRegion;
  int voiced = 0;
  for (int i = 0; i < region.FrameCount(); ++i) {
    const NPW::CSMSFrame& frame = *region.FrameAt(i);
    const float f0 = frame.GetPitchHz();
    if (!(f0 > 0.0f) || frame.peakCount < 3) continue;
    SCOPED_TRACE(i);
    ++voiced;
    EXPECT_EQ(frame.peakFrequencies[0], 0.0f);
    // The harmonics the sound has (the place of the missing fundamental may hold a weak stray peak).
    for (int k = 2; k < std::min(frame.peakCount, 8); ++k) {
      if (frame.peakMagnitudes[k] < -150.0f) continue;  // not found: silent at its place
      EXPECT_NEAR(frame.peakFrequencies[k], k * f0, 0.1f * f0) << k;
    }
  }
  EXPECT_GT(voiced, 60);
}

// Without a time map the output lasts the input's length times the mean time stretch; the time map,
// when the renderer has one, sets where the output ends. The pitch stays.
TEST(KlivRenderSoundBuffer, TimeStretchAndTimeMapSetTheLength) {
  {
    OfflineRig rig;
    rig.effects.SetValue(VoiceEffectParameters::kTimeStretch, 1.5f, VoiceEffectParameters::kWholeCurvePosition);
    auto input = HarmonicSound(220.0f, 0.8);
    const Rendered r = Render(rig, *input);
    ASSERT_EQ(r.status, KLIVRenderer::kOfflineDone);
    EXPECT_EQ(r.first.size(), static_cast<size_t>(std::lround(0.8 * kRate * 1.5)));
    EXPECT_TRUE(Finite(r.first));
    EXPECT_GT(Rms(r.first, r.first.size() - 8000, r.first.size() - 3000), 500.0);
    EXPECT_NEAR(1200.0 * std::log2(MedianPitch(r.first, 4410, r.first.size() - 4410) / 220.0), 0.0, 25.0);
  }
  {
    OfflineRig rig;
    NPW::CEnvelope map;
    map.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 100.0f, 0.0f, 3, 0, 0);
    // Output seconds / 1000 to input seconds: twice as slow over 1.6 s of output, held after.
    map.PointAt(0) = tkz::EnvelopePoint{0.0, 0.0f};
    map.PointAt(1) = tkz::EnvelopePoint{0.0016, 0.8f};
    map.PointAt(2) = tkz::EnvelopePoint{1.0, 0.8f};
    rig.renderer->timeMap = &map;
    auto input = HarmonicSound(220.0f, 0.8);
    const Rendered r = Render(rig, *input);
    rig.renderer->timeMap = nullptr;
    ASSERT_EQ(r.status, KLIVRenderer::kOfflineDone);
    EXPECT_NEAR(static_cast<double>(r.first.size()), 1.6 * kRate, 2.0);
    EXPECT_TRUE(Finite(r.first));
    EXPECT_NEAR(1200.0 * std::log2(MedianPitch(r.first, 4410, r.first.size() - 4410) / 220.0), 0.0, 25.0);
  }
}

// The spectral-shape table is the dB filter over the output: a table 30 dB down above 1.5 kHz takes the
// upper harmonics down by about that much and leaves the lower ones, without touching the effects' own
// filter curve.
TEST(KlivRenderSoundBuffer, SpectralShapeTableFiltersTheOutput) {
  OfflineRig plainRig, shapedRig;
  auto input = HarmonicSound(220.0f, 0.8);
  const Rendered plain = Render(plainRig, *input);
  const double times[2] = {0.0, 0.8};
  const float frequencies[4] = {0.0f, 1200.0f, 1500.0f, 22050.0f};
  const float values[8] = {0.0f, 0.0f, -30.0f, -30.0f, 0.0f, 0.0f, -30.0f, -30.0f};
  const KLIVRenderer::SpectralShape shape{2, times, 4, frequencies, values};
  NPW::CEnvelope* const dbFilterBefore = shapedRig.renderer->settings[0].dbFilter;
  NPW::CEnvelope* const timbreMapBefore = shapedRig.renderer->settings[0].timbreMap;
  ASSERT_NE(dbFilterBefore, nullptr);
  const Rendered shaped = Render(shapedRig, *input, &shape);
  ASSERT_EQ(shaped.status, KLIVRenderer::kOfflineDone);
  ASSERT_EQ(shaped.first.size(), plain.first.size());
  EXPECT_TRUE(Finite(shaped.first));
  for (double f : {220.0, 440.0, 880.0}) {
    EXPECT_NEAR(20.0 * std::log10(LevelAt(shaped.first, f, 8820, 26460) / LevelAt(plain.first, f, 8820, 26460)), 0.0,
                2.0)
        << f;
  }
  for (double f : {1760.0, 2200.0, 2640.0}) {
    EXPECT_NEAR(20.0 * std::log10(LevelAt(shaped.first, f, 8820, 26460) / LevelAt(plain.first, f, 8820, 26460)),
                -30.0, 4.0)
        << f;
  }
  NPW::CEnvelope* own = nullptr;
  ASSERT_EQ(shapedRig.effects.GetParam(VoiceEffectParameters::kDbSineShapeFilter, &own), 0);
  EXPECT_EQ(own->GetValue(0.1), 0.0f);
  // The voice's settings hold their own curves again, not the table's nor the caller's.
  EXPECT_EQ(shapedRig.renderer->settings[0].dbFilter, dbFilterBefore);
  EXPECT_EQ(shapedRig.renderer->settings[0].timbreMap, timbreMapBefore);
  EXPECT_EQ(shapedRig.renderer->shapeFilter, nullptr);
}

// Silence before the voice, a silent input and samples that are not numbers: the render ends with the
// input's length, finite, silent where the input is.
TEST(KlivRenderSoundBuffer, SilenceAndBrokenSamplesRenderToTheirEnd) {
  struct Case {
    const char* what;
    void (*spoil)(NPW::CSoundIO&);
    bool sounds;
  };
  const Case cases[] = {
      {"quarter second of silence first", [](NPW::CSoundIO& s) {
         std::vector<float> zeros(11025, 0.0f);
         s.WriteSamples(zeros.data(), 11025, 0);
       }, true},
      {"all silent", [](NPW::CSoundIO& s) {
         std::vector<float> zeros(static_cast<size_t>(s.sampleCount), 0.0f);
         s.WriteSamples(zeros.data(), s.sampleCount, 0);
       }, false},
      {"not-a-number samples", [](NPW::CSoundIO& s) {
         for (int i = 10000; i < 10100; ++i) s.floatMirror[i] = NAN;
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OfflineRig rig;
    auto input = HarmonicSound(220.0f, 0.8);
    c.spoil(*input);
    const Rendered r = Render(rig, *input);
    ASSERT_EQ(r.status, KLIVRenderer::kOfflineDone);
    EXPECT_EQ(r.first.size(), static_cast<size_t>(input->sampleCount));
    EXPECT_TRUE(Finite(r.first));
    if (c.sounds) {
      EXPECT_NEAR(1200.0 * std::log2(MedianPitch(r.first, 15000, r.first.size() - 4410) / 220.0), 0.0, 25.0);
    } else {
      EXPECT_LT(Rms(r.first, 0, r.first.size()), 1.0);
    }
  }
}

// With the analysis's voicing split on, a sound that starts silent and turns voiced is still analysed
// into the one region the passes read, and sounds after the silence.
TEST(KlivRenderSoundBuffer, VoicingSplitKeepsOneRegion) {
  OfflineRig rig;
  rig.parameters.tracks[47].SetValue(tkz::kEnvelopeWholeCurve, 1.0f);
  auto input = HarmonicSound(220.0f, 0.8);
  std::vector<float> zeros(11025, 0.0f);
  input->WriteSamples(zeros.data(), 11025, 0);
  const Rendered r = Render(rig, *input);
  ASSERT_EQ(r.status, KLIVRenderer::kOfflineDone);
  const NPW::CSMSRegion& region = *rig.renderer->analysisRegion;
  ASSERT_GT(region.FrameCount(), 2);
  EXPECT_GT(region.FrameAt(region.FrameCount() - 1)->time, 0.7);
  EXPECT_EQ(r.first.size(), static_cast<size_t>(input->sampleCount));
  EXPECT_NEAR(1200.0 * std::log2(MedianPitch(r.first, 15000, r.first.size() - 4410) / 220.0), 0.0, 25.0);
}

// What the renderer cannot render is refused with its result before anything changes: the output
// sounds keep their samples, the parameter set its clock.
TEST(KlivRenderSoundBuffer, UnusableRequestsAreRefusedWithNothingChanged) {
  using K = KLIVRenderer;
  const double times[2] = {0.0, 0.5};
  const double backwards[2] = {0.5, 0.0};
  const float frequencies[2] = {100.0f, 5000.0f};
  const float unordered[2] = {5000.0f, 100.0f};
  const float beyond[2] = {100.0f, 30000.0f};
  const float values[4] = {0.0f, -10.0f, 0.0f, -10.0f};
  const float notANumber[4] = {0.0f, NAN, 0.0f, -10.0f};
  struct Request {
    NPW::CSoundIO* input;
    NPW::CSoundIO* output;
    NPW::CSoundIO* second;
    VoiceEffectParameters* effects;
    const K::SpectralShape* shape;
  };
  struct Case {
    const char* what;
    int status;
    // Spoils the request (or the rig); the input, outputs and effects are the rig's.
    std::function<void(Request&, OfflineRig&, K::SpectralShape&)> spoil;
  };
  const Case cases[] = {
      {"no input", K::kOfflineMissing, [](Request& r, OfflineRig&, K::SpectralShape&) { r.input = nullptr; }},
      {"no output", K::kOfflineMissing, [](Request& r, OfflineRig&, K::SpectralShape&) { r.output = nullptr; }},
      {"no effects", K::kOfflineMissing, [](Request& r, OfflineRig&, K::SpectralShape&) { r.effects = nullptr; }},
      {"second output is the first", K::kOfflineMissing,
       [](Request& r, OfflineRig&, K::SpectralShape&) { r.second = r.output; }},
      {"output is the input", K::kOfflineMissing,
       [](Request& r, OfflineRig&, K::SpectralShape&) { r.output = r.input; }},
      {"no parameter set", K::kOfflineMissing,
       [](Request&, OfflineRig& rig, K::SpectralShape&) { rig.renderer->synthesisParameters = nullptr; }},
      {"empty input", K::kOfflineUnusableInput, [](Request& r, OfflineRig&, K::SpectralShape&) { r.input->Clear(); }},
      {"input at another rate", K::kOfflineUnusableInput,
       [](Request& r, OfflineRig&, K::SpectralShape&) { r.input->sampleRate = 22050; }},
      {"input without channels", K::kOfflineUnusableInput,
       [](Request& r, OfflineRig&, K::SpectralShape&) { r.input->channels = 0; }},
      {"shape without rows", K::kOfflineUnusableShape,
       [](Request&, OfflineRig&, K::SpectralShape& s) { s.rowCount = 0; }},
      {"shape without values", K::kOfflineUnusableShape,
       [](Request&, OfflineRig&, K::SpectralShape& s) { s.values = nullptr; }},
      {"shape times backwards", K::kOfflineUnusableShape,
       [&](Request&, OfflineRig&, K::SpectralShape& s) { s.times = backwards; }},
      {"shape frequencies out of order", K::kOfflineUnusableShape,
       [&](Request&, OfflineRig&, K::SpectralShape& s) { s.frequencies = unordered; }},
      {"shape frequency above Nyquist", K::kOfflineUnusableShape,
       [&](Request&, OfflineRig&, K::SpectralShape& s) { s.frequencies = beyond; }},
      {"shape value not a number", K::kOfflineUnusableShape,
       [&](Request&, OfflineRig&, K::SpectralShape& s) { s.values = notANumber; }},
      {"shape with too many frequencies", K::kOfflineUnusableShape,
       [](Request&, OfflineRig&, K::SpectralShape& s) { s.frequencyCount = K::kMostShapeFrequencies + 1; }},
      {"time stretch 0", K::kOfflineUnusableLength,
       [](Request&, OfflineRig& rig, K::SpectralShape&) {
         rig.effects.SetValue(VoiceEffectParameters::kTimeStretch, 0.0f, VoiceEffectParameters::kWholeCurvePosition);
       }},
      {"time stretch not a number", K::kOfflineUnusableLength,
       [](Request&, OfflineRig& rig, K::SpectralShape&) {
         rig.effects.SetValue(VoiceEffectParameters::kTimeStretch, NAN, VoiceEffectParameters::kWholeCurvePosition);
       }},
      {"time map beyond the longest output", K::kOfflineUnusableLength,
       [](Request&, OfflineRig& rig, K::SpectralShape&) {
         // 0.1 s of input over almost three hours of output.
         rig.map.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 100.0f, 0.0f, 3, 0, 0);
         rig.map.PointAt(0) = tkz::EnvelopePoint{0.0, 0.0f};
         rig.map.PointAt(1) = tkz::EnvelopePoint{10.0, 0.1f};
         rig.map.PointAt(2) = tkz::EnvelopePoint{11.0, 0.1f};
         rig.renderer->timeMap = &rig.map;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OfflineRig rig;
    auto input = HarmonicSound(220.0f, 0.1);
    NPW::CSoundIO output, second;
    const std::vector<float> before(300, 123.0f);
    for (NPW::CSoundIO* s : {&output, &second}) {
      s->storageMode = 2;
      s->WriteSamples(before.data(), 300, 0);
    }
    K::SpectralShape shape{2, times, 2, frequencies, values};
    Request r{input.get(), &output, &second, &rig.effects, &shape};
    c.spoil(r, rig, shape);
    SynthesisParameterSet* parameters = rig.renderer->synthesisParameters;
    const double duration = rig.parameters.duration;
    EXPECT_EQ(rig.renderer->RenderSoundBuffer(r.input, r.output, r.second, r.effects, r.shape), c.status);
    EXPECT_EQ(Samples(output), before);
    EXPECT_EQ(Samples(second), before);
    EXPECT_EQ(rig.parameters.duration, duration);
    EXPECT_EQ(rig.renderer->analysisRegion->FrameCount(), 0);
    rig.renderer->synthesisParameters = parameters;
  }
  // A renderer renders one sound: a second request is refused, also after an input too short to leave
  // analysed frames or output from the passes.
  for (double seconds : {0.4, 0.005}) {
    SCOPED_TRACE(seconds);
    OfflineRig rig;
    auto input = HarmonicSound(220.0f, seconds);
    NPW::CSoundIO output;
    ASSERT_EQ(rig.renderer->RenderSoundBuffer(input.get(), &output, nullptr, &rig.effects, nullptr), K::kOfflineDone);
    const std::vector<float> first = Samples(output);
    EXPECT_EQ(first.size(), static_cast<size_t>(input->sampleCount));
    EXPECT_EQ(rig.renderer->RenderSoundBuffer(input.get(), &output, nullptr, &rig.effects, nullptr),
              K::kOfflineRendererUsed);
    EXPECT_EQ(Samples(output), first);
  }
}


// The block loop of the block export, run over the frames the offline render analysed (same settings,
// same place between the channels), gives the same audio: the two differ only while the analysis was
// filling at the start, when the offline render's passes had fewer frames to look ahead to.
TEST(KlivRenderSoundBuffer, SoundsAsTheBlockLoopOverItsFrames) {
  // At higher pitches the passes need several runs per block and the output lags the input read, so
  // most of it is rendered after the analysis has ended, with runs without audio between the blocks;
  // there the two also differ slightly over the last quarter second (up to about 0.3 % of the peak).
  struct Case {
    float f0;
    double seconds;
    size_t settled;       // samples from where the two agree
    size_t unsettledEnd;  // samples before the end from where they may differ
  };
  for (const Case c : {Case{220.0f, 1.0, 4410, 0}, Case{660.0f, 2.0, 8820, 13230}}) {
    SCOPED_TRACE(c.f0);
    OfflineRig rig;
    auto input = HarmonicSound(c.f0, c.seconds);
    const Rendered offline = Render(rig, *input);
    ASSERT_EQ(offline.status, KLIVRenderer::kOfflineDone);
    OfflineRig loopRig;
    NPW::CSoundIO* sound = nullptr;
    KLIVRenderer& loop = *loopRig.renderer;
    loop.BindSample(256, rig.renderer->analysisRegion, &sound, &loopRig.effects);
    loop.settings[0].pan = rig.renderer->settings[0].pan;
    loop.endPosition = rig.renderer->endPosition;
    int blocks = 0;
    while (blocks < 1000 && loop.RenderAudioChunk(1.0f, 1.0f, 0, 0.0f, nullptr, nullptr) == 0) ++blocks;
    const std::vector<float> y = Samples(*sound);
    delete sound;
    // The loop delivers whole blocks, the last one padded with silence.
    ASSERT_GE(y.size(), offline.first.size());
    EXPECT_LT(y.size(), offline.first.size() + 256);
    double dot = 0.0, e1 = 0.0, e2 = 0.0, peak = 0.0, late = 0.0;
    const size_t settled = c.settled;
    const size_t agreedUntil = offline.first.size() - c.unsettledEnd;
    for (size_t i = 0; i < offline.first.size(); ++i) {
      const double a = offline.first[i], b = y[i];
      dot += a * b;
      e1 += a * a;
      e2 += b * b;
      peak = std::max(peak, std::fabs(a));
      if (i >= settled && i < agreedUntil) late = std::max(late, std::fabs(a - b));
    }
    EXPECT_GT(dot / std::sqrt(e1 * e2), 0.9999);
    EXPECT_LT(late, 0.002 * peak);
    for (size_t i = offline.first.size(); i < y.size(); ++i) EXPECT_EQ(y[i], 0.0f) << i;
  }
}

}  // namespace
}  // namespace kliv_test
