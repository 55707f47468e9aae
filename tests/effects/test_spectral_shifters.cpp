#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <vector>

#include "effects/voice_effect_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/windows.h"

namespace {

using NPW::CSMSFrame;
constexpr int kBins = 513;
constexpr double kBinHz = 22050.0 / (kBins - 1);
const EffectTemplateFolders kNoTemplates{"/nonexistent/tkz/templates", "/nonexistent/tkz/templates/second"};

// Harmonics of f0 (peaks at -20 dB, phases 0.5 k) and a spectrum of lobes around them over -80 dB,
// bin phases 0.1 x bin.
std::unique_ptr<CSMSFrame> Harmonics(float f0, int peaks) {
  auto frame = std::make_unique<CSMSFrame>();
  frame->pitch = f0;
  frame->AllocatePeaks(peaks, NPW::FrameBits::Peaks);
  for (int k = 0; k < peaks; ++k) {
    frame->peakFrequencies[k] = f0 * (k + 1);
    frame->peakMagnitudes[k] = -20.0f;
    frame->peakPhases[k] = static_cast<float>(std::fmod(0.5 * k, 2.0 * M_PI));
  }
  frame->AllocateEnvelope(kBins, NPW::FrameBits::EnvelopeArrays, 1);
  for (int b = 0; b < kBins; ++b) {
    const double h = b * kBinHz / f0;
    const double distance = (h - std::max(1.0, std::round(h))) * f0 / kBinHz;
    frame->envelopeMagnitudes[b] = static_cast<float>(std::max(-80.0, -20.0 - 10.0 * distance * distance));
    frame->envelopePhases[b] = static_cast<float>(std::fmod(0.1 * b, 2.0 * M_PI));
  }
  return frame;
}

struct Shifter {
  Shifter() {
    params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
    processor = std::make_unique<CVoiceEffectProcessor>(&params, kNoTemplates);
  }
  VoiceEffectParameters params;
  std::unique_ptr<CVoiceEffectProcessor> processor;
};

int LoudestBin(const CSMSFrame& f, int from, int to) {
  int best = from;
  for (int b = from; b < to; ++b) {
    if (f.envelopeMagnitudes[b] > f.envelopeMagnitudes[best]) best = b;
  }
  return best;
}

// Regions move with their peaks below 10 kHz; the peak that would pass 10 kHz ends the loop and the
// bins above 10 kHz keep their input values.
TEST(SpectralShifters, PeakRegionsMoveUpTo10kHz) {
  Shifter s;
  const float f0 = 20.0f * static_cast<float>(kBinHz);  // harmonics on bins 20, 40, ...
  auto frame = Harmonics(f0, 20);
  auto input = Harmonics(f0, 20);
  s.processor->ShiftPeakRegions(1.5f, *frame, 44100, 256.0 / 44100.0);
  for (int k = 1; k <= 4; ++k) {
    EXPECT_NEAR(LoudestBin(*frame, 30 * k - 5, 30 * k + 6), 30 * k, 1) << k;
    EXPECT_FLOAT_EQ(frame->peakFrequencies[k - 1], 1.5f * f0 * k);
  }
  const int limit = static_cast<int>((kBins - 1) / 22050.0 * 10000.0);
  for (int b = limit; b < kBins; ++b) {
    ASSERT_EQ(frame->envelopeMagnitudes[b], input->envelopeMagnitudes[b]) << b;
    ASSERT_EQ(frame->envelopePhases[b], input->envelopePhases[b]) << b;
  }
  // The first peak above 10 kHz after the shift takes its new frequency, the ones after keep theirs.
  const int first = static_cast<int>(10000.0 / (1.5 * f0));  // order of the first one past 10 kHz
  EXPECT_GT(frame->peakFrequencies[first], 10000.0f);
  EXPECT_EQ(frame->peakFrequencies[first + 1], input->peakFrequencies[first + 1]);
}

// A region added where the output already holds a value is summed as complex values.
TEST(SpectralShifters, OverlappingRegionsAddAsComplexValues) {
  std::vector<float> magnitudes(kBins, -20.0f), phases(kBins, 0.0f);
  std::vector<float> outM(kBins, -200.0f), outP(kBins, 0.0f);
  outM[12] = -20.0f;
  outP[12] = static_cast<float>(M_PI / 2);
  const int32_t bounds[] = {kBins - 1};
  ShiftPeakRegion(bounds, 0, 500.0f, 500.0f, 0.0f, 0.0f, magnitudes.data(), phases.data(), kBins, 22050.0f, outM.data(),
                  outP.data());
  // -20 dB at 0 and -20 dB at pi / 2: +3 dB at pi / 4.
  EXPECT_NEAR(outM[12], -20.0f + 20.0f * std::log10(std::sqrt(2.0f)), 1e-3f);
  EXPECT_NEAR(outP[12], M_PI / 4, 1e-5);
  EXPECT_NEAR(outM[13], -20.0f, 1e-4f);  // written over the empty output
  EXPECT_EQ(outP[13], 0.0f);
}

TEST(SpectralShifters, ResampleBelowOneTouchesOnlyTheFirstBins) {
  Shifter s;
  auto frame = Harmonics(20.0f * static_cast<float>(kBinHz), 20);
  auto input = Harmonics(20.0f * static_cast<float>(kBinHz), 20);
  s.processor->ResampleSpectrum(0.5f, *frame, 256.0 / 44100.0);
  const int count = static_cast<int>(kBins * 0.5);
  EXPECT_NEAR(LoudestBin(*frame, 5, 15), 10, 0);  // the harmonic at bin 20 now at bin 10
  for (int b = count; b < kBins; ++b) ASSERT_EQ(frame->envelopeMagnitudes[b], input->envelopeMagnitudes[b]) << b;
  // A ratio above 1 stretches upwards; bins above 10 kHz keep their values.
  Shifter up;
  auto higher = Harmonics(20.0f * static_cast<float>(kBinHz), 20);
  up.processor->ResampleSpectrum(1.5f, *higher, 256.0 / 44100.0);
  EXPECT_NEAR(LoudestBin(*higher, 25, 35), 30, 0);
  const int limit = static_cast<int>((kBins - 1) / 22050.0 * 10000.0) + 1;
  for (int b = limit; b < kBins; ++b) ASSERT_EQ(higher->envelopeMagnitudes[b], input->envelopeMagnitudes[b]) << b;
}

TEST(SpectralShifters, EnvelopeCorrectionBelow4kHz) {
  auto frame = Harmonics(10.0f * static_cast<float>(kBinHz), 40);
  auto input = Harmonics(10.0f * static_cast<float>(kBinHz), 40);
  CorrectEnvelopeForShift(1.0f, *frame, 44100);
  for (int b = 0; b < kBins; ++b) ASSERT_NEAR(frame->envelopeMagnitudes[b], input->envelopeMagnitudes[b], 1e-4f) << b;
  // A falling envelope read at f / 2 is higher: the bins below 4 kHz rise, those above stay.
  for (int b = 0; b < kBins; ++b) frame->envelopeMagnitudes[b] = -20.0f - 40.0f * b / kBins;
  CorrectEnvelopeForShift(2.0f, *frame, 44100);
  const int edge = static_cast<int>(4000.0 / kBinHz);
  EXPECT_GT(frame->envelopeMagnitudes[edge - 5], -20.0f - 40.0f * (edge - 5) / kBins + 1.0f);
  EXPECT_EQ(frame->envelopeMagnitudes[edge + 5], -20.0f - 40.0f * (edge + 5) / kBins);
}

TEST(SpectralShifters, HarmonicRebuild) {
  Shifter s;
  // Unvoiced: only the conversion to real and imaginary parts; the last pitch is forgotten.
  auto unvoiced = Harmonics(200.0f, 10);
  unvoiced->pitch = 0.0f;
  s.processor->lastPitch = 150.0;
  const float m = unvoiced->envelopeMagnitudes[7], ph = unvoiced->envelopePhases[7];
  s.processor->RebuildHarmonicSpectrum(2.0f, *unvoiced, 0.01);
  const double a = 32768.0 * std::pow(10.0, m / 20.0);
  EXPECT_NEAR(unvoiced->envelopeMagnitudes[7], std::cos(ph) * a, 1e-3 * a);
  EXPECT_NEAR(unvoiced->envelopePhases[7], std::sin(ph) * a, 1e-3 * a);
  EXPECT_EQ(s.processor->lastPitch, 0.0);

  // Voiced, an octave up: energy at the new harmonics, a bin midway between two of them silent.
  const float f0 = 10.0f * static_cast<float>(kBinHz);
  auto voiced = Harmonics(f0, 40);
  s.processor->RebuildHarmonicSpectrum(2.0f, *voiced, 0.01);
  auto level = [&](int b) { return std::hypot(voiced->envelopeMagnitudes[b], voiced->envelopePhases[b]); };
  EXPECT_EQ(s.processor->lastPitch, f0);
  for (int h = 1; h <= 5; ++h) {
    EXPECT_GT(level(20 * h), 100.0f) << h;
    EXPECT_EQ(level(20 * h + 10), 0.0f) << h;  // midway
  }
  for (int b = 0; b < kBins; ++b) ASSERT_TRUE(std::isfinite(voiced->envelopeMagnitudes[b]));
}

TEST(SpectralShifters, SinusoidAtZeroHzFoldsIntoBinZero) {
  std::vector<float> magnitudes(kBins, -FLT_MAX), phases(kBins, 0.0f);
  AddSinusoidToSpectrum(0.0f, 0.0f, 0.5f, kBins, 22050.0f, magnitudes.data(), phases.data());
  const double w0 = NPW::WindowTransformAt(0.0f, 1.0f);
  // Bin 0: twice the real part, no imaginary part.
  EXPECT_NEAR(32768.0 * std::pow(10.0, magnitudes[0] / 20.0), std::fabs(2.0 * w0 * 32768.0 * std::cos(0.5)), 1.0);
  EXPECT_NEAR(std::fabs(phases[0]), phases[0] >= 0 ? 0.0 : M_PI, 1e-6);
  // Bin 1 gets its own term at distance 1 and the conjugate of bin -1's (also distance 1): the
  // imaginary parts cancel.
  const double w1 = NPW::WindowTransformAt(1.0f, 1.0f);
  if (std::fabs(w1) > 1e-6) {
    EXPECT_NEAR(32768.0 * std::pow(10.0, magnitudes[1] / 20.0), std::fabs(2.0 * w1 * 32768.0 * std::cos(0.5)), 1.0);
    EXPECT_NEAR(std::sin(phases[1]), 0.0, 1e-4);
  }
  for (int b = 6; b < kBins; ++b) ASSERT_EQ(magnitudes[static_cast<size_t>(b)], -FLT_MAX);
  // In the middle of the spectrum the kernel peaks at the sinusoid's bin with its phase.
  std::vector<float> m2(kBins, -FLT_MAX), p2(kBins, 0.0f);
  AddSinusoidToSpectrum(static_cast<float>(100 * kBinHz), -6.0f, 1.0f, kBins, 22050.0f, m2.data(), p2.data());
  EXPECT_NEAR(m2[100], -6.0f + 20.0f * std::log10(std::fabs(static_cast<float>(w0))), 1e-3f);
  EXPECT_NEAR(p2[100], 1.0f, 1e-5f);
}

}  // namespace

namespace {

// A released onset peak of the detector's current slot stays at its input frequency with its gain
// offset; an unmarked one moves.
TEST(SpectralShifters, OnsetPeaksFollowTheDetectorMarks) {
  Shifter s;
  const float f0 = 20.0f * static_cast<float>(kBinHz);
  auto frame = Harmonics(f0, 20);
  const int slot = s.processor->currentSlot;
  s.processor->bandHistory[0][static_cast<size_t>(slot)].onset = 1;
  CVoiceEffectProcessor::PeakSlot& mark = s.processor->peakHistory[static_cast<size_t>(slot)][0];
  mark.marked = 1;
  mark.released = 1;
  mark.gainOffset = -30.0f;
  s.processor->ShiftPeakRegions(1.5f, *frame, 44100, 256.0 / 44100.0);
  // Peak 0 (bin 20) stays at bin 20, 30 dB down; peak 1 (bin 40) moves to bin 60.
  EXPECT_NEAR(frame->envelopeMagnitudes[20], -50.0f, 0.5f);
  EXPECT_NEAR(frame->peakPhases[0], 0.0f, 1e-6f);
  EXPECT_NEAR(LoudestBin(*frame, 55, 66), 60, 1);
  EXPECT_NEAR(frame->envelopeMagnitudes[60], -20.0f, 0.5f);
}

}  // namespace
