// Corrupt, truncated and oversized chunk files: every case ends with a clear status, reads nothing
// past the file or the enclosing chunk, and keeps no half-read child in the tree.

#include <gtest/gtest.h>

#include <vector>

#include "base/chunks/chunk.h"
#include "chunk_test_support.h"
#include "support/byte_builder.h"

namespace tkz5_test {
namespace {

using tkz::test::ByteBuilder;
using tkz::test::MemoryFile;
using TKZ5::CChunkArray;
using TKZ5::ChunkStream;

struct BadArrayCase {
  const char* what;
  std::vector<uint8_t> bytes;
  int childrenKept;
  int status;
};

// An array of one good child followed by the given child image; the array size covers all bytes
// unless `arraySize` says otherwise.
std::vector<uint8_t> ArrayWithSecondChild(const ByteBuilder& second, uint32_t arraySize = 0) {
  ByteBuilder b;
  b.Tag("ARR ").U32(0).I32(0).I32(0).U32(2);
  b.String("good").Tag("TVAL").U32(12).U32(1);
  b.Bytes(second.Get());
  b.PatchU32(4, arraySize != 0 ? arraySize : static_cast<uint32_t>(b.Size()));
  return b.Take();
}

TEST(ChunkBadInput, ArraysKeepOnlyWholeChildren) {
  const std::vector<BadArrayCase> cases = {
      {"size below a header", ArrayWithSecondChild(ByteBuilder().String("bad").Tag("TVAL").U32(4).U32(2)), 1, 1},
      {"size past the parent", ArrayWithSecondChild(ByteBuilder().String("bad").Tag("TVAL").U32(400).U32(2)), 1, 1},
      {"name past the parent", ArrayWithSecondChild(ByteBuilder().U32(1000).Chars("bad")), 1, 1},
      {"body count past the chunk",
       ArrayWithSecondChild(ByteBuilder().String("bad").Tag("TLST").U32(16).U32(1000).U32(5)), 1, 1},
      {"truncated child header", ArrayWithSecondChild(ByteBuilder().String("bad").Tag("TV")), 1, 1},
      {"unknown child is stepped over", ArrayWithSecondChild(ByteBuilder().String("odd").Tag("ZZZZ").U32(8)), 1, 0},
  };
  for (const auto& c : cases) {
    MemoryFile file(c.bytes);
    ChunkStream stream(file.get(), 0);
    CChunkArray array;
    EXPECT_EQ(array.Read(stream), c.status) << c.what;
    EXPECT_EQ(array.count, c.childrenKept) << c.what;
  }
}

TEST(ChunkBadInput, RootSizePastTheFileIsRefused) {
  MemoryFile file(ByteBuilder().Tag("TVAL").U32(1 << 30).U32(3).Take());
  ChunkStream stream(file.get(), 0);
  ValueChunk chunk(9);
  EXPECT_EQ(chunk.Read(stream), 1);
  EXPECT_EQ(chunk.value, 9u);
  // The same stream reads a sound chunk afterwards.
  MemoryFile good(ByteBuilder().Tag("TVAL").U32(12).U32(3).Take());
  ChunkStream goodStream(good.get(), 0);
  EXPECT_EQ(chunk.Read(goodStream), 0);
  EXPECT_EQ(chunk.value, 3u);
}

TEST(ChunkBadInput, HugeStoredCountsEndQuickly) {
  ByteBuilder b;
  b.Tag("ARR ").U32(24).I32(0).I32(0).U32(0xFFFFFFFF).U32(0);
  MemoryFile file(b.Take());
  ChunkStream stream(file.get(), 0);
  CChunkArray array;
  EXPECT_EQ(array.Read(stream), 1);
  EXPECT_EQ(array.count, 0);

  ByteBuilder indexed;
  indexed.I64(0).Tag("ARR ").U32(0).I32(0).I32(1).U32(0x7FFFFFFF);
  MemoryFile indexedFile(indexed.Take());
  ChunkStream indexedStream(indexedFile.get(), 0);
  indexedStream.indexed = 1;
  CChunkArray placeholders;
  EXPECT_EQ(placeholders.Read(indexedStream), 1);
  EXPECT_EQ(placeholders.count, 0);
}

TEST(ChunkBadInput, UnknownTagInAnIndexEndsTheRead) {
  ByteBuilder b;
  b.I64(0).Tag("ARR ").U32(0).I32(0).I32(0).U32(2);
  b.I64(100).Tag("TVAL").U32(12).U32(4).String("known");
  b.I64(200).Tag("ZZZZ").U32(12).U32(4).String("unknown");
  b.String("root");
  MemoryFile file(b.Take());
  ChunkStream stream(file.get(), 0);
  stream.indexed = 1;
  CChunkArray array;
  EXPECT_EQ(array.Read(stream), 1);
  EXPECT_EQ(array.count, 1);
}

}  // namespace
}  // namespace tkz5_test

namespace tkz5_test {
namespace {

// Arrays nested far deeper than any real tree: refused instead of recursing without bound.
TEST(ChunkBadInput, NestingDeeperThanAnyTreeIsRefused) {
  const int depth = 5000;
  std::vector<size_t> sizeAt;
  ByteBuilder b;
  for (int i = 0; i < depth; ++i) {
    sizeAt.push_back(b.Size() + 4);
    b.Tag("ARR ").U32(0).I32(0).I32(0).U32(1).U32(0);  // one child with an empty name
  }
  for (int i = 0; i < depth; ++i) {
    b.PatchU32(sizeAt[i], static_cast<uint32_t>(b.Size() - (sizeAt[i] - 4)));
  }
  MemoryFile file(b.Take());
  ChunkStream stream(file.get(), 0);
  CChunkArray array;
  EXPECT_EQ(array.Read(stream), 1);
  // A tree nested to a reasonable depth still reads.
  ByteBuilder shallow;
  std::vector<size_t> at;
  for (int i = 0; i < 20; ++i) {
    at.push_back(shallow.Size() + 4);
    shallow.Tag("ARR ").U32(0).I32(0).I32(0).U32(i < 19 ? 1 : 0);
    if (i < 19) shallow.U32(0);
  }
  for (size_t i = 0; i < at.size(); ++i) shallow.PatchU32(at[i], static_cast<uint32_t>(shallow.Size() - (at[i] - 4)));
  MemoryFile shallowFile(shallow.Take());
  ChunkStream shallowStream(shallowFile.get(), 0);
  CChunkArray tree;
  EXPECT_EQ(tree.Read(shallowStream), 0);
  EXPECT_EQ(tree.count, 1);
}

}  // namespace
}  // namespace tkz5_test

namespace tkz5_test {
namespace {

// Engine-side lengths are unsigned: a length with the top bit set is a length past any chunk, not
// an absent name, so it ends the read instead of being taken as "no name".
TEST(ChunkBadInput, LengthsWithTheTopBitSetRunPastTheChunk) {
  {
    ByteBuilder second;
    second.U32(0x80000000u).Tag("TVAL").U32(12).U32(2);
    MemoryFile file(ArrayWithSecondChild(second));
    ChunkStream stream(file.get(), 0);
    CChunkArray array;
    EXPECT_EQ(array.Read(stream), 1);
    EXPECT_EQ(array.count, 1);
  }
  {
    MemoryFile file(ByteBuilder().U32(0xFFFFFFFFu).Chars("abc").Take());
    ChunkStream stream(file.get(), 0);
    char buffer[8] = "kept";
    stream.ReadString(buffer, sizeof buffer);
    EXPECT_TRUE(stream.HasFailed());
    EXPECT_STREQ(buffer, "kept");
  }
  {
    MemoryFile file(ByteBuilder().U32(0x80000003u).Chars("abc").Take());
    ChunkStream stream(file.get(), 0);
    TKZ5::CChunk chunk;
    chunk.ReadName(stream);
    EXPECT_TRUE(stream.HasFailed());
    EXPECT_STREQ(chunk.GetName(), "default");
  }
}

// A placeholder is copied only from a source that really holds its chunk: otherwise the streamed
// write refuses before writing anything.
TEST(ChunkBadInput, PlaceholderSourcesThatCannotSupplyTheChunkAreRefused) {
  ChunkStream noFile;
  // An indexed source whose entry at the placeholder's offset points past the source's end.
  MemoryFile indexedBytes(ByteBuilder().I64(1000).Tag("TVAL").U32(16).U32(1).U32(2).U32(3).Take());
  ChunkStream indexed(indexedBytes.get(), 0);
  indexed.indexed = 1;
  const struct {
    const char* what;
    ChunkStream* source;
  } cases[] = {{"source without a file", &noFile}, {"indexed entry past the source end", &indexed}};
  for (const auto& c : cases) {
    CChunkArray array;
    auto* stub = new TKZ5::CEmptyChunk;
    stub->offset = 0;
    array.AddChild(stub);
    array.sourceStream = c.source;
    int result = 0;
    const auto bytes = WriteToBytes(array, false, &result);
    EXPECT_EQ(result, 1) << c.what;
    EXPECT_TRUE(bytes.empty()) << c.what;
  }
}

}  // namespace
}  // namespace tkz5_test
