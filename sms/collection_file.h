#pragma once

// Writing an SMS collection file, the same in both families: the file is written beside the asked
// name and moved there once whole, so a failed write (a short write, a failed flush or close) leaves
// the old file (or none) under the name. With keepOpen the file stays open afterwards and is handed
// out, also after a failure (then under no name), since the written frames now read from it.
//
//   return tkz::sms::WriteCollectionFile(path, keepOpen, file, kNoFile, [&](FILE* f) {
//     ChunkStream stream(f, 0);
//     return Write(stream) == 0 && !stream.HasWriteFailed();
//   });

#include <cstdio>

#include "platform/replacing_file.h"

namespace tkz::sms {

// write(FILE*) writes the collection and says whether every write reached the file. 0, or `failure`.
template <class Write>
int WriteCollectionFile(const char* path, int keepOpen, FILE** file, int failure, Write write) {
  if (file != nullptr) *file = nullptr;
  if (path == nullptr) return failure;
  tkz::platform::ReplacingFile out(path, "wb+");
  if (out.get() == nullptr) return failure;
  const bool written = write(out.get());
  if (keepOpen != 0) {
    FILE* opened = nullptr;
    const bool kept = out.KeepOpen(&opened);
    if (file != nullptr) *file = opened;
    return written && kept ? 0 : failure;
  }
  return written && out.Commit() ? 0 : failure;
}

}  // namespace tkz::sms
