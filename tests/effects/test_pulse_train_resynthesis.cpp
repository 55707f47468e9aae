#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "effect_template_writer.h"
#include "effects/voice_effect_processor.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/analysis/analysis_settings.h"
#include "npw/analysis/spectral_analysis_driver.h"
#include "npw/base/envelope.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"

namespace {

using NPW::CEnvelope;
using NPW::CSMSFrame;
constexpr double kWhole = VoiceEffectParameters::kWholeCurvePosition;
const EffectTemplateFolders kNoTemplates{"/nonexistent/tkz/templates", "/nonexistent/tkz/templates/second"};

// A steady harmonic track (frames with 257-bin spectra) of `seconds`; `pitch` 0 makes every frame
// unvoiced, `offset134` sets the frames' phase-offset estimate (feature 134, radians), `settled` their
// features 11 .. 24.
std::unique_ptr<NPW::CSMSGenericTrack> Track(double hz, double seconds, float offset134 = 0.0f, float settled = 0.0f,
                                              bool voiced = true) {
  std::unique_ptr<NPW::CSMSGenericTrack> track(
      effect_template_writer::WithSpectra(effect_template_writer::Harmonic(hz, seconds)));
  NPW::CSMSRegion* region = track->RegionAt(0);
  for (int32_t i = 0; i < region->FrameCount(); ++i) {
    CSMSFrame& f = *region->FrameAt(i);
    f.featureBlock->Word(134) = offset134;
    for (int w = 11; w <= 24; ++w) f.featureBlock->Word(w) = settled;
    if (!voiced) f.pitch = -FLT_MAX;
  }
  return track;
}

struct Resynthesis {
  explicit Resynthesis(const EffectTemplateFolders& folders = kNoTemplates) {
    params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);  // loads the templates
    params.SetValue(185, 1.0f, kWhole);
    processor = std::make_unique<CVoiceEffectProcessor>(&params, folders);
    frame.AllocateEnvelope(257, NPW::FrameBits::EnvelopeArrays, 1);
  }
  void Map(const NPW::CSMSGenericTrack& track, double length) {
    processor->BuildResynthesisTimeMap(track, 0.0, length, timeMap);
  }
  double Energy() const {
    double e = 0.0;
    for (int i = 0; i < frame.envelopeCount; ++i) e += std::hypot(frame.envelopeMagnitudes[i], frame.envelopePhases[i]);
    return e;
  }
  VoiceEffectParameters params;
  std::unique_ptr<CVoiceEffectProcessor> processor;
  CEnvelope timeMap;
  CSMSFrame frame;
};

TEST(PulseTrainResynthesis, TimeMapStepsStretchesAndEnds) {
  auto settledTrack = Track(200.0, 1.0, 0.0f, 0.0f);
  auto freeTrack = Track(200.0, 1.0, 0.0f, -1000.0f);
  for (float stretch : {1.0f, 2.0f}) {
    for (bool settled : {true, false}) {
      Resynthesis r;
      if (stretch != 1.0f) r.params.SetValue(108, stretch, kWhole);
      r.processor->BuildResynthesisTimeMap(settled ? *settledTrack : *freeTrack, 0.0, 0.5, r.timeMap);
      const double period = r.processor->framePeriod;
      // Across settled features (a transient) there is no stretching.
      const double step = settled ? period : period / stretch;
      for (int k = 1; k < 5; ++k) {
        EXPECT_NEAR(r.timeMap.GetValue(k * period * 0.001) * 1000.0, k * step, 1e-6) << stretch << settled << k;
      }
      // The last point maps 1000 s of output to the selection's length.
      const int last = r.timeMap.GetPointCount() - 1;
      EXPECT_EQ(r.timeMap.PointAt(last).position, 1.0);
      EXPECT_NEAR(r.timeMap.PointAt(last).value, 0.5 * 0.001 + 1e-8, 1e-9);
    }
  }
}

// The first pulse lies where feature 134, the phase-offset estimate, puts the pulse within the period:
// pi / 2 (a quarter turn) a quarter period before the frame, -pi / 2 (three quarters) a quarter after; a
// word that is no number (NaN, +-inf) at the frame itself. Later ones one target period apart (twice as
// dense at W = 2).
TEST(PulseTrainResynthesis, PulsePlacement) {
  struct Case {
    float offset, w;
    double firstPeriods;
  };
  const float quarter = static_cast<float>(M_PI / 2.0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& c : {Case{quarter, 1.0f, -0.25}, Case{-quarter, 1.0f, 0.25}, Case{quarter, 2.0f, -0.25},
                        Case{nan, 1.0f, 0.0}, Case{inf, 1.0f, 0.0}, Case{-inf, 1.0f, 0.0}}) {
    auto track = Track(200.0, 1.0, c.offset);
    Resynthesis r;
    r.params.SetValue(185, c.w, kWhole);
    r.Map(*track, 1.0);
    r.processor->frameCounter = 10;
    const double t = 10 * r.processor->framePeriod;
    const float pitch = r.processor->RenderPulseTrainSpectrum(r.timeMap, *track, r.frame, t);
    EXPECT_NEAR(pitch, 200.0f, 0.01f);
    const auto& times = r.processor->choirTemplateTimes;
    ASSERT_GE(r.processor->choirPulseCount, 3);
    EXPECT_NEAR(times[0], t + c.firstPeriods / 200.0, 1e-6) << c.offset;
    for (int k = 1; k < r.processor->choirPulseCount; ++k) EXPECT_NEAR(times[k] - times[k - 1], 1.0 / (200.0 * c.w), 1e-4);
    EXPECT_GT(r.Energy(), 0.0);
  }
}

// The project's analysis of 0.6 s of a 220 Hz tone at 44.1 kHz (eight harmonics, the k-th at 1 / k).
struct AnalysedTone {
  static constexpr double kHz = 220.0;
  static constexpr int kRate = 44100;
  AnalysedTone() {
    settings->scalars.channel106 = 4;
    for (size_t i = 0; i < samples.size(); ++i) {
      double x = 0.0;
      for (int h = 1; h <= 8; ++h) x += std::sin(2.0 * M_PI * h * kHz * static_cast<double>(i) / kRate) / h;
      samples[i] = static_cast<float>(1000.0 * x);
    }
    NPW::AnalysisBuffer buffer{samples.data(), static_cast<int>(samples.size()), kRate};
    EXPECT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), NPW::CSMSAnalysis::kDone);
  }
  NPW::CSMSGenericTrack* Track() const { return analysis.track; }
  const std::unique_ptr<SynthesisParameterSet> settings = analysis_test::Defaults();
  std::vector<float> samples = std::vector<float>(static_cast<size_t>(0.6 * kRate));
  NPW::CSMSAnalysis analysis{kRate, settings.get()};
  NPW::CSMSCollection collection;
};

// Feature 134 has two writers: the analysis leaves the level of the first peak / 10 there (about -3 for
// this tone), the frame transformation its phase-offset estimate in radians (ProcessTrack hands it back
// to the track's frames it steps on). Read as that estimate, v = word / 2 pi wrapped into [0, 1), the
// word of either places a new train's first pulse within half a period of the frame. Read as the
// position v itself, the analysed word put the first pulse 3 periods after the frame, so that the run's
// first periods had no pulse, and an estimate of 3 pi / 2 (4.71), 3.7 periods before it.
TEST(PulseTrainResynthesis, TheFirstPulseLiesWithinHalfAPeriodWhicheverWriterFilledTheWord) {
  AnalysedTone tone;
  ASSERT_NE(tone.Track(), nullptr);
  NPW::CSMSAnalysis& analysis = tone.analysis;

  // A fresh train at frames 20, 25 .. 60 of the track: the first pulse where the source frame's word puts
  // it, within half a period. Returns how many of the words lie outside [0, 1).
  auto firstPulses = [](const NPW::CSMSGenericTrack& track, const char* writer) {
    int outsideAPeriod = 0;
    for (int k = 20; k <= 60; k += 5) {
      Resynthesis r;
      r.Map(track, 0.5);
      r.processor->frameCounter = k;
      const double t = k * r.processor->framePeriod;
      const float pitch = r.processor->RenderPulseTrainSpectrum(r.timeMap, track, r.frame, t);
      EXPECT_NEAR(pitch, 220.0f, 1.0f) << writer << " " << k;
      const CSMSFrame* frame = r.processor->heldSourceFrame;
      if (frame == nullptr || !frame->featureBlock || r.processor->choirPulseCount < 1) {
        ADD_FAILURE() << writer << " " << k << ": no source frame with features, or no pulse";
        continue;
      }
      const double word = frame->featureBlock->Word(134);
      outsideAPeriod += word < 0.0 || word >= 1.0 ? 1 : 0;
      const double turns = word / (2.0 * M_PI);
      const double v = turns - std::floor(turns);
      const double first = r.processor->choirTemplateTimes[0];
      EXPECT_NEAR(first, t + ((v >= 0.5 ? 1.0 : 0.0) - v) / pitch, 1e-6) << writer << " " << k << ": " << word;
      EXPECT_LE(std::fabs(first - t) * pitch, 0.5 + 1e-6) << writer << " " << k << ": " << word;
    }
    return outsideAPeriod;
  };

  // The analysis's words: the level of the first peak / 10.
  const std::vector<CSMSFrame*> analysed = analysis_test::TrackFrames(*analysis.track);
  ASSERT_FALSE(analysed.empty());
  const CSMSFrame& middle = *analysed[analysed.size() / 2];
  ASSERT_TRUE(middle.featureBlock);
  EXPECT_NEAR(middle.featureBlock->Word(134), -3.0f, 0.5f);
  EXPECT_GT(firstPulses(*analysis.track, "analysis"), 0) << "the analysed words are no positions";

  // The frame transformation's words: its phase-offset estimates (radians), handed back to the track.
  VoiceEffectParameters params;
  params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
  params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
  CVoiceEffectProcessor processor(&params, kNoTemplates);
  std::vector<float> levels;
  for (const CSMSFrame* frame : analysed) levels.push_back(frame->featureBlock ? frame->featureBlock->Word(134) : 0.0f);
  ASSERT_EQ(processor.ProcessTrack(analysis.track, nullptr, nullptr), 0);
  size_t estimates = 0;
  for (size_t i = 0; i < analysed.size(); ++i) {
    const float word = analysed[i]->featureBlock->Word(134);
    if (word == levels[i]) continue;  // a frame the transformation's steps passed by
    ++estimates;
    EXPECT_GE(word, 0.0f) << i;  // a phase, wrapped into [0, 2 pi)
    EXPECT_LT(word, 2.0 * M_PI) << i;
  }
  EXPECT_GT(estimates, analysed.size() / 2);
  EXPECT_GT(firstPulses(*analysis.track, "transformation"), 0) << "the estimates are no positions";
}

// The analysed tone resynthesised from a voiced frame on, as a caller runs it, sounds from its first
// period: the first pulse lies within one period of the run's start whatever the analysis left in
// feature 134. The frame driver's overlap-add hands out each hop one hop late (the first hop is the half
// window before the run's first frame), so the run's first period is output samples hop .. hop + P, P the
// period of the track's pitch there. Each of the first two periods carries at least half the level of the
// steady periods after them. Read as the position itself, the analysed word (about -3) put the first
// pulse 3 periods after the start: the run's first period was silent, its second nearly so.
TEST(PulseTrainResynthesis, AResynthesisedToneSoundsFromItsFirstPeriod) {
  AnalysedTone tone;
  NPW::CSMSGenericTrack* track = tone.Track();
  ASSERT_NE(track, nullptr);
  // Spectra from the frames' own peaks, brought down from the analysis's levels (the first harmonic at
  // +31 dB) to the test voice's (about -19 dB) so that the output stays within 16 bits.
  for (CSMSFrame* frame : analysis_test::TrackFrames(*track)) {
    for (int32_t i = 0; i < frame->peakCount; ++i) frame->peakMagnitudes[i] -= 50.0f;
  }
  effect_template_writer::WithSpectra(track);
  for (double begin : {0.1, 0.3}) {
    CSMSFrame* start = nullptr;
    track->FindFrameAtTime(begin, &start, nullptr, nullptr);
    ASSERT_NE(start, nullptr) << begin;
    ASSERT_NEAR(start->GetPitchHz(), AnalysedTone::kHz, 1.0) << begin;
    ASSERT_TRUE(start->featureBlock);
    EXPECT_LT(start->featureBlock->Word(134), -1.0f) << begin << ": no position within the period";

    VoiceEffectParameters params;
    params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kBeginSelectionTime, static_cast<float>(begin), 0.0);
    params.SetValue(VoiceEffectParameters::kEndSelectionTime, static_cast<float>(begin + 0.1), 0.0);
    CVoiceEffectProcessor processor(&params, kNoTemplates);
    std::vector<int16_t> samples;
    processor.hopSink = {[](void* user, const CVoiceEffectProcessor& p) {
                           auto* out = static_cast<std::vector<int16_t>*>(user);
                           out->insert(out->end(), p.outputSamples.begin(), p.outputSamples.begin() + p.hopSize);
                         },
                         &samples};
    ASSERT_EQ(processor.ResynthesizeTrack(track, nullptr), 0);

    const double period = AnalysedTone::kRate / start->GetPitchHz();
    const double first = processor.hopSize;
    ASSERT_GT(static_cast<double>(samples.size()), first + 14.0 * period) << begin;
    auto rms = [&](double from, double to) {
      double energy = 0.0;
      const auto a = static_cast<size_t>(from), b = static_cast<size_t>(to);
      for (size_t j = a; j < b; ++j) energy += static_cast<double>(samples[j]) * samples[j];
      return std::sqrt(energy / static_cast<double>(b - a));
    };
    const double steady = rms(first + 4.0 * period, first + 14.0 * period);
    EXPECT_GT(steady, 1000.0) << begin;
    for (int k = 0; k < 2; ++k) {
      EXPECT_GT(rms(first + k * period, first + (k + 1) * period), 0.5 * steady) << begin << ": period " << k;
    }
  }
}

// A pulse exactly e hops from the frame is rendered, one just beyond is not.
TEST(PulseTrainResynthesis, RenderedWithinEHops) {
  auto track = Track(200.0, 1.0);
  for (double beyond : {0.0, 1e-6}) {
    Resynthesis r;
    r.Map(*track, 1.0);
    const double e = r.processor->FftSize() * 0.5 / r.processor->hopSize;
    r.processor->choirTemplateTimes.assign(60, 0.0);
    r.processor->choirTemplateValues.assign(60, 1.0);
    r.processor->choirTemplateTimes[0] = -e * r.processor->framePeriod - beyond;
    r.processor->choirTemplateTimes[1] = 1000.0;  // far ahead: nothing more is scheduled
    r.processor->choirPulseCount = 2;
    r.processor->RenderPulseTrainSpectrum(r.timeMap, *track, r.frame, 0.0);
    EXPECT_EQ(r.Energy() > 0.0, beyond == 0.0) << beyond;
  }
}

// An unvoiced source gives silence and clears the ring; a 30 Hz source clears the ring but still gets
// breath noise.
TEST(PulseTrainResynthesis, LowAndUnvoicedSources) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tkz_resynthesis_templates_" + std::to_string(::getpid()));
  ASSERT_TRUE(effect_template_writer::WriteEffectTemplates(folder.string()));
  const EffectTemplateFolders folders{folder.string(), (folder / "second").string()};
  struct Case {
    double hz;
    bool voiced, noise;
  };
  for (const Case& c : {Case{200.0, false, false}, Case{30.0, true, true}}) {
    auto track = Track(c.hz, 1.0, 0.0f, 0.0f, c.voiced);
    Resynthesis r(folders);
    ASSERT_NE(r.processor->breathyRegion, nullptr);
    r.Map(*track, 1.0);
    r.processor->choirTemplateTimes.assign(60, 0.0);
    r.processor->choirTemplateValues.assign(60, 1.0);
    r.processor->choirPulseCount = 5;
    r.processor->mainPhase = 3.0;
    const float pitch = r.processor->RenderPulseTrainSpectrum(r.timeMap, *track, r.frame, 0.1);
    EXPECT_EQ(r.processor->choirPulseCount, 0);
    EXPECT_EQ(r.processor->mainPhase, 0.0);
    EXPECT_EQ(pitch > 0.0f, c.voiced);
    EXPECT_EQ(r.Energy() > 0.0, c.noise) << c.hz;
    for (int i = 0; i < r.frame.envelopeCount; ++i) ASSERT_TRUE(std::isfinite(r.frame.envelopeMagnitudes[i]));
  }
  // A voiced source with the template: pulses and noise, all finite.
  auto track = Track(200.0, 1.0);
  Resynthesis r(folders);
  r.Map(*track, 1.0);
  r.processor->RenderPulseTrainSpectrum(r.timeMap, *track, r.frame, 0.1);
  EXPECT_GT(r.Energy(), 0.0);
  std::filesystem::remove_all(folder);
}

// Where the track has no frame, the last source frame found is held.
TEST(PulseTrainResynthesis, HoldsTheLastSourceFrame) {
  auto track = Track(200.0, 0.2);
  NPW::CSMSGenericTrack empty;
  Resynthesis r;
  r.Map(*track, 0.2);
  EXPECT_NEAR(r.processor->RenderPulseTrainSpectrum(r.timeMap, *track, r.frame, 0.1), 200.0f, 0.01f);
  EXPECT_NEAR(r.processor->RenderPulseTrainSpectrum(r.timeMap, empty, r.frame, 0.1), 200.0f, 0.01f);
  Resynthesis fresh;
  fresh.Map(*track, 0.2);
  EXPECT_EQ(fresh.processor->RenderPulseTrainSpectrum(fresh.timeMap, empty, fresh.frame, 0.1), 0.0f);
  EXPECT_EQ(fresh.Energy(), 0.0);
}

// Source times are counted from the selection's start.
TEST(PulseTrainResynthesis, SourceTimesFromTheSelectionStart) {
  std::unique_ptr<NPW::CSMSGenericTrack> track(effect_template_writer::WithSpectra(
      effect_template_writer::AnalysedTrack([](double t) { return t < 0.5 ? 200.0 : 300.0; }, 1.0, 40)));
  for (double start : {0.0, 0.6}) {
    Resynthesis r;
    r.processor->resynthesisStart = start;
    r.processor->BuildResynthesisTimeMap(*track, start, 0.3, r.timeMap);
    EXPECT_NEAR(r.processor->RenderPulseTrainSpectrum(r.timeMap, *track, r.frame, 0.05), start > 0.0 ? 300.0f : 200.0f,
                0.01f);
  }
}

}  // namespace
