/*
 * Tests ChunkStream, the positioned reader and writer that chunk reads and writes go through, and
 * the tag-to-factory registry that CreateNextChunk consults. Each test builds a byte image with
 * ByteBuilder and wraps it in a MemoryFile or a tmpfile. It then checks the stream's position, its
 * returned byte counts and its failed flag after reads, seeks, skips and copies. The by-position
 * tests open a second stream over a shared one with caller-supplied window buffers and compare
 * what it reads against a known byte pattern, including from several threads at once. The registry
 * tests check the table order and that a tag's first registered factory stays in force, against a
 * second TVAL factory registered here.
 */
#include "base/chunks/chunk_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/chunks/chunk.h"
#include "chunk_test_support.h"
#include "support/byte_builder.h"

namespace tkz5_test {
namespace {

using tkz::test::ByteBuilder;
using tkz::test::MemoryFile;
using TKZ5::CChunk;
using TKZ5::CChunkArray;
using TKZ5::ChunkStream;
using TKZ5::MakeTag;

TEST(ChunkStream, DefaultsAndAStreamWithoutAFile) {
  // With a null file the start offset 1234 is not applied, so GetPosition reports 0 and every
  // later call is a no-op.
  ChunkStream stream(nullptr, 1234);
  EXPECT_EQ(stream.GetPosition(), 0);
  EXPECT_FALSE(stream.IsOpen());
  EXPECT_EQ(stream.loadFrames, 1);
  EXPECT_EQ(stream.deferFrames, 0);
  EXPECT_EQ(stream.indexed, 0);
  // These defaults are what a stream carries when nobody sets them; ReadByPosition copies both
  // fields from the shared stream, as a later test checks.
  EXPECT_EQ(stream.componentMask, 0x6f0fffffffULL);
  EXPECT_EQ(stream.formatId, MakeTag("SMS2"));
  uint32_t value = 7;
  // Read32 returns the count of bytes read, here 0, and leaves the destination untouched.
  EXPECT_EQ(stream.Read32(value), 0u);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(stream.Write32(value), 0u);
  EXPECT_FALSE(stream.CanRead(1));
  // Reading or writing a chunk through it changes nothing.
  ValueChunk chunk(5);
  EXPECT_EQ(chunk.Read(stream), 0);
  EXPECT_EQ(chunk.value, 5u);
  EXPECT_EQ(stream.GetPosition(), 0);
  CChunkArray array;
  array.AddChild(new ValueChunk(1));
  EXPECT_EQ(array.Read(stream), 0);
  EXPECT_EQ(array.count, 1);  // nothing read, nothing dropped
}

TEST(ChunkStream, StartPositionIsSoughtAndTracked) {
  MemoryFile file(ByteBuilder().U32(1).U32(2).U64(3).Take());
  // Start offset 4 skips the first U32, so the reads yield 2 and 3 and end at 4 + 4 + 8 = 16,
  // which equals the file size.
  ChunkStream stream(file.get(), 4);
  uint32_t second = 0;
  uint64_t third = 0;
  EXPECT_EQ(stream.Read32(second), 4u);
  EXPECT_EQ(stream.Read64(third), 8u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(third, 3u);
  EXPECT_EQ(stream.GetPosition(), 16);
  EXPECT_EQ(stream.GetFileSize(), 16);
}

TEST(ChunkStream, SeekingToTheFilesOwnPositionAndBehindAnotherReader) {
  const std::vector<uint8_t> bytes = ByteBuilder().U32(10).U32(20).U32(30).U32(40).Take();
  MemoryFile memory(bytes);
  // The same checks run over a MemoryFile and over a real temporary file, so both kinds of FILE
  // must behave alike; the deleter closes the tmpfile when the test ends.
  std::unique_ptr<FILE, int (*)(FILE*)> disk(std::tmpfile(), &std::fclose);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), disk.get()), bytes.size());
  std::rewind(disk.get());
  for (FILE* file : {memory.get(), disk.get()}) {
    ChunkStream stream(file, 0);
    uint32_t value = 0;
    // Seeking where the file already is reads on from there.
    stream.Seek(0);
    EXPECT_EQ(stream.Read32(value), 4u);
    EXPECT_EQ(value, 10u);
    stream.Seek(4);
    EXPECT_EQ(stream.Read32(value), 4u);
    EXPECT_EQ(value, 20u);
    // Back and forth.
    stream.Seek(12);
    EXPECT_EQ(stream.Read32(value), 4u);
    EXPECT_EQ(value, 40u);
    stream.Seek(4);
    EXPECT_EQ(stream.Read32(value), 4u);
    EXPECT_EQ(value, 20u);
    // Another reader of the same file moved it: a seek to the stream's own position still lands there.
    ASSERT_EQ(std::fseek(file, 0, SEEK_SET), 0);
    // The stream tracks its own position (8 after the previous read) rather than trusting the
    // FILE, so this seek must reposition the FILE even though the target equals the tracked value.
    stream.Seek(stream.GetPosition());
    EXPECT_EQ(stream.Read32(value), 4u);
    EXPECT_EQ(value, 30u);
    EXPECT_EQ(stream.GetPosition(), 12);
  }
}

TEST(ChunkStream, ReadStringKeepsWhatFitsAndLeavesTheBufferForEmptyTexts) {
  // The image holds a 300-char string, then a zero-length string, then 0x55; the 261-byte buffer
  // fits 260 chars plus the terminator.
  MemoryFile file(ByteBuilder().String(std::string(300, 'z')).U32(0).U32(0x55).Take());
  ChunkStream stream(file.get(), 0);
  char buffer[261];
  std::memset(buffer, '#', sizeof buffer);
  // The text is cut to 260 chars, but the stream still moves past all 300, so the next ReadString
  // starts at the empty string.
  stream.ReadString(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), std::string(260, 'z'));
  std::strcpy(buffer, "untouched");
  // A zero-length text consumes only its 4-byte length and leaves the buffer as it was.
  EXPECT_EQ(stream.ReadString(buffer, sizeof buffer), 4u);
  EXPECT_STREQ(buffer, "untouched");
  uint32_t next = 0;
  stream.Read32(next);
  EXPECT_EQ(next, 0x55u);
}

TEST(ChunkStream, ReadsPastTheFileEndMoveNothing) {
  MemoryFile file(ByteBuilder().U8(1).U8(2).U8(3).Take());
  ChunkStream stream(file.get(), 0);
  uint32_t value = 99;
  // Only 3 bytes exist, so the 4-byte read fails whole: no partial value and no position change.
  EXPECT_EQ(stream.Read32(value), 0u);
  EXPECT_EQ(value, 99u);
  EXPECT_EQ(stream.GetPosition(), 0);
  EXPECT_TRUE(stream.HasFailed());
  EXPECT_EQ(stream.Remaining(), 3u);
  // A stored text longer than the file allocates nothing and reads nothing.
  MemoryFile text(ByteBuilder().U32(0x7FFFFFFF).Chars("abc").Take());
  ChunkStream textStream(text.get(), 0);
  // The pointer starts non-null so the test can see ReadString reset it to nullptr; the call still
  // reports the 4 length bytes consumed.
  char* read = reinterpret_cast<char*>(1);
  EXPECT_EQ(textStream.ReadString(&read), 4u);
  EXPECT_EQ(read, nullptr);
}

TEST(ChunkStream, CreateNextChunkLeavesThePositionAndKnowsOnlyRegisteredTags) {
  ByteBuilder b;
  // Each image is a tag, then a total size that includes the 8-byte header, then the body;
  // SkipChunk relies on these sizes to reach the next tag.
  b.Tag("TVAL").U32(12).U32(77);
  b.Tag("EMPT").U32(8);
  b.Tag("DBS ").U32(8);
  b.Tag("ARR ").U32(20).U32(0).U32(0).U32(0);
  MemoryFile file(b.Take());
  ChunkStream stream(file.get(), 0);
  // CreateNextChunk peeks at the header without consuming it, so the created chunk's Read sees its
  // own header from position 0.
  std::unique_ptr<CChunk> chunk(stream.CreateNextChunk());
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(stream.GetPosition(), 0);
  EXPECT_EQ(chunk->Read(stream), 0);
  EXPECT_EQ(stream.GetPosition(), 12);
  // The cast holds whichever TVAL factory won, since both registered factories make a ValueChunk.
  EXPECT_EQ(static_cast<ValueChunk*>(chunk.get())->value, 77u);
  EXPECT_EQ(stream.CreateNextChunk(), nullptr);  // "EMPT" is never created by tag
  EXPECT_EQ(stream.GetPosition(), 12);
  // An unknown tag leaves the stream on that chunk, so SkipChunk is needed to reach the next one.
  stream.SkipChunk();
  EXPECT_EQ(stream.CreateNextChunk(), nullptr);  // nor is "DBS "
  stream.SkipChunk();
  std::unique_ptr<CChunk> array(stream.CreateNextChunk());
  ASSERT_NE(dynamic_cast<CChunkArray*>(array.get()), nullptr);
}

TEST(ChunkStream, SkipAndCopyMoveWholeChunks) {
  ByteBuilder b;
  b.Tag("ABCD").U32(20).U32(1).U32(2).U32(3);
  b.Tag("HEAD").U32(8);
  const auto bytes = b.Take();
  MemoryFile file(bytes);
  ChunkStream source(file.get(), 0);
  // SkipChunk moves by the stored size, 20, which lands on HEAD.
  EXPECT_EQ(source.SkipChunk(), 0);
  EXPECT_EQ(source.GetPosition(), 20);
  FILE* out = std::tmpfile();
  ChunkStream destination(out, 0);
  // The chunk at the source's position is copied whole, header included, and both streams advance
  // by its size: HEAD is 8 bytes, so the source goes from 20 to 28 and the destination from 0 to
  // 8.
  EXPECT_EQ(destination.CopyChunkFrom(source), 0);
  EXPECT_EQ(source.GetPosition(), 28);
  EXPECT_EQ(destination.GetPosition(), 8);
  source.Seek(0);
  // After seeking back, ABCD's 20 bytes are appended, leaving the destination at 28 with HEAD
  // followed by ABCD.
  EXPECT_EQ(destination.CopyChunkFrom(source), 0);
  EXPECT_EQ(destination.GetPosition(), 28);
  const auto copied = tkz::test::ReadAll(out);
  std::fclose(out);
  ByteBuilder expected;
  expected.Tag("HEAD").U32(8).Tag("ABCD").U32(20).U32(1).U32(2).U32(3);
  EXPECT_EQ(copied, expected.Get());
}

TEST(ChunkStream, CopyRefusesASizePastTheSourceEnd) {
  MemoryFile file(ByteBuilder().Tag("ABCD").U32(4000).U32(1).Take());
  ChunkStream source(file.get(), 0);
  FILE* out = std::tmpfile();
  ChunkStream destination(out, 0);
  // The stored size 4000 exceeds the 12-byte source, so the copy returns 1 and neither stream
  // moves.
  EXPECT_EQ(destination.CopyChunkFrom(source), 1);
  EXPECT_EQ(destination.GetPosition(), 0);
  EXPECT_EQ(source.GetPosition(), 0);
  std::fclose(out);
}

// A second factory for a tag that already has one, registered from this file.
CChunk* MakeOtherValue() {
  return new ValueChunk(12345);
}
// Both registrations run during static initialization, whose order across files C++ leaves
// unspecified, so the registry test accepts either TVAL factory.
TKZ5_REGISTER_CHUNK("TVAL", &MakeOtherValue);

// A file of n bytes whose byte i is (i * 7 + i / 251) & 0xff, through a descriptor (tmpfile).
struct PatternFile {
  explicit PatternFile(size_t n) : bytes(n) {
    // Adding i / 251 shifts the 7-step pattern every 251 bytes, breaking its period of 256: byte
    // 256 holds 1 while byte 0 holds 0. A read from a wrong offset therefore shows up as a
    // mismatch.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xff);
    file = std::tmpfile();
    if (file != nullptr) {
      std::fwrite(bytes.data(), 1, bytes.size(), file);
      // The flush lets reads through the descriptor see the written bytes.
      std::fflush(file);
    }
  }
  ~PatternFile() {
    if (file != nullptr) std::fclose(file);
  }
  std::vector<uint8_t> bytes;
  FILE* file = nullptr;
};

TEST(ChunkStreamByPosition, ReadsWhatTheFileHoldsWithoutMovingTheFile) {
  PatternFile pattern(5000);
  ASSERT_NE(pattern.file, nullptr);
  ChunkStream shared(pattern.file, 0);
  shared.componentMask = 0x7;
  shared.formatId = MakeTag("SMS ");
  // Parking the shared FILE at 123 lets the end of the test confirm that the view never moves it.
  std::fseek(pattern.file, 123, SEEK_SET);
  std::vector<uint8_t> windows(3 * 64);
  ChunkStream view;
  // The caller's buffer supplies three 64-byte windows; the view then takes its serial, size,
  // component mask and format id from the shared stream.
  ASSERT_TRUE(view.ReadByPosition(shared, windows.data(), 64, 3));
  EXPECT_TRUE(view.IsOpen());
  EXPECT_TRUE(view.ReadsByPosition());
  EXPECT_EQ(view.GetSerial(), shared.GetSerial());
  EXPECT_EQ(view.GetFileSize(), 5000);
  EXPECT_EQ(view.componentMask, 0x7u);
  EXPECT_EQ(view.formatId, MakeTag("SMS "));
  // Small reads inside and across windows, a read larger than a window, going back and jumping ahead.
  struct Read {
    int64_t at;
    size_t n;
  };
  // The reads cover one inside a window (0, 4), one across the boundary at 64 (60, 10), one larger
  // than a window (70, 200), going back (10, 30), a far jump (4000, 64) and one ending exactly at
  // the file end (4990, 10).
  for (const Read read : {Read{0, 4}, Read{60, 10}, Read{70, 200}, Read{10, 30}, Read{4000, 64}, Read{65, 3},
                          Read{4990, 10}}) {
    std::vector<uint8_t> got(read.n, 0xEE);
    view.Seek(read.at);
    ASSERT_EQ(view.ReadBytes(got.data(), read.n), read.n) << "at " << read.at;
    EXPECT_EQ(view.GetPosition(), read.at + static_cast<int64_t>(read.n));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), pattern.bytes.begin() + read.at)) << "at " << read.at;
  }
  EXPECT_FALSE(view.HasFailed());
  // Past the end nothing is read and the stream is marked failed, as a stream over the FILE does.
  uint32_t value = 9;
  // Only 2 bytes remain at 4998, so the 4-byte read fails whole.
  view.Seek(4998);
  EXPECT_EQ(view.Read32(value), 0u);
  EXPECT_EQ(value, 9u);
  EXPECT_TRUE(view.HasFailed());
  // Nothing is written through it, and the file's own position is where the caller left it.
  EXPECT_EQ(view.Write32(value), 0u);
  EXPECT_EQ(std::ftell(pattern.file), 123);
}

TEST(ChunkStreamByPosition, AFileWithoutADescriptorIsRefused) {
  MemoryFile file(ByteBuilder().U32(1).U32(2).Take());
  ChunkStream shared(file.get(), 0);
  std::vector<uint8_t> windows(64);
  ChunkStream view;
  // A MemoryFile has no descriptor, so no view can open over it; a null buffer or a zero window
  // size is refused as well.
  EXPECT_FALSE(view.ReadByPosition(shared, windows.data(), 64, 1));
  EXPECT_FALSE(view.IsOpen());
  PatternFile pattern(16);
  ChunkStream real(pattern.file, 0);
  EXPECT_FALSE(view.ReadByPosition(real, nullptr, 64, 1));
  EXPECT_FALSE(view.ReadByPosition(real, windows.data(), 0, 1));
  EXPECT_FALSE(view.IsOpen());
}

// Streams of their own over one open file read it on several threads at once, each its own bytes,
// while the file's shared stream is read on yet another.
TEST(ChunkStreamByPosition, StreamsReadOneFileOnSeveralThreads) {
  PatternFile pattern(1 << 16);
  ASSERT_NE(pattern.file, nullptr);
  ChunkStream shared(pattern.file, 0);
  constexpr int kThreads = 4;
  // Each view gets its own two 256-byte windows, so the threads share the file but never a buffer.
  std::vector<std::vector<uint8_t>> windows(kThreads, std::vector<uint8_t>(2 * 256));
  std::vector<ChunkStream> views(kThreads);
  for (int t = 0; t < kThreads; ++t) ASSERT_TRUE(views[t].ReadByPosition(shared, windows[t].data(), 256, 2));
  std::vector<int> mismatches(kThreads + 1, 0);
  // Each reader runs a linear congruential sequence seeded by its index, so runs repeat. Offsets
  // stay below 65536 - 600 and lengths run from 1 to 600, so every read fits inside the file.
  const auto readMany = [&](ChunkStream& stream, int t) {
    uint32_t state = 12345u + static_cast<uint32_t>(t);
    for (int k = 0; k < 3000; ++k) {
      state = state * 1103515245u + 12345u;
      const int64_t at = (state >> 8) % ((1 << 16) - 600);
      const size_t n = 1 + (state >> 20) % 600;
      std::vector<uint8_t> got(n);
      stream.Seek(at);
      if (stream.ReadBytes(got.data(), n) != n || !std::equal(got.begin(), got.end(), pattern.bytes.begin() + at)) {
        ++mismatches[static_cast<size_t>(t)];
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { readMany(views[t], t); });
  // The shared stream is read on this thread at the same time as the views, and counts its
  // mismatches under index kThreads.
  readMany(shared, kThreads);
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t <= kThreads; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "reader " << t;
}

TEST(ChunkRegistry, TableOrderAndFirstRegistrationWins) {
  // These spot checks pin the registry's fixed order at indexes 0, 8, 30 and 39.
  ASSERT_EQ(TKZ5::ChunkFactoryRegistry::TagCount(), 40u);
  EXPECT_EQ(TKZ5::ChunkFactoryRegistry::TagAt(0), MakeTag("ARR "));
  EXPECT_EQ(TKZ5::ChunkFactoryRegistry::TagAt(8), MakeTag("ARTx"));
  EXPECT_EQ(TKZ5::ChunkFactoryRegistry::TagAt(30), MakeTag("ENV "));
  EXPECT_EQ(TKZ5::ChunkFactoryRegistry::TagAt(39), MakeTag("RGN "));
  EXPECT_NE(TKZ5::FindChunkFactory(MakeTag("ARR ")), nullptr);
  // DBS and EMPT have no factory, which is why CreateNextChunk returned null for them earlier.
  EXPECT_EQ(TKZ5::FindChunkFactory(MakeTag("DBS ")), nullptr);
  EXPECT_EQ(TKZ5::FindChunkFactory(MakeTag("EMPT")), nullptr);
  EXPECT_EQ(TKZ5::CreateChunkByTag(MakeTag("zzzz")), nullptr);
  std::unique_ptr<CChunk> value(TKZ5::CreateChunkByTag(MakeTag("TVAL")));
  ASSERT_NE(value, nullptr);
  // Whichever file registered first, both made a ValueChunk; a later registration is never used, so
  // repeated lookups give the same factory.
  EXPECT_EQ(TKZ5::FindChunkFactory(MakeTag("TVAL")), TKZ5::FindChunkFactory(MakeTag("TVAL")));
  std::unique_ptr<CChunk> array(TKZ5::CreateChunkByTag(MakeTag("ARR ")));
  auto* asArray = dynamic_cast<CChunkArray*>(array.get());
  ASSERT_NE(asArray, nullptr);
  // A chunk array made by tag owns its children, has growth step 4 and starts with no storage.
  EXPECT_EQ(asArray->ownsChildren, 1);
  EXPECT_EQ(asArray->growthStep, 4);
  EXPECT_EQ(asArray->capacity, 0);
}

TEST(ChunkRegistry, ALaterRegistrationOfATagChangesNothing) {
  // ARR already has a factory, so registering this zero-initialized node with a null-returning
  // factory must leave the lookup on the earlier node.
  TKZ5::ChunkFactoryNode node{};
  const TKZ5::ChunkFactoryNode* before = TKZ5::FindChunkFactory(MakeTag("ARR "));
  TKZ5::RegisterChunkFactory(&node, MakeTag("ARR "), []() -> CChunk* { return nullptr; });
  EXPECT_EQ(TKZ5::FindChunkFactory(MakeTag("ARR ")), before);
  std::unique_ptr<CChunk> array(TKZ5::CreateChunkByTag(MakeTag("ARR ")));
  EXPECT_NE(array, nullptr);
}

}  // namespace
}  // namespace tkz5_test
