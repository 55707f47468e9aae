// Opens a singer database from bytes: an index (ddi) read into the singer's tree and a data file (ddb)
// kept as its data stream once it is checked against the index, then builds the children and the
// articulation index and reads the first region of a few indexed parts from the data stream, as the
// planners and the synthesis would.
//
// Input: uint32 length n of the index, n bytes of index (fewer when the input ends), the rest is the
// data file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/memory_file.h"
#include "sms/region.h"
#include "voicedb/articulation_index.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace TKZ5;
  uint32_t indexLength = 0;
  if (size >= 4) std::memcpy(&indexLength, data, 4);
  const size_t rest = size >= 4 ? size - 4 : 0;
  const size_t n = indexLength < rest ? indexLength : rest;
  const uint8_t* indexBytes = data + (size >= 4 ? 4 : size);

  // The singer owns and closes its data file; the bytes under it live longer than the singer.
  std::vector<uint8_t> dataBytes(indexBytes + n, indexBytes + rest);
  dataBytes.push_back(0);
  {
    fuzz_memory::InputFile index(indexBytes, n);
    CDBSinger singer(nullptr, "/nonexistent-fuzz-folder", "fuzz", 44100.0f, 0);
    // The checks of an open: a data file that is not the index's own leaves the singer empty.
    FILE* dataFile = fmemopen(dataBytes.data(), dataBytes.size() > 1 ? dataBytes.size() - 1 : 1, "rb");
    if (singer.OpenFiles(index.get(), dataFile) != 0 && singer.OpenFailure() == nullptr) __builtin_trap();
    singer.BuildChildren();
    BuildArticulationIndex(&singer);
    const ArticulationIndex& articulations = singer.GetArticulationIndex();
    articulations.MaxEntriesPerKey();
    ChunkStream* stream = singer.GetDataStream();
    int visited = 0;
    for (auto entry = articulations.begin(); entry != articulations.end() && visited < 8; ++entry, ++visited) {
      const UnitCandidate& candidate = entry->second;
      const UnitRange range =
          FindArticulationKey(articulations, candidate.leftPhoneme.c_str(), candidate.rightPhoneme.c_str());
      RangeCount(range);
      if (candidate.part != nullptr && stream != nullptr) {
        stream->ClearFailure();
        delete candidate.part->LoadTrackRegion(CDBDataPhUPart::kTrackEpR, 0, 1, *stream);
        candidate.part->FrameOffsetAt(0);
      }
    }
  }
  return 0;
}
