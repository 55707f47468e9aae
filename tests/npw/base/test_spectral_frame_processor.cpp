/*
 * Tests for SpectralFrameProcessor, the analysis-side frame processor, cover several rules. The
 * frame size is a power of two, the window length is the frame size times a factor, and the FFT
 * size is the next power of two. Forward and inverse real transforms use a DC-to-Nyquist
 * interleaved layout checked against a naive DFT. Plans can be freed, rebuilt and replaced by
 * Configure, and settings can come from a VoiceEffectParameters set. Synthesis windows overlap-add
 * to a constant, and one shared instance is handed to all threads. A last group compares window
 * numbering with the TKZ5 engine processor.
 */
#include "npw/base/spectral_frame_processor.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <thread>
#include <vector>

#include "base/fft/spectral_frame_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "platform/random.h"
#include "support/naive_dft.h"

namespace NPW {
namespace {

std::vector<float> RandomFloats(int n, uint32_t seed) {
  // Seeding first makes each call with the same seed return the same sequence, so failures can be
  // repeated.
  tkz::platform::SeedRandom(seed);
  std::vector<float> x(n);
  for (float& value : x) value = tkz::platform::NextRandom() / 16383.5f - 1.0f;
  return x;
}

TEST(AnalysisFrameProcessor, FrameSizeRequests) {
  const struct {
    int32_t request;
    int32_t frameSize;
  } cases[] = {{5, 4}, {128, 128}, {1000, 512}, {200000, 131072}};
  for (const auto& c : cases) {
    SpectralFrameProcessor processor(c.request, 12, 1.0f, 50, 0, 0, 0);
    EXPECT_EQ(processor.FrameSize(), c.frameSize) << c.request;
  }
}

TEST(AnalysisFrameProcessor, DefaultsWithoutParameters) {
  // Without parameters the processor defaults to frame 128, window and FFT 256, window type 12 and
  // overlap 50, with no windows, extra buffers or ramp.
  SpectralFrameProcessor plain(nullptr, 0, 0);
  EXPECT_EQ(plain.FrameSize(), 128);
  EXPECT_EQ(plain.WindowLength(), 256);
  EXPECT_EQ(plain.FftSize(), 256);
  EXPECT_EQ(plain.WindowType(), 12);
  EXPECT_EQ(plain.Overlap(), 50.0f);
  EXPECT_EQ(plain.SynthesisWindow(), nullptr);
  EXPECT_EQ(plain.ShapeWindow(), nullptr);
  EXPECT_EQ(plain.ExtraBuffer(0), nullptr);
  EXPECT_EQ(plain.SppSynthesis(), 0);
  EXPECT_EQ(plain.FrameCounter(), 0);
  EXPECT_EQ(plain.WetGain(), 1.0f);
  EXPECT_EQ(plain.DryGain(), 1.0f);
  EXPECT_EQ(plain.Ramp(), nullptr);
  EXPECT_EQ(plain.CachedWindowLength(), 0);
  EXPECT_EQ(plain.EnvelopeScratch()[0], 0.0f);
  EXPECT_EQ(plain.RandomPhases()[1], 0.0f);
  // Plans exist for indices 1 .. 17, the sizes 2 .. 131072 that FFTSizeToIndex maps to those
  // indices.
  for (int k = 1; k <= 17; ++k) {
    EXPECT_NE(plain.ForwardPlan(k), nullptr) << k;
    EXPECT_NE(plain.BackwardPlan(k), nullptr) << k;
  }

  // With both flags set, four zeroed extra buffers of kExtraBufferLength floats are made, along
  // with both windows.
  SpectralFrameProcessor withExtras(nullptr, 1, 1);
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(withExtras.ExtraBuffer(i), nullptr);
    EXPECT_EQ(withExtras.ExtraBuffer(i)[SpectralFrameProcessor::kExtraBufferLength - 1], 0.0f);
  }
  ASSERT_NE(withExtras.SynthesisWindow(), nullptr);
  ASSERT_NE(withExtras.ShapeWindow(), nullptr);
}

TEST(AnalysisFrameProcessor, WindowLengthAndFftSizeFromTheFactor) {
  SpectralFrameProcessor two(128, 12, 2.0f, 50, 0, 0, 0);
  EXPECT_EQ(two.WindowLength(), 256);
  EXPECT_EQ(two.FftSize(), 256);
  SpectralFrameProcessor twoAndAHalf(128, 12, 2.5f, 50, 0, 0, 0);
  // A factor of 2.5 gives 128 x 2.5 = 320 window points, so the FFT size rounds up to 512.
  EXPECT_EQ(twoAndAHalf.WindowLength(), 320);
  EXPECT_EQ(twoAndAHalf.FftSize(), 512);
}

TEST(AnalysisFrameProcessor, TransformsRoundTripInThePlatformLayout) {
  SpectralFrameProcessor processor(nullptr, 0, 0);
  const std::vector<float> x = RandomFloats(256, 17);
  std::vector<float> buffer(x);
  buffer.resize(258, 5.0f);
  // The buffer has 258 floats because the forward result holds 129 complex bins, 0 .. 128, as real
  // and imaginary pairs.
  processor.ForwardTransform(buffer.data(), 256);
  // The imaginary parts of the DC bin and the Nyquist bin are stored as exact zeros.
  EXPECT_EQ(buffer[1], 0.0f);
  EXPECT_EQ(buffer[257], 0.0f);
  const auto expected = tkz::test::NaiveRealDft(x, -1);
  for (int k = 0; k <= 128; ++k) {
    EXPECT_NEAR(buffer[2 * k], expected[k].real(), 1e-4) << k;
    EXPECT_NEAR(buffer[2 * k + 1], expected[k].imag(), 1e-4) << k;
  }
  // The inverse gives back the input within 1e-5, so it includes the 1/N scaling.
  processor.InverseTransform(buffer.data(), 256);
  for (int i = 0; i < 256; ++i) EXPECT_NEAR(buffer[i], x[i], 1e-5) << i;

  std::vector<float> guarded(102, 4.0f);
  // A size of 100 is not a power of two: the 100 values are zeroed and nothing beyond them is
  // written.
  processor.ForwardTransform(guarded.data(), 100);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(guarded[i], 0.0f) << i;
  EXPECT_EQ(guarded[100], 4.0f);
  processor.InverseTransform(guarded.data() + 100, 0);
  EXPECT_EQ(guarded[100], 4.0f);

  EXPECT_EQ(FFTSizeToIndex(0), 0);
  EXPECT_EQ(FFTSizeToIndex(2), 1);
  EXPECT_EQ(FFTSizeToIndex(131072), 17);
  // Sizes that are not powers of two, and 1, map to 128 instead of an index.
  EXPECT_EQ(FFTSizeToIndex(3), 128);
  EXPECT_EQ(FFTSizeToIndex(1), 128);
}

TEST(AnalysisFrameProcessor, PlansCanBeFreedAndMadeAgain) {
  SpectralFrameProcessor processor(nullptr, 0, 0);
  processor.FreeDescriptors();
  EXPECT_EQ(processor.ForwardPlan(8), nullptr);
  std::vector<float> buffer(258, 1.0f);
  // With the plans freed, the inverse transform writes zeros instead of transforming.
  processor.InverseTransform(buffer.data(), 256);
  EXPECT_EQ(buffer[0], 0.0f);
  EXPECT_EQ(processor.CreateDescriptors(), 0);
  EXPECT_NE(processor.BackwardPlan(8), nullptr);
  // Configuring again replaces the plans (the earlier ones are freed) and clears the frame counter.
  processor.SetFrameCounter(9);
  // The arguments ask for a 1024 frame, window type 0, factor 2 and overlap 0.
  processor.Configure(1024, 0, 2.0f, 0, 0);
  EXPECT_EQ(processor.FrameCounter(), 0);
  EXPECT_EQ(processor.FrameSize(), 1024);
  EXPECT_EQ(processor.Overlap(), 0.0f);
}

TEST(AnalysisFrameProcessor, ImpulseResponseWithoutACollectionIsDropped) {
  // The impulse-response flag passed as 1 still reads 0 without a collection.
  SpectralFrameProcessor explicitSettings(128, 12, 2.0f, 50, 1, 0, 0);
  EXPECT_EQ(explicitSettings.ImpulseResponseFlag(), 0);

  VoiceEffectParameters parameters;
  parameters.SetValue(VoiceEffectParameters::kImpulseResponse, 1.0f, 0.0);
  parameters.SetString(VoiceEffectParameters::kImpulseResponseFile, "room.sms");
  SpectralFrameProcessor fromSet(&parameters, 0, 1);
  EXPECT_STREQ(fromSet.ImpulseResponsePath(), "room.sms");
  EXPECT_EQ(fromSet.ImpulseResponseFlag(), 0);
}

TEST(AnalysisFrameProcessor, SettingsFromAParameterSet) {
  VoiceEffectParameters parameters;
  parameters.SetValue(VoiceEffectParameters::kWindowType, 10.0f, 0.0);
  parameters.SetValue(VoiceEffectParameters::kWindowSize, 4.0f, 0.0);
  parameters.SetValue(VoiceEffectParameters::kFrameSize, 256.0f, 0.0);
  parameters.SetValue(VoiceEffectParameters::kOverlap, 30.7f, 0.0);
  parameters.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);

  SpectralFrameProcessor windowed(&parameters, 0, 1);
  EXPECT_EQ(windowed.WindowType(), 10);
  EXPECT_EQ(windowed.FrameSize(), 256);
  // A window size of 4 gives 256 x 4 = 1024 window points, and the overlap 30.7 is cut to 30.
  EXPECT_EQ(windowed.WindowLength(), 1024);
  EXPECT_EQ(windowed.Overlap(), 30.0f);
  EXPECT_EQ(windowed.SppSynthesis(), 1);
  std::vector<float> expected(1025);
  // The shape window has 1025 points, one past the window length, matching PrepareWindow for that
  // length.
  SpectralFrameProcessor::PrepareWindow(1025, 10, expected.data(), 0, 0);
  for (int i = 0; i <= 1024; ++i) ASSERT_EQ(windowed.ShapeWindow()[i], expected[i]) << i;
  // Stored type 10 takes 2 as its constant.
  EXPECT_FLOAT_EQ(windowed.Normalisation(), 1024.0f / 1024.0f * (2.0f * 2.0f / expected[512]));

  parameters.SetValue(VoiceEffectParameters::kChoirTemplateSynthesis, 1.0f, 0.0);
  SpectralFrameProcessor choir(&parameters, 0, 1);
  EXPECT_EQ(choir.WindowType(), 10);  // the stored type stays the set's
  // Choir template synthesis makes the shape window all ones, while the stored type stays 10.
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(choir.ShapeWindow()[i], 1.0f) << i;

  EXPECT_EQ(SpectralFrameProcessor::WindowTypeSetting(&parameters, 3.0), 10);
  EXPECT_EQ(SpectralFrameProcessor::FrameSizeSetting(&parameters, 0.0), 256);
  EXPECT_EQ(SpectralFrameProcessor::ImpulseResponseSetting(&parameters, 0.0), 0);
  // Without a parameter set, FrameSizeSetting gives 0.
  EXPECT_EQ(SpectralFrameProcessor::FrameSizeSetting(nullptr, 0.0), 0);
}

// The synthesis window divides out the shape window and fades the two halves so that they add to a
// constant; the gain constants of the analysis numbering bring the normalisation to about the FFT
// size (the rectangle's constant 2 to twice it).
TEST(AnalysisFrameProcessor, SynthesisWindowsOverlapAddToAConstant) {
  for (int type : {0, 5, 8, 9, 11, 12, 13, 14}) {
    SpectralFrameProcessor processor(128, static_cast<uint8_t>(type), 2.0f, 50, 0, 0, 1);
    const int f = processor.FrameSize();
    const float* s = processor.SynthesisWindow();
    const float* w = processor.ShapeWindow();
    const double norm = processor.Normalisation();
    // Frame 128 with factor 2 gives an FFT of 256, so the normalisation is expected near 257, or
    // 514 for type 14, within 1 percent.
    const double expectedRatio = (type == 14 ? 2.0 : 1.0) * 257.0 / 256.0;
    EXPECT_NEAR(norm / processor.FftSize(), expectedRatio, 0.01 * expectedRatio) << "type " << type;
    for (int i = 1; i < f; ++i) {
      // With 50 percent overlap, point i of one frame meets point f + i of the previous, so the
      // two products must sum to 1 / norm.
      ASSERT_NEAR(s[i] * w[f + i] + s[f + i] * w[i], 1.0 / norm, 1e-4 / norm) << "type " << type << " i " << i;
    }
  }
}

TEST(AnalysisFrameProcessor, AmplitudeToDecibels) {
  // The result is 20 log10(a / 32768): 32768 gives 0 dB and a tenth of it, 3276.8, gives -20 dB.
  EXPECT_EQ(SpectralFrameProcessor::AmplitudeToDB(32768.0f), 0.0f);
  EXPECT_NEAR(SpectralFrameProcessor::AmplitudeToDB(3276.8f), -20.0f, 1e-5);
  // Zero, negative and NaN amplitudes have no logarithm and all give -FLT_MAX.
  EXPECT_EQ(SpectralFrameProcessor::AmplitudeToDB(0.0f), -FLT_MAX);
  EXPECT_EQ(SpectralFrameProcessor::AmplitudeToDB(-1.0f), -FLT_MAX);
  EXPECT_EQ(SpectralFrameProcessor::AmplitudeToDB(NAN), -FLT_MAX);
}

TEST(AnalysisFrameProcessor, PackedRadix2TransformLeavesTheFirstTwoValues) {
  SpectralFrameProcessor processor(nullptr, 0, 0);
  // 2 + 4 x 8 = 34 floats; both transforms run on the same random input and must match bit for
  // bit.
  std::vector<float> buffer = RandomFloats(2 + 4 * 8, 4);
  std::vector<float> reference = buffer;
  processor.RealFFTPacked(buffer.data(), 8, 1);
  // The reference calls RealFFT directly on data starting one float in, with a size of 16.
  NPW::RealFFT(&processor.FftTables(), reference.data() + 1, 16, 1);
  EXPECT_EQ(buffer, reference);
}

TEST(AnalysisFrameProcessor, SharedProcessorIsOneInstance) {
  const SpectralFrameProcessor* seen[4] = {};
  std::vector<std::thread> threads;
  // Four threads ask for the shared processor at once, and each must get the same address.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { seen[t] = &SharedFrameProcessor(); });
  for (auto& thread : threads) thread.join();
  for (const SpectralFrameProcessor* p : seen) EXPECT_EQ(p, seen[0]);
  // The shared instance has the defaults: frame 128, no synthesis window and no extra buffers.
  EXPECT_EQ(seen[0]->FrameSize(), 128);
  EXPECT_EQ(seen[0]->SynthesisWindow(), nullptr);
  EXPECT_EQ(seen[0]->ExtraBuffersFlag(), 0) << "no extra buffers";
}

// The two families share one core: with the same geometry, window types 0 .. 9 give the same windows,
// analysis windows and synthesis windows. They differ in the numbering above 9, in the default
// window type and in the analysis side's lack of main plans.
TEST(FrameProcessorTwins, AgreeWhereTheyNumberWindowsAlike) {
  for (uint8_t type = 0; type <= 9; ++type) {
    // The engine constructor takes a rate of 44100 where the analysis side takes its two flags.
    TKZ5::SpectralFrameProcessor engine(256, type, 2.0f, 50, 44100.0f, 1);
    SpectralFrameProcessor analysis(256, type, 2.0f, 50, 0, 0, 1);
    EXPECT_EQ(engine.Normalisation(), analysis.Normalisation()) << int{type};
    // The normalisations and all 512 synthesis values must be exactly equal for types 0 .. 9.
    for (int i = 0; i < 512; ++i) ASSERT_EQ(engine.SynthesisWindow()[i], analysis.SynthesisWindow()[i]) << i;
  }
  // Engine 11 is the analysis side's 12 (-92 dB Blackman-Harris), engine 12 (triangle) its 13 for odd
  // lengths; engine 10 from the table is the analysis side's 11 from the table.
  const struct {
    uint8_t engineType;
    uint8_t analysisType;
    int n;
    bool table;
  } same[] = {{11, 12, 64, false}, {11, 12, 64, true}, {12, 13, 65, false}, {10, 11, 300, true},
              {10, 10, 300, false}, {200, 200, 17, false}};
  for (const auto& c : same) {
    std::vector<float> engine(c.n), analysis(c.n);
    TKZ5::SpectralFrameProcessor::PrepareWindow(c.n, c.engineType, engine.data(), c.table);
    SpectralFrameProcessor::PrepareWindow(c.n, c.analysisType, analysis.data(), c.table, 0);
    // Each pair's windows must be identical, the table flag passed the same way on both sides.
    EXPECT_EQ(engine, analysis) << int{c.engineType} << " " << int{c.analysisType};
  }
  // Where the numbers differ, so do the windows: 13 and 14 are Blackman-Harris on the engine side.
  std::vector<float> engine(16), analysis(16);
  // Both sides get type 14 with 16 points, and the windows must differ.
  TKZ5::SpectralFrameProcessor::PrepareWindow(16, 14, engine.data(), 0);
  SpectralFrameProcessor::PrepareWindow(16, 14, analysis.data(), 0, 0);
  EXPECT_NE(engine, analysis);

  TKZ5::SpectralFrameProcessor engineDefault(nullptr, 44100.0f, 2);
  SpectralFrameProcessor analysisDefault(nullptr, 0, 0);
  // The engine defaults to type 11 and the analysis side to 12, while the default frame sizes
  // agree.
  EXPECT_EQ(engineDefault.WindowType(), 11);
  EXPECT_EQ(analysisDefault.WindowType(), 12);
  EXPECT_EQ(engineDefault.FrameSize(), analysisDefault.FrameSize());
}

}  // namespace
}  // namespace NPW
