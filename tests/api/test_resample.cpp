// The output sample-rate converter: configuration, set-up, exact chunk counts, the fast path against
// the double-precision oracle, chunk joins, flushing and refused calls.

#include "api/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tests/api/resample_oracle.h"
#include "tests/api/resample_test_support.h"

namespace {

using TKZ5::CReSample;
using tkz_test::AllResampleSettings;
using tkz_test::ConfigurationText;
using tkz_test::ResampleOracle;
using tkz_test::ResampleSetting;
using tkz_test::ScratchFolder;

// Input goes in whole blocks of kBlock samples, which these tests treat as 256, while conversion
// works on chunks of 441 input samples (10 ms at 44100 Hz). So 441 blocks make exactly 256 chunks.
constexpr int32_t kBlock = CReSample::kBlockLength;

// --- Configuration ---------------------------------------------------------------------------------

TEST(ResamplingConfiguration, FileValuesAreClampedAndQualityNeedsRevisionTwo) {
  // The rules the cases show: revision is clamped to 0..2 and quality to 0..2. Quality is read
  // only when the clamped revision is 2. A value that is empty or does not start with a number
  // leaves the prior value. Oversized numbers end at the nearest bound.
  struct Case {
    const char* text;
    int32_t revision;
    int32_t quality;
  };
  const Case cases[] = {
      {"[Resampling]\nrevision=1\nquality=1\n", 1, 0},  // quality is not read below revision 2
      {"[Resampling]\nrevision=1\nquality=2\n", 1, 0},
      {"[Resampling]\nrevision=5\nquality=1\n", 2, 1},  // 5 is read as 2, so quality is read
      {"[Resampling]\nrevision=0\n", 0, 0},
      {"[Resampling]\nrevision=2\nquality=7\n", 2, 2},
      {"[Resampling]\nrevision=-3\nquality=2\n", 0, 0},
      {"[Resampling]\nrevision=2\nquality=-1\n", 2, 0},
      {"[Resampling]\nquality=1\n", 2, 1},             // missing revision keeps 2
      {"[Resampling]\nrevision=abc\nquality=2\n", 2, 2},  // not a number: kept
      {"[Resampling]\nrevision=\nquality=x1\n", 2, 0},
      {"[Resampling]\nrevision=99999999999999999999999999\nquality=1\n", 2, 1},
      {"[Resampling]\nrevision=-99999999999999999999999999\n", 0, 0},
      {"[Resampling]\nrevision = 1 ; comment\n", 1, 0},   // a number followed by text
      {"revision=0\nquality=2\n", 2, 0},                  // no section
      {"[Other]\nrevision=0\n[Resampling]\nrevision=1\n", 1, 0},
      {"", 2, 0},
      {"\x01\x02\xff[Resampling\nrevision=0\n", 2, 0},     // a section header without its bracket
  };
  // Each case gets its own folder. A return of 0 means the file was found and read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScratchFolder folder;
    folder.WriteConfiguration(c.text);
    // These starting values are what the reader keeps for any key it cannot use.
    int32_t revision = 2, quality = 0;
    EXPECT_EQ(TKZ5::ReadResamplingConfiguration(folder.Path().string(), &revision, &quality), 0);
    EXPECT_EQ(revision, c.revision);
    EXPECT_EQ(quality, c.quality);
  }
}

// A 100000-character line before the section and as a key must neither stop the reader nor change
// the result. The long runs of digits end as revision 2 and quality 0.
TEST(ResamplingConfiguration, LongLinesAndValuesAreSafe) {
  ScratchFolder folder;
  const std::string longLine(100000, 'x');
  folder.WriteConfiguration(longLine + "\n[Resampling]\n" + longLine + "=1\nrevision=" + std::string(5000, '1') +
                            "\nquality=" + std::string(3000, '0') + "1\n");
  int32_t revision = 2, quality = 0;
  EXPECT_EQ(TKZ5::ReadResamplingConfiguration(folder.Path().string(), &revision, &quality), 0);
  EXPECT_EQ(revision, 2);
  EXPECT_EQ(quality, 0);  // the value is cut to its first digits, all zeros
}

// A missing file, and an empty folder string, return 1 and leave both values as they were.
TEST(ResamplingConfiguration, MissingFileOrTooLongFolderKeepsTheValues) {
  ScratchFolder folder;
  int32_t revision = 1, quality = 2;
  EXPECT_EQ(TKZ5::ReadResamplingConfiguration(folder.Path().string(), &revision, &quality), 1);
  EXPECT_EQ(TKZ5::ReadResamplingConfiguration("", &revision, &quality), 1);
  EXPECT_EQ(revision, 1);
  EXPECT_EQ(quality, 2);

  // A folder whose path with a separator and the file name passes 259 characters is not read, even
  // though the file is there.
  const std::string base = folder.Path().string() + "/";
  // "/resampling_conf.ini" is 20 characters, so room is 239. fits is 239 characters long, making
  // the full path 259, which is read. tooLong is 240 characters, making 260, which is refused.
  const size_t room = 259 - std::string("/resampling_conf.ini").size();
  ASSERT_LT(base.size(), room);
  const std::filesystem::path fits = base + std::string(room - base.size(), 'f');
  const std::filesystem::path tooLong = base + std::string(room - base.size() + 1, 'g');
  for (const auto& path : {fits, tooLong}) {
    std::filesystem::create_directory(path);
    ScratchFolder::WriteFile(path / "resampling_conf.ini", "[Resampling]\nrevision=0\n");
  }
  revision = 2;
  EXPECT_EQ(TKZ5::ReadResamplingConfiguration(tooLong.string(), &revision, &quality), 1);
  EXPECT_EQ(revision, 2);
  EXPECT_EQ(TKZ5::ReadResamplingConfiguration(fits.string(), &revision, &quality), 0);
  EXPECT_EQ(revision, 0);
  revision = 2;
  // The call succeeds although folder, "/" and file name would come to 260 characters, so an
  // ending separator is not doubled.
  EXPECT_EQ(TKZ5::ReadResamplingConfiguration(fits.string() + "/", &revision, &quality), 0);  // ends in a separator
  EXPECT_EQ(revision, 0);
}

// Without a file, both rates use factor 6, 49 main taps, 21 post taps, linear interpolation and an
// output chunk of rate / 100 (480 or 960 samples per 10 ms).
TEST(ReSample, WithoutAFileUsesRevisionTwoQualityZero) {
  ScratchFolder folder;  // no file in it
  CReSample converter(folder.Path().string());
  EXPECT_EQ(converter.GetRevision(), 2);
  EXPECT_EQ(converter.GetQuality(), 0);
  for (int32_t rate : {48000, 96000}) {
    ASSERT_TRUE(converter.Init(44100, rate));
    EXPECT_EQ(converter.GetOversamplingFactor(), 6);
    EXPECT_EQ(converter.GetTapCount(), 49);
    EXPECT_EQ(converter.GetPostTapCount(), 21);
    EXPECT_FALSE(converter.IsCubic());
    EXPECT_EQ(converter.GetOutputChunk(), rate / 100);
  }
  // The library's own folder (ROOT_PATH) has no configuration file either.
  CReSample fromRegistry;
  EXPECT_EQ(fromRegistry.GetRevision(), 2);
  EXPECT_EQ(fromRegistry.GetQuality(), 0);
}

// Revision 0 does not oversample (factor 1). Quality 1 and 2 switch to cubic interpolation, and
// quality 2 raises the factor to 10, giving 10 x 441 = 4410 oversampled samples per chunk. Its
// post filter has 99 taps at 96 kHz but 50 at 48 kHz.
TEST(ReSample, SettingsSelectFactorTapsAndInterpolation) {
  struct Case {
    int32_t revision, quality, rate, factor, taps, postTaps;
    bool cubic;
  };
  const Case cases[] = {
      {0, 0, 96000, 1, 25, 11, false}, {0, 0, 48000, 1, 25, 11, false}, {1, 0, 96000, 6, 49, 21, false},
      {1, 0, 48000, 6, 49, 21, false}, {2, 0, 48000, 6, 49, 21, false}, {2, 1, 96000, 6, 49, 21, true},
      {2, 1, 48000, 6, 49, 21, true},  {2, 2, 96000, 10, 448, 99, true}, {2, 2, 48000, 10, 448, 50, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.revision << "/" << c.quality << " at " << c.rate);
    ScratchFolder folder;
    folder.WriteConfiguration(ConfigurationText(c.revision, c.quality));
    CReSample converter(folder.Path().string());
    ASSERT_TRUE(converter.Init(44100, c.rate));
    EXPECT_EQ(converter.GetOversamplingFactor(), c.factor);
    EXPECT_EQ(converter.GetOversampledChunk(), c.factor * 441);
    EXPECT_EQ(converter.GetTapCount(), c.taps);
    EXPECT_EQ(converter.GetPostTapCount(), c.postTaps);
    EXPECT_EQ(converter.IsCubic(), c.cubic);
  }
}

// The end terms are zero and the interior ones are second differences over 12. The coefficient at
// fraction 0 or 1 reproduces the neighbouring taps exactly.
TEST(ReSample, CubicTermsAreSecondDifferencesOverTwelve) {
  ScratchFolder folder;
  folder.WriteConfiguration(ConfigurationText(2, 1));
  CReSample converter(folder.Path().string());
  ASSERT_TRUE(converter.Init(44100, 48000));
  const float* taps = converter.Taps();
  const float* terms = converter.Terms();
  const int32_t n = converter.GetTapCount();
  EXPECT_EQ(terms[0], 0.0f);
  EXPECT_EQ(terms[n - 1], 0.0f);
  for (int32_t k = 1; k < n - 1; ++k)
    EXPECT_NEAR(terms[k], (double(taps[k + 1]) - 2.0 * taps[k] + taps[k - 1]) / 12.0, 1e-8) << k;
  // At the stored positions the cubic coefficient is the tap itself.
  for (int32_t j = 0; j < n - 1; ++j) {
    EXPECT_NEAR(CReSample::CubicCoefficient(taps, terms, j, 0.0), taps[j], 1e-12);
    EXPECT_NEAR(CReSample::CubicCoefficient(taps, terms, j, 1.0), taps[j + 1], 1e-12);
  }
}

// --- Exact chunk counts ----------------------------------------------------------------------------

class ReSampleSetting : public testing::TestWithParam<ResampleSetting> {
 protected:
  // The configuration is written before the converter is built, because the constructor already
  // reports the file's revision and quality before any Init.
  void SetUp() override {
    folder_.WriteConfiguration(ConfigurationText(GetParam().revision, GetParam().quality));
    converter_ = std::make_unique<CReSample>(folder_.Path().string());
    ASSERT_TRUE(converter_->Init(44100, GetParam().outputRate));
  }
  ScratchFolder folder_;
  std::unique_ptr<CReSample> converter_;
};

// blocks = ceil(4410000 / 256) = 17227. The last block brings the input to 4410112 samples, or
// 10000 whole chunks. After block b the output must be floor(b x 256 / 441) chunks: for example, b
// = 2 gives 512 / 441 = 1 chunk.
TEST_P(ReSampleSetting, TenThousandChunksGiveExactlyOneOutputChunkEach) {
  // 100 s of input: at every call the output so far is exactly (whole chunks in) x (output chunk).
  const int32_t out = converter_->GetOutputChunk();
  const int64_t blocks = (10000LL * 441 + kBlock - 1) / kBlock;
  const std::vector<int16_t> block = tkz_test::SineSignal(kBlock, 441.0, 10000.0);  // whole periods
  // The 2000-sample buffer holds more than one output chunk (at most 960), so capacity never
  // limits a Write here.
  std::vector<int16_t> buffer(2000);
  int64_t delivered = 0;
  bool allExact = true;
  for (int64_t b = 1; b <= blocks; ++b) {
    int32_t count = static_cast<int32_t>(buffer.size());
    ASSERT_TRUE(converter_->WriteInput(block.data(), kBlock));
    ASSERT_TRUE(converter_->Write(buffer.data(), &count));
    delivered += count;
    allExact = allExact && delivered == (b * kBlock / 441) * out;
  }
  EXPECT_TRUE(allExact);
  EXPECT_EQ(delivered, 10000LL * out);
}

TEST_P(ReSampleSetting, FastPathMatchesTheOracleWithinOneStep) {
  // Quality 2 runs fewer chunks because its 448-tap filter is far slower in the oracle.
  const int32_t chunks = GetParam().quality == 2 ? 60 : 150;
  // The length is cut down to whole blocks: 150 x 441 = 66150 becomes 258 x 256 = 66048. That
  // length holds 149 whole chunks, both for the converter and for the oracle loop below, so the
  // sizes match.
  const int32_t length = chunks * 441 / kBlock * kBlock;
  struct Signal {
    const char* name;
    std::vector<int16_t> samples;
  };
  const Signal signals[] = {{"sweep", tkz_test::SweepSignal(length)},
                            {"noise", tkz_test::NoiseSignal(length, 11)},
                            {"clipping", tkz_test::ClippingSignal(length)}};
  for (const Signal& signal : signals) {
    SCOPED_TRACE(signal.name);
    // Init resets the converter, so each signal starts from the same empty state.
    ASSERT_TRUE(converter_->Init(44100, GetParam().outputRate));
    bool ok = false;
    const std::vector<int16_t> fast = tkz_test::ConvertByBlocks(*converter_, signal.samples, &ok);
    ASSERT_TRUE(ok);

    // The oracle takes the converter's settings. A carry and phase of zero after every chunk show
    // that one 441-sample chunk maps onto exactly one output chunk with nothing left over.
    ResampleOracle oracle(*converter_);
    std::vector<int16_t> expected;
    for (int32_t start = 0; start + 441 <= length; start += 441) {
      const std::vector<int16_t> chunk = oracle.ConvertChunk(signal.samples.data() + start);
      ASSERT_EQ(chunk.size(), static_cast<size_t>(converter_->GetOutputChunk()));
      ASSERT_EQ(oracle.Carry(), 0);
      ASSERT_EQ(oracle.PhaseNumerator(), 0);
      expected.insert(expected.end(), chunk.begin(), chunk.end());
    }
    ASSERT_EQ(fast.size(), expected.size());
    int32_t largest = 0, clipped = 0;
    for (size_t i = 0; i < fast.size(); ++i) {
      largest = std::max(largest, std::abs(fast[i] - expected[i]));
      // Samples at the int16 limits are counted so that the clipping signal is shown to exercise
      // saturation.
      clipped += expected[i] == 32767 || expected[i] == -32768;
    }
    // A difference of one step is allowed between float and double rounding.
    EXPECT_LE(largest, 1);
    if (std::string(signal.name) == "clipping") {
      EXPECT_GT(clipped, 0);
    }
  }
}

TEST_P(ReSampleSetting, SteadySineShowsNoErrorAtChunkJoins) {
  // 1 kHz: a whole number of periods per output chunk, so a fitted sine is exact over whole chunks.
  const int32_t out = converter_->GetOutputChunk();
  const int32_t chunks = 40;
  // The input is 17640 samples rounded down to 17408, plus one block (17664), so all 40 chunks are
  // covered.
  const std::vector<int16_t> input = tkz_test::SineSignal(chunks * 441 / kBlock * kBlock + kBlock, 1000.0, 12000.0);
  bool ok = false;
  const std::vector<int16_t> fast = tkz_test::ConvertByBlocks(*converter_, input, &ok);
  ASSERT_TRUE(ok);
  ResampleOracle oracle(*converter_);
  std::vector<int16_t> expected;
  for (int32_t c = 0; c < chunks; ++c) {
    const auto chunk = oracle.ConvertChunk(input.data() + c * 441);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
  }
  ASSERT_GE(fast.size(), expected.size());

  // Residuals against the sine fitted over chunks 10 .. chunks - 1 (the filters have settled).
  const auto residualsAtJoins = [&](const std::vector<int16_t>& y, double* interior) {
    // The first 10 chunks are skipped while the filters settle.
    const size_t first = 10 * static_cast<size_t>(out), last = static_cast<size_t>(chunks) * out;
    double a = 0.0, b = 0.0;
    // out x 100 is the output rate. At 1 kHz, each 10 ms chunk holds 10 whole periods.
    const double w = 2.0 * std::numbers::pi * 1000.0 / (out * 100.0);
    for (size_t i = first; i < last; ++i) {
      a += y[i] * std::sin(w * i);
      b += y[i] * std::cos(w * i);
    }
    // The amplitudes come from a projection onto sine and cosine. This is an exact fit because the
    // window spans whole periods.
    a *= 2.0 / (last - first);
    b *= 2.0 / (last - first);
    double atJoins = 0.0;
    *interior = 0.0;
    for (size_t i = first; i < last; ++i) {
      const double residual = std::abs(y[i] - (a * std::sin(w * i) + b * std::cos(w * i)));
      const size_t inChunk = i % out;
      // The three samples on each side of every chunk boundary count as join samples, and the rest
      // as interior.
      double& slot = (inChunk < 3 || inChunk >= static_cast<size_t>(out) - 3) ? atJoins : *interior;
      slot = std::max(slot, residual);
    }
    return atJoins;
  };
  double fastInterior = 0.0, oracleInterior = 0.0;
  const double fastJoins = residualsAtJoins(fast, &fastInterior);
  const double oracleJoins = residualsAtJoins(expected, &oracleInterior);
  // The fast path may exceed the oracle at the joins, or its own interior, by at most one step.
  EXPECT_LE(fastJoins, oracleJoins + 1.0);
  EXPECT_LE(fastJoins, fastInterior + 1.0);
}

INSTANTIATE_TEST_SUITE_P(AllFilters, ReSampleSetting, testing::ValuesIn(AllResampleSettings()),
                         [](const auto& info) { return tkz_test::SettingName(info.param); });

// --- Set-up, writing and reading -------------------------------------------------------------------

TEST(ReSample, EqualOrUnsupportedRatesDoNotConvert) {
  ScratchFolder folder;
  CReSample converter(folder.Path().string());
  const std::vector<int16_t> block(kBlock, 100);
  std::vector<int16_t> buffer(1000);
  int32_t count = 1000;

  // At equal rates, Init succeeds but nothing converts. Every write is refused, and a read
  // succeeds with nothing in it.
  EXPECT_TRUE(converter.Init(44100, 44100));
  EXPECT_FALSE(converter.IsConverting());
  EXPECT_FALSE(converter.WriteInput(block.data(), kBlock));
  EXPECT_FALSE(converter.Write(buffer.data(), &count));
  EXPECT_FALSE(converter.Flush(buffer.data(), &count));
  EXPECT_TRUE(converter.ReadOutput(buffer.data(), &count));
  EXPECT_EQ(count, 0);

  // These cases are downsampling, a 48 kHz input, a zero output rate and a negative input rate.
  // Each Init fails, and the failed Init also leaves writes refused.
  for (auto [in, out] : {std::pair{44100, 22050}, {48000, 96000}, {44100, 0}, {-1, 48000}}) {
    EXPECT_FALSE(converter.Init(in, out)) << in << " " << out;
    EXPECT_FALSE(converter.WriteInput(block.data(), kBlock));
    count = 1000;
    EXPECT_FALSE(converter.Write(buffer.data(), &count));
  }
  // Before any Init nothing converts either.
  CReSample fresh(folder.Path().string());
  // A converter that was never initialised refuses input and conversion.
  EXPECT_FALSE(fresh.WriteInput(block.data(), kBlock));
  EXPECT_FALSE(fresh.Convert(0));
}

TEST(ReSample, RefusesAnythingButOneBlockAndEmptyCapacities) {
  ScratchFolder folder;
  CReSample converter(folder.Path().string());
  ASSERT_TRUE(converter.Init(44100, 48000));
  const std::vector<int16_t> samples(2 * kBlock, 7);
  // Only exactly kBlock samples are accepted per call. Refused calls leave nothing pending.
  for (int32_t count : {0, -1, 1, kBlock - 1, kBlock + 1, 2 * kBlock})
    EXPECT_FALSE(converter.WriteInput(samples.data(), count)) << count;
  EXPECT_FALSE(converter.WriteInput(nullptr, kBlock));
  EXPECT_EQ(converter.PendingInput(), 0);

  ASSERT_TRUE(converter.WriteInput(samples.data(), kBlock));
  ASSERT_TRUE(converter.WriteInput(samples.data(), kBlock));
  std::vector<int16_t> buffer(1000);
  // Zero or negative capacities, a null buffer or a null count are refused. None of these calls
  // consumes the two pending blocks (512 samples).
  for (int32_t capacity : {0, -5}) {
    int32_t count = capacity;
    EXPECT_FALSE(converter.Write(buffer.data(), &count));
    EXPECT_FALSE(converter.ReadOutput(buffer.data(), &count));
    EXPECT_FALSE(converter.Flush(buffer.data(), &count));
  }
  int32_t count = 100;
  EXPECT_FALSE(converter.Write(nullptr, &count));
  EXPECT_FALSE(converter.Write(buffer.data(), nullptr));
  EXPECT_FALSE(converter.HasEnded());
  EXPECT_EQ(converter.PendingInput(), 2 * kBlock);  // nothing was lost
}

TEST(ReSample, FirstWriteDeliversNothingAndTheSecondAChunkUpToCapacity) {
  ScratchFolder folder;
  CReSample converter(folder.Path().string());
  // Each capacity is below the chunk: at 48 kHz, 441 of 480 are delivered and 39 wait; at 96 kHz,
  // 558 of 960 are delivered and 402 wait.
  for (auto [rate, capacity] : {std::pair{48000, 441}, {96000, 558}}) {
    ASSERT_TRUE(converter.Init(44100, rate));
    const std::vector<int16_t> block = tkz_test::SineSignal(kBlock, 500.0, 8000.0);
    std::vector<int16_t> buffer(capacity + 16, -12345);  // guard values past the capacity
    int32_t count = capacity;
    ASSERT_TRUE(converter.WriteInput(block.data(), kBlock));
    ASSERT_TRUE(converter.Write(buffer.data(), &count));
    // 256 samples are less than one 441-sample chunk, so the first write converts nothing. The
    // second write reaches 512 samples and converts one chunk.
    EXPECT_EQ(count, 0);
    count = capacity;
    ASSERT_TRUE(converter.WriteInput(block.data(), kBlock));
    ASSERT_TRUE(converter.Write(buffer.data(), &count));
    EXPECT_EQ(count, std::min(capacity, rate / 100));
    EXPECT_EQ(converter.AvailableOutput(), rate / 100 - count);
    // The guard values show nothing is written past the capacity.
    EXPECT_TRUE(std::all_of(buffer.begin() + capacity, buffer.end(), [](int16_t s) { return s == -12345; }));
  }
}

TEST(ReSample, AStreamOf441BlocksGives256OutputChunks) {
  ScratchFolder folder;
  CReSample converter(folder.Path().string());
  ASSERT_TRUE(converter.Init(44100, 48000));
  const std::vector<int16_t> signal = tkz_test::NoiseSignal(441 * kBlock, 3);
  bool ok = false;
  const auto output = tkz_test::ConvertByBlocks(converter, signal, &ok);
  ASSERT_TRUE(ok);
  // 441 blocks are 112896 samples, or 256 chunks, giving 256 x 480 = 122880 samples with no input
  // left over.
  EXPECT_EQ(output.size(), 480u * 256u);
  EXPECT_EQ(converter.PendingInput(), 0);
}

TEST(ReSample, FullRingsRefuseOrWaitWithoutLosingSamples) {
  // Input: 441 blocks fill the input ring exactly; one more is refused.
  ScratchFolder folder;
  CReSample converter(folder.Path().string());
  ASSERT_TRUE(converter.Init(44100, 96000));
  const std::vector<int16_t> signal = tkz_test::SweepSignal(2 * 441 * kBlock);
  for (int32_t b = 0; b < 441; ++b) ASSERT_TRUE(converter.WriteInput(signal.data() + b * kBlock, kBlock));
  EXPECT_FALSE(converter.WriteInput(signal.data() + 441 * kBlock, kBlock));

  // Output: 256 chunks of 960 fill the output ring; the next chunks wait until the caller reads.
  ASSERT_TRUE(converter.Convert(0));
  EXPECT_EQ(converter.AvailableOutput(), CReSample::kOutputRingLength);
  for (int32_t b = 441; b < 2 * 441; ++b) ASSERT_TRUE(converter.WriteInput(signal.data() + b * kBlock, kBlock));
  ASSERT_TRUE(converter.Convert(0));
  // With the output ring full, conversion stops and keeps all the new input pending.
  EXPECT_EQ(converter.PendingInput(), 441 * kBlock);
  std::vector<int16_t> drained(2 * CReSample::kOutputRingLength);
  int32_t total = 0;
  while (total < static_cast<int32_t>(drained.size())) {
    int32_t count = 5000;
    ASSERT_TRUE(converter.ReadOutput(drained.data() + total, &count));
    // Stopping on an empty read ends the loop if conversion stalls; the total check then fails
    // instead of the loop spinning.
    if (count == 0) break;
    total += count;
    ASSERT_TRUE(converter.Convert(0));
  }
  EXPECT_EQ(total, 2 * CReSample::kOutputRingLength);

  // The same signal through a converter that is read as it goes.
  CReSample reference(folder.Path().string());
  ASSERT_TRUE(reference.Init(44100, 96000));
  bool ok = false;
  const auto expected = tkz_test::ConvertByBlocks(reference, signal, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(expected.size(), drained.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), drained.begin()));
}

// --- Flushing --------------------------------------------------------------------------------------

TEST(ReSample, FlushPadsThePartialChunkAndKeepsOnlyRealOutput) {
  ScratchFolder folder;
  CReSample converter(folder.Path().string());
  ASSERT_TRUE(converter.Init(44100, 48000));
  const std::vector<int16_t> signal = tkz_test::SweepSignal(3 * kBlock);
  std::vector<int16_t> buffer(2000);

  // 256 pending: the flush delivers 256 x 480 / 441 = 278.6, rounded to 279.
  int32_t count = 2000;
  ASSERT_TRUE(converter.WriteInput(signal.data(), kBlock));
  ASSERT_TRUE(converter.Write(buffer.data(), &count));
  ASSERT_EQ(count, 0);
  count = 2000;
  ASSERT_TRUE(converter.Flush(buffer.data(), &count));
  EXPECT_EQ(count, 279);
  // A flush with input pending does not end the stream; only one with nothing pending does.
  EXPECT_FALSE(converter.HasEnded());

  // With output still waiting and 327 pending: what waits plus round(327 x 480 / 441) = 356.
  ASSERT_TRUE(converter.Init(44100, 48000));
  std::vector<int16_t> streamed;
  // Each Write reads at most 441 samples, less than the 480 a chunk yields, so output can be left
  // waiting. 768 samples written, minus one converted chunk of 441, leaves 327 pending.
  for (int32_t b = 0; b < 3; ++b) {
    count = 441;
    ASSERT_TRUE(converter.WriteInput(signal.data() + b * kBlock, kBlock));
    ASSERT_TRUE(converter.Write(buffer.data(), &count));
    streamed.insert(streamed.end(), buffer.begin(), buffer.begin() + count);
  }
  ASSERT_EQ(converter.PendingInput(), 3 * kBlock - 441);
  const int64_t waiting = converter.AvailableOutput();
  count = 2000;
  ASSERT_TRUE(converter.Flush(buffer.data(), &count));
  // 327 x 480 / 441 = 355.9, rounded to 356.
  EXPECT_EQ(count, waiting + 356);
  streamed.insert(streamed.end(), buffer.begin(), buffer.begin() + count);

  // The flushed samples are the oracle's for the zero-padded chunk, cut to the kept count.
  ResampleOracle oracle(converter);
  std::vector<int16_t> padded(signal.begin(), signal.end());
  // The signal is extended with zeros to two chunks (882 samples). The oracle keeps its state from
  // the first chunk into the second, whose output is cut to the 356 samples the flush keeps.
  padded.resize(2 * 441, 0);
  std::vector<int16_t> expected = oracle.ConvertChunk(padded.data());
  const auto last = oracle.ConvertChunk(padded.data() + 441, 356);
  expected.insert(expected.end(), last.begin(), last.end());
  ASSERT_EQ(streamed.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_LE(std::abs(streamed[i] - expected[i]), 1) << i;
}

// An empty flush ends the stream. Input is still accepted afterwards, but Write, Convert and Flush
// refuse until Init clears the ended state.
TEST(ReSample, FlushWithNothingPendingEndsTheStreamUntilInit) {
  ScratchFolder folder;
  CReSample converter(folder.Path().string());
  ASSERT_TRUE(converter.Init(44100, 96000));
  std::vector<int16_t> buffer(2000, 5);
  int32_t count = 2000;
  ASSERT_TRUE(converter.Flush(buffer.data(), &count));
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(converter.HasEnded());

  const std::vector<int16_t> block(kBlock, 1000);
  EXPECT_TRUE(converter.WriteInput(block.data(), kBlock));
  count = 2000;
  EXPECT_FALSE(converter.Write(buffer.data(), &count));
  EXPECT_FALSE(converter.Convert(0));
  count = 2000;
  EXPECT_FALSE(converter.Flush(buffer.data(), &count));

  ASSERT_TRUE(converter.Init(44100, 96000));
  EXPECT_FALSE(converter.HasEnded());
  for (int b = 0; b < 2; ++b) {
    count = 2000;
    ASSERT_TRUE(converter.WriteInput(block.data(), kBlock));
    ASSERT_TRUE(converter.Write(buffer.data(), &count));
  }
  // At 96 kHz, the second block completes a chunk of 960 samples.
  EXPECT_EQ(count, 960);
}

}  // namespace
