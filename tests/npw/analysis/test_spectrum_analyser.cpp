/*
 * Tests SpectrumAnalyser::Analyze, which gives bins windows of different lengths, against a direct
 * transform built here. Tones makes the test signal, Centred places values zero-phase around index
 * 0, and Reference combines a centred frame and a centred window into the complex value a bin must
 * give. The other tests check when kernel tables are kept or rebuilt, which arguments are refused,
 * that 16-bit input matches float input, and how the half-complex unpacking orders and scales
 * values. Kernel tables persist across Analyze calls on one analyser, so the order of calls inside
 * a test matters.
 */
#include "npw/analysis/spectrum_analyser.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace {

using NPW::AnalysisArray;

// The signal is a DC offset, an 8000-amplitude 97 Hz sine at phase 0.3 and a 3000-amplitude 3001
// Hz cosine, sampled at the given rate and cast to float.
std::vector<float> Tones(int n, double rate, double dc) {
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) {
    const double t = i / rate;
    x[i] = static_cast<float>(dc + 8000.0 * std::sin(2 * std::numbers::pi * 97.0 * t + 0.3) +
                              3000.0 * std::cos(2 * std::numbers::pi * 3001.0 * t));
  }
  return x;
}

// Centred placement of n values into u points (value j at (j - (n - 1)/2) mod u, meeting values added).
std::vector<double> Centred(const std::vector<double>& values, int u) {
  std::vector<double> placed(u, 0.0);
  const int n = static_cast<int>(values.size());
  // The double modulo keeps the index in 0 .. u-1 for negative offsets: with n = 5 and u = 8,
  // value 0 goes to (0 - 2) % 8 = -2, then (-2 + 8) % 8 = 6.
  for (int j = 0; j < n; ++j) placed[((j - (n - 1) / 2) % u + u) % u] += values[j];
  return placed;
}

// (u / c) times the e^(-i) DFT of the centred frame (times 2 / a) times the centred window of length
// L: what a bin whose own window has length L must give (the frequency-domain convolution of the two).
std::complex<double> Reference(const std::vector<float>& x, int window, uint8_t type, int u, double c, int bin) {
  // The window comes from PrepareWindow and may be longer than the frame (2049 against 2048 in the
  // first test); both are centred on the same u points, so their product keeps only the window
  // values that overlap the frame.
  const int a = static_cast<int>(x.size());
  std::vector<float> w(window);
  NPW::SpectralFrameProcessor::PrepareWindow(window, type, w.data(), 0, 0);
  std::vector<double> frame(a), shape(w.begin(), w.end());
  // Each frame value is scaled by 2/a, the normalisation the analyser's bins are compared against.
  for (int j = 0; j < a; ++j) frame[j] = x[j] * (2.0 / a);
  const std::vector<double> placedFrame = Centred(frame, u), placedWindow = Centred(shape, u);
  std::complex<double> sum = 0.0;
  for (int p = 0; p < u; ++p) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(p) * bin / u;
    sum += placedFrame[p] * placedWindow[p] * std::complex<double>(std::cos(angle), std::sin(angle));
  }
  // With u = 2048 and c = 1, the sum is multiplied by 2048.
  return sum * (u / c);
}

// One Blackman-Harris 92 analysis of 2048 samples at 44100 Hz, asking for powers and the full
// spectrum, checked bin by bin in the two regions whose window length is known.
TEST(SpectrumAnalyser, BinsMatchTheDirectTransformWithTheirOwnWindowLength) {
  SpectrumAnalyser analyser;
  const int a = 2048;
  const std::vector<float> x = Tones(a, 44100.0, -500.0);
  AnalysisArray spectrum, power;
  int bins = 0;
  analyser.Analyze(x.data(), a, NPW::kWindowBlackmanHarris92, 0, &power, nullptr, &bins, SpectrumAnalyser::kPowers,
                   &spectrum, 1.0f, 1, 44100.0f);
  // 2048 samples at oversampling 1 give 1024 bins, and bins 0 .. 1024 inclusive are filled.
  ASSERT_EQ(bins, 1024);
  // The worked layout: 41 taps, bins 0 .. 9 see 2049 samples, bins above 46 see 1025.
  EXPECT_EQ(analyser.KernelWidth(), 41);
  EXPECT_EQ(analyser.KernelLength(analyser.KernelOfBin(9)), 2049);
  // Bin 10 already uses a shorter kernel, so bins 10 .. 46 have intermediate lengths and are not
  // compared with Reference.
  EXPECT_NE(analyser.KernelLength(analyser.KernelOfBin(10)), 2049);
  EXPECT_EQ(analyser.KernelLength(analyser.KernelOfBin(47)), 1025);
  EXPECT_EQ(analyser.KernelLength(analyser.KernelOfBin(1024)), 1025);
  // The last kernel covers the Nyquist bin 1024.
  EXPECT_EQ(analyser.KernelOfBin(1024), analyser.KernelCount() - 1);

  double peak = 0.0;
  // The peak magnitude sets the scale of the tolerance, so the test does not depend on the
  // signal's absolute level.
  for (int k = 0; k <= bins; ++k) peak = std::max(peak, std::sqrt(static_cast<double>(power[k]) + 0.0));
  struct Region {
    int from, to, window;
  } regions[] = {{0, 9, 2049}, {47, 1024, 1025}};
  for (const Region& region : regions) {
    for (int k = region.from; k <= region.to; ++k) {
      const std::complex<double> expected =
          Reference(x, region.window, NPW::kWindowBlackmanHarris92, 2048, 1.0, k);
      // DC and Nyquist are real, so their imaginary part is taken as 0 rather than read from the
      // slot after them.
      const double im = (k == 0 || k == bins) ? 0.0 : spectrum[2 * k + 1];
      EXPECT_NEAR(spectrum[2 * k], expected.real(), 2e-3 * std::sqrt(peak)) << k;
      EXPECT_NEAR(im, expected.imag(), 2e-3 * std::sqrt(peak)) << k;
    }
  }
  // The Nyquist bin sits at n in the n + 2 layout, and powers there and at DC are absolute values.
  EXPECT_EQ(power[0], std::fabs(spectrum[0]));
  EXPECT_EQ(power[bins], std::fabs(spectrum[2 * bins]));
  EXPECT_EQ(spectrum[1], 0.0f);
  // For an ordinary bin, power is re² + im², taken from slots 2k and 2k + 1.
  EXPECT_FLOAT_EQ(power[100], spectrum[200] * spectrum[200] + spectrum[201] * spectrum[201]);
}

// Kernel tables are rebuilt when the window type or the oversampling changes, but a change of rate
// alone keeps them.
TEST(SpectrumAnalyser, KernelTablesFollowLengthTypeAndOversamplingButNotTheRate) {
  SpectrumAnalyser analyser;
  // A fresh analyser has no kernels until its first Analyze.
  EXPECT_EQ(analyser.KernelCount(), 0);
  const std::vector<float> x = Tones(1024, 11025.0, 0.0);
  AnalysisArray db, phase;
  int bins = 0;
  analyser.Analyze(x.data(), 1024, 0, 0, &db, &phase, &bins, SpectrumAnalyser::kDecibels, nullptr, 1.0f, 1, 11025.0f);
  ASSERT_GT(analyser.KernelCount(), 0);
  // At 11025 Hz the short window is 256 samples (257 made odd).
  EXPECT_EQ(analyser.KernelLength(analyser.KernelCount() - 1), 257);
  const int count = analyser.KernelCount();
  // Finds the first bin that uses the shortest kernel, so the mapping can be compared after the
  // rate changes.
  const int firstShortBin = [&] {
    int k = 0;
    while (analyser.KernelOfBin(k) != count - 1) ++k;
    return k;
  }();
  // Same type and oversampling at 44100 Hz: the count, mapping and 257-sample short kernel stay
  // those built for 11025 Hz.
  analyser.Analyze(x.data(), 1024, 0, 0, &db, &phase, &bins, SpectrumAnalyser::kDecibels, nullptr, 1.0f, 1, 44100.0f);
  EXPECT_EQ(analyser.KernelCount(), count);
  EXPECT_EQ(analyser.KernelOfBin(firstShortBin), count - 1);
  EXPECT_EQ(analyser.KernelLength(count - 1), 257);
  analyser.Analyze(x.data(), 1024, 12, 0, &db, &phase, &bins, SpectrumAnalyser::kDecibels, nullptr, 1.0f, 1, 44100.0f);
  EXPECT_EQ(analyser.KernelLength(analyser.KernelCount() - 1), 1025);  // rebuilt at the new rate
  // After FreeWindowTables the count is back to 0, so the next call builds new tables.
  analyser.FreeWindowTables();
  EXPECT_EQ(analyser.KernelCount(), 0);
  analyser.Analyze(x.data(), 1024, 12, 0, &db, &phase, &bins, SpectrumAnalyser::kDecibels, nullptr, 2.0f, 1, 44100.0f);
  // Oversampling 2 doubles the kernel span, giving 81 taps where the first test had 41 at
  // oversampling 1.
  EXPECT_EQ(analyser.KernelWidth(), 81);
  EXPECT_EQ(bins, 1024);  // (1023 x 2 - 1) rounds up to 2048 points
}

// Silence, a constant negative frame, and a frame long enough to hit the transform-size cap.
TEST(SpectrumAnalyser, SilenceNegativeDcAndTheTransformCap) {
  SpectrumAnalyser analyser;
  std::vector<float> silent(300, 0.0f);
  AnalysisArray db, phase;
  int bins = 0;
  analyser.Analyze(silent.data(), 300, 12, 0, &db, &phase, &bins, SpectrumAnalyser::kDecibels, nullptr, 1.0f, 0, 44100.0f);
  // 300 samples give a 512-point transform and 256 bins.
  ASSERT_EQ(bins, 256);
  // Every bin of silence reports -FLT_MAX in decibels.
  for (int k = 0; k <= bins; ++k) EXPECT_EQ(db[k], -FLT_MAX) << k;
  EXPECT_EQ(phase[0], 0.0f);
  EXPECT_EQ(phase[bins], 0.0f);

  std::vector<float> negative(300, -1000.0f);
  AnalysisArray magnitude;
  analyser.Analyze(negative.data(), 300, 12, 0, &magnitude, &phase, &bins, SpectrumAnalyser::kMagnitudes, nullptr,
                   1.0f, 0, 44100.0f);
  // A constant negative frame has a negative real DC bin, so its phase is π and its magnitude is
  // still positive.
  EXPECT_FLOAT_EQ(phase[0], 3.1415927f);
  EXPECT_GT(magnitude[0], 0.0f);

  // 100000 samples at oversampling 2 would need 262144 points: capped at 131072, every sample placed.
  std::vector<float> longFrame(100000, 1.0f);
  AnalysisArray spectrum;
  analyser.Analyze(longFrame.data(), 100000, 14, 0, nullptr, nullptr, &bins, SpectrumAnalyser::kSpectrumOnly, &spectrum,
                   2.0f, 1, 4.0e6f);  // a rate where few bins need kernels of their own (one transform each)
  // 131072 points give 65536 bins.
  EXPECT_EQ(bins, 65536);
  // The spectrum array holds n + 2 floats of the capped transform.
  EXPECT_GE(spectrum.capacity(), 131074);
  EXPECT_TRUE(std::isfinite(spectrum[0]));
}

// Each refused case returns 0 and sets bins to 0: a length below 2, a non-positive, NaN or huge
// oversampling, a non-positive or NaN rate, and a length above kMaxFrameLength.
TEST(SpectrumAnalyser, RefusedInputsGiveNoBinsAndBadSamplesNoCrash) {
  SpectrumAnalyser analyser;
  std::vector<float> x(512, 1.0f);
  AnalysisArray db, phase;
  struct Case {
    int length;
    float oversampling, rate;
  } cases[] = {{1, 1.0f, 44100.0f}, {0, 1.0f, 44100.0f}, {-5, 1.0f, 44100.0f}, {512, 0.0f, 44100.0f},
               {512, NAN, 44100.0f}, {512, 1e9f, 44100.0f}, {512, 1.0f, 0.0f}, {512, 1.0f, NAN},
               {512, 1.0f, -44100.0f}, {SpectrumAnalyser::kMaxFrameLength + 1, 1.0f, 44100.0f}};
  for (const Case& c : cases) {
    // Bins starts at -1, so the check proves that the refusal writes 0.
    int bins = -1;
    EXPECT_EQ(analyser.Analyze(x.data(), c.length, 12, 0, &db, &phase, &bins, 0, nullptr, c.oversampling, 0, c.rate), 0);
    EXPECT_EQ(bins, 0) << c.length << " " << c.oversampling << " " << c.rate;
  }
  // NaN and Inf samples run through (finite or not, no fault); a huge rate is bounded.
  x[10] = NAN;
  x[20] = INFINITY;
  int bins = 0;
  analyser.Analyze(x.data(), 512, 12, 0, &db, &phase, &bins, 0, nullptr, 1.0f, 1, 44100.0f);
  EXPECT_EQ(bins, 256);
  // A 3e9 Hz rate still gives the 256 bins that 512 samples give at 44100 Hz.
  analyser.Analyze(x.data(), 512, 12, 0, &db, &phase, &bins, 0, nullptr, 1.0f, 1, 3e9f);
  EXPECT_EQ(bins, 256);
}

// Two separate analysers, so neither call reuses tables cached by the other, and the results must
// be exactly equal.
TEST(SpectrumAnalyser, SixteenBitFramesEqualTheirFloatValues) {
  SpectrumAnalyser a, b;
  std::vector<int16_t> x16(700);
  std::vector<float> x(700);
  // Sample 5 is pulled down by 32768 to add a large negative value, and the chained assignment
  // stores the same int16 value in both arrays.
  for (int i = 0; i < 700; ++i) x[i] = x16[i] = static_cast<int16_t>(20000 * std::sin(0.07 * i) - 32768 * (i == 5));
  AnalysisArray m1, p1, m2, p2;
  int bins1 = 0, bins2 = 0;
  a.AnalyzeInt16(x16.data(), 700, 15, 0, &m1, &p1, &bins1, 1, nullptr, 1.0f, 1, 44100.0f);
  b.Analyze(x.data(), 700, 15, 0, &m2, &p2, &bins2, 1, nullptr, 1.0f, 1, 44100.0f);
  ASSERT_EQ(bins1, bins2);
  for (int k = 0; k <= bins1; ++k) {
    EXPECT_EQ(m1[k], m2[k]);
    EXPECT_EQ(p1[k], p2[k]);
  }
}

// Eighteen values 1 .. 18 are a 16-point spectrum in the n + 2 interleaved layout.
TEST(SpectrumAnalyser, UnpackGivesTheHalfComplexOrderAndScales) {
  SpectrumAnalyser analyser;
  std::vector<float> s(18);
  for (int i = 0; i < 18; ++i) s[i] = static_cast<float>(i + 1);
  analyser.UnpackSpectrum(s.data(), 16, 1);
  // Work holds the reals of bins 0 .. 8 (1, 3, …, 17), then the imaginary parts from bin 7 down to
  // bin 1 (16, 14, …, 4); slots 1 and 17 are not used.
  const float expected[16] = {1, 3, 5, 7, 9, 11, 13, 15, 17, 16, 14, 12, 10, 8, 6, 4};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(analyser.Work()[i], expected[i]) << i;
  // With the last argument 1, the input array is also divided by 16 in place: s[3] goes from 4 to
  // 0.25.
  EXPECT_FLOAT_EQ(s[3], 4.0f / 16.0f);
  // A second call with 0 divides the already scaled input by 16 again, so s[3] becomes 4/256,
  // while the work value checked is 4/16.
  analyser.UnpackSpectrum(s.data(), 16, 0);
  EXPECT_FLOAT_EQ(analyser.Work()[3], 4.0f / 16.0f);
  EXPECT_FLOAT_EQ(s[3], 4.0f / 256.0f);
}

}  // namespace
