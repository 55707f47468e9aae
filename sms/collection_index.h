#pragma once

// The in-memory index of an SMS collection file, shared by both families' collections: a byte buffer
// with a cursor, filled while a file is written (then stored with one write into the space reserved
// near the file's start) and read back while a file is read, so frames can be placed without touching
// the file.
//
//   tkz::sms::CollectionIndex index;
//   index.Reset(length);             // zeroed, cursor at 0
//   index.Put(&trackCount, 4);       // little-endian values, byte by byte
//   int32_t n; index.Take(&n, 4);    // false (nothing taken) past the end
//
// Guarantees: no put or take moves past the buffer's end; a refused transfer moves nothing.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tkz::sms {

class CollectionIndex {
 public:
  // A zeroed buffer of n bytes, cursor at its start.
  void Reset(size_t n) {
    bytes_.assign(n, 0);
    cursor_ = 0;
  }
  void Clear() {
    bytes_.clear();
    cursor_ = 0;
  }
  bool Empty() const { return bytes_.empty(); }
  size_t Size() const { return bytes_.size(); }
  size_t Remaining() const { return bytes_.size() - cursor_; }
  void Seek(size_t at) { cursor_ = at < bytes_.size() ? at : bytes_.size(); }
  uint8_t* Data() { return bytes_.data(); }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

  bool Put(const void* source, size_t n) {
    if (n > Remaining()) return false;
    if (n > 0) std::memcpy(bytes_.data() + cursor_, source, n);
    cursor_ += n;
    return true;
  }
  bool Take(void* destination, size_t n) {
    if (n > Remaining()) return false;
    if (n > 0) std::memcpy(destination, bytes_.data() + cursor_, n);
    cursor_ += n;
    return true;
  }
  template <class T>
  bool PutValue(T value) {
    return Put(&value, sizeof(T));
  }
  template <class T>
  bool TakeValue(T& value) {
    return Take(&value, sizeof(T));
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t cursor_ = 0;
};

}  // namespace tkz::sms
