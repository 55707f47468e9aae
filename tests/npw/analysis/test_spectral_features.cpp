#include "npw/analysis/spectral_features.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <numbers>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/frame.h"
#include "npw/sms/frame_layout.h"

namespace {

using namespace NPW::FrameBits;
using NPW::SpectralPeak;

float Db(double amplitude) { return static_cast<float>(20.0 * std::log10(amplitude / 32768.0)); }

NPW::SpectralPeakList List(const std::vector<std::pair<float, float>>& peaks) {
  NPW::SpectralPeakList list;
  list.table = std::make_unique<SpectralPeak[]>(NPW::kMaxSpectralPeaks);
  list.count = static_cast<int>(peaks.size());
  for (size_t k = 0; k < peaks.size(); ++k) list.table[k] = {peaks[k].first, peaks[k].second, 0.0f, -1, 0};
  return list;
}

void GivePeaks(NPW::CSMSFrame& frame, const std::vector<std::pair<float, float>>& peaks, float pitch) {
  NPW::FrameLayout layout;
  layout.mask = Peaks | Pitch | FeatureBlock;
  layout.peaks = static_cast<int32_t>(peaks.size());
  frame.Allocate(layout, 1);
  if (!frame.featureBlock) frame.featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
  frame.mask |= FeatureBlock | Pitch;
  for (size_t k = 0; k < peaks.size(); ++k) {
    frame.peakFrequencies[static_cast<int32_t>(k)] = peaks[k].first;
    frame.peakMagnitudes[static_cast<int32_t>(k)] = peaks[k].second;
  }
  frame.pitch = pitch;
}

TEST(SpectralFeatures, PeakBandRatio) {
  EXPECT_EQ(NPW::PeakBandRatio(nullptr, 0), -1.0f);
  auto none = List({{50.0f, -10.0f}, {8000.0f, -10.0f}});
  EXPECT_EQ(NPW::PeakBandRatio(none.table.get(), none.count), -1.0f) << "no peak from 100 Hz to 1.5 kHz";
  // Low band: amplitudes 1000 and 3000 (mean 2000); high band 500; the scan of each band stops at
  // the first peak above it, so the 1.2 kHz peak after 2 kHz is not read.
  auto list = List({{200.0f, Db(1000)}, {1000.0f, Db(3000)}, {2000.0f, Db(9000)}, {1200.0f, Db(9000)},
                    {7500.0f, Db(500)}, {9500.0f, Db(9000)}, {8000.0f, Db(9000)}});
  EXPECT_NEAR(NPW::PeakBandRatio(list.table.get(), list.count), 500.0 / 2000.0, 1e-4);
}

TEST(SpectralFeatures, PruningOfSteepFlanks) {
  struct Case {
    const char* name;
    std::vector<std::pair<float, float>> peaks;
    bool dropBelow40;
    std::vector<float> kept;  // frequencies left
  };
  const Case cases[] = {
      {"leading peaks below 40 Hz go with channel 0 = 1", {{10, -20}, {20, -20}, {30, -20}, {100, -20}, {200, -20}, {300, -20}},
       true, {100, 200, 300}},
      {"and stay without it", {{10, -20}, {20, -20}, {100, -20}, {200, -20}}, false, {10, 20, 100, 200}},
      {"a peak whose right neighbour is 0.5 dB per Hz higher goes", {{100, -60}, {110, -55}, {300, -55}, {500, -55}},
       false, {110, 300, 500}},
      {"a right neighbour 0.5 dB per Hz lower goes", {{100, -20}, {110, -25}, {300, -20}, {500, -20}}, false,
       {100, 300, 500}},
      {"0.3 dB per Hz is no flank", {{100, -20}, {110, -23}, {300, -20}, {500, -20}}, false, {100, 110, 300, 500}},
      {"the last two peaks are never examined as g", {{100, -20}, {200, -20}, {201, 20}}, false, {100, 200, 201}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = List(c.peaks);
    ASSERT_EQ(NPW::PrunePeakSlopes(list, c.dropBelow40), static_cast<int>(c.kept.size()));
    for (size_t k = 0; k < c.kept.size(); ++k) EXPECT_EQ(list.table[k].frequency, c.kept[k]) << k;
  }
}

TEST(SpectralFeatures, RelativeLevelsUseTheRealNyquistFrequency) {
  // A flat power spectrum of amplitude 1000 over 512 bins: every smoothed band reads 1000.
  for (const float nyquist : {22050.0f, 24000.0f}) {
    SCOPED_TRACE(nyquist);
    const int n = 512;
    std::vector<float> power(n + 1, 1000.0f * 1000.0f);
    auto list = List({{1000.0f, Db(1000) + 3.0f}, {2000.0f, Db(1000) - 10.0f}, {3000.0f, Db(1000) - 40.0f},
                      {9000.0f, -10.0f}, {9100.0f, -10.0f}, {9200.0f, -10.0f}});
    NPW::RelativePeakLevels(power.data(), n, nyquist, 6000.0f, list.table.get(), list.count);
    EXPECT_NEAR(list.table[0].magnitude, 0.0f - 5.0f, 1e-3) << "above the smoothed spectrum: 0 dB, then the tilt";
    EXPECT_NEAR(list.table[1].magnitude, -10.0f - 10.0f, 1e-3);
    EXPECT_NEAR(list.table[2].magnitude, -200.0f - 15.0f, 1e-3) << "more than 30 dB below";
    EXPECT_EQ(list.table[3].magnitude, -10.0f) << "above the limit";
  }
  // A spectrum of 8 bins: the bands around 0 and 100 Hz are one bin wide and read that bin, their centre
  // being a whole bin. (Centred half a bin between the band's ends, the weight of its one bin would be 0:
  // the band would read nothing, its level -FLT_MAX, and a peak 35 dB below the flat spectrum at 20 Hz
  // would stand 0 dB above it.)
  {
    std::vector<float> small(9, 500.0f * 500.0f);
    auto low = List({{100.0f, Db(500) - 6.0f}, {5000.0f, -10.0f}, {6000.0f, -10.0f}});
    NPW::RelativePeakLevels(small.data(), 8, 22050.0f, 150.0f, low.table.get(), low.count);
    EXPECT_NEAR(low.table[0].magnitude, -6.0f - 0.5f, 1e-3);
    auto deep = List({{20.0f, Db(500) - 35.0f}, {5000.0f, -10.0f}, {6000.0f, -10.0f}});
    NPW::RelativePeakLevels(small.data(), 8, 22050.0f, 150.0f, deep.table.get(), deep.count);
    EXPECT_NEAR(deep.table[0].magnitude, -200.0f - 0.1f, 1e-3);
  }
  // Energy only from 9 to 11 kHz at 48 kHz material: a peak of that level at 10 kHz is at the smoothed
  // level only when 10 kHz is read at its own bins.
  const int n = 1024;
  const float nyquist = 24000.0f;
  std::vector<float> power(n + 1, 0.0f);
  for (int k = 0; k <= n; ++k) {
    const float f = nyquist * static_cast<float>(k) / (n - 1);
    if (f > 8000.0f && f < 12000.0f) power[static_cast<size_t>(k)] = 1e6f;
  }
  auto list = List({{10000.0f, Db(1000)}, {11000.0f, -10.0f}, {12000.0f, -10.0f}});
  NPW::RelativePeakLevels(power.data(), n, nyquist, 20000.0f, list.table.get(), list.count);
  EXPECT_NEAR(list.table[0].magnitude, -50.0f, 0.5f);  // 0 dB relative, tilt -5 dB per kHz
}

TEST(SpectralFeatures, BandPhaseFeaturesFromThePhaseSlopeOfEachLobe) {
  // One lobe between the minima at bins 10 and 20 of 64, the phase advancing 0.3 per bin: the lobe's
  // value is -0.3 / 2.
  const int n = 64;
  const float nyquist = 22050.0f;
  std::vector<float> power(n + 1, 1.0f), spectrum(2 * n + 2, 0.0f);
  for (int k = 0; k <= n; ++k) {
    const float s = k > 10 && k < 20 ? 100.0f - 10.0f * std::fabs(k - 15.0f) : (k == 10 || k == 20 ? 0.5f : 1.0f);
    power[static_cast<size_t>(k)] = s;
    spectrum[2 * static_cast<size_t>(k)] = std::sqrt(s) * std::cos(0.3f * k);
    spectrum[2 * static_cast<size_t>(k) + 1] = std::sqrt(s) * std::sin(0.3f * k);
  }
  const float f = 15.0f * nyquist / (n - 1);
  auto list = List({{f, -10.0f}});
  std::vector<NPW::BandPhaseAccumulator> bands(static_cast<size_t>(NPW::BandCountFor(nyquist)));
  ASSERT_EQ(bands.size(), 14u);
  NPW::FeatureBlockRecord block;
  NPW::BandPhaseFeatures(power.data(), spectrum.data(), n, nyquist, list.table.get(), list.count, bands, block);
  const int band = static_cast<int>(f / 1500.0f);
  EXPECT_NEAR(block.Word(51 + band), -0.15f, 1e-4);
  EXPECT_NEAR(block.Word(10), -0.15f, 1e-4);
  EXPECT_EQ(bands[static_cast<size_t>(band)].count, 1);
  EXPECT_EQ(block.Word(51), 0.0f);
}

TEST(SpectralFeatures, HighBandLevelCountsOnlyFromOneKilohertz) {
  const int n = 100;
  const float nyquist = 10000.0f;  // 100 Hz per bin
  std::vector<float> power(n + 1, 0.0f);
  for (int k = 0; k < 10; ++k) power[static_cast<size_t>(k)] = 1e12f;  // loud below 1 kHz only
  float level = 5.0f;
  ASSERT_TRUE(NPW::HighBandLevel(power.data(), n, nyquist, &level));
  EXPECT_LT(level, -1e37f) << "silent above 1 kHz";
  for (int k = 10; k < n; ++k) power[static_cast<size_t>(k)] = 1000.0f * 1000.0f;
  ASSERT_TRUE(NPW::HighBandLevel(power.data(), n, nyquist, &level));
  EXPECT_NEAR(level, Db(1000), 1e-3);
  // With 1 kHz beyond the last bin there is no high band: the level is left as it was (the frame keeps
  // its time-domain level), where a 0 would claim a full-scale band.
  level = 5.0f;
  EXPECT_FALSE(NPW::HighBandLevel(power.data(), 8, 900.0f, &level)) << "1 kHz lies beyond the last bin";
  EXPECT_EQ(level, 5.0f);
}

TEST(SpectralFeatures, HarmonicReestimate) {
  std::vector<std::pair<float, float>> peaks;
  for (int h = 1; h <= 20; ++h) peaks.push_back({202.0f * h, Db(1000.0 / h)});
  peaks.insert(peaks.begin() + 2, {410.0f, Db(10)});  // a quieter neighbour of harmonic 2 is passed over
  auto list = List(peaks);
  float pitch = 0.0f;
  ASSERT_TRUE(NPW::HarmonicReestimate(list.table.get(), list.count, 200.0f, &pitch));
  EXPECT_NEAR(pitch, 202.0f, 1e-3);
  // No harmonic within half a pitch, or only silent ones: the pitch has no new value.
  auto far = List({{5000.0f, -10.0f}, {7000.0f, -FLT_MAX}});
  EXPECT_FALSE(NPW::HarmonicReestimate(far.table.get(), far.count, 200.0f, &pitch));
  auto silent = List({{200.0f, -FLT_MAX}});
  EXPECT_FALSE(NPW::HarmonicReestimate(silent.table.get(), silent.count, 200.0f, &pitch));
}

TEST(SpectralFeatures, SpectralSlope) {
  NPW::CSMSFrame frame;
  // -6 dB per octave over harmonics of 200 Hz.
  std::vector<std::pair<float, float>> peaks;
  for (int h = 1; h <= 30; ++h) peaks.push_back({200.0f * h, static_cast<float>(-6.0 * std::log2(h)) - 10.0f});
  GivePeaks(frame, peaks, 200.0f);
  EXPECT_NEAR(NPW::SpectralSlope(frame), -0.6f, 1e-3);
  NPW::CSMSFrame few;
  GivePeaks(few, {{200, -10}, {400, -16}, {600, -20}, {800, -22}, {12000, -50}}, 200.0f);
  EXPECT_EQ(NPW::SpectralSlope(few), 0.0f) << "fewer than 5 peaks below 10 kHz";
  NPW::CSMSFrame none;
  EXPECT_EQ(NPW::SpectralSlope(none), 0.0f);
}

TEST(SpectralFeatures, LevelRatiosAndTheFirstPeak) {
  const int n = 256, rate = 44100;
  std::vector<float> power(n + 1, 0.0f);
  NPW::CSMSFrame frame;
  GivePeaks(frame, {}, 0.0f);
  frame.featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
  NPW::LevelRatioFeatures(frame, power.data(), n, rate);
  EXPECT_EQ(frame.featureBlock->Word(134), -10.0f) << "no peaks";
  EXPECT_EQ(frame.featureBlock->Word(136), 0.0f) << "unvoiced";
  GivePeaks(frame, {{500.0f, -23.0f}}, 500.0f);
  const double binsPerHz = n / (0.5 * rate);
  power[static_cast<size_t>(500 * binsPerHz)] = 4.0f;        // low band: below 1.5 pitches
  power[static_cast<size_t>(2000 * binsPerHz)] = 16.0f;      // 2.5 .. 6.5 pitches
  NPW::LevelRatioFeatures(frame, power.data(), n, rate);
  EXPECT_NEAR(frame.featureBlock->Word(136), Db(0.25 * 16.0 / 4.0) / 100.0f + 5.0f, 1e-5);
  EXPECT_EQ(frame.featureBlock->Word(134), -2.3f);
}

TEST(SpectralFeatures, HarmonicPeakLevelsTakeTheLoudestBinNearEachHarmonic) {
  const int n = 1000;
  const float nyquist = 20000.0f;  // 20 Hz per bin; harmonics of 200 Hz every 10 bins
  std::vector<float> power(n + 1, 0.0f);
  power[10] = 1000.0f * 1000.0f;  // harmonic 1 exactly
  power[22] = 800.0f * 800.0f;    // 0.2 spacings above harmonic 2: weight 1
  power[36] = 900.0f * 900.0f;    // 0.6 spacings above harmonic 3: weight 0.3
  NPW::CSMSFrame frame;
  GivePeaks(frame, {{205.0f, 0.0f}, {395.0f, 0.0f}, {610.0f, 0.0f}, {0.0f, NPW::CSMSFrame::kNoMagnitude}}, 200.0f);
  NPW::HarmonicPeakLevels(frame, power.data(), n, nyquist);
  EXPECT_EQ(frame.peakFrequencies[1], 400.0f);
  EXPECT_NEAR(frame.peakMagnitudes[0], Db(1000), 1e-3);
  EXPECT_NEAR(frame.peakMagnitudes[1], Db(800), 1e-3);
  EXPECT_NEAR(frame.peakMagnitudes[2], Db(900 * 0.3), 1e-2);
  EXPECT_EQ(frame.peakFrequencies[3], 0.0f) << "an entry without a frequency stays";
}

TEST(SpectralFeatures, EnvelopeFromAComplexSpectrum) {
  const int n = 4;
  const std::vector<float> z = {-2.0f, 0.0f, 3.0f, 4.0f, 0.0f, 0.0f, 0.0f, -1.0f, 8.0f, 0.0f};
  NPW::CSMSFrame frame;
  NPW::EnvelopeFromSpectrum(frame, z.data(), n);
  ASSERT_EQ(frame.envelopeCount, n + 1);
  EXPECT_NEAR(frame.envelopeMagnitudes[0], Db(2), 1e-4);
  EXPECT_NEAR(frame.envelopePhases[0], 3.1415927f, 1e-6);
  EXPECT_NEAR(frame.envelopeMagnitudes[1], Db(5), 1e-4);
  EXPECT_NEAR(frame.envelopePhases[1], std::atan2(4.0f, 3.0f), 1e-6);
  EXPECT_EQ(frame.envelopeMagnitudes[2], -200.0f);
  EXPECT_EQ(frame.envelopePhases[2], 0.0f);
  EXPECT_NEAR(frame.envelopePhases[3], -std::numbers::pi / 2, 1e-6);
  EXPECT_NEAR(frame.envelopeMagnitudes[4], Db(8), 1e-4);
  EXPECT_EQ(frame.envelopePhases[4], 0.0f);
}

TEST(SpectralFeatures, CepstralFeaturesFromACurveThroughThePeaks) {
  NPW::CSMSFrame frame;
  GivePeaks(frame, {{1000.0f, -20.0f}, {2000.0f, -20.0f}, {3000.0f, -20.0f}}, 1000.0f);
  std::vector<float> edges(42);
  for (int k = 0; k < 42; ++k) edges[static_cast<size_t>(k)] = 20.0f + 100.0f * k;
  frame.featureBlock->Word(120) = 7.0f;
  NPW::CepstralFeatures(frame, 22050.0f, edges.data());
  const NPW::FeatureBlockRecord& block = *frame.featureBlock;
  EXPECT_NEAR(block.Word(11 + 20), -20.0f, 0.5f) << "between the peaks the curve is flat";
  double sum = 0.0;
  for (int k = 0; k < 40; ++k) sum += block.Word(11 + k);
  EXPECT_NEAR(block.Word(91), sum, 1e-3) << "coefficient 0 is the sum";
  EXPECT_EQ(block.Word(120), 0.0f) << "words 111 .. 130 cleared";
  NPW::CSMSFrame unvoiced;
  GivePeaks(unvoiced, {{1000.0f, -20.0f}}, 0.0f);
  unvoiced.featureBlock->Word(11) = 3.0f;
  NPW::CepstralFeatures(unvoiced, 22050.0f, edges.data());
  EXPECT_EQ(unvoiced.featureBlock->Word(11), 3.0f);
}

// The curve's end points follow the outermost peaks: 3 dB below the first at 0 Hz, level with the last
// at the Nyquist frequency. The bands near the Nyquist frequency then read the last peak's level; with
// the end taken as the curve's own last point (the one its set-up puts at 1, 0 dB) they would rise
// towards full scale above the last peak.
TEST(SpectralFeatures, CepstralCurveEndsFollowTheOutermostPeaks) {
  NPW::CSMSFrame frame;
  GivePeaks(frame, {{1000.0f, -20.0f}, {2000.0f, -30.0f}, {3000.0f, -40.0f}}, 1000.0f);
  std::vector<float> edges(42);
  for (int k = 0; k < 42; ++k) edges[static_cast<size_t>(k)] = 20.0f + 520.0f * k;  // up to 21,340 Hz
  NPW::CepstralFeatures(frame, 22050.0f, edges.data());
  const NPW::FeatureBlockRecord& block = *frame.featureBlock;
  EXPECT_NEAR(block.Word(11 + 39), -40.0f, 3.0f) << "the top band reads the last peak's level";
  EXPECT_LT(block.Word(11 + 0), -20.0f) << "below the first peak the curve falls towards its 0 Hz end";
}

TEST(SpectralFeatures, PeakEnvelopeCurveFromTheHarmonics) {
  const float nyquist = 22050.0f;
  // From the peak levels (channel 52): one point per harmonic, the ends 3 dB below their neighbours.
  NPW::CSMSFrame frame;
  GivePeaks(frame, {{200.0f, -10.0f}, {400.0f, -16.0f}, {600.0f, -20.0f}}, 200.0f);
  frame.AllocateEnvelope(9, EnvelopeArrays, 1);
  NPW::PeakEnvelopeFromHarmonics(frame, nyquist, false, true);
  ASSERT_NE(frame.peakEnvelopeCurve, nullptr);
  ASSERT_TRUE(frame.mask & PeakEnvelopeCurve);
  const NPW::CEnvelope& curve = *frame.peakEnvelopeCurve;
  ASSERT_EQ(curve.GetPointCount(), 5);
  EXPECT_EQ(curve.PointAt(0).position, 0.0);
  EXPECT_FLOAT_EQ(curve.PointAt(0).value, -13.0f);
  EXPECT_NEAR(curve.PointAt(2).position, 400.0 / nyquist, 1e-7);
  EXPECT_FLOAT_EQ(curve.PointAt(2).value, -16.0f);
  EXPECT_EQ(curve.PointAt(4).position, 1.0);
  EXPECT_FLOAT_EQ(curve.PointAt(4).value, -23.0f);
  EXPECT_EQ(frame.mask & EnvelopeArrays, 0u) << "the sampled envelope is released";

  // From the envelope: the loudest envelope value from half a harmonic below to half above each one,
  // the averaged pitch (channel 20) spacing the points.
  NPW::CSMSFrame sampled;
  GivePeaks(sampled, {{202.0f, -10.0f}, {404.0f, -16.0f}}, 200.0f);
  const int m = 221;  // one envelope point per 100 Hz
  sampled.AllocateEnvelope(m, EnvelopeArrays, 1);
  for (int j = 0; j < m; ++j) sampled.envelopeMagnitudes[j] = -60.0f;
  sampled.envelopeMagnitudes[2] = -30.0f;  // 200 Hz
  sampled.envelopeMagnitudes[5] = -35.0f;  // 500 Hz: within 1.5 pitches of harmonic 2
  NPW::PeakEnvelopeFromHarmonics(sampled, nyquist, true, false);
  const NPW::CEnvelope& fromEnvelope = *sampled.peakEnvelopeCurve;
  ASSERT_EQ(fromEnvelope.GetPointCount(), 4);
  EXPECT_NEAR(fromEnvelope.PointAt(1).position, 202.0 / nyquist, 1e-6);
  EXPECT_FLOAT_EQ(fromEnvelope.PointAt(1).value, -30.0f);
  EXPECT_NEAR(fromEnvelope.PointAt(2).position, 404.0 / nyquist, 1e-6);
  EXPECT_FLOAT_EQ(fromEnvelope.PointAt(2).value, -35.0f);
}

TEST(SpectralFeatures, HarmonicSalience) {
  // A spectrum with harmonics of 200 Hz over 2048 bins up to 22050 Hz.
  const int n = 2048;
  const float range = 22050.0f;
  std::vector<float> spectrum(n, 0.0f);
  for (int h = 1; h * 200 < 20000; ++h) spectrum[static_cast<size_t>(std::lround(h * 200.0 * (n - 1) / range))] = 1.0f;
  // 600 steps per 10 octaves above 27.5 Hz (bands of +-2.5 steps, 3 percent): p = log2(f / 27.5) x 60.
  auto position = [](double f) { return static_cast<float>(std::log2(f / 27.5) * 60.0); };
  const float at200 = NPW::HarmonicSalience(nullptr, n, spectrum.data(), range, 0, position(200.0), 600, 10);
  const float at290 = NPW::HarmonicSalience(nullptr, n, spectrum.data(), range, 0, position(290.0), 600, 10);
  EXPECT_GT(at200, 0.5f);
  EXPECT_GT(at200, 2.0f * at290);
  EXPECT_EQ(NPW::HarmonicSalience(nullptr, n, spectrum.data(), range, 0, position(20000.0 / 6 + 1), 600, 10), 0.0f)
      << "fewer than six harmonics below 20 kHz";
}

}  // namespace
