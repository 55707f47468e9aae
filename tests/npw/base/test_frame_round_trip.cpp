// Analysis, peak picking and resynthesis of steady tones: the peaks found in the overlap-added output
// are those of the input.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "npw/base/spectral_frame_processor.h"
#include "npw/base/spectral_peaks.h"
#include "npw/sms/frame.h"
#include "platform/random.h"

namespace NPW {
namespace {

// Sample rate shared by the tone generator, the peak picker and the synthesis calls, so
// frequencies in hertz agree across analysis and resynthesis.
constexpr int kRate = 44100;
constexpr int kFrameSize = 256;  // hop of the overlap-add
// Must equal the synthesis processor's FFT size, which RoundTrip asserts. It is also the span of
// each analysis frame, read as kWindowLength + 1 samples.
constexpr int kWindowLength = 1024;

struct Tone {
  float frequency;
  float amplitude;  // linear, 32768 = full scale
};

// Builds the sum of cosines at kRate, each starting at phase 0.3 rad. The sum is accumulated in
// double and rounded to float once per sample.
std::vector<float> Tones(const std::vector<Tone>& tones, int length) {
  std::vector<float> x(length, 0.0f);
  for (int i = 0; i < length; ++i) {
    double sum = 0.0;
    for (const Tone& t : tones) sum += t.amplitude * std::cos(2.0 * std::numbers::pi * t.frequency * i / kRate + 0.3);
    x[i] = static_cast<float>(sum);
  }
  return x;
}

// Peaks of the frame of `signal` centred at `centre`.
std::vector<SpectralPeak> Peaks(SpectralFrameProcessor& processor, const std::vector<float>& signal, int centre) {
  AnalysisArray power;
  AnalysisArray spectrum;
  int bins = 0;
  // Reading starts half a window before `centre` and covers kWindowLength + 1 samples, so callers
  // need centre ≥ 512 and centre + 513 ≤ signal size. RoundTrip's loop bounds and its midpoint
  // checks keep to this.
  processor.AnalyzeFloatFrame(signal.data() + centre - kWindowLength / 2, kWindowLength + 1, kWindowBlackmanHarris92,
                              -200.0f, &power, nullptr, &bins, 2, &spectrum, 1.0f, 0, 0, 0, 1);
  SpectralPeakList list;
  PickSpectralPeaks(spectrum.data(), power.data(), bins, list.table, list, kRate, 1, 30.0f, 0.0, 0.0f);
  // Copies the `count` picked peaks out of the list's table, so the result outlives the list.
  return std::vector<SpectralPeak>(list.table.get(), list.table.get() + list.count);
}

void RoundTrip(const std::vector<Tone>& tones) {
  const int length = 16 * kWindowLength;
  const std::vector<float> input = Tones(tones, length);
  SpectralFrameProcessor analysis(kFrameSize, kWindowBlackmanHarris92, 4.0f, 50, 0, 0, 0);
  SpectralFrameProcessor synthesis(kFrameSize, kWindowBlackmanHarris92, 4.0f, 50, 0, 0, 1);
  ASSERT_EQ(synthesis.FftSize(), kWindowLength);
  const int bins = synthesis.FftSize() / 2;
  // Width of one FFT bin: 44100 / 1024 ≈ 43.07 Hz.
  const double binHz = static_cast<double>(kRate) / synthesis.FftSize();

  std::vector<float> output(length, 0.0f);
  // Interleaved real and imaginary pairs for bins 0..512 (1026 floats).
  std::vector<float> spectrum(synthesis.FftSize() + 2);
  // SynthesizeFrame reads and rewrites this frame to carry peak phases from one frame to the next,
  // so it must live across the whole loop.
  CSMSFrame previous;
  // Starting at kWindowLength keeps `centre - kFrameSize` non-negative. The bound keeps each
  // analysis read inside the input: the last centre is 15104, which gives 56 frames.
  for (int centre = kWindowLength; centre + kWindowLength < length; centre += kFrameSize) {
    const std::vector<SpectralPeak> peaks = Peaks(analysis, input, centre);
    ASSERT_EQ(peaks.size(), tones.size()) << centre;
    CSMSFrame frame;
    ASSERT_EQ(frame.AllocatePeaks(static_cast<int32_t>(peaks.size()), FrameBits::PeakMagnitudes | FrameBits::PeakFrequencies), 0);
    frame.peakCount = static_cast<int32_t>(peaks.size());
    for (size_t i = 0; i < peaks.size(); ++i) {
      frame.peakFrequencies[static_cast<int32_t>(i)] = peaks[i].frequency;
      frame.peakMagnitudes[static_cast<int32_t>(i)] = peaks[i].magnitude;
    }
    // SynthesizeFrame adds lobes into the buffer, so each frame starts from zeros.
    std::fill(spectrum.begin(), spectrum.end(), 0.0f);
    synthesis.SynthesizeFrame(frame, spectrum.data(), kRate, previous, bins, kFrameSize, synthesis.Overlap(), 1.0f);
    synthesis.InverseTransform(spectrum.data(), synthesis.FftSize());
    // The table plans divide the inverse by the FFT size; the synthesis window's normaliser divides
    // by it once more (it is made for an unscaled inverse), so the block is scaled back here.
    for (int i = 0; i < synthesis.FftSize(); ++i) spectrum[i] *= static_cast<float>(synthesis.FftSize());
    ASSERT_EQ(synthesis.ApplySynthesisWindow(spectrum.data()), 0);
    // Overlap-add of one hop. After the synthesis window, the block's first kFrameSize samples
    // start at the frame's origin. The next kFrameSize samples are the ones just before the
    // origin, so they land one hop earlier.
    for (int i = 0; i < kFrameSize; ++i) {
      output[centre + i] += spectrum[i];
      output[centre - kFrameSize + i] += spectrum[kFrameSize + i];
    }
  }

  // The middle sample (8192) is far from both ends of the covered output (768..15360), so every
  // sample the analysis reads there has its full set of overlapping frames.
  const std::vector<SpectralPeak> before = Peaks(analysis, input, length / 2);
  const std::vector<SpectralPeak> after = Peaks(analysis, output, length / 2);
  ASSERT_EQ(after.size(), tones.size());
  for (size_t i = 0; i < tones.size(); ++i) {
    // Compared in bins: 0.05 bin is about 2.15 Hz.
    EXPECT_NEAR(after[i].frequency / binHz, before[i].frequency / binHz, 0.05) << tones[i].frequency;
    EXPECT_NEAR(after[i].frequency, tones[i].frequency, 0.05 * binHz);
    EXPECT_NEAR(after[i].magnitude, before[i].magnitude, 0.1) << tones[i].frequency;
    // Peak magnitudes are in dB relative to 32768. For example, 8000 gives 20·log10(8000/32768) ≈
    // −12.25 dB.
    EXPECT_NEAR(before[i].magnitude, 20.0 * std::log10(tones[i].amplitude / 32768.0), 0.1);
  }
}

TEST(AnalysisRoundTrip, OneKilohertzTone) { RoundTrip({{1000.0f, 8000.0f}}); }

// The tones lie about 10.2 and 73.1 bins up, far enough apart for their lobes not to mix.
TEST(AnalysisRoundTrip, TwoTones) { RoundTrip({{440.0f, 6000.0f}, {3150.0f, 2000.0f}}); }

}  // namespace
}  // namespace NPW
