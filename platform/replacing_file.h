#pragma once

// A file written so that a failed write leaves no half file under the asked name: a regular file (or
// a new one) is written beside the target, under a fresh name in the same folder, and moved over the
// target only once every write, the flush and the close have succeeded; anything else that exists
// under the name (a device such as /dev/full, a pipe) cannot be replaced and is written in place.
//
//   tkz::platform::ReplacingFile out(path, "wb");
//   if (out.get() == nullptr) return kCannotCreate;
//   std::fwrite(data, 1, n, out.get());
//   if (!out.Commit()) return kWriteFailed;      // nothing new under `path`, the old file (if any) kept
//
// Commit checks the stream's error flag, fflush and fclose; the destructor of an uncommitted file
// removes the temporary. KeepOpen is Commit without the close, for callers that go on reading the file
// they wrote (the FILE* then belongs to them); after a failed KeepOpen the file stays open, still
// readable for what it holds, but under no name.

#include <cstdio>
#include <string>

namespace tkz::platform {

class ReplacingFile {
 public:
  // mode: an fopen mode that writes ("wb", "wb+", "w"). get() is null when nothing could be opened.
  ReplacingFile(const std::string& path, const char* mode);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  FILE* get() const { return file_; }
  // True when the target is written in place (not a regular file).
  bool InPlace() const { return temporary_.empty(); }
  // Flush, error check, close, and the move over the target. True when all succeeded; false leaves
  // no temporary behind and the target as it was (for a file written in place: what was written).
  bool Commit();
  // As Commit, but the file stays open and is handed over: true and *out = the file on success; on
  // failure false and *out = the file, under no name.
  bool KeepOpen(FILE** out);

 private:
  bool Flushed();
  std::string path_;
  std::string temporary_;
  FILE* file_ = nullptr;
};

// Whether a write to the stream has failed so far or its flush fails now.
bool FlushSucceeded(FILE* file);

}  // namespace tkz::platform
