#pragma once

// A 16-bit mono PCM WAV file written as the engine renders it: each block is appended as it comes, and
// the two sizes in the header are filled in when the file is finished, so the samples are never held in
// memory. The file is written beside the name asked for (a hidden temporary in the same folder) and
// renamed onto that name only once every byte has been written, synced and closed: a failed write never
// leaves a half file under the name, and a file already there stays as it was. A name that exists but
// is no regular file (a device such as /dev/null) is written in place; a symbolic link is followed, so
// the file it names is the one replaced.
//
//   tkz_sing::WavWriter wav;
//   if (!wav.Open("out.wav", 48000)) fail(wav.Error());
//   while (...) if (!wav.Append(block, count)) fail(wav.Error());
//   if (!wav.Finish()) fail(wav.Error());       // the whole file is now under its name
//
// Once renamed, the folder is synced too, so the new name outlasts a crash as the data do.
//
// Guarantees: every failure (the temporary cannot be created, a short or failed write, a failed flush,
// sync, close or rename, a folder that cannot be synced, more audio than a WAV header can describe)
// makes the call return false and leaves one line in Error(), e.g. "cannot write out.wav: No space left
// on device"; later calls return false too. The temporary is removed on failure and when the writer is
// destroyed unfinished (a folder that cannot be synced fails the finish with the new file under its name).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tkz_sing {

// The system calls through which the writer creates, writes, syncs, closes and renames its file (POSIX
// open, write, pwrite, fsync, close, rename). WavWriter uses the system's own; a check hands it others
// to make any one of them fail.
struct WavFileCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* bytes, size_t size);
  ssize_t (*pwrite)(int fd, const void* bytes, size_t size, off_t offset);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);

  static WavFileCalls System();
};

class WavWriter {
 public:
  WavWriter() : WavWriter(WavFileCalls::System()) {}
  explicit WavWriter(const WavFileCalls& calls) : calls_(calls) {}
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  // Creates the file (the temporary beside `path`) and writes the header with sizes still 0.
  bool Open(const std::string& path, int rate);
  bool Append(const int16_t* samples, size_t count);
  // Writes what is buffered, fills in the sizes, syncs, closes and renames the file onto its name, and
  // syncs its folder.
  bool Finish();

  const std::string& Error() const { return error_; }
  // Samples appended so far.
  uint64_t SampleCount() const { return dataBytes_ / 2; }

 private:
  bool Fail(const std::string& reason);
  bool FailWithErrno();
  bool WriteAll(const uint8_t* bytes, size_t size);
  bool Flush();
  bool SyncFolder();
  void Discard();

  WavFileCalls calls_;

  std::string path_;       // the name asked for
  std::string target_;     // the file finally written: path_, or the file its link names
  std::string temporary_;  // empty when the target is written in place
  int fd_ = -1;
  bool failed_ = false;
  bool finished_ = false;
  uint64_t dataBytes_ = 0;
  std::vector<uint8_t> buffer_;
  std::string error_;
};

}  // namespace tkz_sing
