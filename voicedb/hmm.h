#pragma once

#include <cstdint>
#include <vector>

#include "base/chunks/chunk.h"

namespace TKZ5 {

class CCodebook;

// A hidden Markov model of one phoneme ("HMM "): N states, a transition matrix, initial state
// probabilities and, per observation stream, a table of emission values per state.
//
// Body: int32 N, int32 K, K int32 stream dimensions; when N > 0 the N x N transitions row by row, then
// for each stream with a dimension above 0 its N x dimension emissions row by row, then N initial
// probabilities. All values are doubles.
class CHMM : public CChunk {
 public:
  static constexpr uint32_t kTag = tkz::chunk::MakeTag("HMM ");

  // No states and no streams (the model the registry creates for a stored one).
  CHMM();
  CHMM(int32_t stateCount, int32_t streamCount, const int32_t* dimensions);
  // One stream per codebook table, each as wide as that table has classes.
  CHMM(int32_t stateCount, const CCodebook& codebook);
  ~CHMM() override = default;

  // Replaces the layout: every table made for the states, all values 0 and the first initial
  // probability 1. Negative counts are taken as 0.
  void SetLayout(int32_t stateCount, int32_t streamCount, const int32_t* dimensions);
  // All values 0, the first initial probability 1.
  void Reset();
  // Frees the emissions of stream k and sets its dimension to 0 (with states and a table only).
  void DropStream(int32_t k);
  // Frees every table and the dimensions; no states, no streams.
  void Clear();

  // 1 without a file, else 0.
  int WriteBody(ChunkStream& stream) override;
  // 1 without a file or when the stored layout does not fit the chunk (the model is then cleared).
  int ReadBody(ChunkStream& stream) override;

  // Values by index; the indexes must lie within the layout.
  double& Transition(int32_t from, int32_t to) { return transitions[Index(from, stateCount) + to]; }
  double Transition(int32_t from, int32_t to) const { return transitions[Index(from, stateCount) + to]; }
  double& Emission(int32_t stream, int32_t state, int32_t value) {
    return emissions[stream][Index(state, dimensions[stream]) + value];
  }
  double Emission(int32_t stream, int32_t state, int32_t value) const {
    return emissions[stream][Index(state, dimensions[stream]) + value];
  }

  int32_t stateCount = 0;
  int32_t streamCount = 0;
  std::vector<int32_t> dimensions;              // per stream; below 1: the stream has no table
  std::vector<double> transitions;              // stateCount x stateCount, row by row
  std::vector<std::vector<double>> emissions;   // per stream: stateCount x dimension, row by row
  std::vector<double> initial;                  // stateCount

 private:
  static size_t Index(int32_t row, int32_t width) {
    return static_cast<size_t>(row) * static_cast<size_t>(width > 0 ? width : 0);
  }
  void FillTables();
};

}  // namespace TKZ5
