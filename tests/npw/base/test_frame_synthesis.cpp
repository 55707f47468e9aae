// Frame synthesis of the analysis-side processor: lobes, folding at DC and Nyquist, phase rules,
// envelope spectra and the synthesis window.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "npw/base/spectral_frame_processor.h"
#include "npw/sms/frame.h"
#include "platform/random.h"

namespace NPW {
namespace {

constexpr int kRate = 44100;

void SetPeaks(CSMSFrame& frame, std::initializer_list<float> frequencies, std::initializer_list<float> magnitudes,
              const std::vector<float>* phases = nullptr) {
  const int32_t n = static_cast<int32_t>(frequencies.size());
  uint64_t request = FrameBits::PeakMagnitudes | FrameBits::PeakFrequencies;
  if (phases != nullptr) request |= FrameBits::PeakPhases;
  ASSERT_EQ(frame.AllocatePeaks(n, request), 0);
  frame.mask |= request;
  frame.peakCount = n;
  int32_t i = 0;
  for (float f : frequencies) frame.peakFrequencies[i++] = f;
  i = 0;
  for (float m : magnitudes) frame.peakMagnitudes[i++] = m;
  if (phases != nullptr) {
    for (i = 0; i < n; ++i) frame.peakPhases[i] = (*phases)[i];
  }
}

TEST(FrameSynthesis, TableLobeOfOnePeak) {
  SpectralFrameProcessor processor(nullptr, 0, 0);  // window type 12
  CSMSFrame frame, previous;
  const std::vector<float> zero = {0.0f};
  SetPeaks(frame, {1000.0f}, {0.0f}, &zero);
  std::vector<float> spectrum(514 + 2, 0.0f);
  spectrum[514] = 123.0f;  // guard after the spectrum
  processor.SynthesizeFrame(frame, spectrum.data(), kRate, previous, 256, 128, 50.0f, 1.0f);
  // The peak lies at bin 11.61: the table is read at index 200 from bin 8 on.
  const float expected[8] = {0.0009f, 0.0529f, 0.3589f, 0.8681f, 0.9437f, 0.4695f, 0.0902f, 0.0032f};
  for (int k = 0; k < 8; ++k) {
    EXPECT_NEAR(spectrum[2 * (8 + k)] / 32768.0f, expected[k], 6e-5f) << k;
    EXPECT_EQ(spectrum[2 * (8 + k) + 1], 0.0f);
  }
  EXPECT_EQ(spectrum[32], 0.0f);
  EXPECT_EQ(spectrum[14], 0.0f);
  EXPECT_EQ(spectrum[514], 123.0f);
  EXPECT_EQ(previous.peakCount, 1);
  EXPECT_EQ(previous.peakFrequencies[0], 1000.0f);
  EXPECT_EQ(previous.peakPhases[0], 0.0f);
}

TEST(FrameSynthesis, LobesFoldAtDcAndNyquist) {
  SpectralFrameProcessor processor(nullptr, 0, 0);
  const int bins = 64;
  const float binHz = static_cast<float>(kRate) / (2 * bins);
  const std::vector<float> phases = {0.7f, -1.1f};
  CSMSFrame frame, previous;
  SetPeaks(frame, {1.3f * binHz, (bins - 1.4f) * binHz}, {-6.0f, -10.0f}, &phases);
  std::vector<float> spectrum(2 * bins + 2, 0.0f);
  processor.SynthesizeFrame(frame, spectrum.data(), kRate, previous, bins, 0, 50.0f, 1.0f);
  EXPECT_EQ(spectrum[1], 0.0f);
  EXPECT_EQ(spectrum[2 * bins + 1], 0.0f);

  // The same lobes added by hand: mirror images with negated imaginary parts, DC and Nyquist doubled.
  std::vector<double> expected(2 * bins + 2, 0.0);
  const double* table = MainLobeTable();
  for (int p = 0; p < 2; ++p) {
    const double w = 2.0 * bins * frame.peakFrequencies[p] / kRate;
    const int whole = static_cast<int>(static_cast<float>(w));
    const double d = static_cast<float>(w) - whole;
    const int q = static_cast<int>((1.0f - static_cast<float>(d)) * 512.0f + 0.5f);
    const double a = std::exp(frame.peakMagnitudes[p] * 0.1151292546497) * 32768.0;
    for (int k = 0; k < 8; ++k) {
      const double e = 512 * k + q < 4096 ? table[512 * k + q] : 0.0;
      const double x = e * a * std::cos(phases[p]), y = e * a * std::sin(phases[p]);
      const int bin = whole - 3 + k;
      if (bin > 0 && bin < bins) {
        expected[2 * bin] += x;
        expected[2 * bin + 1] += y;
      } else if (bin == 0) {
        expected[0] += 2 * x;
      } else if (bin == bins) {
        expected[2 * bins] += 2 * x;
      } else if (bin < 0) {
        expected[-2 * bin] += x;
        expected[-2 * bin + 1] -= y;
      } else {
        expected[2 * (2 * bins - bin)] += x;
        expected[2 * (2 * bins - bin) + 1] -= y;
      }
    }
  }
  for (int i = 0; i < 2 * bins + 2; ++i) {
    EXPECT_NEAR(spectrum[i], expected[i], 1e-3 * (1.0 + std::fabs(expected[i]))) << i;
  }
}

TEST(FrameSynthesis, PhasesContinueFromThePreviousFrame) {
  const struct {
    float overlap;
    int hop;
    double factor;  // advance in units of (f + previous f) pi hop / rate
  } cases[] = {{50.0f, 256, 1.0}, {50.0f, 0, 0.0}, {0.0f, 256, 2.0}};
  for (const auto& c : cases) {
    SpectralFrameProcessor processor(nullptr, 0, 0);
    CSMSFrame first, second, previous;
    const std::vector<float> own = {0.5f};
    SetPeaks(first, {440.0f}, {-20.0f}, &own);
    SetPeaks(second, {450.0f}, {-20.0f});
    std::vector<float> spectrum(1026, 0.0f);
    processor.SynthesizeFrame(first, spectrum.data(), kRate, previous, 512, c.hop, c.overlap, 1.0f);
    processor.SynthesizeFrame(second, spectrum.data(), kRate, previous, 512, c.hop, c.overlap, 1.0f);
    const double advance = c.factor * (450.0 + 440.0) * std::numbers::pi / kRate * c.hop;
    const double x = static_cast<float>(0.5 + advance);
    EXPECT_NEAR(previous.peakPhases[0], x - std::trunc(x / (2 * std::numbers::pi)) * 2 * std::numbers::pi, 1e-5)
        << c.overlap << " " << c.hop;
    EXPECT_EQ(previous.peakFrequencies[0], 450.0f);
  }
}

// A fresh peak's random phase is the next value of the engine's own generator; the thread's generator
// is not drawn from.
TEST(FrameSynthesis, FreshPeaksTakeRandomPhasesAndSkippedPeaksKeepTheLastPhase) {
  SpectralFrameProcessor processor(nullptr, 0, 0);
  CSMSFrame frame, previous;
  SetPeaks(frame, {300.0f, 30000.0f, 500.0f}, {-20.0f, -20.0f, 10000.0f});
  std::vector<float> spectrum(1026, 0.0f);
  processor.Random().Seed(7);
  tkz::platform::RandomSequence seven(7);
  const int r = seven.Next();
  tkz::platform::SeedRandom(3);
  processor.SynthesizeFrame(frame, spectrum.data(), kRate, previous, 512, 256, 50.0f, 1.0f);
  EXPECT_EQ(tkz::platform::NextRandom(), tkz::platform::RandomSequence(3).Next());
  const float expected = static_cast<float>((r - 16383.5) / 16383.5 * 2 * std::numbers::pi);
  EXPECT_NEAR(previous.peakPhases[0], expected, 1e-6);
  EXPECT_EQ(previous.peakPhases[1], previous.peakPhases[0]);  // beyond Nyquist
  EXPECT_EQ(previous.peakPhases[2], previous.peakPhases[0]);  // no peak
  EXPECT_EQ(previous.peakCount, 3);
}

CSMSFrame& EnvelopeFrame(CSMSFrame& frame, int count, bool phases, bool residual) {
  uint64_t request = FrameBits::EnvelopeMagnitudes | (phases ? FrameBits::EnvelopePhases : 0);
  EXPECT_EQ(frame.AllocateEnvelope(count, request, 0), 0);
  frame.mask |= request | (residual ? FrameBits::ResidualEnvelopeFlag : 0);
  frame.envelopeCount = count;
  for (int i = 0; i < count; ++i) {
    frame.envelopeMagnitudes[i] = -20.0f - 0.01f * i;
    if (phases) frame.envelopePhases[i] = 0.001f * i;
  }
  return frame;
}

TEST(FrameSynthesis, EnvelopeSpectra) {
  const int c = 256;
  // Envelopes over the full band: 257 values are copied, of 513 every second one is taken.
  for (int count : {257, 513}) {
    SpectralFrameProcessor processor(nullptr, 0, 0);
    CSMSFrame frame;
    EnvelopeFrame(frame, count, true, true);
    std::vector<float> spectrum(2 * c + 2, 0.0f);
    EXPECT_EQ(processor.SynthesizeFromEnvelope(frame, spectrum.data(), kRate, kRate / 2, c, 0, 0.0f), 1);
    const int step = count == 257 ? 1 : 2;
    // Bin 100 gathers the kernel over its neighbours.
    std::complex<double> sum = 0.0;
    const double kernel[7] = {0.01627875, 0.1969059, 0.6805436, 1, 0.6805436, 0.1969059, 0.01627875};
    for (int o = -3; o <= 3; ++o) {
      const int h = 100 - o;
      const double u = std::exp(frame.envelopeMagnitudes[h * step] * 0.1151292546497) * 32768.0;
      sum += kernel[o + 3] * std::polar(u, static_cast<double>(frame.envelopePhases[h * step]));
    }
    EXPECT_NEAR(spectrum[200], sum.real(), 1e-3 * std::abs(sum)) << count;
    EXPECT_NEAR(spectrum[201], sum.imag(), 1e-3 * std::abs(sum)) << count;
    EXPECT_EQ(processor.FrameCounter(), 1);
  }

  // Without envelope phases and without the residual flag nothing is added, but the counter moves.
  SpectralFrameProcessor processor(nullptr, 0, 0);
  CSMSFrame plain;
  EnvelopeFrame(plain, 257, false, false);
  std::vector<float> spectrum(2 * c + 2, 0.0f);
  processor.SynthesizeFromEnvelope(plain, spectrum.data(), kRate, kRate / 2, c, 0, 0.0f);
  processor.SynthesizeFromEnvelope(plain, spectrum.data(), kRate, kRate / 2, c, 0, 0.0f);
  for (float v : spectrum) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(processor.FrameCounter(), 2);
  // The random phases of the first frame were rotated by one place on the second.
  EXPECT_EQ(processor.RandomPhases()[0], 0.0f);
}

TEST(FrameSynthesis, RandomPhaseTableCoversTheLargestFrameSize) {
  SpectralFrameProcessor processor(131072, 12, 1.0f, 50, 0, 0, 0);
  CSMSFrame plain;
  EnvelopeFrame(plain, 257, false, false);
  std::vector<float> spectrum(514, 0.0f);
  processor.SynthesizeFromEnvelope(plain, spectrum.data(), kRate, kRate / 2, 256, 0, 0.0f);
  const float first = processor.RandomPhases()[1];
  processor.SynthesizeFromEnvelope(plain, spectrum.data(), kRate, kRate / 2, 256, 0, 0.0f);
  EXPECT_EQ(processor.RandomPhases()[131072], first);
}

// Engines synthesising envelopes without phases in turn on one thread draw the random phases an engine
// alone draws: each from its own generator.
TEST(FrameSynthesis, EnginesDrawRandomPhasesFromTheirOwnGenerators) {
  CSMSFrame plain;
  EnvelopeFrame(plain, 257, false, false);
  std::vector<float> spectrum(514, 0.0f);
  auto frame = [&](SpectralFrameProcessor& p) {
    p.SynthesizeFromEnvelope(plain, spectrum.data(), kRate, kRate / 2, 256, 0, 0.0f);
    return std::vector<float>(p.RandomPhases(), p.RandomPhases() + 256);
  };
  SpectralFrameProcessor alone(256, 12, 1.0f, 50, 0, 0, 0), a(256, 12, 1.0f, 50, 0, 0, 0), b(256, 12, 1.0f, 50, 0, 0, 0);
  const std::vector<float> first = frame(alone);
  EXPECT_NE(first[1], 0.0f);
  for (int i = 0; i < 3; ++i) {
    const std::vector<float> expected = i == 0 ? first : frame(alone);
    tkz::platform::NextRandom();
    EXPECT_EQ(frame(a), expected) << i;
    EXPECT_EQ(frame(b), expected) << i;
  }
}

TEST(FrameSynthesis, ListsAndSynthesisWindow) {
  SpectralFrameProcessor processor(256, 12, 4.0f, 50, 0, 0, 1);
  std::vector<float> spectrum(1026, 5.0f);
  EXPECT_EQ(processor.SynthesizeFrameList(1, spectrum.data(), kRate, kRate, 0, 256, 0, nullptr, nullptr, 0, 0.0f), 0);
  for (float v : spectrum) ASSERT_EQ(v, 5.0f);

  CSMSFrame frame, previous;
  SetPeaks(frame, {1000.0f}, {-6.0f});
  frame.time = 1.25;
  CSMSFrame* frames[1] = {&frame};
  CSMSFrame* previousFrames[1] = {&previous};
  std::fill(spectrum.begin(), spectrum.end(), 0.0f);
  processor.SynthesizeFrameList(1, spectrum.data(), kRate, kRate, 0, 256, 1, frames, previousFrames, 0, 0.0f);
  EXPECT_EQ(previous.time, 1.25);
  EXPECT_EQ(previous.peakCount, 1);
  EXPECT_GT(std::fabs(spectrum[2 * 23]) + std::fabs(spectrum[2 * 23 + 1]), 0.0f);

  // The window: the first F samples by the falling half, the F before the origin by the rising half,
  // both times the FFT size that the inverse transform divided out.
  std::vector<float> block(1026);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
  std::vector<float> original = block;
  EXPECT_EQ(processor.ApplySynthesisWindow(block.data()), 0);
  const float* s = processor.SynthesisWindow();
  EXPECT_FLOAT_EQ(block[3], s[3] * 1024.0f * 3.0f);
  EXPECT_FLOAT_EQ(block[256 + 3], s[256 + 3] * 1024.0f * original[1024 - 256 + 3]);
  EXPECT_EQ(block[600], 600.0f);

  SpectralFrameProcessor plain(256, 12, 4.0f, 50, 0, 0, 0);
  block = original;
  EXPECT_EQ(plain.ApplySynthesisWindow(block.data()), 0);
  EXPECT_EQ(block, original);
  EXPECT_EQ(plain.ApplySynthesisWindowSized(block.data(), 512), 1);

  // A window shorter than the frame: the block of FFT size + 2 values is neither read nor written past
  // its end (guard values after it stay).
  SpectralFrameProcessor narrow(256, 12, 0.5f, 50, 0, 0, 1);
  ASSERT_EQ(narrow.FftSize(), 128);
  std::vector<float> shortBlock(130 + 8, 1.0f);
  std::fill(shortBlock.begin() + 130, shortBlock.end(), 99.0f);
  EXPECT_EQ(narrow.ApplySynthesisWindow(shortBlock.data()), 0);
  for (size_t i = 130; i < shortBlock.size(); ++i) ASSERT_EQ(shortBlock[i], 99.0f) << i;

  // Overlap 0 with a window factor below 4: a half length below the frame size leaves the block.
  SpectralFrameProcessor noOverlap(256, 12, 2.0f, 0, 0, 0, 1);
  block = original;
  EXPECT_EQ(noOverlap.ApplySynthesisWindow(block.data()), 1);
  EXPECT_EQ(block, original);
}

TEST(FrameSynthesis, SynthesisWindowBuiltAndTapered) {
  SpectralFrameProcessor processor(256, 12, 4.0f, 50, 0, 0, 1);
  tkz::platform::AlignedArray<float> synthesis, shape;
  processor.BuildSynthesisWindow(12, 1024, 256, 50.0f, synthesis, shape);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(synthesis[i], processor.SynthesisWindow()[i]) << i;
  for (int i = 0; i <= 1024; ++i) ASSERT_EQ(shape[i], processor.ShapeWindow()[i]) << i;

  const float z = processor.Normalisation();
  std::vector<float> target(1025, -1.0f);
  processor.TaperSynthesisWindowInto(0.0f, 0.0f, target.data(), shape.get());
  EXPECT_FLOAT_EQ(target[300], shape[300] / z);
  EXPECT_EQ(target[1024], shape[1024]);

  // Full fades of a frame on a window of four frames: a quarter of silence at each end, a frame of
  // fade on each side of the centre.
  processor.TaperSynthesisWindowInto(50.0f, 80.0f /* clamped to 50 */, target.data(), shape.get());
  EXPECT_EQ(target[100], 0.0f);
  EXPECT_FLOAT_EQ(target[300], shape[300] * (44.0f / 256.0f) / z);
  EXPECT_FLOAT_EQ(target[512], shape[512] / z);
  EXPECT_FLOAT_EQ(target[1024 - 300], shape[1024 - 300] * (44.0f / 256.0f) / z);
  EXPECT_EQ(target[1000], 0.0f);

  // The processor's own window is enlarged to the shape window's length before it is tapered.
  processor.TaperSynthesisWindow(50.0f, 50.0f);
  EXPECT_FLOAT_EQ(processor.SynthesisWindow()[300], target[300]);
  EXPECT_EQ(processor.SynthesisWindow()[1000], 0.0f);
}

}  // namespace
}  // namespace NPW
