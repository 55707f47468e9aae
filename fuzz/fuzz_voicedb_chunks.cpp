// Feeds arbitrary bytes to the codebook, HMM and scoring-note readers, both through the tag registry
// and directly, then writes whatever was read back out.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/chunk.h"
#include "voicedb/codebook.h"
#include "voicedb/hmm.h"
#include "voicedb/scoring_note.h"

namespace {

void WriteBack(TKZ5::CChunk& chunk) {
  char* buffer = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&buffer, &length);
  if (out == nullptr) {
    return;
  }
  {
    TKZ5::ChunkStream stream(out, 0);
    chunk.Write(stream);
  }
  std::fclose(out);
  std::free(buffer);
}

template <class Chunk>
void ReadAs(const uint8_t* data, size_t size, bool indexed) {
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (file == nullptr) {
    return;
  }
  Chunk chunk;
  {
    TKZ5::ChunkStream stream(file, 0);
    stream.indexed = indexed ? 1 : 0;
    chunk.Read(stream);
  }
  std::fclose(file);
  WriteBack(chunk);
}

void ReadByTag(const uint8_t* data, size_t size) {
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (file == nullptr) {
    return;
  }
  {
    TKZ5::ChunkStream stream(file, 0);
    std::unique_ptr<TKZ5::CChunk> chunk(stream.CreateNextChunk());
    if (chunk != nullptr) {
      chunk->Read(stream);
      WriteBack(*chunk);
    }
  }
  std::fclose(file);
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
