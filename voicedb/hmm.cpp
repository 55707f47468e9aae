/*
 * Holds a hidden Markov model as flat tables sized by a state count and per-stream dimensions, and
 * stores it as a chunk. SetLayout clears the model and calls FillTables to size the transitions
 * (states × states), one emission table per stream (states × dimension) and the initial
 * probabilities. ReadBody checks the stored counts against the bytes left, then calls SetLayout
 * and reads the tables in the order WriteBody writes them.
 */
#include "voicedb/hmm.h"

#include <algorithm>
#include <new>

#include "voicedb/codebook.h"
#include "voicedb/double_block.h"

namespace TKZ5 {

CHMM::CHMM() : CChunk(kTag) {}

CHMM::CHMM(int32_t stateCount, int32_t streamCount, const int32_t* dimensions) : CChunk(kTag) {
  SetLayout(stateCount, streamCount, dimensions);
}

// One stream per codebook table, each as wide as that table's class count.
CHMM::CHMM(int32_t stateCount, const CCodebook& codebook) : CChunk(kTag) {
  int32_t widths[CCodebook::kTableCount];
  for (int k = 0; k < CCodebook::kTableCount; ++k) {
    widths[k] = codebook.tables[k].classCount;
  }
  SetLayout(stateCount, CCodebook::kTableCount, widths);
}

void CHMM::SetLayout(int32_t states, int32_t streams, const int32_t* streamDimensions) {
  Clear();
  // Negative counts become 0; the given array must hold at least `streams` dimensions.
  stateCount = std::max(states, 0);
  streamCount = std::max(streams, 0);
  dimensions.assign(static_cast<size_t>(streamCount), 0);
  if (streamDimensions != nullptr) {
    std::copy_n(streamDimensions, streamCount, dimensions.begin());
  }
  FillTables();
}

void CHMM::FillTables() {
  const size_t states = static_cast<size_t>(stateCount);
  transitions.assign(states * states, 0.0);
  emissions.assign(static_cast<size_t>(streamCount), {});
  for (int32_t k = 0; k < streamCount; ++k) {
    // A stream of dimension 0 or less keeps an empty emission table and takes no bytes in the
    // body.
    if (dimensions[k] > 0) {
      emissions[k].assign(states * static_cast<size_t>(dimensions[k]), 0.0);
    }
  }
  initial.assign(states, 0.0);
  if (!initial.empty()) {
    // The first state starts with probability 1 and every other state with 0.
    initial[0] = 1.0;
  }
}

void CHMM::Reset() {
  std::fill(transitions.begin(), transitions.end(), 0.0);
  for (std::vector<double>& table : emissions) {
    std::fill(table.begin(), table.end(), 0.0);
  }
  std::fill(initial.begin(), initial.end(), 0.0);
  if (!initial.empty()) {
    initial[0] = 1.0;
  }
}

void CHMM::DropStream(int32_t k) {
  // Only a stream with a positive width on a model with states is dropped. Dimension 0 then makes
  // writing and reading skip its table.
  if (stateCount > 0 && k >= 0 && k < streamCount && dimensions[k] >= 1) {
    emissions[k].clear();
    emissions[k].shrink_to_fit();
    dimensions[k] = 0;
  }
}

void CHMM::Clear() {
  stateCount = 0;
  streamCount = 0;
  dimensions.clear();
  transitions.clear();
  emissions.clear();
  initial.clear();
}

int CHMM::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) {
    return 1;
  }
  stream.Write32(stateCount);
  stream.Write32(streamCount);
  for (int32_t dimension : dimensions) {
    stream.Write32(dimension);
  }
  // With no states, every table is empty, and ReadBody then reads no doubles either.
  if (stateCount > 0) {
    WriteDoubleBlock(stream, transitions);
    for (int32_t k = 0; k < streamCount; ++k) {
      if (dimensions[k] > 0) {
        WriteDoubleBlock(stream, emissions[k]);
      }
    }
    WriteDoubleBlock(stream, initial);
  }
  return 0;
}

int CHMM::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) {
    return 1;
  }
  Clear();
  int32_t states = 0;
  int32_t streams = 0;
  if (stream.Read32(states) != sizeof states || stream.Read32(streams) != sizeof streams) {
    return 1;
  }
  // Every count is checked against what the chunk still holds before a table is made for it.
  if (states < 0 || streams < 0 || static_cast<uint64_t>(streams) > stream.Remaining() / sizeof(int32_t)) {
    stream.MarkFailed();
    return 1;
  }
  std::vector<int32_t> streamDimensions(static_cast<size_t>(streams));
  if (streams > 0 &&
      stream.ReadBytes(streamDimensions.data(), streamDimensions.size() * sizeof(int32_t)) !=
          streamDimensions.size() * sizeof(int32_t)) {
    return 1;
  }
  if (states > 0) {
    // Values per state: a transition row, every stream's emission row and one initial probability.
    uint64_t valuesPerState = static_cast<uint64_t>(states) + 1;
    for (int32_t dimension : streamDimensions) {
      if (dimension > 0) {
        valuesPerState += static_cast<uint64_t>(dimension);
      }
    }
    const uint64_t available = stream.Remaining() / sizeof(double);
    // The second test checks states * valuesPerState <= available without multiplying. Two states
    // and one stream of dimension 3 give 6 values per state: 12 doubles, or 96 bytes.
    if (valuesPerState > available || static_cast<uint64_t>(states) > available / valuesPerState) {
      stream.MarkFailed();
      return 1;
    }
  }
  SetLayout(states, streams, streamDimensions.data());
  bool complete = ReadDoubleBlock(stream, transitions);
  for (int32_t k = 0; complete && k < streamCount; ++k) {
    complete = ReadDoubleBlock(stream, emissions[k]);
  }
  complete = complete && ReadDoubleBlock(stream, initial);
  // A short read empties the model instead of leaving half-filled tables.
  if (!complete) {
    Clear();
    return 1;
  }
  return 0;
}

}  // namespace TKZ5

TKZ5_REGISTER_CHUNK("HMM ", []() -> TKZ5::CChunk* { return new (std::nothrow) TKZ5::CHMM; });
