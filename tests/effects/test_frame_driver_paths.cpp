#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "effect_template_writer.h"
#include "effects/voice_effect_processor.h"
#include "kliv/voice_effect_parameters.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "platform/random.h"
#include "support/yin_pitch.h"

namespace {

using NPW::CSMSFrame;
constexpr double kWhole = VoiceEffectParameters::kWholeCurvePosition;

// The generated templates, written once for this program.
const EffectTemplateFolders& Templates() {
  static const EffectTemplateFolders folders = [] {
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("tkz_driver_paths_templates_" + std::to_string(::getpid()));
    effect_template_writer::WriteEffectTemplates(root.string());
    return EffectTemplateFolders{root.string(), (root / "second").string()};
  }();
  return folders;
}

double Rms(const std::vector<int16_t>& x, size_t begin, size_t end) {
  double s = 0.0;
  for (size_t i = begin; i < end; ++i) s += static_cast<double>(x[i]) * x[i];
  return end > begin ? std::sqrt(s / static_cast<double>(end - begin)) : 0.0;
}

// The frames' peaks as the processor's harmonic model reads them, peak i being harmonic i + 1: the
// generated track's empty slot at 0 Hz is dropped.
NPW::CSMSGenericTrack* HarmonicsFromTheFundamental(NPW::CSMSGenericTrack* track) {
  for (int32_t r = 0; r < track->RegionCount(); ++r) {
    NPW::CSMSRegion* region = track->RegionAt(r);
    for (int32_t i = 0; i < region->FrameCount(); ++i) {
      CSMSFrame& frame = *region->FrameAt(i);
      if (frame.peakCount < 2 || frame.peakFrequencies[0] != 0.0f) continue;
      for (int32_t k = 1; k < frame.peakCount; ++k) {
        frame.peakFrequencies[k - 1] = frame.peakFrequencies[k];
        frame.peakMagnitudes[k - 1] = frame.peakMagnitudes[k];
        frame.peakPhases[k - 1] = frame.peakPhases[k];
      }
      --frame.peakCount;
    }
  }
  return track;
}

// A second of a 200 Hz harmonic voice through ProcessFrame in SPP mode, hop by hop; the hops' samples.
// The construction draws its phase deviations from this thread's generator: it starts every run from
// the same state, so that runs can be compared.
std::vector<int16_t> Sing(VoiceEffectParameters& params, bool fromTheFundamental = false, double hz = 200.0) {
  tkz::platform::SeedRandom(1);
  CVoiceEffectProcessor processor(&params, Templates());
  std::unique_ptr<NPW::CSMSGenericTrack> track(
      effect_template_writer::WithSpectra(effect_template_writer::Harmonic(hz, 1.2)));
  if (fromTheFundamental) HarmonicsFromTheFundamental(track.get());
  std::vector<int16_t> samples;
  CSMSFrame frame;
  const int hops = static_cast<int>(1.0 / processor.framePeriod);
  for (int i = 0; i < hops; ++i) {
    const double t = i * processor.framePeriod;
    CSMSFrame* source = nullptr;
    track->FindFrameAtTime(t, &source, nullptr, nullptr);
    source->CopyTo(frame, NPW::FullComponentMask, 1);
    frame.time = t;
    processor.ProcessFrame(&frame, nullptr, 22050.0f, 0, nullptr);
    samples.insert(samples.end(), processor.outputSamples.begin(), processor.outputSamples.begin() + processor.hopSize);
  }
  return samples;
}

// The same voice through the track driver, its hops collected as they are delivered.
std::vector<int16_t> SingTrack(VoiceEffectParameters& params, double hz) {
  tkz::platform::SeedRandom(1);
  CVoiceEffectProcessor processor(&params, Templates());
  std::unique_ptr<NPW::CSMSGenericTrack> track(HarmonicsFromTheFundamental(
      effect_template_writer::WithSpectra(effect_template_writer::Harmonic(hz, 1.2))));
  std::vector<int16_t> samples;
  processor.hopSink.user = &samples;
  processor.hopSink.deliver = [](void* user, const CVoiceEffectProcessor& p) {
    auto* out = static_cast<std::vector<int16_t>*>(user);
    out->insert(out->end(), p.outputSamples.begin(), p.outputSamples.begin() + p.hopSize);
  };
  processor.ProcessTrack(track.get(), nullptr, nullptr);
  return samples;
}

// The lead voice transposed through both drivers: 1.5 raises the steady voice by a fifth (702 cents), 1
// keeps it. The voice is at 400 Hz so that its harmonics stand apart in the 257-bin spectra (a region
// moved from a 200 Hz voice would carry its neighbours' lobes along).
TEST(FrameDriverPaths, LeadTranspositionRaisesThePitch) {
  constexpr double kHz = 400.0;
  for (bool track : {false, true}) {
    for (float w : {1.0f, 1.5f}) {
      VoiceEffectParameters params;
      params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
      params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
      params.SetValue(VoiceEffectParameters::kJXWLeadVoicePitchTransposition, w, kWhole);
      const std::vector<int16_t> samples = track ? SingTrack(params, kHz) : Sing(params, true, kHz);
      ASSERT_GT(samples.size(), 20000u) << track;
      const size_t begin = samples.size() / 4, end = samples.size() * 3 / 4;
      EXPECT_GT(Rms(samples, begin, end), 30.0) << w << " " << track;
      const std::span<const int16_t> steady(samples.data() + begin, end - begin);
      const double f0 = tkz::test::YinMedianPitch(steady, 44100.0, 80.0, 1000.0, 2048, 512);
      EXPECT_NEAR(tkz::test::CentsBetween(f0, kHz), 1200.0 * std::log2(w), 10.0) << w << " " << track << " " << f0;
    }
  }
}

// The level (dB) of the sinusoid at hz in the samples, by correlation with it.
double LineLevel(std::span<const int16_t> x, double hz) {
  double re = 0.0, im = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double phase = 2.0 * M_PI * hz * static_cast<double>(i) / 44100.0;
    re += x[i] * std::cos(phase);
    im += x[i] * std::sin(phase);
  }
  return 20.0 * std::log10(std::hypot(re, im) / static_cast<double>(x.size()) + 1e-9);
}

// The pulse path and the whisper component through the frame driver with the generated templates give
// audio; the pulse path's lines are the source's harmonics, with nothing at half the source pitch.
TEST(FrameDriverPaths, PulsePathAndWhisperGiveAudio) {
  constexpr double kHz = 400.0;
  constexpr uint32_t kWhisper = 155;
  struct Case {
    const char* name;
    uint32_t id;
    float value;
  };
  for (const Case& c : {Case{"pulse", VoiceEffectParameters::kPulseSynthesis, 1.0f}, Case{"whisper", kWhisper, 0.5f}}) {
    VoiceEffectParameters params;
    params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
    params.SetValue(c.id, c.value, kWhole);
    const std::vector<int16_t> samples = Sing(params, true, kHz);
    ASSERT_GT(samples.size(), 20000u) << c.name;
    const size_t begin = samples.size() / 4, end = samples.size() * 3 / 4;
    EXPECT_GT(Rms(samples, begin, end), 30.0) << c.name;
    if (c.id == VoiceEffectParameters::kPulseSynthesis) {
      const std::span<const int16_t> steady(samples.data() + begin, end - begin);
      EXPECT_GT(LineLevel(steady, kHz), LineLevel(steady, kHz / 2.0) + 30.0);
      EXPECT_GT(LineLevel(steady, 2.0 * kHz), LineLevel(steady, 1.5 * kHz) + 30.0);
    }
  }
}

// A run on a thread of its own: its generator and the pulse path's first-call seeding start afresh.
std::vector<int16_t> OnFreshThread(VoiceEffectParameters& params) {
  std::vector<int16_t> samples;
  std::thread run([&] { samples = Sing(params); });
  run.join();
  return samples;
}

// SPP mode without the pulse path: the frame's levels and phases, rendered and synthesised from its
// envelope, give 16-bit audio at the source pitch.
TEST(FrameDriverPaths, SppEnvelopeSynthesisSingsAtTheSourcePitch) {
  VoiceEffectParameters params;
  params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
  params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
  const std::vector<int16_t> samples = Sing(params, true);
  ASSERT_GT(samples.size(), 20000u);
  const size_t begin = samples.size() / 4, end = samples.size() * 3 / 4;
  EXPECT_GT(Rms(samples, begin, end), 30.0);
  const std::span<const int16_t> steady(samples.data() + begin, end - begin);
  const double f0 = tkz::test::YinMedianPitch(steady, 44100.0, 80.0, 1000.0, 2048, 512);
  ASSERT_GT(f0, 0.0);
  EXPECT_NEAR(tkz::test::CentsBetween(f0, 200.0), 0.0, 10.0);
}

// SPP mode with the pulse path: the noise block the path shapes is gated at the pulse rate into every
// hop; the hops are non-silent 16-bit audio, the same on a second run (seed 23).
TEST(FrameDriverPaths, PulsePathGivesAudio) {
  VoiceEffectParameters params;
  params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
  params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
  params.SetValue(VoiceEffectParameters::kPulseSynthesis, 1.0f, 0.0);
  const std::vector<int16_t> samples = Sing(params);
  ASSERT_GT(samples.size(), 20000u);
  const size_t begin = samples.size() / 4, end = samples.size() * 3 / 4;
  EXPECT_GT(Rms(samples, begin, end), 30.0);
  EXPECT_EQ(OnFreshThread(params), OnFreshThread(params));
}

// A track resynthesised as a pulse train: one hop per frame period over the selection, each handed to
// the hop sink.
TEST(FrameDriverPaths, PulseTrainResynthesisOfATrack) {
  for (float w : {1.0f, 1.5f}) {
    VoiceEffectParameters params;
    params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
    params.SetValue(185, w, kWhole);
    params.SetValue(VoiceEffectParameters::kEndSelectionTime, 1.0f, 0.0);
    CVoiceEffectProcessor processor(&params, Templates());
    std::unique_ptr<NPW::CSMSGenericTrack> track(
        effect_template_writer::WithSpectra(effect_template_writer::Harmonic(200.0, 1.2)));
    std::vector<int16_t> samples;
    processor.hopSink.user = &samples;
    processor.hopSink.deliver = [](void* user, const CVoiceEffectProcessor& p) {
      auto* out = static_cast<std::vector<int16_t>*>(user);
      out->insert(out->end(), p.outputSamples.begin(), p.outputSamples.begin() + p.hopSize);
    };
    processor.ResynthesizeTrack(track.get(), nullptr);
    EXPECT_NEAR(static_cast<double>(samples.size()) / processor.hopSize, 1.0 / processor.framePeriod, 2.0) << w;
    EXPECT_EQ(processor.outputPosition, static_cast<int32_t>(samples.size()));
    // The rendered pulses are heard.
    const size_t begin = samples.size() / 4, end = samples.size() * 3 / 4;
    EXPECT_GT(Rms(samples, begin, end), 30.0) << w;
  }
}

}  // namespace
