#include "synth/output/output_frame_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/aligned.h"
#include "sms/frame.h"
#include "synth/parameters/voice_parameter_set.h"

namespace TKZ5 {
namespace {

// The set a synthesis instance uses once a voice is loaded: hop 256, window 8 hops, type 10.
void LoadVoiceSettings(VoiceParameterSet& set) {
  set.SetParameter(VoiceParameterSet::kFrameSize, 256.0f, kEnvelopeWholeCurve);
  set.SetParameter(VoiceParameterSet::kWindowSize, 8.0f, kEnvelopeWholeCurve);
  set.SetParameter(VoiceParameterSet::kWindowType, 10.0f, kEnvelopeWholeCurve);
}

// A frame of n spectrum entries, all zero but those given.
void MakeSpectrum(CSMSFrame& frame, int n) {
  frame.Free(~0ull, 1, 0);
  ASSERT_EQ(frame.AllocateEnvelope(n, 0x30, 1), 0);
  ASSERT_EQ(frame.envelopeCount, n);
}

TEST(OutputFrameProcessor, GeometryFromTheSet) {
  VoiceParameterSet set;
  LoadVoiceSettings(set);
  OutputFrameProcessor processor(&set, 44100.0f, 2);
  EXPECT_EQ(processor.Hop(), 256);
  EXPECT_EQ(processor.WindowLength(), 2048);
  EXPECT_EQ(processor.FftSize(), 2048);
  EXPECT_EQ(processor.Settings().lengthValue, 4);
  EXPECT_EQ(processor.Settings().halfSampleRate, 22050.0f);
  EXPECT_EQ(processor.Settings().parameters, &set);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(processor.Output()[i], 0) << i;
}

TEST(OutputFrameProcessor, OutputSampleLimitsAndRounding) {
  const struct {
    float in;
    int16_t out;
    float kept;
  } cases[] = {{32765.4f, 32765, 32765.0f}, {40000.0f, 32765, 32765.0f}, {-40000.0f, -32765, -32765.0f},
               {0.5f, 1, 0.5f},           {-0.5f, -1, -0.5f},          {0.4f, 0, 0.4f},
               {-0.4f, 0, -0.4f},         {1e30f, 32765, 32765.0f},    {NAN, 0, 0.0f}};
  for (const auto& c : cases) {
    float value = c.in;
    EXPECT_EQ(OutputFrameProcessor::ToOutputSample(value), c.out) << c.in;
    EXPECT_EQ(value, c.kept) << c.in;  // the limited value is written back
  }
}

TEST(OutputFrameProcessor, SpectrumLayouts) {
  VoiceParameterSet set;
  LoadVoiceSettings(set);
  OutputFrameProcessor processor(&set, 44100.0f, 2);
  const int fft = processor.FftSize();
  std::vector<float> spectrum(fft + 2);
  CSMSFrame frame;

  // FFT size / 2 + 1 entries: every bin; the end bins real, negated where the phase points back.
  MakeSpectrum(frame, fft / 2 + 1);
  for (int i = 0; i < frame.envelopeCount; ++i) {
    frame.envelopeMagnitudes[i] = 1.0f + i;
    frame.envelopePhases[i] = 0.001f * i;
  }
  frame.envelopePhases[0] = -2.0f;
  frame.envelopePhases[fft / 2] = 1.5f;  // below pi/2: kept
  processor.FillSpectrum(frame, spectrum.data());
  EXPECT_EQ(spectrum[0], -1.0f);
  EXPECT_EQ(spectrum[1], 0.0f);
  for (int b = 1; b < fft / 2; ++b) {
    ASSERT_EQ(spectrum[2 * b], 1.0f + b) << b;
    ASSERT_EQ(spectrum[2 * b + 1], 0.001f * b) << b;
  }
  EXPECT_EQ(spectrum[fft], 1.0f + fft / 2);
  EXPECT_EQ(spectrum[fft + 1], 0.0f);

  // FFT size + 1 entries (twice the resolution): every second entry; bin FFT size / 2 - 1 stays zero.
  std::fill(spectrum.begin(), spectrum.end(), 0.0f);
  MakeSpectrum(frame, fft + 1);
  for (int i = 0; i < frame.envelopeCount; ++i) {
    frame.envelopeMagnitudes[i] = 1.0f + i;
    frame.envelopePhases[i] = 0.0f;
  }
  frame.envelopePhases[fft] = 3.0f;
  processor.FillSpectrum(frame, spectrum.data());
  for (int b = 1; b <= fft / 2 - 2; ++b) ASSERT_EQ(spectrum[2 * b], 1.0f + 2 * b) << b;
  EXPECT_EQ(spectrum[2 * (fft / 2 - 1)], 0.0f);
  EXPECT_EQ(spectrum[2 * (fft / 2 - 1) + 1], 0.0f);
  EXPECT_EQ(spectrum[fft], -(1.0f + fft));

  // More entries than that are cut to FFT size + 1; a frame without a spectrum writes nothing.
  std::vector<float> guarded(fft + 2 + 16, 7.0f);
  std::fill(guarded.begin(), guarded.begin() + fft + 2, 0.0f);
  MakeSpectrum(frame, 3 * fft);
  processor.FillSpectrum(frame, guarded.data());
  for (int i = fft + 2; i < fft + 18; ++i) ASSERT_EQ(guarded[i], 7.0f) << i;
  CSMSFrame empty;
  std::fill(spectrum.begin(), spectrum.end(), 0.0f);
  processor.FillSpectrum(empty, spectrum.data());
  for (float v : spectrum) ASSERT_EQ(v, 0.0f);
}

// Fewer entries than bins, of every count modulo four: entry i (0 < i < n - 1) goes to bin i, the
// last one to its bin as a real value, and the bins above are left as they were.
TEST(OutputFrameProcessor, ShortSpectraFillTheirOwnBins) {
  VoiceParameterSet set;
  LoadVoiceSettings(set);
  OutputFrameProcessor processor(&set, 44100.0f, 2);
  const int fft = processor.FftSize();
  for (const int n : {2, 3, 4, 5, 6, 7, 8, 9, 10, 101}) {
    CSMSFrame frame;
    MakeSpectrum(frame, n);
    for (int i = 0; i < n; ++i) {
      frame.envelopeMagnitudes[i] = 1.0f + static_cast<float>(i);
      frame.envelopePhases[i] = 0.001f * static_cast<float>(i + 1);
    }
    std::vector<float> spectrum(static_cast<size_t>(fft + 2), 9.0f);
    std::vector<float> expected = spectrum;
    expected[0] = 1.0f;
    for (int i = 1; i < n - 1; ++i) {
      expected[static_cast<size_t>(2 * i)] = frame.envelopeMagnitudes[i];
      expected[static_cast<size_t>(2 * i + 1)] = frame.envelopePhases[i];
    }
    expected[static_cast<size_t>(2 * (n - 1))] = frame.envelopeMagnitudes[n - 1];
    processor.FillSpectrum(frame, spectrum.data());
    EXPECT_EQ(spectrum, expected) << n << " entries";
  }
}

// One partial at bin k with the given amplitude.
void PartialFrame(CSMSFrame& frame, int fft, int k, float amplitude) {
  MakeSpectrum(frame, fft / 2 + 1);
  frame.envelopeMagnitudes[k] = amplitude;
}

TEST(OutputFrameProcessor, OverlapAddWithOneHopDelay) {
  VoiceParameterSet set;
  LoadVoiceSettings(set);
  OutputFrameProcessor a(&set, 44100.0f, 2);
  OutputFrameProcessor b(&set, 44100.0f, 2);
  const int fft = a.FftSize();
  const int hop = a.Hop();
  CSMSFrame frame;
  // Bin 8 of 2048 repeats every 256 samples, so every hop of a steady partial is alike.
  PartialFrame(frame, fft, 8, 20000.0f);
  std::vector<std::vector<int16_t>> hops;
  for (int n = 0; n < 12; ++n) {
    EXPECT_EQ(a.SynthesizeFrame(frame, 1.0f), 0);
    b.SynthesizeFrame(frame, 0.5f);
    hops.emplace_back(a.Output(), a.Output() + hop);
    int peak = 0;
    for (int i = 0; i < hop; ++i) {
      peak = std::max(peak, std::abs(int{a.Output()[i]}));
      // Half the gain, half the samples (within the rounding of each).
      ASSERT_NEAR(b.Output()[i], a.Output()[i] * 0.5, 1.0) << n << " " << i;
    }
    if (n >= 1) {
      EXPECT_NEAR(peak, 10420, 100) << n;  // about half the bin's amplitude once two frames overlap
    }
  }
  // Each frame reaches over two hops: from the second frame on the output is steady.
  for (int n = 2; n < 12; ++n) {
    for (int i = 0; i < hop; ++i) ASSERT_EQ(hops[n][i], hops[1][i]) << n << " " << i;
  }

  // A silent frame leaves exactly the second half of the previous frame's contribution.
  std::vector<float> pending(a.OverlapBuffer() + hop, a.OverlapBuffer() + 2 * hop);
  CSMSFrame silent;
  MakeSpectrum(silent, fft / 2 + 1);
  a.SynthesizeFrame(silent, 1.0f);
  for (int i = 0; i < hop; ++i) {
    float expected = pending[i];
    ASSERT_EQ(a.Output()[i], OutputFrameProcessor::ToOutputSample(expected)) << i;
    ASSERT_EQ(a.OverlapBuffer()[hop + i], 0.0f);
  }

  // Cleared, the processor holds nothing of the earlier frames: the next one starts from silence.
  b.Clear();
  for (int i = 0; i < hop; ++i) {
    ASSERT_EQ(b.Output()[i], 0);
    ASSERT_EQ(b.OverlapBuffer()[i], 0.0f);
    ASSERT_EQ(b.OverlapBuffer()[hop + i], 0.0f);
  }
  b.SynthesizeFrame(silent, 1.0f);
  for (int i = 0; i < hop; ++i) ASSERT_EQ(b.Output()[i], 0) << i;
}

// Frame synthesis against the processor's steps written out (fill, inverse transform, overlap-add,
// output samples) with no step left out: the same output samples through sounding and silent frames
// (a silent frame is the effects' frame of a voice without effects), with gains of 1, -2, 0, a huge
// one, infinity and NaN (a silent frame with a gain that is not finite is transformed after all: its
// samples are NaN), and sounding frames after them.
TEST(OutputFrameProcessor, SilentFramesGiveTheSamplesOfTheFullSynthesis) {
  VoiceParameterSet set;
  LoadVoiceSettings(set);
  OutputFrameProcessor processor(&set, 44100.0f, 2);
  OutputFrameProcessor steps(&set, 44100.0f, 2);
  const int fft = processor.FftSize();
  const int hop = processor.Hop();
  CSMSFrame loud;
  PartialFrame(loud, fft, 8, 20000.0f);
  loud.envelopePhases[8] = 3000.0f;
  loud.envelopeMagnitudes[37] = -7000.0f;
  CSMSFrame silent;
  MakeSpectrum(silent, fft / 2 + 1);
  silent.envelopeMagnitudes[5] = -0.0f;  // a zero of either sign is silent
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const CSMSFrame* frame;
    float gain;
  } sequence[] = {{&loud, 1.0f},   {&silent, 1.0f}, {&silent, -2.0f}, {&loud, 0.5f},   {&silent, 0.0f},
                  {&loud, -1.0f},  {&silent, 1e30f}, {&silent, 1.0f}, {&loud, 1.0f},   {&silent, inf},
                  {&loud, 1.0f},   {&loud, 1.0f},   {&silent, NAN},   {&loud, 2.0f},   {&silent, 1.0f},
                  {&silent, 1.0f}, {&loud, 1.0f}};
  std::vector<float> overlap(static_cast<size_t>(2 * hop), 0.0f);
  auto buffer = tkz::platform::MakeAlignedArray<float>(static_cast<size_t>(fft) + 2);
  for (size_t n = 0; n < std::size(sequence); ++n) {
    processor.SynthesizeFrame(*sequence[n].frame, sequence[n].gain);
    std::copy(overlap.begin() + hop, overlap.end(), overlap.begin());
    std::fill(overlap.begin() + hop, overlap.end(), 0.0f);
    std::fill(buffer.get(), buffer.get() + fft + 2, 0.0f);
    steps.FillSpectrum(*sequence[n].frame, buffer.get());
    steps.InverseTransformWindowed(buffer.get());
    for (int i = 0; i < hop; ++i) {
      overlap[static_cast<size_t>(i)] += sequence[n].gain * buffer[static_cast<size_t>(hop + i)];
      overlap[static_cast<size_t>(hop + i)] += sequence[n].gain * buffer[static_cast<size_t>(i)];
    }
    int sounding = 0;
    for (int i = 0; i < hop; ++i) {
      const int16_t expected = OutputFrameProcessor::ToOutputSample(overlap[static_cast<size_t>(i)]);
      ASSERT_EQ(processor.Output()[i], expected) << "frame " << n << " sample " << i;
      sounding += expected != 0 ? 1 : 0;
    }
    if (n == 0 || n == 1) {
      EXPECT_GT(sounding, hop / 2) << "frame " << n;  // the loud frame is heard
    }
  }
  EXPECT_TRUE(OutputFrameProcessor::IsSilent(silent.envelopeMagnitudes.data(), silent.envelopeCount));
  EXPECT_FALSE(OutputFrameProcessor::IsSilent(loud.envelopeMagnitudes.data(), loud.envelopeCount));
  const float tail[] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, NAN};
  EXPECT_FALSE(OutputFrameProcessor::IsSilent(tail, 6));
  EXPECT_TRUE(OutputFrameProcessor::IsSilent(tail, 5));
}

TEST(OutputFrameProcessor, LoudFramesAreLimited) {
  VoiceParameterSet set;
  LoadVoiceSettings(set);
  OutputFrameProcessor processor(&set, 44100.0f, 2);
  CSMSFrame frame;
  PartialFrame(frame, processor.FftSize(), 8, 1.0e12f);
  bool reachedLimit = false;
  for (int n = 0; n < 4; ++n) {
    processor.SynthesizeFrame(frame, 1.0f);
    for (int i = 0; i < processor.Hop(); ++i) {
      ASSERT_LE(std::abs(int{processor.Output()[i]}), 32765);
      reachedLimit = reachedLimit || std::abs(int{processor.Output()[i]}) == 32765;
    }
  }
  EXPECT_TRUE(reachedLimit);
}

TEST(OutputFrameProcessor, OverlapZeroAddsNothing) {
  VoiceParameterSet set;
  LoadVoiceSettings(set);
  set.SetParameter(VoiceParameterSet::kOverlap, 0.0f, kEnvelopeWholeCurve);
  OutputFrameProcessor processor(&set, 44100.0f, 2);
  CSMSFrame frame;
  PartialFrame(frame, processor.FftSize(), 8, 2.0e6f);
  EXPECT_EQ(processor.SynthesizeFrame(frame, 1.0f), OutputFrameProcessor::kOverlapZeroRefused);
  for (int i = 0; i < 2 * processor.Hop(); ++i) ASSERT_EQ(processor.OverlapBuffer()[i], 0.0f);
}

TEST(OutputFrameProcessor, ShortWindowStaysInsideItsBuffers) {
  VoiceParameterSet set;
  set.SetParameter(VoiceParameterSet::kWindowSize, 1.0f, kEnvelopeWholeCurve);  // window = hop
  OutputFrameProcessor processor(&set, 44100.0f, 2);
  EXPECT_EQ(processor.FftSize(), processor.Hop());
  CSMSFrame frame;
  PartialFrame(frame, processor.FftSize(), 4, 1.0e5f);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(processor.SynthesizeFrame(frame, 1.0f), 0);
}

}  // namespace
}  // namespace TKZ5
