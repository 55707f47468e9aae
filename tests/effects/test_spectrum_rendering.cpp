#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <memory>
#include <vector>

#include <unistd.h>

#include "effect_template_writer.h"
#include "effects/voice_effect_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/region.h"

namespace {

using NPW::CEnvelope;
using NPW::CSMSFrame;
constexpr float kNyquist = 22050.0f;
constexpr int kBins = 513;
constexpr double kWhole = VoiceEffectParameters::kWholeCurvePosition;
const EffectTemplateFolders kNoTemplates{"/nonexistent/tkz/templates", "/nonexistent/tkz/templates/second"};

double Jitter(int64_t index) { return 1.0 + 0.001 * static_cast<double>(index % 7); }

// A frame of kBins bins: a flat noise spectrum at `floorDb` with a formant bump at `formantBin`, phases
// 0.01 x bin; with f0 > 0 also harmonics at multiples of f0 (-20 dB, falling) and -20 dB lobes around
// them (12 dB per bin squared).
std::unique_ptr<CSMSFrame> MakeFrame(float f0, double time, float floorDb = -40.0f, int formantBin = -1,
                                     int bins = kBins) {
  auto frame = std::make_unique<CSMSFrame>();
  frame->time = time;
  frame->pitch = f0;
  if (f0 > 0.0f) {
    const int count = static_cast<int>(kNyquist / f0) - 1;
    frame->AllocatePeaks(count, NPW::FrameBits::Peaks);
    for (int i = 0; i < count; ++i) {
      frame->peakFrequencies[i] = f0 * static_cast<float>(i + 1);
      frame->peakMagnitudes[i] = -20.0f - 0.5f * static_cast<float>(i);
      frame->peakPhases[i] = static_cast<float>(std::fmod(0.4 * i, 2.0 * M_PI));
    }
  }
  frame->AllocateEnvelope(bins, NPW::FrameBits::EnvelopeArrays, 1);
  const float binHz = kNyquist / static_cast<float>(bins - 1);
  for (int k = 0; k < bins; ++k) {
    float level = floorDb;
    if (formantBin >= 0) level += 30.0f * std::exp(-0.5f * std::pow((k - formantBin) / 4.0f, 2.0f));
    if (f0 > 0.0f) {
      const float h = k * binHz / f0;
      const float distance = (h - std::max(1.0f, std::round(h))) * f0 / binHz;
      level = std::max(level, -20.0f - 12.0f * distance * distance);
    }
    frame->envelopeMagnitudes[k] = level;
    frame->envelopePhases[k] = 0.01f * static_cast<float>(k);
  }
  return frame;
}

void Identity(CEnvelope& e) {
  e.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  e.SetValue(0.0, 0.0f);
  e.SetValue(1.0, 1.0f);
}

struct Renderer {
  explicit Renderer(float stereo = 0.0f, const EffectTemplateFolders& folders = kNoTemplates) {
    params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kStereoSynthesis, stereo, 0.0);
    params.SetValue(VoiceEffectParameters::kAmp, 1.0f, kWhole);
    params.SetValue(VoiceEffectParameters::kJXWLeadVoice, 1.0f, kWhole);
    params.SetValue(166, 1.0f, kWhole);  // unvoiced voices synthesised
    params.SetValue(7, 1.0f, kWhole);
    params.SetValue(8, 1.0f, kWhole);
    for (int k = 0; k < 4; ++k) params.SetValue(194 + 10 * k, 0.0f, kWhole);
    processor = std::make_unique<CVoiceEffectProcessor>(&params, folders);
    Identity(timbre);
    sine.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
    sine.SetValue(kWhole, 0.0f);
  }

  CVoiceEffectProcessor::SpectrumStageInput Input(float pitch, float factor = 1.0f) {
    CVoiceEffectProcessor::SpectrumStageInput in;
    in.nyquist = kNyquist;
    in.inPitch = pitch;
    in.pitchFactor = factor;
    in.timbreMap = &timbre;
    in.sineShape = &sine;
    in.jitterAt = Jitter;
    return in;
  }

  // One frame as the per-frame transformation hands it on: the voiced history kept, the counter moved.
  void Render(CSMSFrame& frame, const CVoiceEffectProcessor::SpectrumStageInput& in, CSMSFrame* choir = nullptr) {
    auto& history = processor->histories[0];
    std::rotate(history.begin(), history.begin() + 1, history.end());
    history.back() = in.inPitch;
    processor->voicedCount = in.inPitch > 0.0f ? processor->voicedCount + 1 : 0;
    processor->RenderFrameSpectrum(&frame, choir, in);
    ++processor->frameCounter;
  }

  VoiceEffectParameters params;
  std::unique_ptr<CVoiceEffectProcessor> processor;
  CEnvelope timbre, sine;
};

float Magnitude(const CSMSFrame& frame, int k) { return std::hypot(frame.envelopeMagnitudes[k], frame.envelopePhases[k]); }

int LoudestBin(const CSMSFrame& frame, int from, int to) {
  int best = from;
  for (int k = from; k < to; ++k) {
    if (Magnitude(frame, k) > Magnitude(frame, best)) best = k;
  }
  return best;
}

TEST(SpectrumRendering, VoicedLeadKeepsItsHarmonicsAndScalesThePitch) {
  Renderer r;
  auto frame = MakeFrame(220.5f, 0.0, -90.0f);
  r.Render(*frame, r.Input(220.5f, 1.5f));
  EXPECT_FLOAT_EQ(frame->pitch, 220.5f * 1.5f);
  EXPECT_EQ(r.processor->lastFactors[0], 1.5f);
  EXPECT_EQ(r.processor->lastFactors[1], 1.0f);
  // The lead now sounds at 330.75 Hz: bins near its second harmonic carry energy, the source's second
  // harmonic bin far less.
  const double binHz = kNyquist / (kBins - 1);
  const int h2 = static_cast<int>(std::lround(2 * 330.75 / binHz));
  const int loudest = LoudestBin(*frame, h2 - 3, h2 + 4);
  EXPECT_NEAR(loudest, h2, 1);
  EXPECT_GT(Magnitude(*frame, loudest), 10.0f * Magnitude(*frame, static_cast<int>(std::lround(441.0 / binHz))));
  for (int k = 0; k < kBins; ++k) ASSERT_TRUE(std::isfinite(frame->envelopeMagnitudes[k]));
  EXPECT_EQ(r.processor->lastFrameTime, 0.0);
  EXPECT_EQ(r.processor->frameTimeHistory[4], 0.0);
}

// An extra voice is heard k frames after the frame it was rendered from; the lead off gives silence.
TEST(SpectrumRendering, ExtraVoicesSoundThroughTheDelayedRing) {
  for (int k = 0; k < 4; ++k) {
    Renderer r;
    r.params.SetValue(VoiceEffectParameters::kJXWLeadVoice, 0.0f, kWhole);
    r.params.SetValue(194 + 10 * k, 1.0f, kWhole);
    r.params.SetValue(196 + 10 * k, 1.0f, kWhole);
    std::vector<double> energy;
    for (int i = 0; i < 6; ++i) {
      auto frame = MakeFrame(220.5f, 0.01 * i);
      auto in = r.Input(220.5f);
      in.ratio = {0.0f, 0.0f, 0.0f, 0.0f};
      in.ratio[static_cast<size_t>(k)] = i == 0 ? 1.25f : 0.0f;  // only the first frame has the voice
      r.Render(*frame, in);
      double e = 0.0;
      for (int b = 0; b < kBins; ++b) e += Magnitude(*frame, b);
      energy.push_back(e);
    }
    for (int i = 0; i < 6; ++i) {
      if (i == k) {
        EXPECT_GT(energy[static_cast<size_t>(i)], 1.0) << k;
      } else {
        EXPECT_EQ(energy[static_cast<size_t>(i)], 0.0) << k << " " << i;
      }
    }
  }
}

TEST(SpectrumRendering, UnvoicedWithoutVoicesGivesOnlyTheDueDelayedSlot) {
  Renderer r;
  r.params.SetValue(VoiceEffectParameters::kJXWLeadVoice, 0.0f, kWhole);
  auto& re = r.processor->delayedSpectra[0];
  auto& im = r.processor->delayedSpectra[1];
  re[10] = 3.0f;
  im[10] = -4.0f;
  auto frame = MakeFrame(0.0f, 0.0);
  r.Render(*frame, r.Input(0.0f));
  for (int k = 0; k < kBins; ++k) {
    ASSERT_EQ(frame->envelopeMagnitudes[k], k == 10 ? 3.0f : 0.0f) << k;
    ASSERT_EQ(frame->envelopePhases[k], k == 10 ? -4.0f : 0.0f) << k;
  }
  for (float f : r.processor->lastFactors) EXPECT_EQ(f, -1.0f);
  // The slot came back zeroed at the end of the ring.
  EXPECT_EQ(r.processor->delayedSpectra[2 * 11][10], 0.0f);
  EXPECT_EQ(frame->pitch, 0.0f);
}

// Without unvoiced synthesis the lead is practically silent while the extra voices keep -100 dB times
// their gain (voice 0 renders into the slot that is due in the same frame).
TEST(SpectrumRendering, UnvoicedSynthesisOff) {
  for (float voice : {0.0f, 1.0f}) {
    Renderer r;
    r.params.SetValue(166, 0.0f, kWhole);
    r.params.SetValue(194, voice, kWhole);
    r.params.SetValue(196, 2.0f, kWhole);
    auto frame = MakeFrame(0.0f, 0.0);
    r.Render(*frame, r.Input(0.0f));
    const float expected = voice != 0.0f ? NPW::DbToAmplitude(-100.0f) * 2.0f : 0.0f;
    for (int k = 0; k < kBins; ++k) ASSERT_NEAR(Magnitude(*frame, k), expected, 1e-3f) << voice << " " << k;
  }
}

// An octave up in a frame without pitch reads the shape at 0.8 x: the formant moves up by 1.25.
TEST(SpectrumRendering, UnvoicedFormantsMoveWithTheTransposition) {
  Renderer r;
  const int formant = 160;
  auto frame = MakeFrame(0.0f, 0.0, -60.0f, formant);
  auto in = r.Input(0.0f, 2.0f);
  in.inPitch = 0.0f;
  r.Render(*frame, in);
  const int loudest = LoudestBin(*frame, 1, kBins);
  EXPECT_NEAR(loudest, formant * 1.25, 3.0);
}

// Frames at one time again turn the lead's unvoiced phases by 2, 3, ... up to 6 times.
TEST(SpectrumRendering, RepeatedFramesMultiplyTheUnvoicedPhases) {
  Renderer r;
  const int bin = 40;
  const float phase = 0.01f * bin;
  for (int i = 0; i < 8; ++i) {
    auto frame = MakeFrame(0.0f, 0.5);
    r.Render(*frame, r.Input(0.0f));
    const float expected = phase * static_cast<float>(std::min(i, 5) + 1);
    const float got = std::atan2(frame->envelopePhases[bin], frame->envelopeMagnitudes[bin]);
    EXPECT_NEAR(std::remainder(got - expected, 2.0 * M_PI), 0.0, 1e-4) << i;
  }
}

// In stereo mode the six choir voices replace the lead; a voice with delay 0 and one with delay 1 both
// sound in the current frame.
TEST(SpectrumRendering, ChoirVoicesWithDelayZeroAndOneSoundNow) {
  for (int delay : {0, 1, 2}) {
    Renderer r(1.0f);
    ASSERT_EQ(r.processor->choirVoices.size(), 6u);
    for (auto& v : r.processor->choirVoices) v.gain = 0.0f;
    ChoirVoice& voice = r.processor->choirVoices[2];
    voice.gain = 1.0f;
    voice.weightA = 1.0;
    voice.delay = delay;
    Identity(voice.formantWarp);
    auto frame = MakeFrame(0.0f, 0.0);
    r.Render(*frame, r.Input(0.0f));
    const bool now = delay <= 1;
    EXPECT_EQ(Magnitude(*frame, 100) > 1.0f, now) << delay;
    auto next = MakeFrame(0.0f, 0.01);
    voice.gain = 0.0f;
    r.Render(*next, r.Input(0.0f));
    EXPECT_EQ(Magnitude(*next, 100) > 1.0f, delay == 2) << delay;
  }
}

// Robot at pan 0.5 adds half the amplitude to the real and the imaginary part of every bin.
TEST(SpectrumRendering, RobotWithHalfPanning) {
  Renderer reference, robot;
  for (Renderer* r : {&reference, &robot}) {
    r->params.SetValue(VoiceEffectParameters::kJXWLeadVoice, 0.0f, kWhole);
    r->params.SetValue(189, 0.5f, kWhole);
  }
  auto plain = MakeFrame(220.5f, 0.0);
  auto robotic = MakeFrame(220.5f, 0.0);
  reference.Render(*plain, reference.Input(220.5f));
  auto in = robot.Input(220.5f);
  in.robot = 1.0f;
  robot.Render(*robotic, in);
  const int bin = 300;  // above 1500 Hz: no low cut
  const double x = static_cast<double>(bin) / (kBins - 1);
  const float shape = robot.processor->spectralShape.GetValue(x);
  const float a = NPW::DbToAmplitude(shape + 5.0f) * 0.5f;
  EXPECT_NEAR(robotic->envelopeMagnitudes[bin] - plain->envelopeMagnitudes[bin], a, a * 1e-4f);
  EXPECT_NEAR(robotic->envelopePhases[bin] - plain->envelopePhases[bin], a, a * 1e-4f);
}

// The whisper component reads the breathy template's frames 170 .. 344; without the template it is
// left out. The template's spectra have fewer bins than the frame: each bin reads the template's bin
// at its frequency.
TEST(SpectrumRendering, WhisperFromTheBreathyTemplate) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tkz_render_templates_" + std::to_string(::getpid()));
  ASSERT_TRUE(effect_template_writer::WriteEffectTemplates(folder.string()));
  Renderer without;
  Renderer with(0.0f, EffectTemplateFolders{folder.string(), (folder / "second").string()});
  ASSERT_EQ(without.processor->breathyRegion, nullptr);
  ASSERT_NE(with.processor->breathyRegion, nullptr);
  ASSERT_GE(with.processor->breathyRegion->FrameCount(), 345);
  for (Renderer* r : {&without, &with}) {
    r->params.SetValue(VoiceEffectParameters::kJXWLeadVoice, 0.0f, kWhole);
    for (int i = 0; i < 3; ++i) {
      auto frame = MakeFrame(220.5f, 0.01 * i, -90.0f);
      auto in = r->Input(220.5f);
      in.whisper = 1.0f;
      r->Render(*frame, in);
      double low = 0.0, high = 0.0;
      for (int k = 0; k < kBins; ++k) {
        ASSERT_TRUE(std::isfinite(frame->envelopeMagnitudes[k]) && std::isfinite(frame->envelopePhases[k]));
        (k < kBins / 8 ? low : high) += Magnitude(*frame, k);
      }
      if (r == &without) {
        EXPECT_EQ(low + high, 0.0) << i;
      } else {
        EXPECT_GT(low, 0.0) << i;
        EXPECT_GT(high, 0.0) << i;
      }
    }
  }
  std::filesystem::remove_all(folder);
}

// A frame with more bins than the accumulators hold is left as it is; so is one without a spectrum.
TEST(SpectrumRendering, OversizedFramesAreLeftAlone) {
  Renderer r;
  auto frame = MakeFrame(0.0f, 0.0, -40.0f, -1, CVoiceEffectProcessor::kSpectrumBins + 1);
  r.Render(*frame, r.Input(0.0f));
  EXPECT_EQ(frame->envelopeMagnitudes[5], -40.0f);
  CSMSFrame empty;
  r.processor->RenderFrameSpectrum(&empty, nullptr, r.Input(200.0f));
  EXPECT_EQ(empty.envelopeCount, 0);
}

TEST(SpectrumRendering, ComplexEnvelopeToLevels) {
  CSMSFrame frame;
  frame.AllocateEnvelope(3, NPW::FrameBits::EnvelopeArrays, 1);
  frame.envelopeMagnitudes[0] = 0.0f;
  frame.envelopePhases[0] = 32768.0f;
  frame.envelopeMagnitudes[1] = -3276.8f;
  frame.envelopePhases[1] = 0.0f;
  CVoiceEffectProcessor::ComplexEnvelopeToLevels(frame);
  EXPECT_NEAR(frame.envelopeMagnitudes[0], 0.0f, 1e-4f);
  EXPECT_NEAR(frame.envelopePhases[0], M_PI / 2, 1e-6);
  EXPECT_NEAR(frame.envelopeMagnitudes[1], -20.0f, 1e-4f);
  EXPECT_NEAR(frame.envelopePhases[1], M_PI, 1e-6);
  EXPECT_EQ(frame.envelopeMagnitudes[2], -200.0f);
  EXPECT_EQ(frame.envelopePhases[2], 0.0f);
}

}  // namespace
