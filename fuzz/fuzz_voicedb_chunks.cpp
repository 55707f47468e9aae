// Feeds arbitrary bytes to the codebook, HMM and scoring-note readers, both through the tag registry
// and directly, then writes whatever was read back out.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/chunks/chunk.h"
#include "fuzz/memory_file.h"
#include "voicedb/codebook.h"
#include "voicedb/hmm.h"
#include "voicedb/scoring_note.h"

namespace {

void WriteBack(TKZ5::CChunk& chunk) {
  fuzz_memory::GrowingOutputFile out;
  if (out.get() == nullptr) {
    return;
  }
  TKZ5::ChunkStream stream(out.get(), 0);
  chunk.Write(stream);
}

template <class Chunk>
void ReadAs(const uint8_t* data, size_t size, bool indexed) {
  Chunk chunk;
  {
    const fuzz_memory::InputFile file(data, size);
    if (file.get() == nullptr) {
      return;
    }
    TKZ5::ChunkStream stream(file.get(), 0);
    stream.indexed = indexed ? 1 : 0;
    chunk.Read(stream);
  }
  WriteBack(chunk);
}

void ReadByTag(const uint8_t* data, size_t size) {
  const fuzz_memory::InputFile file(data, size);
  if (file.get() == nullptr) {
    return;
  }
  TKZ5::ChunkStream stream(file.get(), 0);
  std::unique_ptr<TKZ5::CChunk> chunk(stream.CreateNextChunk());
  if (chunk != nullptr) {
    chunk->Read(stream);
    WriteBack(*chunk);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  ReadByTag(data, size);
  // Streamed framing (data files) and index framing (index files) reach the same bodies.
  for (bool indexed : {false, true}) {
    ReadAs<TKZ5::CCodebook>(data, size, indexed);
    ReadAs<TKZ5::CHMM>(data, size, indexed);
    ReadAs<TKZ5::CScoringNoteArray>(data, size, indexed);
    ReadAs<TKZ5::CScoringNote>(data, size, indexed);
  }
  return 0;
}
