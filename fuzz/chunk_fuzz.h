#pragma once

// Drives either chunk family over arbitrary bytes. The first byte chooses how:
//   bit 0: indexed framing instead of streamed
//   bit 1: the root is made by its tag (as readers of data files do) instead of as a plain array
//   bit 2: after reading, every placeholder child is loaded from the input
//   bit 3: the tree read is written back (streamed, placeholders copied from the input)
// The rest is the file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/chunks/chunk_core.h"
#include "fuzz/memory_file.h"

namespace chunk_fuzz {

template <class Stream, class Chunk, class Array>
void LoadPlaceholders(Array& array, Stream& input, int depth) {
  if (depth > 64) return;
  for (int i = 0; i < array.count; ++i) {
    Chunk* child = array.GetChild(i);
    if (child == nullptr) continue;
    if (auto* inner = dynamic_cast<Array*>(child)) {
      LoadPlaceholders<Stream, Chunk, Array>(*inner, input, depth + 1);
      continue;
    }
    if (child->tag != tkz::chunk::MakeTag("EMPT")) continue;
    input.Seek(child->offset);
    std::unique_ptr<Chunk> loaded(input.CreateNextChunk());
    if (loaded) loaded->Read(input);
  }
}

template <class Stream, class Chunk, class Array>
void Run(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const uint8_t mode = data[0];
  const fuzz_memory::InputFile file(data + 1, size - 1);
  if (file.get() == nullptr) return;
  {
    Stream input(file.get(), 0);
    input.indexed = (mode & 1) != 0 ? 1 : 0;
    std::unique_ptr<Chunk> root;
    if ((mode & 2) != 0) root.reset(input.CreateNextChunk());
    if (!root) root.reset(new Array());
    root->Read(input);
    char path[tkz::chunk::kMaxChunkPath];
    root->BuildPath(path);
    if (auto* array = dynamic_cast<Array*>(root.get())) {
      if ((mode & 4) != 0) LoadPlaceholders<Stream, Chunk, Array>(*array, input, 0);
      array->IsModified();
      array->IsDeleted();
      if (array->count > 0) {
        char* escaped = tkz::chunk::EncodeChunkNameAlloc(array->GetChild(0) ? array->GetChild(0)->GetName() : "");
        char* decoded = tkz::chunk::DecodeChunkNameAlloc(escaped);
        std::free(escaped);
        std::free(decoded);
      }
    }
    if ((mode & 8) != 0) {
      // Written to memory: a copy is never larger than what it copies from plus the names.
      std::vector<uint8_t> out(4 * size + 4096);
      const fuzz_memory::OutputFile sink(out);
      if (sink.get() != nullptr) {
        Stream output(sink.get(), 0);
        input.indexed = 0;
        root->sourceStream = &input;
        root->Write(output);
        root->sourceStream = nullptr;
      }
    }
  }
}

}  // namespace chunk_fuzz
