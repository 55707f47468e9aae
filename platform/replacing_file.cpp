/*
 * Writes a regular file under a fresh name beside its target and renames it over the target only
 * once the flush, the error check and the close succeed. Targets that exist but are not regular
 * files are opened in place. KeepOpen hands the open stream to the caller instead of closing it.
 */
#include "platform/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tkz::platform {
namespace {

std::atomic<unsigned> temporaryCounter{0};

// Opens a new file beside `path` (created exclusively, permissions as a plain fopen would give them).
FILE* OpenBeside(const std::string& path, const char* mode, std::string* name) {
  // Each try builds a name from the process id and a process-wide counter; a name another file
  // already holds moves on to the next name, for up to 100 tries.
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = path + ".tmp" + std::to_string(static_cast<long>(::getpid())) + "-" +
            std::to_string(temporaryCounter.fetch_add(1, std::memory_order_relaxed));
    const int fd = ::open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      // Any other open failure gives up at once, with an empty name and a null result.
      break;
    }
    FILE* file = ::fdopen(fd, mode);
    if (file == nullptr) {
      ::close(fd);
      std::remove(name->c_str());
      break;
    }
    return file;
  }
  name->clear();
  return nullptr;
}

}  // namespace

bool FlushSucceeded(FILE* file) {
  if (file == nullptr) return false;
  const bool flushed = std::fflush(file) == 0;
  return flushed && std::ferror(file) == 0;
}

ReplacingFile::ReplacingFile(const std::string& path, const char* mode) : path_(path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    // A device or a pipe: there is no file to keep whole, only the stream to check.
    file_ = std::fopen(path.c_str(), mode);
    return;
  }
  file_ = OpenBeside(path, mode, &temporary_);
}

ReplacingFile::~ReplacingFile() {
  if (file_ != nullptr) std::fclose(file_);
  if (!temporary_.empty()) std::remove(temporary_.c_str());
}

bool ReplacingFile::Flushed() { return FlushSucceeded(file_); }

bool ReplacingFile::Commit() {
  if (file_ == nullptr) return false;
  const bool flushed = Flushed();
  // The stream is closed even after a failed flush, so it is never left open.
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  bool ok = flushed && closed;
  if (!temporary_.empty()) {
    ok = ok && std::rename(temporary_.c_str(), path_.c_str()) == 0;
    if (!ok) std::remove(temporary_.c_str());
    // Cleared in both outcomes, so the destructor has nothing left to remove.
    temporary_.clear();
  }
  return ok;
}

bool ReplacingFile::KeepOpen(FILE** out) {
  if (file_ == nullptr) {
    if (out != nullptr) *out = nullptr;
    return false;
  }
  bool ok = Flushed();
  if (!temporary_.empty()) {
    ok = ok && std::rename(temporary_.c_str(), path_.c_str()) == 0;
    if (!ok) std::remove(temporary_.c_str());
    temporary_.clear();
  }
  if (out != nullptr) *out = file_;
  // Nulled so that the destructor does not close the stream the caller now holds.
  file_ = nullptr;
  return ok;
}

}  // namespace tkz::platform
