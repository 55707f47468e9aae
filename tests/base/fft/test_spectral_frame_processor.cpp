#include "base/fft/spectral_frame_processor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <complex>
#include <numbers>
#include <vector>

#include "platform/aligned.h"
#include "base/fft/spectral_frame_core.h"
#include "platform/random.h"
#include "support/naive_dft.h"
#include "synth/parameters/voice_parameter_scalars.h"

namespace TKZ5 {
namespace {

using tkz::test::NaiveRealDft;

constexpr float kGuard = -777.0f;

std::vector<int16_t> RandomShorts(int n, uint32_t seed) {
  tkz::platform::SeedRandom(seed);
  std::vector<int16_t> x(n);
  for (int16_t& value : x) value = static_cast<int16_t>(tkz::platform::NextRandom() * 2 - 32767);
  return x;
}

std::vector<float> RandomFloats(int n, uint32_t seed) {
  tkz::platform::SeedRandom(seed);
  std::vector<float> x(n);
  for (float& value : x) value = tkz::platform::NextRandom() / 16383.5f - 1.0f;
  return x;
}

// The frame in zero-phase order as the analyses place it: centre c = (n - 1) / 2 at element 0, the
// samples after it upwards, the samples before it ending at element m - 1.
std::vector<float> ZeroPhaseFrame(const std::vector<float>& x, const std::vector<float>& w, int m) {
  const int n = static_cast<int>(x.size());
  const int c = (n - 1) / 2;
  std::vector<float> frame(m, 0.0f);
  for (int i = 0; i < c; ++i) {
    frame[m - c + i] += x[i] * w[i];
    frame[i] += x[c + i] * w[c + i];
  }
  return frame;
}

std::vector<float> Window(int n, uint8_t type, bool fromTable) {
  std::vector<float> w(n);
  SpectralFrameProcessor::PrepareWindow(n, type, w.data(), fromTable ? 1 : 0);
  return w;
}

// Compares a spectrum in the platform layout (bin k at 2k, 2k + 1 for k = 0 .. m/2) with a naive DFT.
void ExpectSpectrum(const float* spectrum, const std::vector<float>& frame, double tolerance) {
  const int m = static_cast<int>(frame.size());
  const auto expected = NaiveRealDft(frame, -1);
  for (int k = 0; k <= m / 2; ++k) {
    EXPECT_NEAR(spectrum[2 * k], expected[k].real(), tolerance) << "bin " << k;
    EXPECT_NEAR(spectrum[2 * k + 1], expected[k].imag(), tolerance) << "bin " << k;
  }
}

TEST(EngineFrameProcessor, FrameSizesAreRoundedDownToPowersOfTwo) {
  const struct {
    int32_t request;
    int32_t frameSize;
  } cases[] = {{300, 256}, {3, 4}, {7, 4}, {8, 8}, {131071, 65536}, {200000, 131072}};
  for (const auto& c : cases) {
    SpectralFrameProcessor processor(c.request, 11, 1.0f, 50, 44100.0f, 1);
    EXPECT_EQ(processor.FrameSize(), c.frameSize) << c.request;
  }
}

TEST(EngineFrameProcessor, DefaultsWithoutAndWithAParameterSet) {
  SpectralFrameProcessor plain(nullptr, 44100.0f, 2);
  EXPECT_EQ(plain.FrameSize(), 128);
  EXPECT_EQ(plain.WindowFactor(), 2.0f);
  EXPECT_EQ(plain.WindowLength(), 256);
  EXPECT_EQ(plain.FftSize(), 256);
  EXPECT_EQ(plain.WindowType(), 11);
  EXPECT_EQ(plain.Overlap(), 50.0f);
  EXPECT_EQ(plain.WindowOffset(), 0);
  EXPECT_EQ(plain.Gain(), 1.0);
  EXPECT_EQ(plain.SampleRate(), 44100.0f);
  EXPECT_EQ(plain.FftOversampling(), 2);
  ASSERT_NE(plain.SynthesisWindow(), nullptr);
  ASSERT_NE(plain.MainForwardPlan(), nullptr);
  ASSERT_NE(plain.MainBackwardPlan(), nullptr);
  for (int k = 1; k <= 17; ++k) {
    EXPECT_NE(plain.ForwardPlan(k), nullptr) << k;
    EXPECT_NE(plain.BackwardPlan(k), nullptr) << k;
  }
  EXPECT_EQ(plain.ForwardPlan(0), nullptr);

  VoiceParameterScalars set;  // reset values
  SpectralFrameProcessor fromSet(&set, 44100.0f, 2);
  EXPECT_EQ(fromSet.FrameSize(), 256);
  EXPECT_EQ(fromSet.WindowLength(), 512);
  EXPECT_EQ(fromSet.FftSize(), 512);
  EXPECT_EQ(fromSet.WindowType(), 11);

  set.SetOverlap(12.9f);
  set.SetWindowSize(2.5f);
  set.SetFrameSize(100);
  SpectralFrameProcessor adjusted(&set, 44100.0f, 2);
  EXPECT_EQ(adjusted.Overlap(), 12.0f);  // the integer part
  EXPECT_EQ(adjusted.FrameSize(), 64);
  EXPECT_EQ(adjusted.WindowLength(), 160);
  EXPECT_EQ(adjusted.FftSize(), 256);
}

// With the shape window w (L = 2F) the two halves of the synthesis window overlap-add to a constant:
// s[i] w[F + i] + s[F + i] w[i] = 1 / normalisation, and the normalisation is about the FFT size when
// the peak-to-mean constant is that of the window.
TEST(EngineFrameProcessor, SynthesisWindowsOverlapAddToAConstant) {
  for (int type : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}) {
    SpectralFrameProcessor processor(128, static_cast<uint8_t>(type), 2.0f, 50, 44100.0f, 1);
    const int f = processor.FrameSize();
    const float* s = processor.SynthesisWindow();
    const float* w = processor.ShapeWindow();
    const double norm = processor.Normalisation();
    EXPECT_NEAR(norm / processor.FftSize(), 257.0 / 256.0, 0.01) << "type " << type;
    for (int i = 1; i < f; ++i) {
      EXPECT_NEAR(s[i] * w[f + i] + s[f + i] * w[i], 1.0 / norm, 1e-4 / norm) << "type " << type << " i " << i;
    }
    EXPECT_NEAR(s[0] * w[f], 1.0 / norm, 1e-6 / norm);
  }
}

TEST(EngineFrameProcessor, StoredTypeTenTakesPeakToMeanTwo) {
  SpectralFrameProcessor processor(128, 10, 2.0f, 50, 44100.0f, 1);
  const float* w = processor.ShapeWindow();
  const float expected = 256.0f / 256.0f * (2.0f * 2.0f / w[128]);
  EXPECT_FLOAT_EQ(processor.Normalisation(), expected);
}

TEST(EngineFrameProcessor, PulseSynthesisUsesTheUnitWindow) {
  VoiceParameterScalars set;
  set.SetPulseSynthesis(1);
  SpectralFrameProcessor processor(&set, 44100.0f, 2);
  EXPECT_EQ(processor.WindowType(), 11);  // the stored type stays the set's
  const int length = processor.WindowLength();
  for (int i = 0; i < length; ++i) ASSERT_EQ(processor.ShapeWindow()[i], 1.0f) << i;
  EXPECT_EQ(processor.ShapeWindow()[length], 0.0f);
  // Peak-to-mean 1 of a rectangle: FFT / L x 2 / 1.
  EXPECT_FLOAT_EQ(processor.Normalisation(), 2.0f);
  EXPECT_FLOAT_EQ(processor.SynthesisWindow()[0], 0.5f);
}

TEST(EngineFrameProcessor, AnalysisPlacesTheFrameInZeroPhaseOrder) {
  // n = 512 with oversampling 2: M = 1024, N = 512; sample 255 at element 0, 256 .. 509 at 1 .. 254,
  // 0 .. 254 at 769 .. 1023; samples 510 and 511 unused. The main plan (length 512) does not fit this
  // length, so the analysis goes through the plan of 1024 points.
  SpectralFrameProcessor processor(nullptr, 44100.0f, 2);
  std::vector<int16_t> shorts = RandomShorts(512, 7);
  float* buffer = nullptr;
  int bins = -1;
  processor.AnalyzeShortFrame(shorts.data(), 512, 11, nullptr, nullptr, &bins, 3, &buffer, 2.0f, 1);
  ASSERT_EQ(bins, 512);
  ASSERT_NE(buffer, nullptr);
  const std::vector<float> samples(shorts.begin(), shorts.end());
  const std::vector<float> frame = ZeroPhaseFrame(samples, Window(512, 11, true), 1024);
  EXPECT_EQ(frame[0], samples[255] * Window(512, 11, true)[255]);
  ExpectSpectrum(buffer, frame, 0.05);

  // The unused samples change nothing.
  std::vector<float> first(buffer, buffer + 1026);
  shorts[510] = 12345;
  shorts[511] = -12345;
  processor.AnalyzeShortFrame(shorts.data(), 512, 11, nullptr, nullptr, &bins, 3, &buffer, 2.0f, 1);
  EXPECT_EQ(std::vector<float>(buffer, buffer + 1026), first);
  tkz::platform::AlignedFree(buffer);
}

TEST(EngineFrameProcessor, AnalysisOfTheMainPlansLengthUsesIt) {
  // n = 256, r = 2: e = 509, M = 512, the main forward plan's length (FFT size 256 x 2).
  SpectralFrameProcessor processor(nullptr, 44100.0f, 2);
  const std::vector<float> x = RandomFloats(256, 3);
  std::vector<float> buffer(514, kGuard);
  float* slot = buffer.data();
  int bins = 0;
  processor.AnalyzeFloatFrame(x.data(), 256, 0, nullptr, nullptr, &bins, 3, &slot, 2.0f, 0);
  EXPECT_EQ(bins, 256);
  EXPECT_EQ(slot, buffer.data());
  ExpectSpectrum(buffer.data(), ZeroPhaseFrame(x, Window(256, 0, false), 512), 1e-4);
  std::vector<int16_t> shorts(256);
  for (int i = 0; i < 256; ++i) shorts[i] = static_cast<int16_t>(x[i] * 1000);
  processor.AnalyzeShortFrame(shorts.data(), 256, 0, nullptr, nullptr, &bins, 3, &slot, 2.0f, 0);
  std::vector<float> scaled(256);
  for (int i = 0; i < 256; ++i) scaled[i] = shorts[i];
  ExpectSpectrum(buffer.data(), ZeroPhaseFrame(scaled, Window(256, 0, false), 512), 0.05);
}

TEST(EngineFrameProcessor, OutputKindsFromOneSpectrum) {
  SpectralFrameProcessor processor(nullptr, 44100.0f, 2);
  const int n = 100;  // e = 197, M = 256, N = 128
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) x[i] = -3000.0f + 2000.0f * std::cos(0.7 * i);  // DC below zero

  float* spectrum = nullptr;
  int bins = 0;
  processor.AnalyzeFloatFrame(x.data(), n, 9, nullptr, nullptr, &bins, 3, &spectrum, 2.0f, 0);
  ASSERT_EQ(bins, 128);
  std::vector<float> reference(spectrum, spectrum + 258);

  float* decibels = nullptr;
  float* phases = nullptr;
  float* magnitudes = nullptr;
  float* magnitudePhases = nullptr;
  float* powers = nullptr;
  processor.AnalyzeFloatFrame(x.data(), n, 9, &decibels, &phases, &bins, 0, nullptr, 2.0f, 0);
  processor.AnalyzeFloatFrame(x.data(), n, 9, &magnitudes, &magnitudePhases, &bins, 1, nullptr, 2.0f, 0);
  processor.AnalyzeFloatFrame(x.data(), n, 9, &powers, nullptr, &bins, 2, nullptr, 2.0f, 0);
  for (int k = 0; k <= bins; ++k) {
    const double re = reference[2 * k];
    const double im = (k == 0 || k == bins) ? 0.0 : reference[2 * k + 1];
    const double magnitude = std::hypot(re, im);
    EXPECT_NEAR(magnitudes[k], magnitude, 1e-3 * (1 + magnitude)) << k;
    EXPECT_NEAR(powers[k], re * re + im * im, 1e-3 * (1 + re * re + im * im)) << k;
    EXPECT_NEAR(decibels[k], 20 * std::log10(magnitude / 32768), 1e-3) << k;
    if (k != 0 && k != bins) {
      EXPECT_NEAR(phases[k], std::atan2(im, re), 1e-3) << k;
    }
    EXPECT_EQ(magnitudePhases[k], phases[k]) << k;
  }
  EXPECT_LT(reference[0], 0.0f);
  EXPECT_FLOAT_EQ(phases[0], static_cast<float>(std::numbers::pi));  // negative real DC
  EXPECT_EQ(phases[bins], reference[2 * bins] >= 0 ? 0.0f : static_cast<float>(std::numbers::pi));
  // Kind 2 without a buffer slot transforms in work buffer B.
  EXPECT_EQ(processor.WorkBufferB()[0], reference[0]);
  for (float* array : {spectrum, decibels, phases, magnitudes, magnitudePhases, powers})
    tkz::platform::AlignedFree(array);
}

TEST(EngineFrameProcessor, AnalysisWindowIsRebuiltOnlyWhenItsRequestChanges) {
  SpectralFrameProcessor processor(nullptr, 44100.0f, 2);
  EXPECT_EQ(processor.CachedWindowLength(), 0);
  const std::vector<float> x = RandomFloats(64, 2);
  int bins = 0;
  float* powers = nullptr;
  processor.AnalyzeFloatFrame(x.data(), 64, 0, &powers, nullptr, &bins, 2, nullptr, 2.0f, 1);
  EXPECT_EQ(processor.CachedWindowLength(), 64);
  EXPECT_EQ(processor.CachedWindowType(), 0);
  EXPECT_EQ(processor.CachedTableFlag(), 1);
  const std::vector<float> fromTable = Window(64, 0, true);
  EXPECT_EQ(std::vector<float>(processor.AnalysisWindow(), processor.AnalysisWindow() + 64), fromTable);
  // A marker in the cached window survives an analysis with the same request ...
  processor.AnalysisWindow()[10] = kGuard;
  processor.AnalyzeFloatFrame(x.data(), 64, 0, &powers, nullptr, &bins, 2, nullptr, 2.0f, 5);
  EXPECT_EQ(processor.AnalysisWindow()[10], kGuard);
  // ... and the computed window replaces it when the table flag changes.
  processor.AnalyzeFloatFrame(x.data(), 64, 0, &powers, nullptr, &bins, 2, nullptr, 2.0f, 0);
  EXPECT_EQ(processor.CachedTableFlag(), 0);
  EXPECT_EQ(std::vector<float>(processor.AnalysisWindow(), processor.AnalysisWindow() + 64), Window(64, 0, false));
  tkz::platform::AlignedFree(powers);
}

TEST(EngineFrameProcessor, SilenceHasNoLevel) {
  SpectralFrameProcessor processor(nullptr, 44100.0f, 2);
  const std::vector<int16_t> silence(300, 0);
  float* decibels = nullptr;
  float* phases = nullptr;
  int bins = 0;
  processor.AnalyzeShortFrame(silence.data(), 300, 11, &decibels, &phases, &bins, 0, nullptr, 2.0f, 1);
  ASSERT_EQ(bins, 512);
  for (int k = 0; k <= bins; ++k) EXPECT_EQ(decibels[k], -3.4028235e38f) << k;
  EXPECT_EQ(phases[0], 0.0f);
  EXPECT_EQ(phases[bins], 0.0f);
  tkz::platform::AlignedFree(decibels);
  tkz::platform::AlignedFree(phases);
}

// Zero-phase placement, value for value, against the placement written out one sample at a time:
// 16-bit and float samples, frames of 1 to 2049 samples with the centre anywhere in them (0, the
// middle, the end), transforms as long as the frame and longer, and frames longer than the transform
// (samples that meet are added). Guard values after the m + 2 floats stay untouched.
template <typename Sample>
void ExpectPlacementAsWrittenOut(const std::vector<Sample>& samples, const std::vector<float>& window) {
  const int64_t used = static_cast<int64_t>(samples.size());
  for (const int64_t m : {used, used + 1, used + 5, 2 * used + 3, int64_t{8}, int64_t{4096}}) {
    if (m < 1) continue;
    for (const int64_t centre : {int64_t{0}, (used - 1) / 2, used / 2, used - 1, used}) {
      SCOPED_TRACE(::testing::Message() << "used " << used << " m " << m << " centre " << centre);
      std::vector<float> expected(static_cast<size_t>(m) + 2, 0.0f);
      for (int64_t j = 0; j < used; ++j) {
        const int64_t position = ((j - centre) % m + m) % m;
        expected[static_cast<size_t>(position)] += static_cast<float>(samples[static_cast<size_t>(j)]) * window[static_cast<size_t>(j)];
      }
      std::vector<float> buffer(static_cast<size_t>(m) + 4, 7.0f);
      tkz::SpectralFrameCore::PlaceZeroPhase(buffer.data(), m, samples.data(), window.data(), used, centre);
      for (int64_t i = 0; i < m + 2; ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(buffer[static_cast<size_t>(i)]), std::bit_cast<uint32_t>(expected[static_cast<size_t>(i)]))
            << "element " << i;
      }
      EXPECT_EQ(buffer[static_cast<size_t>(m) + 2], 7.0f);
      EXPECT_EQ(buffer[static_cast<size_t>(m) + 3], 7.0f);
    }
  }
}

TEST(EngineFrameProcessor, ZeroPhasePlacementIsTheOneSampleAtATimePlacement) {
  tkz::platform::RandomSequence random(5);
  for (const int n : {1, 2, 3, 4, 5, 7, 8, 9, 31, 257, 2049}) {
    std::vector<float> window(static_cast<size_t>(n));
    std::vector<int16_t> whole(static_cast<size_t>(n));
    std::vector<float> fractional(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      window[static_cast<size_t>(i)] = static_cast<float>(random.Next()) / 32767.0f;
      whole[static_cast<size_t>(i)] = static_cast<int16_t>(2 * random.Next() - 32767);
      fractional[static_cast<size_t>(i)] = static_cast<float>(random.Next()) / 16383.5f - 1.0f;
    }
    whole[0] = -32768;
    ExpectPlacementAsWrittenOut(whole, window);
    ExpectPlacementAsWrittenOut(fractional, window);
  }
}

TEST(EngineFrameProcessor, FramesLongerThanTheTransformWrapAroundIt) {
  // Oversampling below 1: n = 40, r = 0.2 gives e = 6 and M = 8; every placed sample is added at its
  // zero-phase position modulo 8, each exactly once.
  SpectralFrameProcessor processor(nullptr, 44100.0f, 2);
  const std::vector<float> x = RandomFloats(40, 11);
  float* spectrum = nullptr;
  int bins = 0;
  processor.AnalyzeFloatFrame(x.data(), 40, 14, nullptr, nullptr, &bins, 3, &spectrum, 0.2f, 0);
  ASSERT_EQ(bins, 4);
  const std::vector<float> w = Window(40, 14, false);
  std::vector<float> folded(8, 0.0f);
  const int c = 19;
  for (int i = 0; i < c; ++i) {
    folded[((8 - c + i) % 8 + 8) % 8] += x[i] * w[i];
    folded[i % 8] += x[c + i] * w[c + i];
  }
  ExpectSpectrum(spectrum, folded, 1e-5);
  tkz::platform::AlignedFree(spectrum);
}

TEST(EngineFrameProcessor, UnsupportedFrameLengthsWriteNothing) {
  SpectralFrameProcessor processor(nullptr, 44100.0f, 2);
  const std::vector<float> x(4, 1.0f);
  float* magnitudes = nullptr;
  int bins = 99;
  processor.AnalyzeFloatFrame(x.data(), 1, 0, &magnitudes, nullptr, &bins, 2, nullptr, 2.0f, 0);
  EXPECT_EQ(bins, 0);
  EXPECT_EQ(magnitudes, nullptr);
}

TEST(EngineFrameProcessor, TransformsThroughThePlanTable) {
  SpectralFrameProcessor processor(nullptr, 44100.0f, 2);
  const std::vector<float> x = RandomFloats(256, 5);
  std::vector<float> buffer(x);
  buffer.resize(258);
  processor.ForwardTransform(buffer.data(), 256);
  ExpectSpectrum(buffer.data(), x, 1e-4);
  processor.InverseTransform(buffer.data(), 256);
  for (int i = 0; i < 256; ++i) EXPECT_NEAR(buffer[i], x[i], 1e-5) << i;

  // A length without a plan clears that many values and nothing else.
  std::vector<float> guarded(1002, 3.0f);
  processor.InverseTransform(guarded.data(), 1000);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(guarded[i], 0.0f) << i;
  EXPECT_EQ(guarded[1000], 3.0f);

  EXPECT_EQ(SpectralFrameProcessor::PlanIndex(1), 128);
  EXPECT_EQ(SpectralFrameProcessor::PlanIndex(0), 0);
  EXPECT_EQ(SpectralFrameProcessor::PlanIndex(2), 1);
  EXPECT_EQ(SpectralFrameProcessor::PlanIndex(65536), 16);
  EXPECT_EQ(SpectralFrameProcessor::PlanIndex(131072), 17);
  EXPECT_EQ(SpectralFrameProcessor::PlanIndex(262144), 128);
  EXPECT_EQ(SpectralFrameProcessor::PlanIndex(96), 128);
}

TEST(EngineFrameProcessor, FailedMainPlansLeaveEveryTransformSilent) {
  // Oversampling 0 asks for a main forward plan of no length.
  SpectralFrameProcessor processor(128, 11, 2.0f, 50, 0.0f, 0);
  EXPECT_EQ(processor.MainForwardPlan(), nullptr);
  EXPECT_EQ(processor.MainBackwardPlan(), nullptr);
  for (int k = 0; k <= 17; ++k) EXPECT_EQ(processor.ForwardPlan(k), nullptr) << k;
  std::vector<float> buffer(258, 1.0f);
  processor.ForwardTransform(buffer.data(), 256);
  EXPECT_EQ(buffer[255], 0.0f);
  EXPECT_EQ(buffer[256], 1.0f);
  EXPECT_NE(processor.CreateDescriptors(), 0);
}

// The inverse block: the F samples after the centre times the fading-out half, then the F samples
// before it (from 2H - F) times the fading-in half; H is half the FFT size, a quarter with overlap 0.
TEST(EngineFrameProcessor, InverseTransformWindowedAssemblesTheOverlapAddBlock) {
  for (int overlap : {50, 0}) {
    SpectralFrameProcessor processor(128, 11, 4.0f, overlap, 44100.0f, 1);  // L = FFT = 512
    const int fft = processor.FftSize();
    const int f = processor.FrameSize();
    const int half = overlap == 0 ? fft / 4 : fft / 2;
    const std::vector<float> time = RandomFloats(fft, 21);
    std::vector<float> buffer(time);
    buffer.resize(fft + 2);
    processor.ForwardTransform(buffer.data(), fft);
    processor.InverseTransformWindowed(buffer.data());
    const float* s = processor.SynthesisWindow();
    for (int i = 0; i < f; ++i) {
      // The main backward plan is unscaled: the block carries the FFT size as a factor.
      EXPECT_NEAR(buffer[i], s[i] * fft * time[i], 2e-3 * fft * std::fabs(s[i]) + 1e-6) << i;
      EXPECT_NEAR(buffer[f + i], s[f + i] * fft * time[2 * half - f + i], 2e-3 * fft * std::fabs(s[f + i]) + 1e-6)
          << i;
    }
  }
}

TEST(EngineFrameProcessor, ShortWindowsAndHugeFramesStayInsideTheirBuffers) {
  // A window shorter than two frames has no shape values for part of the synthesis window: those
  // entries are 0.
  SpectralFrameProcessor shortWindow(128, 11, 1.0f, 50, 44100.0f, 2);
  EXPECT_EQ(shortWindow.WindowLength(), 128);
  EXPECT_EQ(shortWindow.SynthesisWindow()[128 + 10], 0.0f);
  std::vector<float> buffer(130, 1.0f);
  shortWindow.InverseTransformWindowed(buffer.data());

  // The largest frame asks for a transform beyond the largest plan: no plans, and the block (larger
  // than the work buffer) is not assembled.
  SpectralFrameProcessor huge(131072, 11, 2.0f, 50, 44100.0f, 2);
  EXPECT_EQ(huge.FrameSize(), 131072);
  EXPECT_EQ(huge.MainForwardPlan(), nullptr);
  std::vector<float> big(262146, 1.0f);
  huge.InverseTransformWindowed(big.data());
  EXPECT_EQ(big[262145], 1.0f);

  // A factor too small for one sample gives a window of one sample.
  SpectralFrameProcessor tiny(4, 11, 0.01f, 50, 44100.0f, 2);
  EXPECT_EQ(tiny.WindowLength(), 1);
  EXPECT_EQ(tiny.FftSize(), 1);
}

TEST(EngineFrameProcessor, ReconfiguringReplacesWindowsAndPlans) {
  SpectralFrameProcessor processor(nullptr, 44100.0f, 2);
  processor.Configure(512, 0, 2.0f, 50);
  EXPECT_EQ(processor.FrameSize(), 512);
  EXPECT_EQ(processor.FftSize(), 1024);
  EXPECT_EQ(processor.WindowType(), 11);  // Configure does not change the stored type
  const std::vector<float> x = RandomFloats(1024, 8);
  std::vector<float> buffer(x);
  buffer.resize(1026);
  processor.ForwardTransform(buffer.data(), 1024);
  processor.InverseTransform(buffer.data(), 1024);
  for (int i = 0; i < 1024; ++i) EXPECT_NEAR(buffer[i], x[i], 1e-5) << i;
  processor.FreeDescriptors();
  EXPECT_EQ(processor.MainForwardPlan(), nullptr);
  EXPECT_EQ(processor.ForwardPlan(3), nullptr);
  EXPECT_EQ(processor.CreateDescriptors(), 0);
  EXPECT_NE(processor.ForwardPlan(17), nullptr);
}

TEST(EngineFrameProcessor, UnpackSpectrumSplitsRealAndImaginaryParts) {
  SpectralFrameProcessor processor(nullptr, 44100.0f, 2);
  // Bins 0 .. 4 of an 8-point spectrum: (1, 0), (2, 3), (4, 5), (6, 7), (8, 0).
  std::vector<float> spectrum = {1, 0, 2, 3, 4, 5, 6, 7, 8, 0};
  processor.UnpackSpectrum(spectrum.data(), 8);
  const std::vector<float> expected = {1, 2, 4, 6, 8, 7, 5, 3, 8, 0};
  EXPECT_EQ(spectrum, expected);
  std::vector<float> odd = {1, 2, 3, 4, 5, 6, 7};
  processor.UnpackSpectrum(odd.data(), 5);
  EXPECT_EQ(odd, (std::vector<float>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(EngineFrameProcessor, BinWeightsRiseFromZeroAtDc) {
  SpectralFrameProcessor processor(nullptr, 44100.0f, 2);
  processor.BuildBinWeights(64);
  ASSERT_EQ(processor.BinWeightCount(), 65);
  const float* weights = processor.BinWeights();
  EXPECT_NEAR(weights[0], 0.0f, 1e-3);
  for (int i = 1; i <= 64; ++i) EXPECT_GE(weights[i], weights[i - 1]) << i;
  EXPECT_LT(weights[64], 0.9 * (0.22 * std::numbers::pi / 2 + 0.3402));
  EXPECT_GT(weights[64], 0.6f);
  // f = i x rate / (2n): bin 32 of 64 is 11025 Hz.
  const double f = 11025.0;
  EXPECT_NEAR(weights[32], 0.9 * (0.22 * std::atan(4 * std::log(0.3 * (0.3 * f + 0.01)) - 18) + 0.3402), 1e-6);
  processor.BuildBinWeights(-1);
  EXPECT_EQ(processor.BinWeightCount(), 0);
  EXPECT_EQ(processor.BinWeights(), nullptr);
}

}  // namespace
}  // namespace TKZ5
