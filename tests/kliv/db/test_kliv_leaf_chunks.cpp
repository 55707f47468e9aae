// The four leaf chunks of a compact KLIV database, byte for byte against their layouts: the flags word,
// payloads that read back exactly, a second read replacing the first, and counts that cannot be there.

#include "kliv/db/kliv_leaf_chunks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "kliv/db/kliv_images.h"
#include "support/byte_builder.h"

namespace kliv_test {
namespace {

using tkz::test::ByteBuilder;
using tkz::test::MemoryFile;

// Writes the chunk through a ChunkStream over an anonymous temporary file, then returns every byte
// written; closing the file removes it.
Bytes WriteChunk(NPW::CChunk& chunk) {
  FILE* file = std::tmpfile();
  NPW::ChunkStream stream(file, 0);
  chunk.Write(stream);
  Bytes bytes = tkz::test::ReadAll(file);
  std::fclose(file);
  return bytes;
}

// Reads a chunk from an in-memory image starting at offset 0 and returns the chunk's own Read
// status: 0 for success, 1 for corrupt in these tests.
template <class Chunk>
int ReadChunk(Chunk& chunk, const Bytes& bytes) {
  MemoryFile file(bytes);
  NPW::ChunkStream stream(file.get(), 0);
  return chunk.Read(stream);
}

TEST(KlivLeafChunks, NewChunksCarryTheirTagsNamesAndPayloadFlag) {
  NPW::CDBKLIVConfig config;
  NPW::CDBKLIVKeywords keywords;
  NPW::CDBKLIVPhmap phmap;
  NPW::CDBKLIVBaseline baseline;
  EXPECT_EQ(tkz::chunk::TagText(config.tag), "DCFG");
  EXPECT_STREQ(config.GetName(), "config");
  EXPECT_STREQ(keywords.GetName(), "keywords");
  EXPECT_STREQ(phmap.GetName(), "phmap");
  EXPECT_STREQ(baseline.GetName(), "baseline");
  // New config and baseline chunks start with flags 1, the payload bit, so a fresh chunk writes
  // its payload. CreateChunkByTag builds a chunk carrying each of the four leaf tags.
  EXPECT_EQ(config.flags, 1u);
  EXPECT_EQ(baseline.flags, 1u);
  for (uint32_t tag : {NPW::MakeTag("DCFG"), NPW::MakeTag("DKEY"), NPW::MakeTag("DPHM"), NPW::MakeTag("DBLN")}) {
    std::unique_ptr<NPW::CChunk> made(NPW::CreateChunkByTag(tag));
    ASSERT_NE(made, nullptr) << tkz::chunk::TagText(tag);
    EXPECT_EQ(made->tag, tag);
  }
}

// Without bit 0 in the flags no payload is read or written. The values set afterwards are ignored,
// and the chunk is the 12-byte image.
TEST(KlivLeafChunks, ConfigWithoutPayloadFlagIsTwelveBytesAndEmpty) {
  NPW::CDBKLIVConfig config;
  ASSERT_EQ(ReadChunk(config, ConfigChunk({}, 0)), 0);
  EXPECT_TRUE(config.values.empty());
  EXPECT_EQ(config.flags, 0u);
  config.values = {1.0f, 2.0f};  // ignored without bit 0
  EXPECT_EQ(WriteChunk(config), ConfigChunk({}, 0));
  EXPECT_EQ(WriteChunk(config).size(), 12u);
  // Bits other than bit 0 are kept as read.
  ASSERT_EQ(ReadChunk(config, ConfigChunk({3.5f}, 0x81)), 0);
  EXPECT_EQ(config.flags, 0x81u);
  EXPECT_EQ(config.values, (std::vector<float>{3.5f}));
  EXPECT_EQ(WriteChunk(config), ConfigChunk({3.5f}, 0x81));
}

TEST(KlivLeafChunks, PayloadsReadBackByteForByte) {
  const Bytes config = ConfigChunk({0.1f, -2.5f, 1e30f});
  const Bytes keywords = KeywordsChunk("vibrato soft");
  // Each phmap entry is a list of strings, a name and its aliases. It may hold an empty string,
  // only a name, or no strings at all.
  const Bytes phmap = PhmapChunk({{"a", "aa", ""}, {"i"}, {}});
  // Flags 1, count 2, then three floats per point; the checks below read time as a point's first
  // float and f0 as its third.
  const Bytes baseline = Leaf("DBLN", ByteBuilder().U32(1).U32(2).F32(0.0f).F32(7.0f).F32(220.0f).F32(0.01f).F32(0.0f)
                                          .F32(-1.0f).Take());
  NPW::CDBKLIVConfig c;
  NPW::CDBKLIVKeywords k;
  NPW::CDBKLIVPhmap p;
  NPW::CDBKLIVBaseline l;
  ASSERT_EQ(ReadChunk(c, config), 0);
  ASSERT_EQ(ReadChunk(k, keywords), 0);
  ASSERT_EQ(ReadChunk(p, phmap), 0);
  ASSERT_EQ(ReadChunk(l, baseline), 0);
  EXPECT_EQ(c.values, (std::vector<float>{0.1f, -2.5f, 1e30f}));
  EXPECT_EQ(k.text, "vibrato soft");
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.entries[0], (std::vector<std::string>{"a", "aa", ""}));
  EXPECT_EQ(p.entries[1], (std::vector<std::string>{"i"}));  // a name without aliases
  EXPECT_TRUE(p.entries[2].empty());                           // m = 0
  ASSERT_EQ(l.points.size(), 2u);
  EXPECT_EQ(l.points[0].f0, 220.0f);
  EXPECT_EQ(l.points[1].time, 0.01f);
  EXPECT_EQ(l.points[1].f0, -1.0f);
  // Written back: the same bytes, an empty string as length 0 with no characters.
  EXPECT_EQ(WriteChunk(c), config);
  EXPECT_EQ(WriteChunk(k), keywords);
  EXPECT_EQ(WriteChunk(p), phmap);
  EXPECT_EQ(WriteChunk(l), baseline);
}

TEST(KlivLeafChunks, EmptyTextsAndSecondReadsReplaceThePayload) {
  NPW::CDBKLIVKeywords k;
  ASSERT_EQ(ReadChunk(k, KeywordsChunk("first")), 0);
  // Each read replaces the previous payload rather than adding to it: a second empty keywords read
  // leaves "".
  ASSERT_EQ(ReadChunk(k, KeywordsChunk("")), 0);
  EXPECT_EQ(k.text, "");
  // A length stored as a negative number is no text either.
  ASSERT_EQ(ReadChunk(k, Leaf("DKEY", ByteBuilder().U32(1).U32(0xFFFFFFFFu).Take())), 0);
  EXPECT_EQ(k.text, "");

  NPW::CDBKLIVConfig c;
  ASSERT_EQ(ReadChunk(c, ConfigChunk({1, 2, 3})), 0);
  ASSERT_EQ(ReadChunk(c, ConfigChunk({4})), 0);
  EXPECT_EQ(c.values, (std::vector<float>{4}));
  NPW::CDBKLIVPhmap p;
  ASSERT_EQ(ReadChunk(p, PhmapChunk({{"a", "b"}, {"c"}})), 0);
  ASSERT_EQ(ReadChunk(p, PhmapChunk({{"d"}})), 0);
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0][0], "d");
}

TEST(KlivLeafChunks, CountsLargerThanTheChunkAreCorrupt) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Each image states a count or length the remaining bytes cannot hold. This includes a config
  // count near 2^32, whose size in bytes does not fit 32 bits. "flags cut" has two bytes where the
  // flags word should be.
  const Case cases[] = {
      {"config count", Leaf("DCFG", ByteBuilder().U32(1).U32(3).F32(1).F32(2).Take())},
      {"config count near 2^32", Leaf("DCFG", ByteBuilder().U32(1).U32(0xFFFFFFF0u).Take())},
      {"keyword length", Leaf("DKEY", ByteBuilder().U32(1).U32(10).Chars("abc").Take())},
      {"phmap entries", Leaf("DPHM", ByteBuilder().U32(1).U32(1000000).Take())},
      {"phmap strings", Leaf("DPHM", ByteBuilder().U32(1).U32(1).U32(0x7FFFFFFFu).Take())},
      {"phmap string length", Leaf("DPHM", ByteBuilder().U32(1).U32(1).U32(1).U32(50).Chars("ab").Take())},
      {"baseline count", Leaf("DBLN", ByteBuilder().U32(1).U32(2).F32(0).F32(0).F32(0).Take())},
      {"flags cut", Leaf("DBLN", ByteBuilder().U16(1).Take())},
  };
  for (const Case& c : cases) {
    uint32_t tag = 0;
    // The tag is copied from the image's first four bytes, so each case is read by the chunk type
    // its own tag makes, and must report 1.
    std::memcpy(&tag, c.bytes.data(), 4);
    std::unique_ptr<NPW::CChunk> chunk(NPW::CreateChunkByTag(tag));
    ASSERT_NE(chunk, nullptr) << c.what;
    EXPECT_EQ(ReadChunk(*chunk, c.bytes), 1) << c.what;
  }
}

}  // namespace
}  // namespace kliv_test
