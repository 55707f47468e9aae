// The spectral stages inside the whole analysis: spectra and peaks of the newest slot, the continued
// peaks of the released frames, the features of frames without peaks, and the voiced/unvoiced run of a
// tone alternating with noise through the region analysis.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "base/curves/envelope_core.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/region_analysis.h"
#include "npw/analysis/spectral_analysis_driver.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/frame.h"
#include "npw/sms/frame_layout.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"
#include "f0_signals.h"
#include "analysis_settings.h"

namespace {

using analysis_test::Defaults;
using analysis_test::SetChannel;
using analysis_test::TrackFrames;

using namespace NPW::FrameBits;

std::vector<float> Harmonic(double f0, double seconds, int rate, double amplitude = 6000.0) {
  std::vector<float> out(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < out.size(); ++i) {
    double x = 0.0;
    for (int h = 1; h <= 8; ++h) x += amplitude / h * std::sin(2.0 * std::numbers::pi * 220.0 * h * static_cast<double>(i) / rate * (f0 / 220.0));
    out[i] = static_cast<float>(x);
  }
  return out;
}

// The analysis with the frames' own peaks kept (no envelope coding of the released frames).
class PeakAnalysis : public NPW::CSMSAnalysis {
 public:
  using NPW::CSMSAnalysis::CSMSAnalysis;
  FrameSlot& NewestSlot() { return slots.back(); }
};

TEST(AnalysisSpectralStages, ReleasedFramesCarryTheHarmonicsOfATone) {
  auto set = Defaults();
  set->scalars.channel84 = 4;  // no envelope: the continued peaks stay as they are
  const int rate = 44100;
  const std::vector<float> tone = Harmonic(220.0, 0.5, rate);
  NPW::CSMSAnalysis analysis(rate, set.get());
  NPW::CSMSCollection collection;
  NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), rate};
  ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
  const std::vector<NPW::CSMSFrame*> frames = TrackFrames(*analysis.track);
  ASSERT_GT(frames.size(), 20u);
  int checked = 0;
  for (const NPW::CSMSFrame* frame : frames) {
    if (frame->time < 0.1 || frame->time > 0.4 || !(frame->pitch > -FLT_MAX)) continue;
    ASSERT_EQ(frame->mask & Peaks, Peaks);
    ASSERT_GE(frame->peakCount, 8);
    for (int h = 0; h < 8; ++h) {
      // Entry h follows harmonic h + 1 and its level falls with it (amplitude 6000 / (h + 1)).
      EXPECT_NEAR(frame->peakFrequencies[h], 220.0f * (h + 1), 3.0f) << h;
      if (h > 0) {
        EXPECT_LT(frame->peakMagnitudes[h], frame->peakMagnitudes[h - 1]) << h;
      }
    }
    EXPECT_EQ(frame->mask & (WindowType | WindowLength), WindowType | WindowLength);
    ASSERT_TRUE(frame->featureBlock);
    EXPECT_GT(frame->featureBlock->Word(7), -1.0f) << "peaks from 100 Hz to 1.5 kHz";
    EXPECT_NEAR(frame->featureBlock->Word(134), frame->peakMagnitudes[0] / 10.0f, 1e-5);
    EXPECT_LT(frame->featureBlock->Word(8), 0.0f) << "levels fall over the octaves";
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

TEST(AnalysisSpectralStages, SilenceGivesFramesWithoutPeaks) {
  auto set = Defaults();
  const std::vector<float> silence(22050, 0.0f);
  NPW::CSMSAnalysis analysis(44100, set.get());
  NPW::CSMSCollection collection;
  NPW::AnalysisBuffer buffer{silence.data(), static_cast<int>(silence.size()), 44100};
  ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
  const std::vector<NPW::CSMSFrame*> frames = TrackFrames(*analysis.track);
  ASSERT_FALSE(frames.empty());
  for (const NPW::CSMSFrame* frame : frames) {
    EXPECT_EQ(frame->mask & Peaks, 0u);
    ASSERT_TRUE(frame->featureBlock);
    EXPECT_EQ(frame->featureBlock->Word(7), -1.0f);
    EXPECT_EQ(frame->featureBlock->Word(134), -10.0f);
    EXPECT_EQ(frame->featureBlock->Word(8), 0.0f);
  }
}

// With harmonic peak levels on (channel 52) and the residual's sinusoid selector off (channel 45), the
// released frames take their envelope from slot 0's spectrum: one point per bin, and their peaks sit
// exactly on the harmonics of the pitch.
TEST(AnalysisSpectralStages, EnvelopeFromTheSpectrumAndHarmonicPeakLevels) {
  auto set = Defaults();
  set->scalars.channel84 = 4;  // no envelope coding of the released frames
  SetChannel(*set, 52, 1.0f);
  SetChannel(*set, 45, 0.0f);
  const int rate = 44100;
  const std::vector<float> tone = Harmonic(220.0, 0.4, rate);
  NPW::CSMSAnalysis analysis(rate, set.get());
  NPW::CSMSCollection collection;
  NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), rate};
  ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
  int checked = 0;
  for (const NPW::CSMSFrame* frame : TrackFrames(*analysis.track)) {
    if (frame->time < 0.1 || frame->time > 0.3 || !(frame->pitch > -FLT_MAX)) continue;
    ASSERT_EQ(frame->mask & EnvelopeArrays, EnvelopeArrays);
    EXPECT_GT(frame->envelopeCount, 256);
    EXPECT_EQ((frame->envelopeCount - 1) & (frame->envelopeCount - 2), 0) << "a power of two plus one";
    const float hz = NPW::CentsToHz(frame->pitch);
    for (int k = 0; k < 4; ++k) {
      if (!(frame->peakFrequencies[k] > 0.0f)) continue;
      EXPECT_NEAR(frame->peakFrequencies[k], (k + 1) * hz, 0.05f * (k + 1)) << k;
    }
    ++checked;
  }
  EXPECT_GT(checked, 5);
}

// A second AnalyzeSound on the same analysis continues no guide of the first: with the free
// continuation (guides never stop on their own) its frames equal a fresh analysis' peak for peak.
TEST(AnalysisSpectralStages, ASecondRunStartsTheContinuationAfresh) {
  auto set = Defaults();
  set->scalars.channel84 = 4;
  SetChannel(*set, 0, 2.0f);
  SetChannel(*set, 38, 1024.0f);
  SetChannel(*set, 4, 20.0f);
  const int rate = 22050;
  const std::vector<float> low = Harmonic(220.0, 0.3, rate), high = Harmonic(330.0, 0.3, rate);
  NPW::AnalysisBuffer lowBuffer{low.data(), static_cast<int>(low.size()), rate};
  NPW::AnalysisBuffer highBuffer{high.data(), static_cast<int>(high.size()), rate};
  NPW::CSMSAnalysis again(rate, set.get()), fresh(rate, set.get());
  NPW::CSMSCollection collection;
  ASSERT_EQ(again.AnalyzeSound(nullptr, &collection, &lowBuffer), 0);
  ASSERT_EQ(again.AnalyzeSound(nullptr, &collection, &highBuffer), 0);
  ASSERT_EQ(fresh.AnalyzeSound(nullptr, &collection, &highBuffer), 0);
  const auto a = TrackFrames(*again.track), b = TrackFrames(*fresh.track);
  ASSERT_EQ(a.size(), b.size());
  int withPeaks = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i]->peakCount, b[i]->peakCount) << i;
    ASSERT_EQ(a[i]->mask & Peaks, b[i]->mask & Peaks) << i;
    if ((b[i]->mask & Peaks) == 0) continue;
    ++withPeaks;
    for (int k = 0; k < b[i]->peakCount; ++k) EXPECT_EQ(a[i]->peakFrequencies[k], b[i]->peakFrequencies[k]) << i << " " << k;
  }
  EXPECT_GT(withPeaks, 10);
}

TEST(AnalysisSpectralStages, PickFramePeaksPostProcessesOnlyWithChannel118) {
  auto set = Defaults();
  SetChannel(*set, 0, 1.0f);
  PeakAnalysis analysis(44100, set.get());
  FrameSlot& slot = analysis.NewestSlot();
  // A spectrum of 2048 bins (10.8 Hz each) with peaks at bins 2 (below 40 Hz), 300 and 302 (a flank
  // rising 1.6 dB per Hz), 400 and 450.
  slot.binCount = 2048;
  std::fill_n(slot.power.get(), 2049, 1.0f);
  std::fill_n(slot.spectrum.get(), 4098, 0.0f);
  for (const auto& [bin, amplitude] : {std::pair{2, 1000.0f}, {300, 100.0f}, {302, 5000.0f}, {400, 2000.0f}, {450, 300.0f}}) {
    slot.power[bin] = amplitude * amplitude;
    slot.spectrum[2 * bin] = amplitude;
  }
  NPW::SpectralPeakList plain;
  plain.table = std::make_unique<NPW::SpectralPeak[]>(NPW::kMaxSpectralPeaks);
  NPW::PickSpectralPeaks(slot.spectrum.get(), slot.power.get(), slot.binCount, plain.table, plain, 44100.0f, 0,
                         std::exp(-300.0f * 0.1151292546497f) * 32768.0f, 0.0, 22050.0f);
  ASSERT_EQ(plain.count, 5) << plain.table[0].frequency << " " << plain.table[1].frequency << " " << plain.table[plain.count - 1].frequency;
  analysis.PickFramePeaks(slot, slot.peaks, 0.0, 0.0, 22050.0f);
  ASSERT_EQ(slot.peaks.count, plain.count);
  for (int k = 0; k < plain.count; ++k) {
    EXPECT_EQ(slot.peaks.table[k].frequency, plain.table[k].frequency);
    EXPECT_EQ(slot.peaks.table[k].magnitude, plain.table[k].magnitude);
  }
  // With post-processing and channel 56 off: the peak below 40 Hz and the foot of the flank go.
  set->scalars.channel118 = 1;
  SetChannel(*set, 56, 0.0f);
  analysis.PickFramePeaks(slot, slot.peaks, 0.0, 0.0, 22050.0f);
  ASSERT_EQ(slot.peaks.count, 3);
  EXPECT_NEAR(slot.peaks.table[0].frequency, 302 * 44100.0f / 4096, 10.0f);
  EXPECT_NEAR(slot.peaks.table[2].frequency, 450 * 44100.0f / 4096, 10.0f);
}

// The spectral and continuation channels at the ends of their ranges, at the lowest and highest
// rates: every run releases frames in time order with a finite pitch or none (the sanitizer build
// checks every read of the slots, the ring and the peak tables).
TEST(AnalysisSpectralStages, ChannelsAtTheEndsOfTheirRanges) {
  struct Setting {
    uint32_t channel;
    float value;
  };
  struct Case {
    const char* name;
    std::vector<Setting> channels;
    int peakProcessing;  // scalar channel 118
    int highBand;        // scalar channel 132
    int harmonicCurve;   // scalar channel 135
  };
  const std::vector<Case> cases = {
      {"free continuation, most guides, longest clean-up window",
       {{0, 2.0f}, {38, 8191.0f}, {4, 800.0f}, {6, 10.0f}, {7, 10.0f}, {8, 2.0f}, {9, 1.0f}}, 0, 0, 0},
      {"free continuation, no guides, fixed window of 64", {{0, 2.0f}, {38, 64.0f}, {4, 0.0f}, {7, 0.05f}}, 0, 0, 0},
      {"harmonic continuation with every pull and the loudness search",
       {{4, 800.0f}, {6, 0.1f}, {7, 0.1f}, {17, 1.0f}, {18, 1.0f}, {19, 20.0f}, {36, 1.0f}, {51, 1.0f}, {8, 1.0f}},
       0, 0, 0},
      {"peak post-processing with relative levels and every feature",
       {{52, 1.0f}, {53, 1.0f}, {56, 1.0f}, {42, 1.0f}, {45, 0.0f}}, 1, 1, 1},
      {"peak pruning, continuation off", {{56, 0.0f}, {0, 0.0f}, {3, 0.0f}}, 1, 1, 0},
  };
  // The lowest rate the analysis takes and a high one.
  for (const int rate : {11025, 96000}) {
    const std::vector<float> tone = Harmonic(220.0, 0.3, rate);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(rate));
      auto set = Defaults();
      for (const Setting& s : c.channels) SetChannel(*set, s.channel, s.value);
      set->scalars.channel118 = c.peakProcessing;
      set->scalars.channel132 = c.highBand;
      set->scalars.channel135 = c.harmonicCurve;
      NPW::CSMSAnalysis analysis(rate, set.get());
      NPW::CSMSCollection collection;
      NPW::AnalysisBuffer buffer{tone.data(), static_cast<int>(tone.size()), rate};
      ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
      std::vector<double> times;
      const std::vector<NPW::CSMSFrame*> frames = TrackFrames(*analysis.track, &times);
      ASSERT_FALSE(frames.empty());
      for (size_t i = 0; i < frames.size(); ++i) {
        if (i > 0) {
          EXPECT_GT(times[i], times[i - 1]);
        }
        const float pitch = frames[i]->pitch;
        EXPECT_TRUE(std::isfinite(pitch) || pitch == -FLT_MAX) << i;
        for (int k = 0; (frames[i]->mask & PeakFrequencies) && k < frames[i]->peakCount; ++k)
          ASSERT_TRUE(std::isfinite(frames[i]->peakFrequencies[k])) << i << " " << k;
      }
    }
  }
}

// 0.4 s of a 220 Hz harmonic tone and 0.3 s of noise, twice, through the region analysis with region
// splitting on and every other setting at its default: one track whose frames come one period apart in
// time order, regions alternating voiced (1) and unvoiced (7) with boundaries within two frames of the
// signal's, voiced pitches within 20 cents of 220 Hz, and the voiced frames' peaks on the harmonics.
TEST(AnalysisSpectralStages, ToneAndNoiseAlternateVoicedAndUnvoicedRegions) {
  auto set = Defaults();
  SetChannel(*set, 47, 1.0f);
  const int rate = 44100;
  std::vector<float> signal;
  std::vector<double> boundaries{0.0};
  uint32_t seed = 777;
  for (int part = 0; part < 4; ++part) {
    const bool tone = part % 2 == 0;
    const std::vector<float> piece = Harmonic(220.0, 0.4, rate);
    const int n = static_cast<int>((tone ? 0.4 : 0.3) * rate);
    for (int i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      signal.push_back(tone ? piece[static_cast<size_t>(i)] : 3000.0f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f));
    }
    boundaries.push_back(static_cast<double>(signal.size()) / rate);
  }
  NPW::CSMSRegionAnalysis analysis(rate, set.get());
  NPW::CSMSCollection collection;
  NPW::AnalysisBuffer buffer{signal.data(), static_cast<int>(signal.size()), rate};
  ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
  ASSERT_EQ(collection.GetElementCount(), 1);
  NPW::CSMSGenericTrack& track = *analysis.track;
  std::vector<double> times;
  const std::vector<NPW::CSMSFrame*> frames = TrackFrames(track, &times);
  const double period = analysis.Period();
  ASSERT_GE(frames.size(), static_cast<size_t>(1.4 / period) - 2);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(times[i] - times[i - 1], period, 1e-9) << i;

  ASSERT_EQ(track.RegionCount(), 4);
  const float cents220 = 1200.0f * std::log(0.5f) / 0.6931471805599f;
  double start = 0.0;
  for (int32_t r = 0; r < track.RegionCount(); ++r) {
    NPW::CSMSRegion* region = track.RegionAt(r);
    EXPECT_EQ(region->regionType, r % 2 == 0 ? 1 : 7) << r;
    const double end = start + region->duration;
    if (r + 1 < track.RegionCount()) {
      EXPECT_NEAR(end, boundaries[static_cast<size_t>(r) + 1], 2.0 * period) << r;
    }
    for (int32_t i = 0; i < region->FrameCount(); ++i) {
      const NPW::CSMSFrame* frame = region->FrameAt(i);
      const double t = start + frame->time;
      bool nearBoundary = false;
      for (const double b : boundaries) nearBoundary |= std::fabs(t - b) < 2.0 * period;
      if (nearBoundary) continue;
      EXPECT_EQ(NPW::CSMSRegionAnalysis::IsVoiced(*frame), r % 2 == 0) << r << " " << i;
      if (r % 2 == 0 && NPW::CSMSRegionAnalysis::IsVoiced(*frame)) {
        EXPECT_NEAR(frame->pitch, cents220, 20.0f) << r << " " << i;
      }
    }
    start = end;
  }
}

// The sung-like signals of tools/f0_eval through the whole analysis with the defaults (what
// `f0_eval --driver` prints): frames one hop apart from time 0, pitches in cents back to Hz, scored like
// the estimators alone, with the spectrum, peaks, harmonic re-estimate and continuation in the chain.
TEST(AnalysisSpectralStages, DefaultAnalysisTracksTheSungSignals) {
  for (const std::string& name : F0SignalNames()) {
    SCOPED_TRACE(name);
    const F0Signal signal = MakeF0Signal(name, 44100.0);
    auto set = Defaults();
    NPW::CSMSAnalysis analysis(44100, set.get());
    NPW::CSMSCollection collection;
    NPW::AnalysisBuffer buffer{signal.samples.data(), static_cast<int>(signal.samples.size()), 44100};
    ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
    std::vector<float> pitches;
    for (const NPW::CSMSFrame* frame : TrackFrames(*analysis.track)) {
      const bool voiced = (frame->mask & Pitch) != 0 && frame->pitch > -FLT_MAX;
      pitches.push_back(voiced ? NPW::CentsToHz(frame->pitch) : 0.0f);
    }
    const F0Score score = ScoreF0(signal, pitches, analysis.Hop());
    EXPECT_GT(score.frames, 100);
    EXPECT_LT(score.grossPercent, 2.0);
    EXPECT_LT(score.cents, 5.0);
  }
}

}  // namespace
