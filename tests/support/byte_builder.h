#pragma once

// Builds file images byte by byte for format tests: little-endian integers, floats, four-character
// tags and length-prefixed texts appended to a byte vector, plus ways to hand the bytes to a reader
// (a temporary file or folder, or an in-memory FILE from fmemopen).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace tkz::test {

class ByteBuilder {
 public:
  ByteBuilder& U8(uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  ByteBuilder& U16(uint16_t value) { return Little(value, 2); }
  ByteBuilder& U32(uint32_t value) { return Little(value, 4); }
  ByteBuilder& U64(uint64_t value) { return Little(value, 8); }
  ByteBuilder& I16(int16_t value) { return U16(static_cast<uint16_t>(value)); }
  ByteBuilder& I32(int32_t value) { return U32(static_cast<uint32_t>(value)); }
  ByteBuilder& I64(int64_t value) { return U64(static_cast<uint64_t>(value)); }
  ByteBuilder& F32(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return U32(bits);
  }
  ByteBuilder& F64(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return U64(bits);
  }
  // Four characters in file order ("ENV " is E, N, V, blank).
  ByteBuilder& Tag(std::string_view tag) {
    for (size_t i = 0; i < 4; ++i) bytes_.push_back(i < tag.size() ? static_cast<uint8_t>(tag[i]) : ' ');
    return *this;
  }
  // The characters only, no length and no terminator.
  ByteBuilder& Chars(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  // uint32 length, then the characters without terminator.
  ByteBuilder& String(std::string_view text) {
    U32(static_cast<uint32_t>(text.size()));
    return Chars(text);
  }
  ByteBuilder& Bytes(const std::vector<uint8_t>& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  ByteBuilder& Zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  // Overwrites a uint32 at an earlier position (for sizes known only at the end).
  ByteBuilder& PatchU32(size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<uint8_t>(value >> (8 * i));
    return *this;
  }

  size_t Size() const { return bytes_.size(); }
  const std::vector<uint8_t>& Get() const { return bytes_; }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  ByteBuilder& Little(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }

  std::vector<uint8_t> bytes_;
};

// A read-only in-memory FILE over a copy of the bytes; closes itself.
class MemoryFile {
 public:
  explicit MemoryFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    if (bytes_.empty()) bytes_.push_back(0), empty_ = true;
    file_ = fmemopen(bytes_.data(), empty_ ? 0 : bytes_.size(), "rb");
    // fmemopen of size 0 is refused on some systems: fall back to a temporary file.
    if (file_ == nullptr) file_ = std::tmpfile();
  }
  ~MemoryFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  FILE* get() const { return file_; }

 private:
  std::vector<uint8_t> bytes_;
  bool empty_ = false;
  FILE* file_ = nullptr;
};

// A temporary file that is removed when the object goes away.
class TempFile {
 public:
  explicit TempFile(std::string_view suffix = ".bin") {
    char pattern[] = "/tmp/tkz_test_XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) ::close(fd);
    base_ = pattern;
    path_ = base_ + std::string(suffix);
    if (!suffix.empty()) std::rename(base_.c_str(), path_.c_str());
  }
  ~TempFile() {
    std::remove(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

  void Write(const std::vector<uint8_t>& bytes) const {
    FILE* file = std::fopen(path_.c_str(), "wb");
    if (file == nullptr) return;
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  std::vector<uint8_t> Read() const { return ReadFile(path_); }

  static std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    uint8_t block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + got);
    std::fclose(file);
    return bytes;
  }

 private:
  std::string base_;
  std::string path_;
};

// A temporary folder of its own, removed with everything in it when the object goes away.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/tkz_folder_XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Bytes written by a writer into a temporary FILE (tmpfile), read back whole.
inline std::vector<uint8_t> ReadAll(FILE* file) {
  std::vector<uint8_t> bytes;
  std::fflush(file);
  std::fseek(file, 0, SEEK_SET);
  uint8_t block[4096];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + got);
  return bytes;
}

}  // namespace tkz::test
