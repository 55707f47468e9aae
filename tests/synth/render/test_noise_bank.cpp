#include "synth/render/noise_bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "sms/frame.h"

namespace TKZ5 {
namespace {

// The stock's bits as this build makes them; a change here changes every rendered breath.
constexpr uint64_t kNoiseStockFingerprint = 9571058050812582942ull;

// A frame of n spectrum bins whose harmonics are (frequency, dB) pairs.
void MakeFrame(CSMSFrame& frame, int32_t n, std::initializer_list<std::pair<float, float>> peaks) {
  frame.AllocateEnvelope(n, FrameBits::kEnvelopeArrays, 1);
  frame.AllocatePeaks(static_cast<int32_t>(peaks.size()), FrameBits::kPeaks, 1);
  int32_t i = 0;
  for (const auto& [f, db] : peaks) {
    frame.peakFrequencies[i] = f;
    frame.peakMagnitudes[i] = db;
    ++i;
  }
}

TEST(NoiseSpectrumTable, StockFollowsItsRule) {
  const std::span<const float> table = NoiseSpectrumTable();
  ASSERT_EQ(table.size(), 2u + 175u * 2049u * 2u);
  EXPECT_EQ(table[0], 175.0f);
  EXPECT_EQ(table[1], 2049.0f);
  const float first[8] = {0.09095f, 0.0f, 0.066857f, -0.079348f, -0.011758f, -0.176398f, -0.11403f, -0.289603f};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(table[2 + i], first[i]) << i;
  for (int j = 0; j < 175; ++j) {
    const float* s = table.data() + 2 + static_cast<size_t>(j) * 2049 * 2;
    // Real end bins.
    EXPECT_NEAR(s[1], 0.0f, 1e-7f) << j;
    EXPECT_NEAR(s[2 * 2048 + 1], 0.0f, 1e-7f) << j;
    double sum = 0.0;
    double low = 0.0;
    double middle = 0.0;
    for (int k = 0; k < 2049; ++k) {
      const double m2 = double{s[2 * k]} * s[2 * k] + double{s[2 * k + 1]} * s[2 * k + 1];
      sum += m2;
      if (k < 200) low += std::sqrt(m2);
      if (k >= 924 && k < 1124) middle += std::sqrt(m2);
    }
    const double rms = std::sqrt(sum / 2049.0);
    EXPECT_GE(rms, 0.35) << j;
    EXPECT_LE(rms, 0.69) << j;
    EXPECT_GT(middle, 1.5 * low) << j;  // highest in the middle of the band
  }
}

TEST(NoiseSpectrumTable, SameStockOnEveryRunAndThread) {
  // Every thread that asks first sees the one stock.
  std::vector<const float*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&seen, t] { seen[t] = NoiseSpectrumTable().data(); });
  for (std::thread& t : threads) t.join();
  for (const float* p : seen) EXPECT_EQ(p, NoiseSpectrumTable().data());
  // The stock does not depend on the calling thread's generator: a fixed fingerprint of its bits.
  uint64_t hash = 1469598103934665603ull;
  for (const float v : NoiseSpectrumTable()) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    hash = (hash ^ bits) * 1099511628211ull;
  }
  EXPECT_EQ(hash, kNoiseStockFingerprint);
}

TEST(NoiseSpectrumSet, WalksBackAndForthUsingEachEndTwice) {
  NoiseSpectrumSet set;
  NoiseBank::Load(set);
  ASSERT_EQ(set.count, 175);
  std::vector<int> order;
  for (int n = 0; n < 352; ++n) order.push_back(static_cast<int>(set.Next() - set.spectra.data()));
  for (int n = 0; n < 175; ++n) EXPECT_EQ(order[static_cast<size_t>(n)], n);
  EXPECT_EQ(order[174], 174);  // the 175th and 176th fills
  EXPECT_EQ(order[175], 174);
  EXPECT_EQ(order[176], 173);
  EXPECT_EQ(order[349], 0);    // the 350th and 351st
  EXPECT_EQ(order[350], 0);
  EXPECT_EQ(order[351], 1);
  // Loading again leaves a filled set alone; destroying empties it.
  const NoiseSpectrum* before = set.spectra.data();
  NoiseBank::Load(set);
  EXPECT_EQ(set.spectra.data(), before);
  set.Destroy();
  EXPECT_EQ(set.count, 0);
  EXPECT_EQ(set.Next(), nullptr);
}

TEST(NoiseBank, BanksReadTheOneLoadedStockAndWalkOnTheirOwn) {
  // The loaded spectra hold the stock's bins, complex, 2049 bins at 22,050 Hz.
  const std::span<const NoiseSpectrum> loaded = LoadedNoiseSpectra();
  ASSERT_EQ(loaded.size(), 175u);
  const std::span<const float> table = NoiseSpectrumTable();
  // Every bin (the fixed first bins of spectrum 0 included), though the two are drawn separately.
  int mismatches = 0;
  for (size_t j = 0; j < loaded.size(); ++j) {
    ASSERT_EQ(loaded[j].bins.size(), 2049u);
    EXPECT_EQ(loaded[j].nyquist, 22050.0f);
    for (size_t k = 0; k < 2049; ++k) {
      if (loaded[j].bins[k].re != table[2 + (j * 2049 + k) * 2] ||
          loaded[j].bins[k].im != table[2 + (j * 2049 + k) * 2 + 1]) {
        ++mismatches;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Two banks (one on another thread) read the same spectra, none a copy; a bank's walk is its own,
  // so a bank that has filled frames leaves the next bank's first fill as it would be alone.
  NoiseBank first;
  CSMSFrame a;
  MakeFrame(a, 1025, {{440.0f, -20.0f}, {880.0f, -25.0f}});
  first.FillFrameNoise(&a, 0.5f);
  first.FillFrameNoise(&a, 0.5f);
  const NoiseSpectrum* elsewhere = nullptr;
  CSMSFrame b;
  std::thread([&] {
    NoiseBank second;
    MakeFrame(b, 1025, {{440.0f, -20.0f}, {880.0f, -25.0f}});
    second.FillFrameNoise(&b, 0.5f);
    elsewhere = second.Set()->spectra.data();
  }).join();
  EXPECT_EQ(first.Set()->spectra.data(), loaded.data());
  EXPECT_EQ(elsewhere, loaded.data());
  NoiseBank third;
  CSMSFrame c;
  MakeFrame(c, 1025, {{440.0f, -20.0f}, {880.0f, -25.0f}});
  third.FillFrameNoise(&c, 0.5f);
  for (int i = 0; i < 1025; ++i) {
    ASSERT_EQ(b.envelopeMagnitudes[i], c.envelopeMagnitudes[i]) << i;
    ASSERT_EQ(b.envelopePhases[i], c.envelopePhases[i]) << i;
  }
}

TEST(NoiseBank, FillShapesTheNextSpectrum) {
  const struct {
    float amount;
    bool zeros;
  } cases[] = {{0.0f, true}, {-0.5f, true}, {0.5f, false}};
  for (const auto& c : cases) {
    NoiseBank bank;
    CSMSFrame frame;
    MakeFrame(frame, 1025, {{440.0f, -20.0f}, {880.0f, -25.0f}});
    frame.envelopeMagnitudes[3] = 7.0f;
    bank.FillFrameNoise(&frame, c.amount);
    bool allZero = true;
    for (int i = 0; i < 1025; ++i) allZero = allZero && frame.envelopeMagnitudes[i] == 0.0f && frame.envelopePhases[i] == 0.0f;
    EXPECT_EQ(allZero, c.zeros) << c.amount;
  }
  // Above 1 acts as 1; a null frame or fewer than two bins are left alone.
  NoiseBank one;
  NoiseBank more;
  CSMSFrame a;
  CSMSFrame b;
  MakeFrame(a, 1025, {{440.0f, -20.0f}});
  MakeFrame(b, 1025, {{440.0f, -20.0f}});
  one.FillFrameNoise(&a, 1.0f);
  more.FillFrameNoise(&b, 3.0f);
  for (int i = 0; i < 1025; ++i) ASSERT_EQ(a.envelopeMagnitudes[i], b.envelopeMagnitudes[i]) << i;
  one.FillFrameNoise(nullptr, 1.0f);
  CSMSFrame tiny;
  MakeFrame(tiny, 1, {{440.0f, -20.0f}});
  tiny.envelopeMagnitudes[0] = 5.0f;
  one.FillFrameNoise(&tiny, 1.0f);
  EXPECT_EQ(tiny.envelopeMagnitudes[0], 5.0f);
}

TEST(NoiseBank, LevelFollowsTheHarmonicsTheTiltAndTheAmount) {
  // One harmonic at a quarter of the band: the curve runs (0, -23 dB), (0.25, -20 dB), (1, -200 dB).
  NoiseBank bank;
  CSMSFrame frame;
  MakeFrame(frame, 1025, {{5512.5f, -20.0f}});
  bank.FillFrameNoise(&frame, 0.5f);
  const NoiseSpectrum& s = bank.Set()->spectra[0];
  const struct {
    int bin;
    float curve;  // dB
    float tilt;   // dB
  } cases[] = {
      {30, -23.0f + 3.0f * (30.0f / 1024.0f) / 0.25f, -30.0f},                                // below 1 kHz
      {70, -23.0f + 3.0f * (70.0f / 1024.0f) / 0.25f, -30.0f + 30.0f * (70 * 22050.0f / 1024 - 1000) / 1000},
      {256, -20.0f, 0.0f},                                                                     // on the harmonic
      {400, -20.0f - 180.0f * (400.0f / 1024.0f - 0.25f) / 0.75f, 0.0f},
      {600, -20.0f - 180.0f * (600.0f / 1024.0f - 0.25f) / 0.75f, -(600 * 22050.0f / 1024 - 10000) * 6 / 12050},
  };
  for (const auto& c : cases) {
    const NoiseBin& taken = s.bins[static_cast<size_t>(c.bin)];  // stride 2049 / 1025 = 1
    const double expected = 0.5 * std::pow(10.0, (c.curve + c.tilt + 80.0) / 20.0) * std::hypot(taken.re, taken.im);
    const double got = std::hypot(frame.envelopeMagnitudes[c.bin], frame.envelopePhases[c.bin]);
    EXPECT_NEAR(got / expected, 1.0, 2e-3) << c.bin;
  }
}

TEST(NoiseBank, PeaksOutsideTheBandAddNoPointAndSilentLevelsAreZero) {
  NoiseBank plain;
  NoiseBank extra;
  CSMSFrame a;
  CSMSFrame b;
  MakeFrame(a, 1025, {{1000.0f, -20.0f}});
  MakeFrame(b, 1025, {{1000.0f, -20.0f}, {0.0f, 50.0f}, {22050.0f, 50.0f}, {30000.0f, 50.0f}});
  plain.FillFrameNoise(&a, 0.5f);
  extra.FillFrameNoise(&b, 0.5f);
  for (int i = 0; i < 1025; ++i) ASSERT_EQ(a.envelopePhases[i], b.envelopePhases[i]) << i;

  // Harmonics 300 dB down: the low band is silent, the top of the band (rising toward the curve's
  // -200 dB end) is not.
  NoiseBank quiet;
  CSMSFrame c;
  MakeFrame(c, 1025, {{1000.0f, -300.0f}});
  quiet.FillFrameNoise(&c, 1.0f);
  EXPECT_EQ(c.envelopeMagnitudes[1], 0.0f);
  EXPECT_EQ(c.envelopePhases[1], 0.0f);
  EXPECT_NE(c.envelopeMagnitudes[1023], 0.0f);
}

TEST(NoiseBank, CoarseFramesTakeEveryKthStoredBin) {
  // 513 bins: stride 2049 / 513 = 3, so output bin i is stored bin 3i of spectrum 0 scaled by a real gain.
  NoiseBank bank;
  CSMSFrame frame;
  MakeFrame(frame, 513, {{440.0f, -20.0f}});
  bank.FillFrameNoise(&frame, 1.0f);
  const NoiseSpectrum& s = bank.Set()->spectra[0];
  for (const int i : {1, 100, 300, 512}) {
    const NoiseBin& stored = s.bins[static_cast<size_t>(3 * i)];
    ASSERT_NE(frame.envelopeMagnitudes[i], 0.0f);
    const float gainRe = frame.envelopeMagnitudes[i] / stored.re;
    const float gainIm = frame.envelopePhases[i] / stored.im;
    EXPECT_GT(gainRe, 0.0f) << i;
    EXPECT_NEAR(gainRe / gainIm, 1.0f, 1e-4f) << i;
  }
}

TEST(NoiseSpectrum, HelpersConvertBetweenForms) {
  NoiseSpectrum s;
  EXPECT_EQ(s.polar, 1);
  EXPECT_EQ(s.complex, 0);
  const uint8_t both[2] = {1, 1};
  s.SetFlags(both, 5);
  s.nyquist = 100.0f;
  s.bins[2] = {3.0f, 4.0f};
  s.ComplexToPolar();
  EXPECT_FLOAT_EQ(s.magnitudes[2], 5.0f);
  EXPECT_FLOAT_EQ(s.MagnitudeAt(2), 5.0f);
  EXPECT_EQ(s.BinOfFrequency(50.0f), 2);
  EXPECT_EQ(s.BinOfFrequency(62.5f), 3);  // 2.5 rounds away from zero
  EXPECT_FLOAT_EQ(s.MagnitudeAtFrequency(50.0f), 5.0f);
  s.magnitudes[1] = 2.0f;
  s.phases[1] = 0.0f;
  s.PolarToComplex();
  EXPECT_FLOAT_EQ(s.bins[1].re, 2.0f);
  uint8_t flags[2];
  EXPECT_EQ(s.GetFlags(flags), 1);
  EXPECT_EQ(flags[1], 1);
  const uint8_t complexOnly[2] = {1, 0};
  s.ChangeRepresentation(complexOnly);
  EXPECT_EQ(s.GetFlags(flags), 1);
  EXPECT_EQ(flags[1], 0);
  EXPECT_FLOAT_EQ(s.MagnitudeAt(1), 0.0f);  // contents not kept
  EXPECT_FLOAT_EQ(s.MagnitudeAt(9), 0.0f);
}

}  // namespace
}  // namespace TKZ5
