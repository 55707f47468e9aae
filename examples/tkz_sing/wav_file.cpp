#include "wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace tkz_sing {

namespace {

constexpr size_t kHeaderBytes = 44;
constexpr size_t kBufferBytes = 64 * 1024;
// The header's RIFF size (the data and the 36 header bytes after the size field) is 32 bits.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;
// Links followed before the name is taken as it is (the system's own limit on a path's links).
constexpr int kMaxLinks = 40;

void PutLittleEndian(uint8_t* at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The file a name finally names: the name itself, or the file at the end of its chain of links (a
// relative link is read from the folder of the link).
std::filesystem::path FollowLinks(const std::filesystem::path& name) {
  std::filesystem::path target = name;
  std::error_code error;
  for (int hops = 0; hops < kMaxLinks && std::filesystem::is_symlink(std::filesystem::symlink_status(target, error));
       ++hops) {
    const std::filesystem::path link = std::filesystem::read_symlink(target, error);
    if (error) break;
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return target;
}

}  // namespace

WavFileCalls WavFileCalls::System() {
  WavFileCalls calls{};
  calls.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
  calls.write = [](int fd, const void* bytes, size_t size) { return ::write(fd, bytes, size); };
  calls.pwrite = [](int fd, const void* bytes, size_t size, off_t offset) { return ::pwrite(fd, bytes, size, offset); };
  calls.fsync = [](int fd) { return ::fsync(fd); };
  calls.close = [](int fd) { return ::close(fd); };
  calls.rename = [](const char* from, const char* to) { return ::rename(from, to); };
  return calls;
}

WavWriter::~WavWriter() {
  if (!finished_) Discard();
}

bool WavWriter::Fail(const std::string& reason) {
  if (!failed_) error_ = "cannot write " + path_ + ": " + reason;
  failed_ = true;
  Discard();
  return false;
}

bool WavWriter::FailWithErrno() { return Fail(std::strerror(errno)); }

void WavWriter::Discard() {
  if (fd_ >= 0) calls_.close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

bool WavWriter::Open(const std::string& path, int rate) {
  if (fd_ >= 0 || finished_ || failed_) {
    error_ = "cannot write " + path + ": the writer was used before";
    return false;
  }
  path_ = path;
  if (path.empty()) return Fail("no file name");
  if (rate <= 0) return Fail("a sample rate of " + std::to_string(rate) + " Hz");
  const std::filesystem::path target = FollowLinks(path);
  target_ = target.string();
  struct stat existing {};
  if (stat(target_.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    // A device or a pipe: there is no name to keep whole, and no folder to write beside it in.
    fd_ = calls_.open(target_.c_str(), O_WRONLY | O_CLOEXEC, 0);
    if (fd_ < 0) return FailWithErrno();
  } else {
    // A name no other writer of this process or another one takes: the process id and a count.
    static std::atomic<unsigned> serial{0};
    const std::filesystem::path folder = target.parent_path();
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      const std::string name = "." + target.filename().string() + ".part-" + std::to_string(getpid()) + "-" +
                               std::to_string(serial.fetch_add(1));
      temporary_ = (folder / name).string();
      fd_ = calls_.open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) {
        temporary_.clear();
        return FailWithErrno();
      }
    }
    if (fd_ < 0) {
      temporary_.clear();
      return FailWithErrno();
    }
  }
  buffer_.reserve(kBufferBytes);
  uint8_t header[kHeaderBytes] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  PutLittleEndian(header + 16, 16, 4);                              // format chunk size
  PutLittleEndian(header + 20, 1, 2);                               // PCM
  PutLittleEndian(header + 22, 1, 2);                               // mono
  PutLittleEndian(header + 24, static_cast<uint32_t>(rate), 4);     // frames per second
  PutLittleEndian(header + 28, static_cast<uint32_t>(rate) * 2, 4);  // bytes per second
  PutLittleEndian(header + 32, 2, 2);                               // bytes per frame
  PutLittleEndian(header + 34, 16, 2);                              // bits per sample
  std::memcpy(header + 36, "data", 4);                              // data size at 40, filled in by Finish
  buffer_.assign(header, header + kHeaderBytes);
  return true;
}

bool WavWriter::WriteAll(const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = calls_.write(fd_, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return FailWithErrno();
    // A write that takes nothing would loop for ever; the device is full for all we can tell.
    if (written == 0) return Fail(std::strerror(ENOSPC));
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool WavWriter::Flush() {
  if (buffer_.empty()) return true;
  const bool whole = WriteAll(buffer_.data(), buffer_.size());
  buffer_.clear();
  return whole;
}

bool WavWriter::Append(const int16_t* samples, size_t count) {
  if (failed_) return false;
  if (fd_ < 0 || finished_) return Fail("the file is not open");
  if (count > (kMaxDataBytes - dataBytes_) / 2) return Fail("more audio than a WAV file can hold (4 GB)");
  for (size_t i = 0; i < count; ++i) {
    if (buffer_.size() + 2 > kBufferBytes && !Flush()) return false;
    const auto value = static_cast<uint16_t>(samples[i]);
    buffer_.push_back(static_cast<uint8_t>(value & 0xFF));
    buffer_.push_back(static_cast<uint8_t>(value >> 8));
  }
  dataBytes_ += 2 * uint64_t{count};
  return true;
}

bool WavWriter::Finish() {
  if (failed_) return false;
  if (fd_ < 0 || finished_) return Fail("the file is not open");
  if (!Flush()) return false;
  // The two sizes: the RIFF chunk's (the data and the 36 header bytes after its size field) and the
  // data chunk's.
  const std::pair<off_t, uint64_t> sizes[] = {{4, dataBytes_ + 36}, {40, dataBytes_}};
  for (const auto& [offset, value] : sizes) {
    uint8_t field[4];
    PutLittleEndian(field, static_cast<uint32_t>(value), 4);
    errno = 0;
    if (calls_.pwrite(fd_, field, 4, offset) != 4) return errno != 0 ? FailWithErrno() : Fail("short write");
  }
  // The data reach the disk before the name does, so the name never shows a file shorter than this one.
  if (!temporary_.empty() && calls_.fsync(fd_) != 0) return FailWithErrno();
  const int fd = fd_;
  fd_ = -1;
  if (calls_.close(fd) != 0) return FailWithErrno();
  if (!temporary_.empty()) {
    if (calls_.rename(temporary_.c_str(), target_.c_str()) != 0) return FailWithErrno();
    // The whole file is under its name now: nothing of ours is left to remove.
    temporary_.clear();
    if (!SyncFolder()) return false;
  }
  finished_ = true;
  return true;
}

bool WavWriter::SyncFolder() {
  const std::filesystem::path parent = std::filesystem::path(target_).parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  const int fd = calls_.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("its folder cannot be synced: ") + std::strerror(errno));
  // A file system that cannot sync a folder (EINVAL) keeps its names as it keeps its data.
  const bool synced = calls_.fsync(fd) == 0 || errno == EINVAL;
  const int error = errno;
  calls_.close(fd);
  if (!synced) return Fail(std::string("its folder cannot be synced: ") + std::strerror(error));
  return true;
}

}  // namespace tkz_sing
