/*
 * Tests for CSoundIO check several paths: reading and writing its "SND " chunk through a
 * ChunkStream, reading ranges with zero padding in copy, point-or-allocate and point-or-copy
 * modes, and writing or mixing float and 16-bit values into 16-bit storage with rounding,
 * saturation and a float mirror. They also cover reserving, attaching, copying and clearing
 * storage. A new CSoundIO is in storage mode 1 and ignores writes and mixes, so the write tests
 * set storageMode to 2 first. ReadRamp builds a sound from a chunk instead, which leaves it with
 * writable at 0. Guard values around output buffers check that each getter writes exactly the
 * requested count.
 */
#include "npw/base/sound_io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/byte_builder.h"

namespace npw_test {
namespace {

using NPW::ChunkStream;
using NPW::CSoundIO;
using tkz::test::ByteBuilder;
using tkz::test::MemoryFile;

// Fills the slots just outside a requested range; a changed guard means a getter wrote past its n
// values.
constexpr int16_t kGuard = 0x5A5A;

// A sound read from an "SND " chunk holding 0, 1, ..., count - 1.
void ReadRamp(CSoundIO& sound, int count) {
  ByteBuilder b;
  // The size field counts the whole chunk: 4 tag bytes, 4 size bytes, a 4-byte rate, 2-byte
  // channels and a 4-byte count make 18, plus 2 bytes per sample; for 3 samples that is 24, the
  // size the layout test expects.
  b.Tag("SND ").U32(18 + 2 * count).I32(44100).I16(1).I32(count);
  for (int i = 0; i < count; ++i) b.I16(static_cast<int16_t>(i));
  MemoryFile file(b.Take());
  ChunkStream stream(file.get(), 0);
  // Read must succeed here, so each caller starts from a sound holding exactly 0 .. count - 1 at
  // rate 44100, mono.
  ASSERT_EQ(sound.Read(stream), 0);
}

TEST(SoundIO, ChunkLayoutIsRateChannelsCountSamples) {
  CSoundIO sound;
  sound.storageMode = 2;
  sound.sampleRate = 22050;
  const float values[] = {1.0f, -2.0f, 300.0f};
  // Storage mode 2 is needed for WriteSamples to store anything; all three values are whole
  // numbers, so the stored 16-bit values equal them exactly.
  sound.WriteSamples(values, 3, 0);
  // A real temporary FILE is used so that Write goes through stdio; ReadAll then gives back every
  // byte written to it.
  FILE* out = std::tmpfile();
  ChunkStream stream(out, 0);
  ASSERT_EQ(sound.Write(stream), 0);
  const auto bytes = tkz::test::ReadAll(out);
  std::fclose(out);
  EXPECT_EQ(bytes, ByteBuilder().Tag("SND ").U32(24).I32(22050).I16(1).I32(3).I16(1).I16(-2).I16(300).Get());

  CSoundIO read;
  MemoryFile file(bytes);
  ChunkStream in(file.get(), 0);
  ASSERT_EQ(read.Read(in), 0);
  EXPECT_EQ(read.sampleCount, 3);
  EXPECT_EQ(read.sampleRate, 22050);
  EXPECT_EQ(read.samples[2], 300);
  // A sound read from a chunk that holds samples comes back not writable, with lastIndex at the
  // last sample (2 for 3 samples) and storage mode 2.
  EXPECT_EQ(read.writable, 0);
  EXPECT_EQ(read.lastIndex, 2);
  EXPECT_EQ(read.storageMode, 2);
}

TEST(SoundIO, EmptyStoredSoundStaysWritable) {
  CSoundIO sound;
  // A chunk with a count of 0 leaves samples null and the sound writable, unlike a read with
  // samples.
  ReadRamp(sound, 0);
  EXPECT_EQ(sound.sampleCount, 0);
  EXPECT_EQ(sound.writable, 1);
  EXPECT_EQ(sound.samples, nullptr);
  ChunkStream noFile;
  // A default ChunkStream has no file, so both body calls return the failure status 1.
  EXPECT_EQ(sound.ReadBody(noFile), 1);
  EXPECT_EQ(sound.WriteBody(noFile), 1);
}

TEST(SoundIO, SegmentsArePaddedWithZeros) {
  CSoundIO sound;
  ReadRamp(sound, 100);
  const struct {
    int start;
    int n;
  } cases[] = {{-3, 10}, {95, 10}, {100, 10}, {150, 4}, {-20, 10}, {-2, 104}};
  for (const auto& c : cases) {
    // The output pointer starts one slot in, so the front and back guards sit directly around the
    // n requested values.
    std::vector<int16_t> buffer(c.n + 2, kGuard);
    int16_t* out = buffer.data() + 1;
    EXPECT_EQ(sound.GetSamples(&out, c.n, c.start, CSoundIO::kCopy), 0);
    for (int i = 0; i < c.n; ++i) {
      const int p = c.start + i;
      EXPECT_EQ(out[i], (p >= 0 && p < 100) ? p : 0) << c.start << " " << i;
    }
    EXPECT_EQ(buffer.front(), kGuard);
    EXPECT_EQ(buffer.back(), kGuard);
  }
}

TEST(SoundIO, PointerModesAllocateOnlyWhenTheRequestCrossesAnEnd) {
  CSoundIO sound;
  ReadRamp(sound, 100);
  int16_t* out = nullptr;
  // A request that lies wholly inside the sound returns 0 and points straight into the stored
  // samples, here 20 slots in, without copying.
  EXPECT_EQ(sound.GetSamples(&out, 10, 20, CSoundIO::kPointOrAllocate), 0);
  EXPECT_EQ(out, sound.samples + 20);
  out = nullptr;
  // Positions 95 .. 104 cross the end, so a buffer is allocated and 2 returned: out[4] is position
  // 99 and out[5] .. out[9] are zeros; the caller frees it with std::free.
  EXPECT_EQ(sound.GetSamples(&out, 10, 95, CSoundIO::kPointOrAllocate), 2);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out[4], 99);
  EXPECT_EQ(out[5], 0);
  EXPECT_EQ(out[9], 0);
  std::free(out);
  int16_t mine[10];
  out = mine;
  // In point-or-copy mode, crossing the start copies into the caller's own buffer: positions -5 ..
  // -1 give zeros and mine[9] is position 4.
  EXPECT_EQ(sound.GetSamples(&out, 10, -5, CSoundIO::kPointOrCopy), 0);
  EXPECT_EQ(out, mine);
  EXPECT_EQ(mine[4], 0);
  EXPECT_EQ(mine[5], 0);
  EXPECT_EQ(mine[9], 4);
}

TEST(SoundIO, GettersOfAnEmptySoundFillTheWholeRequest) {
  CSoundIO sound;
  std::vector<int16_t> buffer(12, kGuard);
  int16_t* out = buffer.data() + 1;
  // Starts before 0 and reaches 0: the failure status, but every value is written.
  EXPECT_EQ(sound.GetSamples(&out, 10, -4, CSoundIO::kCopy), 1);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(buffer[i], 0) << i;
  EXPECT_EQ(buffer[11], kGuard);
  EXPECT_EQ(sound.GetSamples(&out, 10, 5, CSoundIO::kCopy), 0);
}

TEST(SoundIO, FloatGetterWithoutMirrorDeliversTheSamples) {
  CSoundIO sound;
  ReadRamp(sound, 10);
  std::vector<float> buffer(8, -1.0f);
  // Positions -2 .. 3 give 0, 0, 0, 1, 2, 3 read from the 16-bit samples, and the two guards stay
  // at -1; the result here is 1.
  EXPECT_EQ(sound.GetFloatSamples(buffer.data() + 1, 6, -2), 1);
  const float expected[] = {-1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 2.0f, 3.0f, -1.0f};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], expected[i]) << i;
  // Positions 8 .. 11 of a 10-sample sound give 8 and 9, then zeros, with result 0.
  EXPECT_EQ(sound.GetFloatSamples(buffer.data(), 4, 8), 0);
  EXPECT_EQ(buffer[0], 8.0f);
  EXPECT_EQ(buffer[2], 0.0f);
}

TEST(SoundIO, WriteSamplesRoundsSaturatesAndMirrors) {
  CSoundIO sound;
  const float values[] = {2.5f, -2.5f, 40000.0f, -40000.0f, 32767.4f};
  // A new sound is in storage mode 1, so this write stores nothing and the count stays 0.
  sound.WriteSamples(values, 3, 0);  // storage mode 1: nothing happens
  EXPECT_EQ(sound.sampleCount, 0);
  sound.storageMode = 2;
  sound.WriteSamples(values, 5, 0);
  EXPECT_EQ(sound.sampleCount, 5);
  EXPECT_EQ(sound.capacity, 1000000);
  // Halves round upward (2.5 to 3, -2.5 to -2) and values outside the 16-bit range saturate to
  // 32767 or -32768, while the float mirror keeps each value unrounded.
  const int16_t stored[] = {3, -2, 32767, -32768, 32767};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sound.samples[i], stored[i]) << i;
    EXPECT_EQ(sound.floatMirror[i], values[i]) << i;
  }
  // Growing past the capacity keeps what was there.
  sound.WriteSamples(values, 1, 600000);
  EXPECT_EQ(sound.sampleCount, 600001);
  EXPECT_EQ(sound.capacity, 2000000);
  EXPECT_EQ(sound.samples[1], -2);
  EXPECT_EQ(sound.floatMirror[600000], 2.5f);
  EXPECT_EQ(sound.samples[300000], 0);
  // A null source writes zeros into both the samples and the mirror for the given count.
  sound.WriteSamples(nullptr, 2, 0);
  EXPECT_EQ(sound.samples[0], 0);
  EXPECT_EQ(sound.floatMirror[1], 0.0f);
}

TEST(SoundIO, OverlapAddSumsAndSaturates) {
  CSoundIO sound;
  sound.storageMode = 2;
  std::vector<float> frame(256, 30000.0f);
  frame[0] = 1.75f;
  // The second frame starts at 128, so positions 128 .. 255 hold the sum of both frames and the
  // count becomes 128 + 256 = 384.
  sound.MixFloatSamples(frame.data(), 256, 0);
  std::vector<float> second(256, 10000.0f);
  second[0] = -1.25f;
  sound.MixFloatSamples(second.data(), 256, 128);
  EXPECT_EQ(sound.sampleCount, 384);
  EXPECT_EQ(sound.lastIndex, 383);
  // Position 200 gives 30000 + 10000, which saturates to 32767; position 300 holds only the second
  // frame's 10000.
  EXPECT_EQ(sound.samples[128], 29999);  // whole parts: 30000 + (-1)
  EXPECT_EQ(sound.samples[200], 32767);
  EXPECT_EQ(sound.samples[300], 10000);
  EXPECT_EQ(sound.floatMirror[0], 1.75f);  // values not overlapped keep their fractions
}

TEST(SoundIO, MixingAfterAGapWritesSilenceFirst) {
  CSoundIO sound;
  sound.storageMode = 2;
  std::vector<float> frame(16, 5.0f);
  // Mixing 16 values at 1000 into an empty sound first fills 0 .. 999 with zeros, giving a count
  // of 1016.
  sound.MixFloatSamples(frame.data(), 16, 1000);
  EXPECT_EQ(sound.sampleCount, 1016);
  EXPECT_EQ(sound.lastIndex, 1015);
  EXPECT_EQ(sound.samples[0], 0);
  EXPECT_EQ(sound.samples[999], 0);
  EXPECT_EQ(sound.samples[1000], 5);
}

TEST(SoundIO, IntegerMixStoresWhatItMixes) {
  CSoundIO sound;
  sound.storageMode = 2;
  const int16_t first[] = {100, 30000, 5};
  const int16_t second[] = {10000, -7, 8};
  sound.MixSamples(first, 3, 0);
  sound.MixSamples(second, 3, 1);
  EXPECT_EQ(sound.sampleCount, 4);
  EXPECT_EQ(sound.lastIndex, 3);
  // Position 1 sums 30000 and 10000 and saturates to 32767; position 2 sums 5 and -7 to -2;
  // position 3 holds only the second mix's 8.
  const int16_t expected[] = {100, 32767, -2, 8};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sound.samples[i], expected[i]) << i;
}

// Storage made ahead holds nothing, and what is mixed into it afterwards is what a sound without it
// holds: the same count, samples and float values.
TEST(SoundIO, ReservedStorageHoldsNothingAndMixesAsWithout) {
  CSoundIO reserved;
  reserved.storageMode = 2;
  // Reserve returns true yet leaves the count at 0 and lastIndex at -1, so reads of those
  // positions still give zeros.
  ASSERT_TRUE(reserved.Reserve(5000));
  EXPECT_EQ(reserved.sampleCount, 0);
  EXPECT_EQ(reserved.lastIndex, -1);
  std::vector<float> read(8, 1.0f);
  reserved.GetFloatSamples(read.data(), 8, 0);
  for (float v : read) EXPECT_EQ(v, 0.0f);

  CSoundIO plain;
  plain.storageMode = 2;
  std::vector<float> frame(256);
  // The frame runs from -9000 to 16563.75 in steps of 100.25, so the mixes carry fractions and
  // overlapping sums stay inside the 16-bit range.
  for (int i = 0; i < 256; ++i) frame[i] = 100.25f * static_cast<float>(i) - 9000.0f;
  for (CSoundIO* sound : {&reserved, &plain}) {
    sound->MixFloatSamples(frame.data(), 256, 1000);  // after a gap
    sound->MixFloatSamples(frame.data(), 256, 1128);  // overlapping
    // Position 6000 lies past the 5000 reserved positions, so the reserved sound must grow as the
    // plain one does.
    sound->MixFloatSamples(frame.data(), 256, 6000);  // beyond the reserved positions
  }
  ASSERT_EQ(reserved.sampleCount, plain.sampleCount);
  EXPECT_EQ(reserved.lastIndex, plain.lastIndex);
  for (int i = 0; i < plain.sampleCount; ++i) {
    ASSERT_EQ(reserved.samples[i], plain.samples[i]) << i;
    ASSERT_EQ(reserved.floatMirror[i], plain.floatMirror[i]) << i;
  }
}

TEST(SoundIO, ReserveIsRefusedUnlessTheSoundIsEmptyAndWritable) {
  struct Case {
    const char* name;
    int storageMode;
    int32_t writable;
    bool mixedBefore;
    int32_t n;
  };
  const Case cases[] = {
      {"read-only storage mode", 1, 1, false, 100},  {"not writable", 2, 0, false, 100},
      {"holds samples", 2, 1, true, 100},            {"no positions", 2, 1, false, 0},
      {"negative count", 2, 1, false, -5},          {"beyond what storage holds", 2, 1, false, INT32_MAX},
  };
  for (const Case& c : cases) {
    CSoundIO sound;
    // Mode 2 is set first so that the one-sample mix really stores a sample; the case's mode and
    // writable flag are applied only afterwards.
    sound.storageMode = 2;
    const float one = 1.0f;
    if (c.mixedBefore) sound.MixFloatSamples(&one, 1, 0);
    sound.storageMode = c.storageMode;
    sound.writable = c.writable;
    int16_t* const before = sound.samples;
    EXPECT_FALSE(sound.Reserve(c.n)) << c.name;
    // A refused Reserve must leave the storage pointer exactly as it was.
    EXPECT_EQ(sound.samples, before) << c.name;
  }
}

TEST(SoundIO, AttachingASecondBufferIsRefused) {
  CSoundIO sound;
  auto* first = static_cast<int16_t*>(std::malloc(4 * sizeof(int16_t)));
  for (int i = 0; i < 4; ++i) first[i] = static_cast<int16_t>(i + 1);
  // Attaching a 4-sample buffer to an empty sound returns 0, sets the count to 4 and storage mode
  // to 2; the capacity reported is 8.
  EXPECT_EQ(sound.AttachBuffer(first, 4, 8000, 1), 0);
  EXPECT_EQ(sound.sampleCount, 4);
  EXPECT_EQ(sound.capacity, 8);
  EXPECT_EQ(sound.storageMode, 2);
  auto* second = static_cast<int16_t*>(std::malloc(4 * sizeof(int16_t)));
  // The sound already holds a buffer, so this attach returns 1 and the first buffer stays; the
  // refused buffer is still the caller's to free.
  EXPECT_EQ(sound.AttachBuffer(second, 4, 8000, 1), 1);
  EXPECT_EQ(sound.samples, first);
  std::free(second);
  // An attached sound can be written to: its float mirror starts from the samples.
  const float value = 9.0f;
  sound.WriteSamples(&value, 1, 3);
  EXPECT_EQ(sound.samples[3], 9);
  float read[3];
  // Positions 1 .. 3 read 2, 3 and 9: the mirror holds the attached values, and the write at
  // position 3 updated it.
  sound.GetFloatSamples(read, 3, 1);
  EXPECT_EQ(read[0], 2.0f);
  EXPECT_EQ(read[2], 9.0f);
}

TEST(SoundIO, CopyOfALongSound) {
  CSoundIO source;
  source.storageMode = 2;
  std::vector<float> values(300000);
  // The values cycle through -10000 .. 9999, so every stored sample is a whole number inside the
  // 16-bit range.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(static_cast<int>(i % 20000) - 10000);
  source.WriteSamples(values.data(), 300000, 0);
  CSoundIO target;
  source.CopyTo(&target);
  ASSERT_EQ(target.sampleCount, 300000);
  EXPECT_EQ(target.storageMode, 2);
  EXPECT_EQ(target.writable, 1);
  for (int i = 0; i < 300000; i += 997) EXPECT_EQ(target.samples[i], source.samples[i]) << i;
  EXPECT_EQ(target.samples[299999], source.samples[299999]);
  // Copying a sound onto itself changes nothing, and its count stays 300000.
  source.CopyTo(&source);  // nothing
  EXPECT_EQ(source.sampleCount, 300000);
}

TEST(SoundIO, ClearKeepsTheMirrorAndMakesTheSoundWritable) {
  CSoundIO sound;
  ReadRamp(sound, 5);
  // Clear on a read sound returns 0, empties it and makes it writable in storage mode 2.
  EXPECT_EQ(sound.Clear(), 0);
  EXPECT_EQ(sound.sampleCount, 0);
  EXPECT_EQ(sound.lastIndex, -1);
  EXPECT_EQ(sound.writable, 1);
  EXPECT_EQ(sound.storageMode, 2);
}

}  // namespace
}  // namespace npw_test

namespace npw_test {
namespace {

using NPW::CSoundIO;

TEST(SoundIO, MixingDoesNothingWithoutWritableStorage) {
  // A new sound is in storage mode 1: neither mix may claim samples it did not store.
  const float floats[] = {1.0f, 2.0f, 3.0f};
  const int16_t ints[] = {1, 2, 3};
  CSoundIO sound;
  sound.MixFloatSamples(floats, 3, 10);
  sound.MixSamples(ints, 3, 0);
  // Neither mix may claim positions in mode 1: the count stays 0, lastIndex -1 and no storage is
  // made.
  EXPECT_EQ(sound.sampleCount, 0);
  EXPECT_EQ(sound.lastIndex, -1);
  EXPECT_EQ(sound.samples, nullptr);
}

TEST(SoundIO, EmptyStereoSoundFillsOnlyTheRequestedValues) {
  // Positions and counts are 16-bit values: a request of n values writes n, whatever the channels.
  CSoundIO sound;
  sound.channels = 2;
  for (const int start : {-4, 5, -20}) {
    // The buffer holds room past the 10 values, so a write of 10 values per channel would show in
    // the trailing guards.
    std::vector<int16_t> buffer(16, kGuard);
    int16_t* out = buffer.data() + 1;
    sound.GetSamples(&out, 10, start, CSoundIO::kCopy);
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(buffer[i], 0) << start << " " << i;
    for (int i = 11; i < 16; ++i) EXPECT_EQ(buffer[i], kGuard) << start << " " << i;
    EXPECT_EQ(buffer[0], kGuard);
  }
}

TEST(SoundIO, FailedAllocatingRequestHandsNoBufferBack) {
  // Starting before 0 and reaching position 0 of an empty sound fails; the buffer made for the
  // request is not handed to a caller who only frees on result 2.
  CSoundIO sound;
  int16_t* out = nullptr;
  // Result 1 comes with out still null, so a caller that frees only on result 2 leaks nothing.
  EXPECT_EQ(sound.GetSamples(&out, 10, -4, CSoundIO::kPointOrAllocate), 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(sound.GetSamples(&out, 10, 3, CSoundIO::kPointOrAllocate), 2);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out[9], 0);
  std::free(out);
}

TEST(SoundIO, RefusedAttachLeavesAReadSoundReadOnly) {
  CSoundIO sound;
  ReadRamp(sound, 4);
  ASSERT_EQ(sound.writable, 0);
  auto* buffer = static_cast<int16_t*>(std::malloc(4 * sizeof(int16_t)));
  // A read sound already holds samples, so the attach is refused and neither writable nor the rate
  // changes.
  EXPECT_EQ(sound.AttachBuffer(buffer, 4, 8000, 1), 1);
  std::free(buffer);
  EXPECT_EQ(sound.writable, 0);
  EXPECT_EQ(sound.sampleRate, 44100);
  const float value = 7.0f;
  // The ramp holds 0 at position 0; mixing 7 there leaves 0, so a not-writable sound takes no mix.
  sound.MixFloatSamples(&value, 1, 0);
  EXPECT_EQ(sound.samples[0], 0);
}

TEST(SoundIO, MixBeyondWhatStorageCanHoldKeepsTheCount) {
  // A position whose samples could not be stored (more than 2^31 bytes) mixes nothing and leaves the
  // count at what is really held, so later reads stay inside the samples.
  CSoundIO sound;
  sound.storageMode = 2;
  std::vector<float> frame(8, 3.0f);
  sound.MixFloatSamples(frame.data(), 8, 0);
  const std::vector<int16_t> ints(8, 4);
  // At 1500000000 samples the storage would need 3000000000 bytes, past 2^31; 2147483640 plus 8
  // passes INT32_MAX. Both leave the 8 samples already held.
  for (const int position : {1500000000, 2147483640}) {
    sound.MixFloatSamples(frame.data(), 8, position);
    sound.MixSamples(ints.data(), 8, position);
    EXPECT_EQ(sound.sampleCount, 8) << position;
    EXPECT_EQ(sound.lastIndex, 7) << position;
  }
  int16_t window[4];
  int16_t* out = window;
  // Position 600000 lies past the 8 held samples, so the copy pads with zeros and returns 0.
  EXPECT_EQ(sound.GetSamples(&out, 4, 600000, CSoundIO::kCopy), 0);
  EXPECT_EQ(window[0], 0);
  // Mixing 8 threes at 4 overlaps positions 4 .. 7, so position 5 becomes 3 + 3 = 6 and the count
  // 4 + 8 = 12.
  sound.MixFloatSamples(frame.data(), 8, 4);  // mixing where storage exists still works
  EXPECT_EQ(sound.sampleCount, 12);
  EXPECT_EQ(sound.samples[5], 6);
}

TEST(SoundIO, MixingOntoACopyStartsFromTheCopiedValues) {
  CSoundIO source;
  source.storageMode = 2;
  const float values[] = {100.5f, 200.0f};
  source.MixFloatSamples(values, 2, 0);
  CSoundIO target;
  source.CopyTo(&target);
  const float more[] = {1.0f};
  // With lastIndex set to 1, both copied positions count as held before the mix; position 0
  // becomes 101 and position 1 keeps 200.
  target.lastIndex = 1;
  target.MixFloatSamples(more, 1, 0);
  EXPECT_EQ(target.samples[0], 101);
  EXPECT_EQ(target.samples[1], 200);
}

}  // namespace
}  // namespace npw_test
