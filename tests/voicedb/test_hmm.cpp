/*
 * Tests for the hidden Markov model chunk. Its body holds the state count, the stream count and
 * one 32-bit dimension per stream. Then come the transitions, state by state and row by row; then,
 * for each stream with a positive dimension, that many values per state; and last the initial
 * probabilities. A model is built from counts or from a codebook, edited through Transition and
 * Emission, and cut back with DropStream, Reset and Clear. The last block checks that the chunk
 * registry makes codebooks and models from their tags, including a model nested in a chunk array.
 */
#include "voicedb/hmm.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "voicedb/chunk_bytes.h"
#include "voicedb/codebook.h"

namespace {

using TKZ5::CHMM;
using tkz::test::BodyOf;
using tkz::test::ByteBuilder;
using tkz::test::ChunkImage;
using tkz::test::ReadChunk;
using tkz::test::WriteChunk;

TEST(HMM, LayoutWithoutStreams) {
  // A new model has an all-zero transition matrix and starts with all probability on state 0.
  CHMM model(3, 0, nullptr);
  EXPECT_EQ(model.stateCount, 3);
  EXPECT_EQ(model.streamCount, 0);
  EXPECT_EQ(model.transitions, std::vector<double>(9, 0.0));
  EXPECT_EQ(model.initial, (std::vector<double>{1, 0, 0}));
}

// With no states the transition, emission and initial blocks are empty, so only the counts and
// dimensions remain.
TEST(HMM, BodyWithoutStatesHoldsOnlyTheCountsAndDimensions) {
  const int32_t dimensions[] = {4, 0, 2};
  CHMM model(0, 3, dimensions);
  ByteBuilder expected;
  expected.I32(0).I32(3).I32(4).I32(0).I32(2);
  EXPECT_EQ(BodyOf(WriteChunk(model)), expected.Get());
}

// Stream 1 has dimension 0 and so writes no values. Emission(0, 1, 0) means stream 0, state 1,
// value 0, so it is written second in that stream.
TEST(HMM, StreamsWithoutATableAddNothingToTheBody) {
  const int32_t dimensions[] = {1, 0};
  CHMM model(2, 2, dimensions);
  model.Transition(0, 1) = 0.25;
  model.Transition(1, 0) = 0.75;
  model.Emission(0, 1, 0) = 0.5;
  ByteBuilder expected;
  expected.I32(2).I32(2).I32(1).I32(0);
  expected.F64(0).F64(0.25).F64(0.75).F64(0);  // transitions, row by row
  expected.F64(0).F64(0.5);                    // stream 0: one value per state
  expected.F64(1).F64(0);                      // initial probabilities
  const auto chunk = WriteChunk(model);
  EXPECT_EQ(BodyOf(chunk), expected.Get());
  // The tag is padded with a space to four bytes.
  EXPECT_EQ(std::vector<uint8_t>(chunk.begin(), chunk.begin() + 4), (std::vector<uint8_t>{'H', 'M', 'M', ' '}));
}

// The dimensions are 2, -1 and 1. Stream 0 takes two values per state (1, 2 and then 3, 4), the
// negative stream takes none, and stream 2 takes one per state (5, 6).
TEST(HMM, ReadsAFixtureLaidOutByHand) {
  ByteBuilder body;
  body.I32(2).I32(3).I32(2).I32(-1).I32(1);
  body.F64(0.9).F64(0.1).F64(0.2).F64(0.8);  // transitions
  body.F64(1).F64(2).F64(3).F64(4);          // stream 0, two values per state
  body.F64(5).F64(6);                        // stream 2, one value per state
  body.F64(0.6).F64(0.4);                    // initial
  CHMM model;
  ASSERT_EQ(ReadChunk(model, ChunkImage("HMM ", body)), 0);
  EXPECT_EQ(model.stateCount, 2);
  EXPECT_EQ(model.dimensions, (std::vector<int32_t>{2, -1, 1}));
  EXPECT_EQ(model.Transition(1, 0), 0.2);
  EXPECT_EQ(model.Emission(0, 1, 1), 4);
  EXPECT_TRUE(model.emissions[1].empty());
  EXPECT_EQ(model.Emission(2, 1, 0), 6);
  EXPECT_EQ(model.initial, (std::vector<double>{0.6, 0.4}));
  EXPECT_EQ(BodyOf(WriteChunk(model)), body.Get());
}

// Each case must be caught before storage is sized from the counts, and a model that had two
// states must end with none.
TEST(HMM, CorruptLayoutsAreRefusedAndLeaveTheModelEmpty) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
  };
  const Case cases[] = {
      {"huge state count", ByteBuilder().I32(0x7fffffff).I32(0).Get()},
      {"huge stream count", ByteBuilder().I32(1).I32(0x40000000).Get()},
      {"huge dimension", ByteBuilder().I32(1).I32(1).I32(0x7fffffff).F64(0).F64(0).Get()},
      {"negative state count", ByteBuilder().I32(-2).I32(0).Get()},
      {"tables cut short", ByteBuilder().I32(2).I32(0).F64(0).F64(0).F64(0).Get()},
      {"empty body", {}},
  };
  for (const Case& c : cases) {
    CHMM model(2, 0, nullptr);
    EXPECT_NE(ReadChunk(model, ChunkImage("HMM ", c.body)), 0) << c.what;
    EXPECT_EQ(model.stateCount, 0) << c.what;
    EXPECT_TRUE(model.transitions.empty()) << c.what;
  }
}

// Each of the five codebook tables becomes one stream whose dimension is that table's class count.
// Table 0, with 8 classes, gives 4 × 8 = 32 emission values.
TEST(HMM, ModelFromACodebookHasOneStreamPerTable) {
  TKZ5::CCodebook codebook;
  codebook.SetupTable(0, 3, 8);
  codebook.SetupTable(3, 1, 2);
  CHMM model(4, codebook);
  EXPECT_EQ(model.streamCount, 5);
  EXPECT_EQ(model.dimensions, (std::vector<int32_t>{8, 0, 0, 2, 0}));
  EXPECT_EQ(model.emissions[0].size(), 32u);
  EXPECT_EQ(model.emissions[3].size(), 8u);
}

// DropStream zeroes one stream's dimension and values, and an out-of-range index is ignored. Reset
// restores the starting probabilities, and Clear empties everything.
TEST(HMM, DropResetAndClear) {
  const int32_t dimensions[] = {2, 3};
  CHMM model(2, 2, dimensions);
  model.Transition(0, 0) = 5;
  model.Emission(1, 0, 2) = 7;
  model.initial[1] = 3;
  model.DropStream(1);
  EXPECT_EQ(model.dimensions[1], 0);
  EXPECT_TRUE(model.emissions[1].empty());
  model.DropStream(7);  // no such stream
  model.Reset();
  EXPECT_EQ(model.Transition(0, 0), 0);
  EXPECT_EQ(model.initial, (std::vector<double>{1, 0}));
  model.Clear();
  EXPECT_EQ(model.stateCount, 0);
  EXPECT_EQ(model.streamCount, 0);
  EXPECT_TRUE(model.dimensions.empty());

  CHMM stateless(0, 2, dimensions);
  stateless.DropStream(0);
  EXPECT_EQ(stateless.dimensions[0], 2);  // only a model with states drops a stream
}

}  // namespace

namespace {

// Only the codebook and model tags create objects; the two other tags give null.
TEST(VoicedbChunkTags, CodebookAndModelAreCreatedByTagButNotesAreNot) {
  std::unique_ptr<TKZ5::CChunk> codebook(TKZ5::CreateChunkByTag(TKZ5::MakeTag("CODB")));
  std::unique_ptr<TKZ5::CChunk> model(TKZ5::CreateChunkByTag(TKZ5::MakeTag("HMM ")));
  EXPECT_NE(dynamic_cast<TKZ5::CCodebook*>(codebook.get()), nullptr);
  ASSERT_NE(dynamic_cast<CHMM*>(model.get()), nullptr);
  EXPECT_EQ(static_cast<CHMM*>(model.get())->stateCount, 0);
  EXPECT_EQ(TKZ5::CreateChunkByTag(TKZ5::MakeTag("SCNA")), nullptr);
  EXPECT_EQ(TKZ5::CreateChunkByTag(TKZ5::MakeTag("SCNT")), nullptr);
}

// The array body is two zero words, a child count, the child's name, and then the child's chunk
// image, which the registry turns into a CHMM by its tag. The child has one state and one stream
// of dimension 1 holding 0.5.
TEST(VoicedbChunkTags, ModelInsideAnArrayIsReadThroughTheRegistry) {
  const std::vector<uint8_t> model =
      ChunkImage("HMM ", ByteBuilder().I32(1).I32(1).I32(1).F64(1).F64(0.5).F64(1).Get());
  ByteBuilder array;
  array.I32(0).I32(0).U32(1).String("aa").Bytes(model);  // separate 0, placeholder 0, one child
  TKZ5::CChunkArray root;
  ASSERT_EQ(tkz::test::ReadChunk(root, ChunkImage("ARR ", array)), 0);
  ASSERT_EQ(root.GetChildCount(), 1);
  auto* read = dynamic_cast<CHMM*>(root.GetChild(0));
  ASSERT_NE(read, nullptr);
  EXPECT_STREQ(read->GetName(), "aa");
  EXPECT_EQ(read->Emission(0, 0, 0), 0.5);
}

}  // namespace
