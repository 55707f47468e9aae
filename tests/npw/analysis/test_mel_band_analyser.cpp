/*
 * Tests for MelBandAnalyser, built from the default parameter set over a float ring with a given
 * rate and ring length. They check the window and bin counts chosen by rate and by channels 129
 * and 132, and the band edges. They check that AnalyzeFrame gives the same words for a window read
 * across the ring end as for one laid out in one piece, that the band levels and cepstrum agree,
 * and that silence sits at the level floor. A last test feeds ComputeDeltas three slots per step
 * and checks deltas drawn from the analyser's own memory of earlier frames.
 */
#include "npw/analysis/mel_band_analyser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/frame_slot.h"
#include "npw/sms/frame.h"
#include "npw/sms/frame_layout.h"
#include "analysis_settings.h"

namespace {

using analysis_test::Defaults;

constexpr double kPi = std::numbers::pi;

// AnalyzeFrame and ComputeDeltas write into the frame's feature block, so each frame gets a fresh
// block and the mask bit that marks it present.
void GiveBlock(NPW::CSMSFrame& frame) {
  frame.featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
  frame.mask |= NPW::FrameBits::FeatureBlock;
}

// At 44,100 Hz, setting either channel 129 or 132 halves the window and bins, the same sizes that
// 22,050 Hz gives.
TEST(MelBandAnalyser, WindowAndTransformSizes) {
  struct Case {
    int rate, c129, c132, window, bins;
  } cases[] = {{44100, 0, 0, 2049, 1024}, {44100, 1, 0, 1025, 512}, {44100, 0, 1, 1025, 512},
               {22050, 0, 0, 1025, 512},  {48000, 0, 0, 2230, 2048}, {8000, 0, 0, 372, 256}};
  for (const Case& c : cases) {
    auto set = Defaults();
    set->scalars.channel129 = c.c129;
    set->scalars.channel132 = c.c132;
    std::vector<float> ring(static_cast<size_t>(c.rate));
    MelBandAnalyser mel(set.get(), ring.data(), c.rate, c.rate);
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(mel.WindowLength(), c.window);
    EXPECT_EQ(mel.BinCount(), c.bins);
  }
  auto set = Defaults();
  std::vector<float> ring(44100);
  MelBandAnalyser mel(set.get(), ring.data(), 44100, 44100);
  // The edges start at 40 Hz, reach 5 kHz at edge 25, and keep rising past edge 40.
  EXPECT_NEAR(mel.BandEdges()[0], 40.0f, 1e-3);
  EXPECT_NEAR(mel.BandEdges()[25], 5000.0f, 0.05);
  EXPECT_GT(mel.BandEdges()[41], mel.BandEdges()[40]);
}

// A window crossing the ring end reads the tail, then the head: the same features as the window laid
// out in one piece.
TEST(MelBandAnalyser, WindowAcrossTheRingEnd) {
  auto set = Defaults();
  const int length = 8000;
  std::vector<float> signal(2049);
  for (int i = 0; i < 2049; ++i) signal[static_cast<size_t>(i)] = static_cast<float>(3000.0 * std::sin(0.05 * i) + 500.0 * std::sin(0.9 * i));
  std::vector<float> straight(length), wrapped(length);
  std::copy(signal.begin(), signal.end(), straight.begin() + 1000);
  // The wrapped copy starts 600 samples before the ring end, so 600 samples sit in the tail and
  // the other 1449 at the head.
  for (int i = 0; i < 2049; ++i) wrapped[static_cast<size_t>((length - 600 + i) % length)] = signal[static_cast<size_t>(i)];
  MelBandAnalyser a(set.get(), straight.data(), 44100, length);
  MelBandAnalyser b(set.get(), wrapped.data(), 44100, length);
  NPW::CSMSFrame fa, fb;
  GiveBlock(fa);
  GiveBlock(fb);
  // The second argument is the window centre: 1000 + 1024 is the middle of the 2049 samples, and
  // 424 is the same point in the wrapped ring.
  a.AnalyzeFrame(&fa, 1000 + 1024);
  b.AnalyzeFrame(&fb, length - 600 + 1024 - length);
  for (int w = 11; w <= 110; ++w) ASSERT_FLOAT_EQ(fa.featureBlock->Word(w), fb.featureBlock->Word(w)) << w;
  float loudest = -1e30f;  // energy there, not an empty window
  // Band 40 (word 50) lies far above both sines, so a loudest band 30 above it shows the window
  // held energy.
  for (int w = 11; w <= 50; ++w) loudest = std::max(loudest, fa.featureBlock->Word(w));
  EXPECT_GT(loudest, fa.featureBlock->Word(50) + 30.0f);
}

// A tone in one mel band lifts that band above its neighbours; the cepstrum is the cosine sum.
TEST(MelBandAnalyser, BandLevelsAndCepstrum) {
  for (int narrow : {0, 1}) {
    auto set = Defaults();
    set->scalars.channel129 = narrow;
    std::vector<float> ring(44100);
    MelBandAnalyser mel(set.get(), ring.data(), 44100, 44100);
    const float* e = mel.BandEdges();
    // Triangle b spans edges b to b + 2, so a tone at edge 13 lies at band 12's peak.
    const int band = 12;  // peak of triangle `band` at edge band + 1
    const double hz = e[band + 1];
    for (int i = 0; i < 44100; ++i) ring[static_cast<size_t>(i)] = static_cast<float>(8000.0 * std::sin(2.0 * kPi * hz * i / 44100));
    NPW::CSMSFrame frame;
    GiveBlock(frame);
    mel.AnalyzeFrame(&frame, 20000);
    const NPW::FeatureBlockRecord& f = *frame.featureBlock;
    SCOPED_TRACE(narrow);
    EXPECT_GT(f.Word(11 + band), f.Word(11 + band - 3) + 20.0f);
    EXPECT_GT(f.Word(11 + band), f.Word(11 + band + 3) + 20.0f);
    const int bands = narrow ? 24 : 40;
    const int terms = narrow ? 13 : 20;
    for (int i = 0; i < terms; ++i) {
      double sum = 0.0;
      // Each term i is the unscaled sum over bands j of cos((j + 0.5) i π / bands) times level j,
      // matched to 1 %.
      for (int j = 0; j < bands; ++j) sum += std::cos((j + 0.5) * i * kPi / bands) * f.Word(11 + j);
      EXPECT_NEAR(f.Word(91 + i), sum, 1e-2 * (1.0 + std::fabs(sum))) << i;
    }
  }
  // Silence: the 24-band levels are -100 (no energy in any band).
  auto set = Defaults();
  set->scalars.channel129 = 1;
  std::vector<float> ring(44100);
  MelBandAnalyser mel(set.get(), ring.data(), 44100, 44100);
  NPW::CSMSFrame frame;
  GiveBlock(frame);
  mel.AnalyzeFrame(&frame, 0);
  for (int w = 11; w <= 34; ++w) EXPECT_EQ(frame.featureBlock->Word(w), -100.0f);
}

// Regression deltas over five frames: the first frames use zero history; only the cepstral deltas
// carry the factor 0.375.
TEST(MelBandAnalyser, DeltasFromHistoryAndLaterFrames) {
  auto set = Defaults();
  std::vector<float> ring(44100);
  MelBandAnalyser mel(set.get(), ring.data(), 44100, 44100);
  std::vector<FrameSlot> slots(3);
  // Slot 0 is the frame whose deltas are taken; slots 1 and 2 are the two frames after it.
  auto fill = [&](int step) {
    for (int s = 0; s < 3; ++s) {
      NPW::CSMSFrame& frame = *slots[static_cast<size_t>(s)].frame;
      GiveBlock(frame);
      frame.time = 0.0;
      for (int w = 11; w <= 50; ++w) frame.featureBlock->Word(w) = static_cast<float>(step + s + w);
      for (int w = 91; w <= 110; ++w) frame.featureBlock->Word(w) = static_cast<float>(10 * (step + s));
    }
  };
  // Frame at step k has level k + w (band w) and cepstrum 10 k.
  for (int step = 0; step < 4; ++step) {
    fill(step);
    mel.ComputeDeltas(slots.data());
    const NPW::FeatureBlockRecord& a = *slots[0].frame->featureBlock;
    // p and q are the steps of the frames two and one before slot 0, which the analyser keeps from
    // earlier calls.
    const double p = step >= 2 ? step - 2 : -1, q = step >= 1 ? step - 1 : -1;  // -1: zero history
    auto level = [](double k, int w) { return k < 0 ? 0.0 : k + w; };
    auto cep = [](double k) { return k < 0 ? 0.0 : 10.0 * k; };
    SCOPED_TRACE(step);
    // Weights -2, -1, 0, 1, 2 run over the five frames; at step 3 for band 11 this gives -2·12 -
    // 13 + 15 + 2·16 = 10.
    EXPECT_FLOAT_EQ(a.Word(51), static_cast<float>(-2 * level(p, 11) - level(q, 11) + (step + 1 + 11) + 2 * (step + 2 + 11)));
    EXPECT_FLOAT_EQ(a.Word(111), static_cast<float>(0.375 * (-2 * cep(p) - cep(q) + 10 * (step + 1) + 20 * (step + 2))));
  }
  // With real history the cepstrum rises 10 per frame, and the weights give 10 × 10 = 100, scaled
  // by 0.375.
  EXPECT_FLOAT_EQ(slots[0].frame->featureBlock->Word(111), 0.375f * 100.0f);  // steady slope: 10 x 10
}

}  // namespace
