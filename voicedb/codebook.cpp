/*
 * Keeps five codebook tables and moves them to and from a chunk body. SetupTable shapes a table in
 * memory. WriteBody stores each table as dimension, divisors, class count and class values.
 * ReadBody reads the same order back, checking each stored count against the bytes left before
 * allocating, and empties all tables on any failure.
 */
#include "voicedb/codebook.h"

#include <new>
#include <utility>

#include "voicedb/double_block.h"

namespace TKZ5 {

namespace {

// Ascending order by repeated passes of neighbour exchanges: stable, and it ends whatever the values
// (a NaN is never exchanged).
void SortOneDimensionalClasses(std::vector<double>& values) {
  bool exchanged = true;
  while (exchanged) {
    exchanged = false;
    for (size_t i = 1; i < values.size(); ++i) {
      // A NaN compares false both ways, so it is never swapped, and the passes still end once no
      // neighbours are out of order.
      if (values[i - 1] > values[i]) {
        std::swap(values[i - 1], values[i]);
        exchanged = true;
      }
    }
  }
}

// Reads `count` doubles into `values` after checking that the chunk holds them; false when it does not
// (the stream is then marked failed and nothing is allocated).
bool ReadDoubles(ChunkStream& stream, uint64_t count, std::vector<double>& values) {
  // Comparing the count with the remaining bytes divided by the double size avoids both overflow
  // of the product and a huge allocation from a corrupt count.
  if (count > stream.Remaining() / sizeof(double)) {
    stream.MarkFailed();
    return false;
  }
  values.resize(static_cast<size_t>(count));
  return ReadDoubleBlock(stream, values);
}

}  // namespace

CCodebook::CCodebook() : CChunk(kTag) {}

CCodebook::~CCodebook() { Release(kAllTables); }

void CCodebook::Release(uint32_t bits) {
  for (int k = 0; k < kTableCount; ++k) {
    if ((bits & (1u << k)) != 0) {
      // Assigning a fresh Table drops the vectors' contents.
      tables[k] = Table{};
    }
  }
}

int CCodebook::SetupTable(int table, int32_t dimension, int32_t classCount) {
  if (table < 0 || table >= kTableCount) {
    return 1;
  }
  Table& target = tables[table];
  // Earlier contents are discarded first; a class count of zero or less leaves classValues empty.
  target = Table{};
  target.dimension = dimension;
  target.classCount = classCount;
  target.divisors.assign(target.Width(), 0.0);
  if (classCount > 0) {
    target.classValues.assign(static_cast<size_t>(classCount) * target.Width(), 0.0);
  }
  return 0;
}

int CCodebook::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) {
    return 1;
  }
  // The write order must match ReadBody exactly. Sorting first keeps the written classes and the
  // in-memory classes identical.
  for (Table& table : tables) {
    if (table.dimension == 1) {
      SortOneDimensionalClasses(table.classValues);
    }
    stream.Write32(table.dimension);
    WriteDoubleBlock(stream, table.divisors);
    stream.Write32(table.classCount);
    if (table.classCount > 0) {
      WriteDoubleBlock(stream, table.classValues);
    }
  }
  return 0;
}

int CCodebook::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) {
    return 1;
  }
  // Starting empty and releasing all tables on each failure below means a partial read never
  // leaves some tables filled.
  Release(kAllTables);
  for (Table& table : tables) {
    int32_t dimension = 0;
    int32_t classCount = 0;
    if (stream.Read32(dimension) != sizeof dimension) {
      Release(kAllTables);
      return 1;
    }
    table.dimension = dimension;
    if (!ReadDoubles(stream, table.Width(), table.divisors) ||
        stream.Read32(classCount) != sizeof classCount) {
      Release(kAllTables);
      return 1;
    }
    table.classCount = classCount;
    // The product is computed in 64 bits so it cannot overflow; a zero or negative count reads no
    // values.
    const uint64_t values = classCount > 0 ? static_cast<uint64_t>(classCount) * table.Width() : 0;
    if (!ReadDoubles(stream, values, table.classValues)) {
      Release(kAllTables);
      return 1;
    }
  }
  return 0;
}

}  // namespace TKZ5

TKZ5_REGISTER_CHUNK("CODB", []() -> TKZ5::CChunk* { return new (std::nothrow) TKZ5::CCodebook; });
