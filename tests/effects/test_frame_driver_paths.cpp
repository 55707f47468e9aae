#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "effect_template_writer.h"
#include "effects/voice_effect_processor.h"
#include "kliv/voice_effect_parameters.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"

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

// A second of a 200 Hz harmonic voice through ProcessFrame in SPP mode, hop by hop; the hops' samples.
std::vector<int16_t> Sing(VoiceEffectParameters& params) {
  CVoiceEffectProcessor processor(&params, Templates());
  std::unique_ptr<NPW::CSMSGenericTrack> track(
      effect_template_writer::WithSpectra(effect_template_writer::Harmonic(200.0, 1.2)));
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
  EXPECT_EQ(Sing(params), samples);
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
  }
}

}  // namespace
