#pragma once

// The five codebooks against which analysis frames are labelled: each frame receives, per codebook, the
// index of the nearest codeword (variance-weighted squared distance) of a small feature vector taken
// from its feature block, stored as the frame's five VQ labels.
//
//   NPW::CodebookSet books;                      // filled by the caller
//   books.tables[0].dimension = 1; books.tables[0].divisors = {4.0};
//   books.tables[0].classCount = 2; books.tables[0].classValues = {1.0, 5.0};
//   frame.AssignVQLabels(&books, 0);             // labels, nothing freed
//   list.LabelFrames(&books);                    // every frame labelled, keeping only its labels
//
// The set is a chunk object of the analysis family (its chunk part is not read) followed by five vector
// tables, each a dimension, its divisors (variances), a class count and the class vectors: the layout
// of the engine family's codebook chunk, whose table type it shares.
//
// Guarantees: a codebook with no dimension or no codewords, and a frame without its feature block,
// give the label -1; ties keep the lower codeword index.

#include <cstdint>

#include "npw/base/chunk.h"
#include "sms/codebook_table.h"

namespace NPW {

class CodebookSet : public CChunk {
 public:
  using Table = tkz::sms::CodebookTable;
  static constexpr int kTables = 5;

  CodebookSet() : CChunk(MakeTag("CODB")) {}

  Table tables[kTables];
};

}  // namespace NPW
