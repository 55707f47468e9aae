// What the tools write reports a write that did not reach the file: the WAV output of the renderers and
// the voice-effect templates. A failure leaves nothing new under the asked name.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/byte_builder.h"
#include "support/failing_paths.h"
#include "tools/effect_template_writer.h"
#include "tools/wav_output.h"

namespace {

using tkz::test::TempFile;

uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST(WavOutput, WritesAWholeFileOrReportsWhyNot) {
  const std::vector<int16_t> samples = {0, 1000, -1000, 32767, -32768};
  TempFile good(".wav");
  ASSERT_TRUE(wav_output::WriteMono16(good.path(), samples, 44100));
  const std::vector<uint8_t> bytes = good.Read();
  ASSERT_EQ(bytes.size(), 44u + 2 * samples.size());
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(U32At(bytes, 4), 36u + 2 * samples.size());
  EXPECT_EQ(U32At(bytes, 24), 44100u);
  EXPECT_EQ(U32At(bytes, 40), 2 * samples.size());
  int16_t last = 0;
  std::memcpy(&last, bytes.data() + 44 + 8, 2);
  EXPECT_EQ(last, -32768);
  // Floats on the 16-bit scale are rounded and clipped.
  EXPECT_EQ(wav_output::ToPcm16({0.4f, 1e9f, -1e9f, -2.6f}), (std::vector<int16_t>{0, 32767, -32768, -3}));

  tkz::test::FailingPaths paths;
  const std::vector<int16_t> second(44100, 1234);  // more than a file buffer holds
  EXPECT_FALSE(wav_output::WriteMono16(paths.full, second, 44100));
  EXPECT_FALSE(wav_output::WriteMono16(paths.full, samples, 44100));  // only the flush meets the device
  EXPECT_FALSE(wav_output::WriteMono16(paths.Unwritable("out.wav"), samples, 44100));
  EXPECT_TRUE(paths.UnwritableLeftEmpty());
}

TEST(EffectTemplateWriter, ReportsTemplatesThatCannotBeWritten) {
  tkz::test::FailingPaths paths;
  NPW::CSMSFrame frame;
  EXPECT_FALSE(effect_template_writer::WriteChunk(paths.full, frame));
  EXPECT_FALSE(effect_template_writer::WriteEnvelope(paths.full, 0.0));
  EXPECT_FALSE(effect_template_writer::WriteEffectTemplates(paths.UnwritableFolder()));
  EXPECT_TRUE(paths.UnwritableLeftEmpty());
  TempFile good(".env");
  EXPECT_TRUE(effect_template_writer::WriteEnvelope(good.path(), 0.0));
  EXPECT_GT(good.Read().size(), 8u);
}

}  // namespace
