/*
 * Checks SalienceAnalyser against synthetic power spectra: Prepare takes a spectrum, bin count and
 * scale and builds band levels, plain and masked log spectra, peak segment labels and a table of
 * candidate positions, which every later query reads. SalienceAt scores a position on demand and
 * caches it until the next Prepare, while PickCandidates, Clarity and HarmonicEnvelope work from
 * the same prepared state. The tests cover the fundamental winning, silence, table reuse, shared
 * peaks, empty ranges and the envelope.
 */
#include "npw/analysis/salience_analyser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr int kBins = 1024;  // 21.5 Hz bins at 44.1 kHz

// A power spectrum of harmonics of f0 (each a three-bin peak) over a low noise floor.
std::vector<float> Harmonics(double f0, int count, double nyquist = 22050.0) {
  std::vector<float> power(kBins, 1e-2f);
  for (int h = 1; h <= count; ++h) {
    // Fractional bin of harmonic h, e.g. f0 = 440, h = 1: 440 / 22050 * 1024 = 20.43, rounded to
    // bin 20.
    const double bin = h * f0 / nyquist * kBins;
    const int c = static_cast<int>(std::lround(bin));
    // Stops before c + 1 leaves the spectrum; the lowest f0 used (180 Hz) puts c at 8, so c - 1 is
    // never negative.
    if (c + 1 >= kBins) break;
    // Levels fall as 1/h, far above the 1e-2 floor.
    const float level = static_cast<float>(1e10 / h);
    power[c] += level;
    power[c - 1] += 0.3f * level;
    power[c + 1] += 0.3f * level;
  }
  return power;
}

TEST(SalienceAnalyser, StrongestCandidateIsTheFundamental) {
  for (double f0 : {180.0, 260.0, 440.0}) {
    SalienceAnalyser salience;
    const std::vector<float> power = Harmonics(f0, 20);
    salience.Prepare(power.data(), kBins, 1.0f);
    EXPECT_EQ(salience.BandCount(), 57);
    EXPECT_NEAR(salience.BandEdge(57), 6507.0f, 2.0f);
    NPW::AnalysisArray scores, hz;
    // The 60 to 1000 Hz search range holds all three fundamentals.
    salience.PickCandidates(3, &scores, &hz, 60.0f, 1000.0f);
    EXPECT_NEAR(hz[2], f0, 0.5 * 22050.0 / kBins) << f0;  // the strongest is last, within half a bin
    EXPECT_GT(scores[2], scores[1]);
    EXPECT_GT(salience.Clarity(), 0.0f);
  }
}

TEST(SalienceAnalyser, SilenceWhitensToZeroAndEveryBinClosesASegment) {
  SalienceAnalyser salience;
  std::vector<float> zeros(kBins, 0.0f);
  salience.Prepare(zeros.data(), kBins, 1.0f);
  // Zero power gives the floor value -5 in every band and bin, and a masked log of 0.
  for (int m = 0; m < salience.BandCount(); ++m) EXPECT_EQ(salience.BandLevel(m), -5.0f);
  for (int v = 0; v < kBins; ++v) EXPECT_EQ(salience.PlainLog()[v], -5.0f);
  for (int v = 0; v < kBins - 1; ++v) EXPECT_EQ(salience.MaskedLog()[v], 0.0f) << v;
  // Each bin is its own segment, labelled with itself.
  for (int v = 1; v < kBins - 2; ++v) EXPECT_EQ(salience.PeakLabel()[v], v);
  // With no peaks anywhere, no candidate scores above 0.
  EXPECT_EQ(salience.SalienceAt(800), 0.0f);
}

TEST(SalienceAnalyser, TableKeptForTheSameBinCountAndScoresCachedPerSpectrum) {
  SalienceAnalyser salience;
  const std::vector<float> power = Harmonics(300.0, 10);
  salience.Prepare(power.data(), kBins, 1.0f);
  const int positions = salience.PositionCount();
  // Eight positions per bin up to 6 kHz: 6000 * 1024 / 22050 = 278.64 bins, times 8 gives 2229.
  EXPECT_EQ(positions, static_cast<int>(std::min(6000.0 * kBins / 22050.0, kBins - 1.0) * 8));
  const SalienceAnalyser::CandidateRecord* table = &salience.Candidate(0);
  // A position below the table's start and one equal to the count both score 0 and are not marked
  // computed.
  EXPECT_EQ(salience.SalienceAt(2), 0.0f);
  EXPECT_EQ(salience.SalienceAt(positions), 0.0f);
  EXPECT_FALSE(salience.Computed(2));
  const float score = salience.SalienceAt(900);
  EXPECT_TRUE(salience.Computed(900));
  // Preparing again with the same bin count keeps the table but drops cached scores; the same
  // spectrum scores the same.
  salience.Prepare(power.data(), kBins, 1.0f);
  EXPECT_EQ(&salience.Candidate(0), table);
  EXPECT_FALSE(salience.Computed(900));
  EXPECT_EQ(salience.SalienceAt(900), score);
  // A different bin count rebuilds the table.
  salience.Prepare(power.data(), 512, 1.0f);
  EXPECT_NE(salience.PositionCount(), positions);
  // Harmonic taps stay inside the spectrum.
  for (int p = 3; p < salience.PositionCount(); ++p)
    for (int i = 0; i < salience.Candidate(p).harmonicCount; ++i) ASSERT_LT(salience.Candidate(p).taps[i].highBin, 512);
}

TEST(SalienceAnalyser, TwoHarmonicsOnOnePeakCountOnce) {
  // A candidate so low that harmonics 1 and 2 land in one peak's segment: the score equals the one
  // where the weaker harmonic tap is absent, not the sum of both.
  SalienceAnalyser salience;
  std::vector<float> power(kBins, 1e-2f);
  // One Gaussian peak centred on bin 7, spanning bins 2 to 12.
  for (int v = 2; v <= 12; ++v) power[v] = static_cast<float>(1e8 * std::exp(-0.2 * (v - 7) * (v - 7)));
  salience.Prepare(power.data(), kBins, 1.0f);
  const int position = 8 * 3;  // the fundamental at bin 3, its second harmonic at bin 6: one segment
  const auto& record = salience.Candidate(position);
  ASSERT_GE(record.harmonicCount, 2);
  EXPECT_EQ(salience.PeakLabel()[record.taps[0].lowBin], salience.PeakLabel()[record.taps[1].lowBin]);
  const float score = salience.SalienceAt(position);
  float largest = 0.0f, both = 0.0f;
  for (int i = 0; i < 2; ++i) {
    const auto& tap = record.taps[i];
    // Rebuilds each tap's value: masked log interpolated between its two bins, with the second
    // harmonic weighted 1/1.5.
    const float m = (tap.fraction * salience.MaskedLog()[tap.highBin] + tap.complement * salience.MaskedLog()[tap.lowBin]) *
                    (i == 0 ? 1.0f : 1.0f / 1.5f);
    largest = std::max(largest, m);
    both += m;
  }
  EXPECT_GT(score, 0.0f);
  // Scaled like the score: strictly below the sum of both taps, and at most the larger one alone.
  EXPECT_LT(score, both * record.inverseWeightSum * record.frequencyWeight * 200.0f);
  EXPECT_LE(score, largest * record.inverseWeightSum * record.frequencyWeight * 200.0f + 1e-3f);
}

TEST(SalienceAnalyser, EmptyRangesAndMissingMaxima) {
  SalienceAnalyser salience;
  const std::vector<float> power = Harmonics(300.0, 10);
  salience.Prepare(power.data(), kBins, 1.0f);
  // An inverted F0 range leaves nothing to measure, so clarity is 0.
  salience.SetF0Range(500.0f, 400.0f);
  EXPECT_EQ(salience.Clarity(), 0.0f);
  NPW::AnalysisArray scores, hz;
  // Unfilled slots stay 0 and the single maximum sits in the last slot.
  salience.PickCandidates(10, &scores, &hz, 290.0f, 310.0f);  // room for one maximum only
  EXPECT_EQ(scores[0], 0.0f);
  EXPECT_EQ(hz[0], 0.0f);
  EXPECT_NEAR(hz[9], 300.0f, 9.0f);
  // Unusable sizes leave no candidates.
  salience.Prepare(power.data(), 2, 1.0f);
  EXPECT_EQ(salience.PositionCount(), 0);
  EXPECT_EQ(salience.SalienceAt(5), 0.0f);
}

TEST(SalienceAnalyser, HarmonicEnvelopePassesThroughTheHarmonicLevels) {
  SalienceAnalyser salience;
  const std::vector<float> power = Harmonics(441.0, 40);
  salience.Prepare(power.data(), kBins, 1.0f);
  NPW::AnalysisArray envelope;
  salience.HarmonicEnvelope(441.0f, 0.5f, power.data(), 1.0f, kBins, &envelope);
  for (int h = 2; h <= 10; ++h) {
    const int bin = static_cast<int>(std::lround(h * 441.0 / 22050.0 * kBins));
    // Each harmonic's envelope value lies within 0.2 decades of the spectrum at its bin.
    EXPECT_NEAR(std::log10(envelope[bin]), std::log10(power[bin]), 0.2) << h;
  }
  // An f0 of 0 leaves the envelope at 0.
  salience.HarmonicEnvelope(0.0f, 0.5f, power.data(), 1.0f, 16, &envelope);
  EXPECT_EQ(envelope[15], 0.0f);
  salience.HarmonicEnvelope(15000.0f, 100.0f, power.data(), 1.0f, 16, &envelope);  // no harmonic below Nyquist
  EXPECT_EQ(envelope[3], 1.0f);
  std::vector<float> silent(kBins, 0.0f);
  salience.HarmonicEnvelope(441.0f, 0.5f, silent.data(), 1.0f, kBins, &envelope);
  // A silent spectrum still gives a finite envelope everywhere.
  for (int j = 0; j < kBins; ++j) ASSERT_TRUE(std::isfinite(envelope[j])) << j;
}

}  // namespace
