// Windowed analysis spectra of the analysis-side processor.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "npw/base/spectral_frame_processor.h"

namespace NPW {
namespace {

// One processor, held in a function-local static, is shared by the tests that call Processor(), so
// a window cached by one of them stays for the next.
SpectralFrameProcessor& Processor() {
  static SpectralFrameProcessor processor(nullptr, 0, 0);
  return processor;
}

// Bins are half the transform size: 1024 and 1025 samples give 512, 1026 gives 1024, 1024 at
// oversampling 2 gives 1024, and 3 gives 1; 2 samples and 200000 samples give 0.
TEST(AnalysisSpectra, FftSizeFromFrameLengthAndOversampling) {
  const struct {
    int n;
    float oversampling;
    int bins;
  } cases[] = {{1024, 1.0f, 512}, {1025, 1.0f, 512}, {1026, 1.0f, 1024}, {1024, 2.0f, 1024}, {3, 1.0f, 1},
               {200000, 1.0f, 0} /* beyond the window capacity */, {2, 1.0f, 0}};
  std::vector<float> samples(200000, 1.0f);
  for (const auto& c : cases) {
    AnalysisArray power;
    int bins = -1;
    Processor().AnalyzeFloatFrame(samples.data(), c.n, 14, -200.0f, &power, nullptr, &bins, 2, nullptr,
                                  c.oversampling, 0, 0, 0, 1);
    EXPECT_EQ(bins, c.bins) << c.n << " x " << c.oversampling;
  }
  // AnalysisFftSize caps the size at 131072 points, even for 300000 samples.
  EXPECT_EQ(SpectralFrameProcessor::AnalysisFftSize(300000, 1.0f), 131072);
}

TEST(AnalysisSpectra, ConstantFrameHasOnlyDc) {
  std::vector<float> ones(1024, 1.0f);
  AnalysisArray power;
  int bins = 0;
  Processor().AnalyzeFloatFrame(ones.data(), 1024, 14, -200.0f, &power, nullptr, &bins, 2, nullptr, 1.0f, 0, 0, 0, 0);
  ASSERT_EQ(bins, 512);
  // A constant 1 under a window that sums to 2 gives DC amplitude 2, so power 4.
  EXPECT_NEAR(power[0], 4.0f, 1e-4f);  // the window sums to 2
  for (int k = 1; k <= bins; ++k) ASSERT_NEAR(power[k], 0.0f, 1e-6f) << k;
}

// Power of bin k of the windowed frame placed sample j at (j - (n - 1)/2) mod m, by a naive DFT.
double NaivePower(const std::vector<float>& x, const float* window, int m, int k) {
  // Each sample is multiplied by its window value and placed centred in m points, with samples
  // beyond m folded onto earlier points; the result is the squared magnitude of bin k of a direct
  // DFT.
  const int n = static_cast<int>(x.size());
  std::vector<double> placed(m, 0.0);
  for (int j = 0; j < n; ++j) placed[((j - (n - 1) / 2) % m + m) % m] += x[j] * window[j];
  std::complex<double> sum = 0.0;
  for (int t = 0; t < m; ++t) sum += placed[t] * std::polar(1.0, -2.0 * std::numbers::pi * k * t / m);
  return std::norm(sum);
}

TEST(AnalysisSpectra, ZeroPhasePlacementUsesEverySample) {
  // Odd and even frames placed directly, and frames longer than the transform folded: the last samples
  // count as well as the others.
  const struct {
    int n;
    float oversampling;
  } cases[] = {{7, 1.0f}, {8, 1.0f}, {9, 0.5f}, {12, 0.5f}, {66, 1.0f}};
  for (const auto& c : cases) {
    std::vector<float> x(c.n);
    // (j*j) % 7 gives an uneven pattern, so a lost or misplaced sample changes the powers.
    for (int j = 0; j < c.n; ++j) x[j] = static_cast<float>(1 + j * j % 7);
    AnalysisArray power;
    int bins = 0;
    SpectralFrameProcessor& processor = Processor();
    // Oversampling 0.5 makes the transform shorter than the frame, which forces folding.
    processor.AnalyzeFloatFrame(x.data(), c.n, 0, -200.0f, &power, nullptr, &bins, 2, nullptr, c.oversampling, 0, 0, 0,
                                1);
    ASSERT_GT(bins, 0);
    for (int k = 0; k <= bins; ++k) {
      // 2 * bins is the transform length the processor used.
      const double expected = NaivePower(x, processor.AnalysisWindow(), 2 * bins, k);
      EXPECT_NEAR(power[k], expected, 1e-4 * (1.0 + expected)) << c.n << " bin " << k;
    }
  }
}

TEST(AnalysisSpectra, WindowIsCachedAndCallerArraysGrow) {
  SpectralFrameProcessor processor(nullptr, 0, 0);
  std::vector<float> x(2048, 0.5f);
  AnalysisArray power;
  AnalysisArray spectrum;
  int bins = 0;
  // With the flag after the oversampling set to 1, the cached window is kept; with it set to 0,
  // the window is rebuilt even for the same length and type.
  processor.AnalyzeFloatFrame(x.data(), 64, 12, -200.0f, &power, nullptr, &bins, 2, &spectrum, 1.0f, 1, 0, 0, 1);
  EXPECT_EQ(bins, 32);
  processor.AnalysisWindow()[0] = 12345.0f;  // marks the cached window
  processor.AnalyzeFloatFrame(x.data(), 64, 12, -200.0f, &power, nullptr, &bins, 2, &spectrum, 1.0f, 1, 0, 0, 1);
  EXPECT_EQ(processor.AnalysisWindow()[0], 12345.0f);
  processor.AnalyzeFloatFrame(x.data(), 64, 12, -200.0f, &power, nullptr, &bins, 2, &spectrum, 1.0f, 0, 0, 0, 1);
  EXPECT_NE(processor.AnalysisWindow()[0], 12345.0f);

  // A 2048-sample frame grows the caller's arrays to bins + 1 powers and n + 2 spectrum floats.
  processor.AnalyzeFloatFrame(x.data(), 2048, 12, -200.0f, &power, nullptr, &bins, 2, &spectrum, 1.0f, 1, 0, 0, 1);
  EXPECT_EQ(bins, 1024);
  EXPECT_GE(power.capacity(), 1025);
  EXPECT_GE(spectrum.capacity(), 2050);
  // The DC value is real, so its square equals its power.
  EXPECT_NEAR(spectrum[0] * spectrum[0], power[0], 1e-3f * power[0]);
}

TEST(AnalysisSpectra, ShortFrameKindsAndWindowKinds) {
  SpectralFrameProcessor processor(nullptr, 0, 0);
  std::vector<int16_t> x(256);
  // The sine has 8 cycles across 256 samples, so its energy falls on bin 8.
  for (int j = 0; j < 256; ++j) x[j] = static_cast<int16_t>(10000 * std::sin(2.0 * std::numbers::pi * 8 * j / 256));
  AnalysisArray magnitude;
  AnalysisArray phase;
  int bins = 0;
  processor.AnalyzeShortFrame(x.data(), 256, 14, 0, &magnitude, &phase, &bins, 1, nullptr, 1.0f, 0, 0, 0, 0);
  ASSERT_EQ(bins, 128);
  EXPECT_NEAR(magnitude[8], 10000.0f, 2.0f);  // a window summing to 2 gives the amplitude
  EXPECT_NEAR(phase[8], -std::numbers::pi / 2, 1e-3);
  processor.AnalyzeShortFrame(x.data(), 256, 14, 0, &magnitude, &phase, &bins, 0, nullptr, 1.0f, 0, 0, 0, 0);
  // Kind 0 gives decibels relative to 32768, the 16-bit full scale.
  EXPECT_NEAR(magnitude[8], 20.0 * std::log10(10000.0 / 32768.0), 1e-3);

  // The derivative of a rectangular window is 0 but at its end; the time weighting is odd about the centre.
  processor.AnalyzeShortFrame(x.data(), 256, 14, 0, &magnitude, nullptr, &bins, 2, nullptr, 1.0f, 0, 0, 1, 0);
  EXPECT_EQ(processor.CachedWindowKind(), 1);
  for (int i = 0; i < 255; ++i) ASSERT_EQ(processor.AnalysisWindow()[i], 0.0f) << i;
  processor.AnalyzeShortFrame(x.data(), 255, 14, 0, &magnitude, nullptr, &bins, 2, nullptr, 1.0f, 0, 0, 2, 0);
  EXPECT_EQ(processor.CachedWindowKind(), 2);
  EXPECT_FLOAT_EQ(processor.AnalysisWindow()[0], -processor.AnalysisWindow()[254]);
  EXPECT_EQ(processor.AnalysisWindow()[127], 0.0f);
}

// A rectangular window over a bin-2 cosine plus 0.5 of DC: the DC value is 0.5 × 16 = 8, bin 2 is
// 16/2 = 8, and its power is 64.
TEST(AnalysisSpectra, WindowInputMagnitudesAndPowers) {
  SpectralFrameProcessor processor(nullptr, 0, 0);
  std::vector<float> x(16), window(16, 1.0f);
  for (int j = 0; j < 16; ++j) x[j] = static_cast<float>(std::cos(2.0 * std::numbers::pi * 2 * j / 16)) + 0.5f;
  std::vector<float> out(9, -1.0f);
  processor.WindowInput(x.data(), window.data(), 16, out.data(), 16, 0);
  EXPECT_NEAR(out[0], 8.0f, 1e-4f);
  EXPECT_NEAR(out[2], 8.0f, 1e-4f);
  EXPECT_NEAR(out[3], 0.0f, 1e-4f);
  processor.WindowInput(x.data(), window.data(), 16, out.data(), 16, 1);
  EXPECT_NEAR(out[2], 64.0f, 1e-3f);

  // For two samples, out[0] is 3 + (-1) = 2 and out[1] is |3 - (-1)| = 4; only m/2 + 1 = 2 values
  // are written, so the 77 stays.
  float two[3] = {-1.0f, -1.0f, 77.0f};
  const float pair[2] = {3.0f, -1.0f};
  processor.WindowInput(pair, window.data(), 2, two, 2, 0);
  EXPECT_FLOAT_EQ(two[0], 2.0f);
  EXPECT_FLOAT_EQ(two[1], 4.0f);
  EXPECT_EQ(two[2], 77.0f);
}

TEST(AnalysisSpectra, HalfComplexOrderAndLowFrequencyRamp) {
  SpectralFrameProcessor processor(nullptr, 0, 0);
  // Ten floats are the 8-point n + 2 layout: the reals sit at even slots, and slots 1 and 9 are
  // the zero imaginary parts of DC and Nyquist.
  const float spectrum[10] = {1, 0, 2, 3, 4, 5, 6, 7, 8, 0};
  processor.UnpackToHalfComplex(spectrum, 8);
  // The reals of bins 0 .. 4, then the imaginary parts of bins 3, 2 and 1.
  const float expected[8] = {1, 2, 4, 6, 8, 7, 5, 3};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(processor.WorkBuffer()[i], expected[i]) << i;

  processor.BuildLowFrequencyRamp(512);
  ASSERT_EQ(processor.RampLength(), 513);
  EXPECT_EQ(processor.Ramp()[0], 0.0f);
  EXPECT_LT(processor.Ramp()[11], 0.5f);
  for (int i = 12; i <= 512; ++i) ASSERT_FLOAT_EQ(processor.Ramp()[i], 0.5f) << i;
  // The bin spacing is 44100/1024 ≈ 43.07 Hz, so the ramp reaches 0.5 at 500 Hz, between bins 11
  // and 12; this is why bins from 12 up are flat.
  EXPECT_NEAR(processor.Ramp()[6], 0.25f * (std::sin(6 * 44100.0 / 1024 / 500 * std::numbers::pi - std::numbers::pi / 2) + 1), 1e-6);
}

// The variable-resolution spectrum caches window type 14 even though type 12 is passed in.
TEST(AnalysisSpectra, VariableResolutionSpectrumWidensAboveFourKilohertz) {
  SpectralFrameProcessor processor(nullptr, 0, 0);
  const int n = 1024;
  for (int tone : {4, 200}) {
    std::vector<float> x(n);
    // A tone on a bin of the rectangular-window spectrum (the frame's centre at phase 0).
    for (int j = 0; j < n; ++j) x[j] = 1000.0f * static_cast<float>(std::cos(2.0 * std::numbers::pi * tone * (j - (n - 1) / 2) / n));
    AnalysisArray magnitude, phase, buffer;
    int bins = 0;
    processor.AnalyzeSpectrum(x.data(), n, 12, 0, &magnitude, &phase, &bins, 1, &buffer, 1.0f);
    ASSERT_EQ(bins, 512);
    EXPECT_EQ(processor.CachedWindowType(), 14);
    // The kernel windows sum to 2, so the tone's bin doubles; the short kernel above 4 kHz spreads it
    // over more bins than the long one below 1 kHz.
    EXPECT_NEAR(magnitude[tone], 2000.0f, 20.0f) << tone;
    // The ratio of the bin three above the tone to the tone's own bin measures how far the kernel
    // spreads it.
    const float spread = magnitude[tone + 3] / magnitude[tone];
    if (tone == 4) {
      EXPECT_LT(spread, 0.05f);  // inside the main lobe of a full-length window
    } else {
      EXPECT_GT(spread, 0.5f);
    }
  }
  // 16-bit samples give the same spectrum.
  std::vector<int16_t> shorts(n, 100);
  std::vector<float> floats(n, 100.0f);
  AnalysisArray a, b;
  int bins = 0;
  // A 16-bit frame and a float frame holding the same values must match exactly.
  processor.AnalyzeSpectrumShort(shorts.data(), n, 12, 0, &a, nullptr, &bins, 2, nullptr, 1.0f);
  processor.AnalyzeSpectrum(floats.data(), n, 12, 0, &b, nullptr, &bins, 2, nullptr, 1.0f);
  for (int k = 0; k <= bins; ++k) ASSERT_EQ(a[k], b[k]) << k;
}

}  // namespace
}  // namespace NPW
