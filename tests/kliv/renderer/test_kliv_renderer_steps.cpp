// The renderer's self-contained spectral steps: minimum phase against a plain DFT and a known filter,
// smoothing toward the previous spectrum, cepstral envelopes, formant warp, brightness, the weight of
// a repeated frame, harmonic reads and the source-peak choice.

#include "kliv/renderer/kliv_renderer_steps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/base/spectral_frame_processor.h"
#include "npw/sms/frame.h"
#include "support/naive_dft.h"

namespace kliv_test {
namespace {

using namespace tkz::kliv;
constexpr double kPi = std::numbers::pi;

// A processor of the tests' own, as a renderer has one (its inverse transforms use its work buffer).
NPW::SpectralFrameProcessor& Kernel() {
  static NPW::SpectralFrameProcessor kernel(nullptr, 0, 0);
  return kernel;
}

// A frame with count peaks at multiples of `f0` (peak 0 at 0 Hz) and the given magnitudes.
void FillPeaks(NPW::CSMSFrame& frame, float f0, const std::vector<float>& mags) {
  frame.AllocatePeaks(static_cast<int32_t>(mags.size()), NPW::FrameBits::Peaks);
  for (size_t k = 0; k < mags.size(); ++k) {
    frame.peakFrequencies[k] = f0 * static_cast<float>(k);
    frame.peakMagnitudes[k] = mags[k];
  }
}

// The folded-cepstrum construction done in double precision with plain DFTs.
std::vector<std::complex<double>> ReferenceMinimumPhase(std::vector<double> logAmplitude, int M) {
  logAmplitude[0] = std::max(logAmplitude[1] / kDbToLog + 13.0, -100.0) * kDbToLog;
  std::vector<std::complex<double>> full(M);
  for (int k = 0; k <= M / 2; ++k) full[k] = logAmplitude[k];
  for (int k = 1; k < M / 2; ++k) full[M - k] = logAmplitude[k];
  auto cepstrum = tkz::test::NaiveDft(full, +1);
  std::vector<std::complex<double>> folded(M);
  folded[0] = cepstrum[0] / double(M);
  for (int q = 1; q < M / 2; ++q) folded[q] = 2.0 * cepstrum[q] / double(M);
  folded[M / 2] = cepstrum[M / 2] / double(M);
  return tkz::test::NaiveDft(folded, -1);
}

TEST(KlivRendererSteps, MinimumPhaseMatchesPlainDftAndKnownFilter) {
  // log |1 - a e^-jw| has the minimum phase atan2(a sin w, 1 - a cos w).
  const int M = 64;
  const double a = 0.6;
  std::vector<float> S(M + 2, 0.0f);
  std::vector<double> logAmplitude(M / 2 + 1, 0.0);
  for (int k = 1; k <= M / 2 - 1; ++k) {
    const double w = 2.0 * kPi * k / M;
    logAmplitude[k] = 0.5 * std::log(1.0 - 2.0 * a * std::cos(w) + a * a);
    S[2 * k] = static_cast<float>(logAmplitude[k]);
  }
  const auto reference = ReferenceMinimumPhase(logAmplitude, M);
  MinimumPhaseFromLogAmplitudes(Kernel(), S.data(), M);
  for (int k = 0; k <= M / 2; ++k) {
    EXPECT_NEAR(S[2 * k], reference[k].real(), 1e-4) << k;
    EXPECT_NEAR(S[2 * k + 1], reference[k].imag(), 1e-4) << k;
  }
  // Away from the raised zero-frequency bin the phase is the filter's own.
  for (int k = M / 8; k <= 3 * M / 8; ++k) {
    const double w = 2.0 * kPi * k / M;
    EXPECT_NEAR(S[2 * k + 1], std::atan2(a * std::sin(w), 1.0 - a * std::cos(w)), 0.12) << k;
    EXPECT_NEAR(S[2 * k], logAmplitude[k], 1e-4) << k;
  }
}

TEST(KlivRendererSteps, SmoothingTowardPreviousWrapsAndStoresTheFrame) {
  const int M = 4;
  std::vector<float> previous(16, 0.0f);
  previous[0] = kEmptySpectrumMark;
  std::vector<float> S = {-3.0f, 1.0f, 0.5f, 0.0f, 2.0f, 9.0f};
  SmoothTowardPreviousSpectrum(S.data(), previous.data(), M, 16, 0.75f);
  EXPECT_FLOAT_EQ(S[0], -3.0f);  // nothing to move toward
  for (int j = 0; j < M + 2; ++j) EXPECT_FLOAT_EQ(previous[j], S[j]);
  for (int j = M + 2; j < 16; ++j) EXPECT_EQ(previous[j], 0.0f);

  previous[0] = 3.0f;  // 3 and -3 are 0.28 rad apart across pi, not 6 rad
  std::vector<float> next = {-3.0f, 1.0f, 0.5f, 0.0f, 5.0f, 5.0f};
  SmoothTowardPreviousSpectrum(next.data(), previous.data(), M, 16, 0.75f);
  EXPECT_NEAR(next[0], -3.0 + 0.75 * (6.0 - 2.0 * kPi), 1e-5);
  EXPECT_FLOAT_EQ(next[1], 1.0f);
  EXPECT_FLOAT_EQ(next[4], 5.0f);  // beyond M: not smoothed, but stored
  EXPECT_FLOAT_EQ(previous[4], 5.0f);
}

TEST(KlivRendererSteps, PreviousSpectrumClearedOnlyWhereItWasWritten) {
  // With its extent the previous spectrum is cleared only over the values a frame wrote: a short frame
  // after a long one leaves nothing of the long one behind.
  std::vector<float> previous(16, 0.0f);
  previous[0] = kEmptySpectrumMark;
  int extent = 16;
  std::vector<float> longFrame(12, 2.0f);
  SmoothTowardPreviousSpectrum(longFrame.data(), previous.data(), 10, 16, 0.5f, &extent);
  EXPECT_EQ(extent, 12);
  std::vector<float> shortFrame(6, 1.0f);
  SmoothTowardPreviousSpectrum(shortFrame.data(), previous.data(), 4, 16, 0.5f, &extent);
  EXPECT_EQ(extent, 6);
  for (int j = 0; j < 6; ++j) EXPECT_FLOAT_EQ(previous[j], shortFrame[j]) << j;
  for (int j = 6; j < 16; ++j) EXPECT_EQ(previous[j], 0.0f) << j;
}

TEST(KlivRendererSteps, PreviousSpectrumWeightFallsWithTheLevelJump) {
  struct Case { bool has; float jump; float weight; };
  for (const Case c : {Case{false, 20.0f, 0.75f}, Case{true, 7.0f, 0.75f}, Case{true, 9.5f, 0.375f},
                       Case{true, -12.0f, 0.0f}, Case{true, 30.0f, 0.0f}}) {
    EXPECT_FLOAT_EQ(PreviousSpectrumWeight(c.has, c.jump), c.weight) << c.jump;
  }
}

TEST(KlivRendererSteps, CepstralSmoothingKeepsFlatSeriesAndEnvelopeRidesThePeaks) {
  const int L = 33;
  const int K = 2 * PowerOfTwoAbove(L - 1);
  ASSERT_EQ(K, 128);
  std::vector<float> flat(L, -20.0f), y(K + 2, 0.0f);
  SmoothDbSeries(Kernel(), flat.data(), L, K, 4.0f, y.data());
  for (int j = 0; j < L; ++j) EXPECT_NEAR(y[j], -20.0f, 1e-3) << j;

  // A 0 dB peak every fourth entry over -30 dB: the smooth curve sits near the mean, the envelope
  // near the peaks.
  std::vector<float> comb(L);
  for (int j = 0; j < L; ++j) comb[j] = (j % 4 == 0) ? 0.0f : -30.0f;
  comb[0] = comb[1];
  std::vector<float> e(K + 2), d(K + 2), g(K + 2), gp(K + 2);
  SmoothDbSeries(Kernel(), comb.data(), L, K, 4.0f, y.data());
  EXPECT_GT(y[L / 2], -30.0f);
  EXPECT_LT(y[L / 2], -15.0f);
  EstimateUpperEnvelope(Kernel(), comb.data(), L, K, 4.0f, 4.0f, {e.data(), d.data(), g.data(), gp.data()});
  for (int j = 4; j < L - 8; j += 4) EXPECT_NEAR(e[j], 0.0f, 3.0f) << j;
  for (int j = 0; j < L; ++j) EXPECT_GT(e[j], y[j] - 1.0f) << j;
}

TEST(KlivRendererSteps, FormantWarpTable) {
  struct Case { float s, f, warped; };
  for (const Case c : {Case{0.5f, 1000.0f, 750.0f}, Case{0.5f, 350.0f, 306.25f}, Case{0.5f, 150.0f, 150.0f},
                       Case{-0.5f, 1000.0f, 1250.0f}, Case{-0.5f, 7500.0f, 8437.5f},
                       Case{-0.5f, 12000.0f, 12000.0f}, Case{0.0f, 777.0f, 777.0f}}) {
    EXPECT_FLOAT_EQ(WarpFormantFrequency(123.0f, c.s, c.f), c.warped) << c.s << " " << c.f;
  }
  // Continuous at the joins.
  for (const float s : {0.7f, -0.7f}) {
    for (const float f : {200.0f, 500.0f, 5000.0f, 10000.0f}) {
      EXPECT_NEAR(WarpFormantFrequency(0, s, f - 0.01f), WarpFormantFrequency(0, s, f + 0.01f), 0.05f) << f;
    }
  }
}

TEST(KlivRendererSteps, BrightnessBoostAndItsCorrection) {
  EXPECT_FLOAT_EQ(BrightnessBoostAt(22050.0f, 1.0f, 10000.0f), 30.0f);
  EXPECT_FLOAT_EQ(BrightnessBoostAt(22050.0f, 1.0f, 15000.0f), 30.0f);
  EXPECT_NEAR(BrightnessBoostAt(22050.0f, 1.0f, 5000.0f), 3.0f, 1e-5f);
  EXPECT_NEAR(BrightnessBoostAt(22050.0f, 1.0f, 20.0f), 0.0031f, 2e-4f);
  EXPECT_EQ(BrightnessBoostAt(22050.0f, 1.0f, 22050.0f), 0.0f);

  // Harmonics every 5 kHz: 5k and 10k are boosted, the last two (15k, 20k) never.
  NPW::CSMSFrame frame;
  FillPeaks(frame, 5000.0f, {0.0f, -10.0f, -20.0f, -30.0f, -40.0f});
  BrightenHarmonics(frame, 1.0f, 22050.0f);
  const float correction = 0.08f * (3.0f * 5000.0f + 30.0f * 5000.0f) / 22050.0f;
  EXPECT_NEAR(frame.peakMagnitudes[1], -10.0f + 3.0f - correction, 1e-4f);
  EXPECT_NEAR(frame.peakMagnitudes[2], -20.0f + 30.0f - correction, 1e-4f);
  EXPECT_EQ(frame.peakMagnitudes[3], -30.0f);
  EXPECT_EQ(frame.peakMagnitudes[4], -40.0f);
  EXPECT_EQ(frame.peakMagnitudes[0], 0.0f);

  NPW::CSMSFrame off;
  FillPeaks(off, 5000.0f, {0.0f, -10.0f, -20.0f, -30.0f, -40.0f});
  BrightenHarmonics(off, 0.0f, 22050.0f);
  EXPECT_EQ(off.peakMagnitudes[1], -10.0f);
}

TEST(KlivRendererSteps, FormantShiftReadsTheEnvelopeAtTheWarpedFrequency) {
  // Levels falling 1 dB per 100 Hz: a harmonic reads the level of its warped frequency.
  const float nyquist = 5000.0f;
  std::vector<float> mags(101);
  for (int k = 0; k < 101; ++k) mags[k] = -0.5f * static_cast<float>(k);  // harmonics every 50 Hz
  NPW::CSMSFrame frame;
  FillPeaks(frame, 50.0f, mags);
  NPW::CEnvelope curve;
  ShiftFormants(frame, 0.5f, nyquist, curve);
  EXPECT_NEAR(frame.peakMagnitudes[20], -7.5f, 0.05f);    // 1000 Hz reads 750 Hz
  EXPECT_NEAR(frame.peakMagnitudes[7], -3.0625f, 0.05f);  // 350 Hz reads 306.25 Hz
  EXPECT_EQ(frame.peakMagnitudes[3], -1.5f);              // 150 Hz: its own level
  EXPECT_EQ(frame.peakMagnitudes[100], -50.0f);           // at the Nyquist frequency: unchanged
  // The harmonic at the Nyquist frequency became the end point, then the end took its neighbour - 3.
  const int32_t last = curve.GetPointCount() - 1;
  EXPECT_DOUBLE_EQ(curve.PointAt(last).position, 1.0);
  EXPECT_NEAR(curve.PointAt(last).value, -49.5f - 3.0f, 1e-4f);
  EXPECT_NEAR(curve.PointAt(0).value, -0.5f - 3.0f, 1e-4f);
}

TEST(KlivRendererSteps, RepeatWeightCountsTheFramesAroundTheReadPosition) {
  EXPECT_FLOAT_EQ(RepeatWeight(0.5, 0.2), 0.4f);           // i = 2, j = 2
  EXPECT_FLOAT_EQ(RepeatWeight(0.0, 0.5), 1.0f / 3.0f);    // i = max(0, 1), j = 1
  EXPECT_FLOAT_EQ(RepeatWeight(1.5, 0.5), 3.0f / 3.0f);    // nothing left below 1: j = -1
  EXPECT_FLOAT_EQ(RepeatWeight(0.5, 0.0), 50.0f / 101.0f);  // a zero step stops at 50 on each side
  // An output frame that covers no read time at all (a stretch factor of 0 makes the step infinite):
  // only the read position itself counts on either side, as for any step beyond the frame spacing.
  EXPECT_FLOAT_EQ(RepeatWeight(0.5, 1.0e30), 0.5f);
  EXPECT_FLOAT_EQ(RepeatWeight(0.5, std::numeric_limits<double>::infinity()), 0.5f);
  const float nan = RepeatWeight(std::nan(""), 0.2);
  EXPECT_TRUE(std::isfinite(nan));
}

TEST(KlivRendererSteps, MagnitudeAtHarmonicInterpolatesAndClamps) {
  NPW::CSMSFrame q;
  FillPeaks(q, 100.0f, {0.0f, -1.0f, -2.0f, -3.0f, -4.0f});
  EXPECT_FLOAT_EQ(MagnitudeAtHarmonic(q, 2, 1.0f), -2.0f);
  EXPECT_FLOAT_EQ(MagnitudeAtHarmonic(q, 2, 1.25f), -2.5f);
  EXPECT_FLOAT_EQ(MagnitudeAtHarmonic(q, 1, 0.5f), -1.0f);   // never below harmonic 1
  EXPECT_FLOAT_EQ(MagnitudeAtHarmonic(q, 3, 1e30f), -4.0f);  // never past the last peak
  EXPECT_TRUE(std::isfinite(MagnitudeAtHarmonic(q, 3, std::nanf(""))));
}

TEST(KlivRendererSteps, SourcePeakChoiceTable) {
  NPW::CSMSFrame c;
  // Peak 3 is the nearest for k = 3; peak 2 lies 12 dB above it, peak 4 16 dB above it.
  FillPeaks(c, 100.0f, {0.0f, -20.0f, -8.0f, -20.0f, -4.0f, -30.0f});
  SourcePeakChoice in;
  in.k = 3;
  in.previousUsable = true;
  in.previousChoice = 2;  // the lower neighbour was chosen before: 10 dB suffice
  EXPECT_EQ(ChooseSourcePeak(c, in), 2);
  in.previousChoice = 3;  // otherwise 15 dB are needed: only the upper neighbour qualifies
  EXPECT_EQ(ChooseSourcePeak(c, in), 4);
  in.previousUsable = false;  // previous frame unvoiced: a louder upper neighbour sends it down
  EXPECT_EQ(ChooseSourcePeak(c, in), 2);
  in.regionHasTwoFrames = false;
  EXPECT_EQ(ChooseSourcePeak(c, in), 3);

  // Transposition and warp move the nearest peak; X limits it.
  SourcePeakChoice moved;
  moved.k = 1;
  moved.transposition = 2.0f;
  moved.warp = 0.1f;
  moved.warpRatio = 1.5f;
  EXPECT_EQ(ChooseSourcePeak(c, moved), 3);
  moved.nextPeakCount = 3;
  EXPECT_EQ(ChooseSourcePeak(c, moved), 2);
  moved.transposition = std::nanf("");
  EXPECT_EQ(ChooseSourcePeak(c, moved), 1);
  // Harmonic 1 falls back to peak 1 when peak 1 is 15 dB louder than the nearest one.
  NPW::CSMSFrame loudFirst;
  FillPeaks(loudFirst, 100.0f, {0.0f, 0.0f, -8.0f, -20.0f});
  SourcePeakChoice first;
  first.k = 1;
  first.transposition = 3.0f;
  EXPECT_EQ(ChooseSourcePeak(loudFirst, first), 1);
}

TEST(KlivRendererSteps, RecordListCountsWholeRecords) {
  uint8_t bytes[70] = {};
  const RecordList list{bytes, bytes + 70};  // three whole records and 10 bytes
  EXPECT_EQ(RecordCount(list), 3);
  EXPECT_EQ(RecordAt(list, 2), bytes + 40);
  EXPECT_EQ(RecordAt(list, 3), nullptr);
  EXPECT_EQ(RecordAt(list, -1), nullptr);
  EXPECT_EQ(RecordCount(RecordList{bytes + 40, bytes}), 0);
  EXPECT_EQ(RecordCount(RecordList{}), 0);
}

}  // namespace
}  // namespace kliv_test
