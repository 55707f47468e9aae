#pragma once

// The five codebooks against which analysis frames are labelled: each frame receives, per codebook, the
// index of the nearest codeword (variance-weighted squared distance) of a small feature vector taken
// from its feature block, stored as the frame's five VQ labels.
//
//   NPW::CodebookSet books;                      // filled by the caller
//   frame.AssignVQLabels(&books, 0);             // labels, nothing freed
//   list.LabelFrames(&books);                    // every frame labelled, keeping only its labels
//
// Guarantees: a codebook with no dimension or no codewords, and a frame without its feature block,
// give the label -1; ties keep the lower codeword index.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace NPW {

struct CodebookSet {
  struct Table {
    int32_t dimension = 0;
    std::vector<double> variances;  // dimension divisors
    int32_t count = 0;
    std::vector<double> vectors;    // count x dimension values
    const double* Vector(int32_t k) const { return vectors.data() + static_cast<size_t>(k) * dimension; }
    // Whether the stored arrays hold what the dimension and count promise.
    bool IsWhole() const {
      return dimension > 0 && count > 0 && variances.size() >= static_cast<size_t>(dimension) &&
             vectors.size() >= static_cast<size_t>(dimension) * static_cast<size_t>(count);
    }
  };
  static constexpr int kTables = 5;
  Table tables[kTables];
};

}  // namespace NPW
