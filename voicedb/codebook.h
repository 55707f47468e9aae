#pragma once

#include <cstdint>
#include <vector>

#include "base/chunks/chunk.h"
#include "sms/codebook_table.h"

namespace TKZ5 {

// Five tables of reference vectors ("CODB"). Each table serves one classifier of frame features: its
// divisors weigh the squared difference of each dimension and its class vectors are the classes.
//
// Body, for each table 0..4: int32 dimension d, d doubles of divisors (only when d > 0), int32 class
// count n, n vectors of d doubles (only when n > 0).
class CCodebook : public CChunk {
 public:
  static constexpr uint32_t kTag = tkz::chunk::MakeTag("CODB");
  static constexpr int kTableCount = 5;
  // Release bits: table k is bit 1 << k.
  static constexpr uint32_t kAllTables = 31;

  using Table = tkz::sms::CodebookTable;

  CCodebook();
  ~CCodebook() override;

  // Empties every table whose bit is set.
  void Release(uint32_t bits);
  // Table `table` gets `dimension` zeroed divisors and `classCount` zeroed class vectors: 0, or 1 for a
  // table number above 4 (nothing changes).
  int SetupTable(int table, int32_t dimension, int32_t classCount);

  // 1 without a file, else 0. Writing sorts the classes of one-dimensional tables in ascending order,
  // in memory as well as in the file.
  int WriteBody(ChunkStream& stream) override;
  // 1 without a file or when a stored size does not fit the chunk (the codebook is then left empty).
  int ReadBody(ChunkStream& stream) override;

  Table tables[kTableCount];
};

}  // namespace TKZ5
