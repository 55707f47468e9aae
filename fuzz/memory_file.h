#pragma once

// The fuzz targets hand their input to FILE-based readers and let writers write into memory.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fuzz_memory {

// A read-only FILE over a copy of the input (readers may not write, but fmemopen takes a non-const
// buffer). fmemopen refuses an empty buffer, so an empty input reads as the single byte 0.
class InputFile {
 public:
  InputFile(const uint8_t* data, size_t size) : bytes_(data, data + size) {
    bytes_.push_back(0);  // not part of the file unless the input is empty
    file_ = fmemopen(bytes_.data(), size > 0 ? size : 1, "rb");
  }
  ~InputFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Null when the file could not be opened.
  FILE* get() const { return file_; }

 private:
  std::vector<uint8_t> bytes_;
  FILE* file_ = nullptr;
};

// A FILE for reading and writing over the caller's buffer, whose size bounds what can be written;
// writes past it fail as on a full disk.
class OutputFile {
 public:
  explicit OutputFile(std::vector<uint8_t>& buffer) : file_(fmemopen(buffer.data(), buffer.size(), "w+b")) {}
  ~OutputFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Null when the file could not be opened.
  FILE* get() const { return file_; }

 private:
  FILE* file_ = nullptr;
};

// A FILE that writes into memory growing as needed (open_memstream). Close() ends the writing and
// makes Data()/Size() valid; the destructor closes the file if still open and frees the memory.
class GrowingOutputFile {
 public:
  GrowingOutputFile() : file_(open_memstream(&data_, &size_)) {}
  ~GrowingOutputFile() {
    Close();
    std::free(data_);
  }
  GrowingOutputFile(const GrowingOutputFile&) = delete;
  GrowingOutputFile& operator=(const GrowingOutputFile&) = delete;

  // Null when the file could not be opened.
  FILE* get() const { return file_; }
  void Close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(data_); }
  size_t Size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* file_ = nullptr;
};

}  // namespace fuzz_memory
