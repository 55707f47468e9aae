/*
 * Tests for the codebook chunk, which holds five fixed tables. Each table is written as a 32-bit
 * dimension, that many 64-bit divisors, a 32-bit class count, and then class count times dimension
 * 64-bit values. Tests fill tables through SetupTable and compare WriteChunk bodies with bytes
 * laid out by ByteBuilder; reads go through ReadChunk on a chunk image. A failed read is expected
 * to leave every table empty, and a stream without a file is expected to refuse both directions.
 */
#include "voicedb/codebook.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "voicedb/chunk_bytes.h"

namespace {

using TKZ5::CCodebook;
using tkz::test::BodyOf;
using tkz::test::ByteBuilder;
using tkz::test::ChunkImage;
using tkz::test::ReadChunk;
using tkz::test::WriteChunk;

// An unused table is only a zero dimension and a zero class count, eight bytes in all.
ByteBuilder EmptyTable() {
  ByteBuilder table;
  table.I32(0).I32(0);
  return table;
}

// Five empty tables of eight bytes give the 40-byte body; the 48-byte chunk adds an eight-byte
// header that starts with the tag.
TEST(Codebook, EmptyCodebookBodyIsFortyBytes) {
  CCodebook codebook;
  const auto chunk = WriteChunk(codebook);
  ASSERT_EQ(chunk.size(), 48u);
  EXPECT_EQ(BodyOf(chunk), std::vector<uint8_t>(40, 0));
  EXPECT_EQ(std::vector<uint8_t>(chunk.begin(), chunk.begin() + 4),
            (std::vector<uint8_t>{'C', 'O', 'D', 'B'}));
}

// Table 2, with dimension 1 and three classes, takes 4 + 8 + 4 + 3 × 8 = 40 bytes, with two empty
// tables on each side of it.
TEST(Codebook, OneDimensionalClassesAreWrittenSorted) {
  CCodebook codebook;
  ASSERT_EQ(codebook.SetupTable(2, 1, 3), 0);
  codebook.tables[2].divisors[0] = 0.5;
  codebook.tables[2].Class(0)[0] = 3;
  codebook.tables[2].Class(1)[0] = 1;
  codebook.tables[2].Class(2)[0] = 2;

  ByteBuilder expected;
  expected.Bytes(EmptyTable().Get()).Bytes(EmptyTable().Get());
  // The classes were set as 3, 1, 2 but are expected on disk as 1, 2, 3.
  expected.I32(1).F64(0.5).I32(3).F64(1).F64(2).F64(3);
  expected.Bytes(EmptyTable().Get()).Bytes(EmptyTable().Get());
  EXPECT_EQ(BodyOf(WriteChunk(codebook)), expected.Get());
  // The sort is kept in memory.
  EXPECT_EQ(codebook.tables[2].Class(0)[0], 1);
  EXPECT_EQ(codebook.tables[2].Class(2)[0], 3);
}

// Two dimensions and three classes take 4 + 2 × 8 + 4 + 6 × 8 = 72 bytes, with the values kept in
// the order they were stored.
TEST(Codebook, TwoDimensionalTableOfThreeClassesTakesSeventyTwoBytes) {
  CCodebook codebook;
  ASSERT_EQ(codebook.SetupTable(0, 2, 3), 0);
  // Not sorted: only one-dimensional tables are.
  const double values[] = {5, 6, 1, 2, 3, 4};
  for (int i = 0; i < 6; ++i) {
    codebook.tables[0].classValues[i] = values[i];
  }
  ByteBuilder table;
  table.I32(2).F64(0).F64(0).I32(3);
  for (double v : values) {
    table.F64(v);
  }
  ASSERT_EQ(table.Get().size(), 72u);
  ByteBuilder expected;
  expected.Bytes(table.Get()).Bytes(EmptyTable().Get()).Bytes(EmptyTable().Get()).Bytes(EmptyTable().Get()).Bytes(EmptyTable().Get());
  EXPECT_EQ(BodyOf(WriteChunk(codebook)), expected.Get());
}

// Indexes 5 and -1 fall outside tables 0 to 4, so the call returns 1, and table 4, set up before,
// keeps its dimension 2 and one class.
TEST(Codebook, SetupTableOutsideTheFiveIsRefused) {
  CCodebook codebook;
  codebook.SetupTable(4, 2, 1);
  EXPECT_EQ(codebook.SetupTable(5, 3, 3), 1);
  EXPECT_EQ(codebook.SetupTable(-1, 3, 3), 1);
  EXPECT_EQ(codebook.tables[4].dimension, 2);
  EXPECT_EQ(codebook.tables[4].classCount, 1);
}

TEST(Codebook, ReleaseEmptiesTheTablesOfTheBits) {
  CCodebook codebook;
  for (int k = 0; k < 5; ++k) {
    codebook.SetupTable(k, k + 1, 2);
  }
  // Bits 1 and 3 of the mask select tables 1 and 3; the other tables keep what SetupTable gave
  // them.
  codebook.Release(0b01010);
  for (int k = 0; k < 5; ++k) {
    const bool released = k == 1 || k == 3;
    EXPECT_EQ(codebook.tables[k].dimension, released ? 0 : k + 1) << k;
    EXPECT_EQ(codebook.tables[k].classCount, released ? 0 : 2) << k;
    EXPECT_EQ(codebook.tables[k].classValues.empty(), released) << k;
  }
}

// The fixture covers a full table, an empty one, a single class, divisors with no classes, and
// classes with no values, because a dimension of 0 makes each class zero bytes wide.
TEST(Codebook, ReadsAFixtureLaidOutByHand) {
  ByteBuilder body;
  body.I32(2).F64(0.5).F64(2.0).I32(2).F64(1).F64(2).F64(3).F64(4);  // table 0
  body.I32(0).I32(0);                                                // table 1
  body.I32(1).F64(9).I32(1).F64(-7);                                 // table 2
  body.I32(3).F64(1).F64(1).F64(1).I32(0);                           // table 3: no classes
  body.I32(0).I32(4);                                                // table 4: classes of width 0
  CCodebook codebook;
  codebook.SetupTable(1, 4, 4);  // replaced by the read
  ASSERT_EQ(ReadChunk(codebook, ChunkImage("CODB", body)), 0);
  const auto& t0 = codebook.tables[0];
  EXPECT_EQ(t0.dimension, 2);
  EXPECT_EQ(t0.divisors, (std::vector<double>{0.5, 2.0}));
  EXPECT_EQ(t0.classCount, 2);
  EXPECT_EQ(t0.Class(1)[0], 3);
  EXPECT_EQ(t0.Class(1)[1], 4);
  EXPECT_EQ(codebook.tables[1].dimension, 0);
  EXPECT_TRUE(codebook.tables[1].divisors.empty());
  EXPECT_EQ(codebook.tables[2].Class(0)[0], -7);
  EXPECT_EQ(codebook.tables[3].divisors.size(), 3u);
  EXPECT_EQ(codebook.tables[3].classCount, 0);
  EXPECT_EQ(codebook.tables[4].classCount, 4);
  EXPECT_TRUE(codebook.tables[4].classValues.empty());
  // Written again it gives the same bytes.
  EXPECT_EQ(BodyOf(WriteChunk(codebook)), body.Get());
}

// Each body either claims more data than it holds or stops early, so the counts must be checked
// against the chunk before storage is sized from them. After every refusal even table 0, set up
// before the read, is expected to be empty.
TEST(Codebook, CorruptSizesAreRefusedBeforeAllocation) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
  };
  const Case cases[] = {
      {"huge dimension", ByteBuilder().I32(0x7fffffff).Get()},
      {"huge class count", ByteBuilder().I32(4).F64(1).F64(1).F64(1).F64(1).I32(0x7fffffff).Get()},
      {"class count past the chunk", ByteBuilder().I32(1).F64(1).I32(3).F64(1).F64(2).Get()},
      {"truncated before the last table", ByteBuilder().I32(0).I32(0).I32(0).I32(0).Get()},
      {"empty body", {}},
  };
  for (const Case& c : cases) {
    CCodebook codebook;
    codebook.SetupTable(0, 1, 1);
    EXPECT_NE(ReadChunk(codebook, ChunkImage("CODB", c.body)), 0) << c.what;
    for (const auto& table : codebook.tables) {
      EXPECT_EQ(table.dimension, 0) << c.what;
      EXPECT_TRUE(table.classValues.empty()) << c.what;
    }
  }
}

// A ChunkStream made from a null file makes both WriteBody and ReadBody return 1 without touching
// the tables.
TEST(Codebook, WithoutAFileNothingIsReadOrWritten) {
  CCodebook codebook;
  codebook.SetupTable(0, 2, 2);
  TKZ5::ChunkStream stream(nullptr, 0);
  EXPECT_EQ(codebook.WriteBody(stream), 1);
  EXPECT_EQ(codebook.ReadBody(stream), 1);
  EXPECT_EQ(codebook.tables[0].dimension, 2);
}

}  // namespace
