/*
 * Tests WriteOutputBlock, which turns one hop of 16-bit samples into an OutputBlock. It adds the
 * hop of a second processor when one is given and limits the sum to ±32767. It cross-fades each
 * multiphone voice over the result by its level and fade state, writes silence for a muted block
 * while still moving the fades on, and sets the channel and byte counts. Every call here expects
 * the writer to return the number of voice slots passed, null slots included. ClearOutputBlock is
 * checked at the end against a block the writer filled.
 */
#include "synth/output/output_block_writer.h"

#include <gtest/gtest.h>

#include <vector>

namespace TKZ5 {
namespace {

// One hop of 256 16-bit samples, so a full hop is 512 bytes in byteCount.
constexpr int kHop = 256;

struct Hops {
  std::vector<int16_t> main = std::vector<int16_t>(kHop);
  std::vector<int16_t> second = std::vector<int16_t>(kHop);
  std::vector<float> audio = std::vector<float>(kHop);
};

// Every slot holds a marker and both counts are 9, so a test can see exactly which slots and
// fields the writer changed.
OutputBlock GuardedBlock() {
  OutputBlock block;
  for (int16_t& s : block.samples) s = 0x5a5a;
  block.channelCount = 9;
  block.byteCount = 9;
  return block;
}

// Sums traced: sample 0 is 32765 + 10 = 32775, limited to 32767; sample 201 is -32765 - 3 =
// -32768, limited to -32767, so the limit is symmetric.
TEST(OutputBlockWriter, MainPlusSecondLimitedWithoutVoices) {
  Hops h;
  for (int i = 0; i < kHop; ++i) {
    h.main[i] = static_cast<int16_t>(i % 2 == 0 ? 32765 : -32765);
    h.second[i] = static_cast<int16_t>(i < 128 ? 10 : -3);
  }
  OutputBlock block = GuardedBlock();
  EXPECT_EQ(WriteOutputBlock(block, h.main.data(), h.second.data(), kHop, {}, true, false, 1.0f), 0);
  EXPECT_EQ(block.channelCount, 1);
  EXPECT_EQ(block.byteCount, 512);
  EXPECT_EQ(block.samples[0], 32767);    // 32775 limited
  EXPECT_EQ(block.samples[1], -32755);
  EXPECT_EQ(block.samples[200], 32762);
  EXPECT_EQ(block.samples[201], -32767);  // -32768 limited
  // Slots past the hop must keep the marker: the writer touches only the first kHop samples.
  for (int i = kHop; i < OutputBlock::kSampleSlots; ++i) ASSERT_EQ(block.samples[i], 0x5a5a) << i;

  // Without a second processor the main hop alone.
  block = GuardedBlock();
  WriteOutputBlock(block, h.main.data(), nullptr, kHop, {}, true, false, 1.0f);
  EXPECT_EQ(block.samples[0], 32765);
}

// With gain 3 the voice audio is 300. Weight w gives w × 300 + (1 - w) × 1000: w = 0.5 gives 650,
// w = 1/4 gives 825, w = 3/4 gives 475.
TEST(OutputBlockWriter, VoiceWeightsByLevelAndFade) {
  Hops h;
  for (int i = 0; i < kHop; ++i) {
    h.main[i] = 1000;
    h.audio[i] = 100.0f;
  }
  const struct {
    float level;
    int32_t state;
    int sample;
    int16_t expected;
  } cases[] = {
      {0.5f, MultiphoneVoiceMix::kSounding, 10, 300},     // weight 1: audio x gain 3 replaces the sample
      {0.9f, MultiphoneVoiceMix::kSounding, 10, 300},
      {0.25f, MultiphoneVoiceMix::kSounding, 10, 650},    // half and half
      {0.5f, MultiphoneVoiceMix::kFadingIn, 64, 825},     // weight 1/4
      {0.5f, MultiphoneVoiceMix::kFadingOut, 64, 475},    // weight 3/4
      {0.5f, MultiphoneVoiceMix::kStarting, 64, 1000},    // weight 0
      {0.5f, MultiphoneVoiceMix::kSilent, 64, 1000},
  };
  for (const auto& c : cases) {
    MultiphoneVoiceMix voice{c.state, c.level, 0, 1, h.audio.data()};
    MultiphoneVoiceMix* voices[] = {&voice};
    OutputBlock block = GuardedBlock();
    EXPECT_EQ(WriteOutputBlock(block, h.main.data(), nullptr, kHop, voices, true, false, 3.0f), 1);
    EXPECT_EQ(block.samples[c.sample], c.expected) << c.level << " " << c.state;
  }

  // A later voice cross-fades over the earlier one's result.
  std::vector<float> other(kHop, -200.0f);
  MultiphoneVoiceMix first{MultiphoneVoiceMix::kSounding, 0.25f, 0, 1, h.audio.data()};
  MultiphoneVoiceMix second{MultiphoneVoiceMix::kSounding, 0.25f, 0, 1, other.data()};
  MultiphoneVoiceMix* both[] = {&first, &second};
  OutputBlock block = GuardedBlock();
  WriteOutputBlock(block, h.main.data(), nullptr, kHop, both, true, false, 1.0f);
  EXPECT_EQ(block.samples[0], 175);  // (0.5 x 100 + 0.5 x 1000) then 0.5 x -200 + 0.5 x 550
}

// The voiced argument is false on the first call: the output is silent and the voice's sounding
// flag drops to 0.
TEST(OutputBlockWriter, PitchFollowingVoiceRestartsWithAFadeIn) {
  Hops h;
  for (int i = 0; i < kHop; ++i) {
    h.main[i] = 0;
    h.audio[i] = 1000.0f;
  }
  MultiphoneVoiceMix voice{MultiphoneVoiceMix::kSounding, 1.0f, 1, 1, h.audio.data()};
  MultiphoneVoiceMix* voices[] = {&voice};
  OutputBlock block;
  // Unvoiced: silent, and the voice is taken back to the start of its fade.
  WriteOutputBlock(block, h.main.data(), nullptr, kHop, voices, false, false, 1.0f);
  EXPECT_EQ(block.samples[100], 0);
  EXPECT_EQ(voice.sounding, 0);
  // Voiced again: not yet sounding during this frame, then weight 0, a fade-in, and full weight.
  std::vector<int> states;
  std::vector<int16_t> at128;
  for (int n = 0; n < 4; ++n) {
    WriteOutputBlock(block, h.main.data(), nullptr, kHop, voices, true, false, 1.0f);
    states.push_back(voice.fadeState);
    at128.push_back(block.samples[128]);
  }
  // At sample 128 the fade-in weight is one half: 0.5 × 1000 + 0.5 × 0 = 500.
  EXPECT_EQ(at128, (std::vector<int16_t>{0, 0, 500, 1000}));
  EXPECT_EQ(states, (std::vector<int>{1, 5, 2, 2}));
}

// With the mute argument set, every hop sample is 0 but each fade still steps: starting becomes
// fading in, and fading in becomes sounding.
TEST(OutputBlockWriter, MutedBlockIsSilentAndStillAdvancesFades) {
  Hops h;
  for (int i = 0; i < kHop; ++i) h.main[i] = 1234;
  MultiphoneVoiceMix starting{MultiphoneVoiceMix::kStarting, 1.0f, 0, 1, h.audio.data()};
  MultiphoneVoiceMix fading{MultiphoneVoiceMix::kFadingIn, 1.0f, 0, 1, h.audio.data()};
  MultiphoneVoiceMix noAudio{MultiphoneVoiceMix::kSounding, 1.0f, 0, 1, nullptr};
  MultiphoneVoiceMix* voices[] = {&starting, &fading, nullptr, &noAudio};
  OutputBlock block = GuardedBlock();
  // Four slots are counted although one is null and one has no audio.
  EXPECT_EQ(WriteOutputBlock(block, h.main.data(), h.second.data(), kHop, voices, true, true, 1.0f), 4);
  for (int i = 0; i < kHop; ++i) ASSERT_EQ(block.samples[i], 0) << i;
  EXPECT_EQ(block.byteCount, 512);
  EXPECT_EQ(starting.fadeState, MultiphoneVoiceMix::kFadingIn);
  EXPECT_EQ(fading.fadeState, MultiphoneVoiceMix::kSounding);

  // A voice without audio is passed over; a hop longer than the block is cut to the block.
  block = GuardedBlock();
  MultiphoneVoiceMix* passedOver[] = {nullptr, &noAudio};
  EXPECT_EQ(WriteOutputBlock(block, h.main.data(), nullptr, kHop, passedOver, true, false, 1.0f), 2);
  EXPECT_EQ(block.samples[5], 1234);
  std::vector<int16_t> longHop(4096, 7);
  // A hop of 4096 samples is cut to the block's slot count, and byteCount is twice that count.
  WriteOutputBlock(block, longHop.data(), nullptr, 4096, {}, true, false, 1.0f);
  EXPECT_EQ(block.byteCount, 2 * OutputBlock::kSampleSlots);

  // ClearOutputBlock zeroes only the first hop of 256 samples and resets byteCount to 512. Slot
  // 256 keeps the 7 the long hop left there.
  ClearOutputBlock(block);
  EXPECT_EQ(block.byteCount, 512);
  EXPECT_EQ(block.samples[255], 0);
  EXPECT_EQ(block.samples[256], 7);
}

}  // namespace
}  // namespace TKZ5
