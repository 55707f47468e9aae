#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "effects/voice_effect_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"

namespace {

const EffectTemplateFolders kNoTemplates{"/nonexistent/tkz/templates", "/nonexistent/tkz/templates/second"};

struct Detector {
  Detector() { processor = std::make_unique<CVoiceEffectProcessor>(&params, kNoTemplates); }
  CVoiceEffectProcessor::BandSlot& Band(int b, int slot) {
    return processor->bandHistory[static_cast<size_t>(b)][static_cast<size_t>(slot)];
  }
  CVoiceEffectProcessor::PeakSlot& Peak(int slot, int p) {
    return processor->peakHistory[static_cast<size_t>(slot)][static_cast<size_t>(p)];
  }
  VoiceEffectParameters params;
  std::unique_ptr<CVoiceEffectProcessor> processor;
};

TEST(BandTransients, HistoryShape) {
  Detector d;
  EXPECT_EQ(d.processor->bandHistory.size(), 4u);
  EXPECT_EQ(d.processor->bandHistory[0].size(), 33u);
  EXPECT_EQ(d.processor->peakHistory.size(), 33u);
  EXPECT_EQ(d.processor->peakHistory[0].size(), 700u);
  const std::vector<std::pair<float, int>> cases = {{0.0f, 0}, {2000.0f, 0}, {2000.5f, 1}, {7000.0f, 2},
                                                     {22050.0f, 3}, {30000.0f, 3}};
  for (const auto& [f, band] : cases) EXPECT_EQ(d.processor->FindBand(f), band) << f;
  EXPECT_EQ(d.processor->FindBand(100.0f, 2), 2);  // the cursor only moves forward
}

// The slope of a peak is half the energy-weighted phase step per bin, negated; in a flat stretch the
// minima are taken at bin 0 and the last bin, and the region spans bins 2 .. bins - 3.
TEST(BandTransients, PhaseSlopeOfAFlatRegion) {
  Detector d;
  const int bins = 257;
  std::vector<float> magnitudes(bins, -20.0f), phases(bins);
  const double step = -0.3;
  for (int b = 0; b < bins; ++b) phases[static_cast<size_t>(b)] = static_cast<float>(std::remainder(step * b, 2.0 * M_PI));
  std::vector<float> frequencies(700, 0.0f);
  frequencies[3] = 1000.0f;
  const int32_t peaks[] = {3};
  d.processor->MeasurePeakPhaseSlopes(32, 1, peaks, frequencies.data(), magnitudes.data(), phases.data(), bins);
  const double a = 32768.0 * std::pow(10.0, -1.0);
  EXPECT_NEAR(d.Peak(32, 3).phaseSlope, 0.15, 1e-5);
  EXPECT_EQ(d.Peak(32, 3).valid, 1);
  EXPECT_NEAR(d.Peak(32, 3).energy / (a * a), bins - 4, 1e-3);  // bins 2 .. bins - 3
  EXPECT_NEAR(d.Band(0, 32).slopeMean, 0.15f, 1e-5);
  EXPECT_EQ(d.Band(0, 32).peakCount, 1);
  for (int b = 1; b < 4; ++b) {
    EXPECT_EQ(d.Band(b, 32).slopeMean, 0.0f);  // bands without peaks
    EXPECT_EQ(d.Band(b, 32).peakCount, 0);
  }
  // Band sums and ratios: band 0 is 2000 Hz wide, 8 bins are 8 / 256 x 22050 Hz.
  d.processor->MeasureBandPeaks(32, 1, peaks, frequencies.data(), bins);
  d.processor->UpdateBandRatio(32);
  const double units = 2000.0 / (8.0 / 256.0 * 22050.0);
  EXPECT_NEAR(d.Band(0, 32).bandUnits, units, 1e-4);
  EXPECT_NEAR(d.Band(0, 32).ratio, 0.15 / units, 1e-5);
  // A local minimum bounds the region: a dip two bins above the peak ends it at the peak's bin.
  const int c = static_cast<int>(std::lround(256 / 22050.0 * 1000.0));
  magnitudes[static_cast<size_t>(c + 2)] = -40.0f;
  magnitudes[static_cast<size_t>(c - 3)] = -40.0f;
  d.processor->MeasurePeakPhaseSlopes(31, 1, peaks, frequencies.data(), magnitudes.data(), phases.data(), bins);
  EXPECT_NEAR(d.Peak(31, 3).energy / (a * a), 2.0, 1e-3);  // bins c - 1 .. c
  // No peaks: the slot's energies and slopes are cleared.
  d.processor->MeasurePeakPhaseSlopes(32, 0, peaks, frequencies.data(), magnitudes.data(), phases.data(), bins);
  EXPECT_EQ(d.Peak(32, 3).phaseSlope, 0.0f);
}

TEST(BandTransients, ThresholdsByFrequency) {
  struct Case {
    float f, slope;
    bool marked;
  };
  for (const Case& c : {Case{1500, 0.30f, false}, Case{1500, 0.31f, true}, Case{4500, 0.14f, false},
                        Case{4500, 0.15f, true}, Case{6000, 0.11f, true}, Case{500, 0.29f, false}}) {
    Detector d;
    std::vector<float> frequencies(700, 0.0f);
    frequencies[5] = c.f;
    const int32_t peaks[] = {5};
    for (int b = 0; b < 4; ++b) d.Band(b, 16).onset = 1;
    d.Peak(16, 5).phaseSlope = c.slope;
    d.processor->MarkTransientPeaks(16, 1, peaks, frequencies.data());
    EXPECT_EQ(d.Peak(16, 5).marked, c.marked ? 1 : 0) << c.f << " " << c.slope;
    if (c.marked) {
      EXPECT_EQ(d.Peak(16, 5).markedFrequency, c.f);
    }
  }
}

// Onsets start above a ratio of 0.15; a late centre of gravity (above 13 slots) mutes the marked
// peaks, an early one (4.5 or less) ends the onset.
TEST(BandTransients, OnsetsAndMuting) {
  struct Case {
    int peakSlot;  // where the band's ratio is high
    int onset;
    float gain;
  };
  for (const Case& c : {Case{16, 1, -200.0f}, Case{10, 1, 0.0f}, Case{1, 0, 0.0f}}) {
    Detector d;
    std::vector<float> frequencies(700, 0.0f);
    frequencies[2] = 1500.0f;
    const int32_t peaks[] = {2};
    d.Band(0, c.peakSlot).ratio = 0.5f;
    d.Band(0, 16).ratio = std::max(d.Band(0, 16).ratio, 0.2f);
    for (int s = 0; s < 33; ++s) {
      d.Peak(s, 2).valid = 1;
      d.Peak(s, 2).phaseSlope = 0.0f;
    }
    d.Peak(16, 2).phaseSlope = 0.5f;
    d.processor->DetectBandTransients(16, 1, peaks, frequencies.data());
    EXPECT_EQ(d.Band(0, 16).onset, c.onset) << c.peakSlot;
    EXPECT_EQ(d.Peak(16, 2).marked, 1);
    EXPECT_EQ(d.Peak(16, 2).gainOffset, c.gain) << c.peakSlot;
    EXPECT_EQ(d.Band(1, 16).onset, 0);
  }
  // A later slope below -g releases the marked peak.
  Detector d;
  std::vector<float> frequencies(700, 0.0f);
  frequencies[2] = 1500.0f;  // g = 0.22
  const int32_t peaks[] = {2};
  d.Band(0, 16).ratio = 0.5f;
  for (int s = 0; s < 33; ++s) d.Peak(s, 2).valid = 1;
  d.Peak(16, 2).phaseSlope = 0.5f;
  d.Peak(18, 2).phaseSlope = -0.3f;
  d.processor->DetectBandTransients(16, 1, peaks, frequencies.data());
  EXPECT_EQ(d.Peak(16, 2).released, 1);
  // Without any onset a quiet band stays off, and the history moves one slot.
  Detector quiet;
  quiet.Band(0, 16).ratio = 0.12f;
  quiet.processor->DetectBandTransients(16, 1, peaks, frequencies.data());
  EXPECT_EQ(quiet.Band(0, 16).onset, 0);
  quiet.Band(2, 5).slopeSum = 3.0f;
  quiet.Peak(5, 9).energy = 2.0f;
  quiet.processor->ShiftBandHistory();
  EXPECT_EQ(quiet.Band(2, 4).slopeSum, 3.0f);
  EXPECT_EQ(quiet.Peak(4, 9).energy, 2.0f);
  EXPECT_EQ(quiet.Band(2, 32).slopeSum, 0.0f);
  EXPECT_EQ(quiet.Peak(32, 9).energy, 0.0f);
}

TEST(BandTransients, MeanRatioAndSpectrumHistory) {
  Detector d;
  d.Band(1, 0).slopeSum = 1.0f;
  d.Band(1, 0).bandUnits = 2.0f;
  d.Band(1, 1).slopeSum = 3.0f;
  d.Band(1, 1).bandUnits = 2.0f;
  d.processor->UpdateBandMeanRatio(1);
  EXPECT_FLOAT_EQ(d.Band(1, 1).meanRatio, 1.0f);
  const std::vector<float> a(10, 1.0f), b(10, 2.0f);
  d.processor->PushSpectrumHistory(a.data(), 10);
  d.processor->PushSpectrumHistory(b.data(), 10);
  EXPECT_EQ(d.processor->spectrumHistory[0], 1.0f);
  EXPECT_EQ(d.processor->spectrumHistory[CVoiceEffectProcessor::kSpectrumBins], 2.0f);
}

}  // namespace
