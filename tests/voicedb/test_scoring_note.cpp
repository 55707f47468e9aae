/*
 * Checks how scoring notes and note arrays read and write their chunk bodies. A note is a
 * length-prefixed text, two doubles and an int; an array is a count followed by each note as a
 * whole tagged chunk. Byte-built fixtures are compared with the writer's output.
 */
#include "voicedb/scoring_note.h"

#include <gtest/gtest.h>

#include <vector>

#include "voicedb/chunk_bytes.h"

namespace {

using TKZ5::CScoringNote;
using TKZ5::CScoringNoteArray;
using tkz::test::BodyOf;
using tkz::test::ByteBuilder;
using tkz::test::ChunkImage;
using tkz::test::ReadChunk;
using tkz::test::WriteChunk;

TEST(ScoringNote, NoteWithoutTextWritesALengthOfZero) {
  // A null text is written as length zero with no text bytes after it.
  CScoringNote note(nullptr, 1.5, -2.0, 7);
  ByteBuilder expected;
  expected.U32(0).F64(1.5).F64(-2.0).I32(7);
  EXPECT_EQ(BodyOf(WriteChunk(note)), expected.Get());
}

TEST(ScoringNote, ReadsAFixtureWithText) {
  CScoringNote note;
  ASSERT_EQ(ReadChunk(note, ChunkImage("SCNT", ByteBuilder().String("la").F64(0.25).F64(3).I32(-4))), 0);
  EXPECT_STREQ(note.GetText(), "la");
  EXPECT_EQ(note.valueA, 0.25);
  EXPECT_EQ(note.valueB, 3);
  EXPECT_EQ(note.number, -4);
}

TEST(ScoringNote, ArrayWithoutNotesIsFourBytes) {
  CScoringNoteArray notes;
  EXPECT_EQ(BodyOf(WriteChunk(notes)), ByteBuilder().I32(0).Get());
}

TEST(ScoringNote, ArrayStoresEachNoteAsAWholeChunk) {
  const auto first = ChunkImage("SCNT", ByteBuilder().String("a").F64(1).F64(2).I32(3));
  // Length zero here makes this note's text read back as null.
  const auto second = ChunkImage("SCNT", ByteBuilder().U32(0).F64(4).F64(5).I32(6));
  ByteBuilder body;
  body.I32(2).Bytes(first).Bytes(second);

  CScoringNoteArray notes;
  ASSERT_EQ(ReadChunk(notes, ChunkImage("SCNA", body)), 0);
  ASSERT_EQ(notes.GetCount(), 2);
  EXPECT_STREQ(notes.GetNote(0)->GetText(), "a");
  EXPECT_EQ(notes.GetNote(1)->GetText(), nullptr);
  EXPECT_EQ(notes.GetNote(1)->number, 6);
  EXPECT_EQ(notes.GetNote(2), nullptr);
  EXPECT_EQ(BodyOf(WriteChunk(notes)), body.Get());
}

TEST(ScoringNote, CorruptArraysAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
  };
  const auto note = ChunkImage("SCNT", ByteBuilder().U32(0).F64(1).F64(2).I32(3));
  // Each body claims more than it holds: a count of 0x7fffffff or 2 with one note present, or a
  // 1000-byte text in a note holding one double.
  const Case cases[] = {
      {"huge count", ByteBuilder().I32(0x7fffffff).Bytes(note).Get()},
      {"count above the notes", ByteBuilder().I32(2).Bytes(note).Get()},
      {"text past the note", ByteBuilder().I32(1).Bytes(ChunkImage("SCNT", ByteBuilder().U32(1000).F64(1))).Get()},
  };
  for (const Case& c : cases) {
    CScoringNoteArray notes;
    // A refused read may keep at most the one note actually present.
    EXPECT_NE(ReadChunk(notes, ChunkImage("SCNA", c.body)), 0) << c.what;
    EXPECT_LE(notes.GetCount(), 1) << c.what;
  }
}

}  // namespace
