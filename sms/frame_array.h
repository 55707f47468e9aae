#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace tkz::sms {

// A heap array of a frame component (of either family's frames) that remembers how many elements it was allocated for, so that a
// frame read or copied again and again reuses it. The element count in use is kept by the frame.
template <class T>
class FrameArray {
 public:
  FrameArray() = default;
  FrameArray(const FrameArray&) = delete;
  FrameArray& operator=(const FrameArray&) = delete;
  ~FrameArray() { Release(); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](int32_t i) { return data_[i]; }
  const T& operator[](int32_t i) const { return data_[i]; }
  explicit operator bool() const { return data_ != nullptr; }
  int32_t capacity() const { return capacity_; }

  void Release() {
    delete[] data_;
    data_ = nullptr;
    capacity_ = 0;
  }

  // Exchanges the storage of two arrays (nothing is allocated or copied).
  void Swap(FrameArray& other) {
    T* data = data_;
    const int32_t capacity = capacity_;
    data_ = other.data_;
    capacity_ = other.capacity_;
    other.data_ = data;
    other.capacity_ = capacity;
  }

  // Fresh zeroed storage for exactly n elements; false when memory is exhausted.
  bool Replace(int32_t n) {
    T* fresh = n > 0 ? new (std::nothrow) T[static_cast<size_t>(n)]() : nullptr;
    if (n > 0 && fresh == nullptr) return false;
    delete[] data_;
    data_ = fresh;
    capacity_ = n > 0 ? n : 0;
    return true;
  }

  // Storage for at least n elements, reusing the present one when it is large enough.
  bool Reserve(int32_t n) { return capacity_ >= n && (data_ != nullptr || n <= 0) ? true : Replace(n); }

  // Storage for n elements that keeps the first `keep` old values and zeroes the rest, reusing the
  // present storage when it is large enough (a frame shrunk and grown again every frame then
  // allocates nothing).
  bool Grow(int32_t n, int32_t keep) {
    if (n > 0 && data_ != nullptr && capacity_ >= n) {
      if (keep < 0) keep = 0;
      for (int32_t i = keep; i < n; ++i) data_[i] = T{};
      return true;
    }
    T* fresh = new (std::nothrow) T[static_cast<size_t>(n)];
    if (fresh == nullptr) return false;
    if (keep > capacity_) keep = capacity_;
    if (keep > n) keep = n;
    if (keep < 0) keep = 0;
    if (keep > 0) std::memcpy(fresh, data_, sizeof(T) * static_cast<size_t>(keep));
    for (int32_t i = keep; i < n; ++i) fresh[i] = T{};
    delete[] data_;
    data_ = fresh;
    capacity_ = n;
    return true;
  }

  void Fill(int32_t n, T value) {
    const int32_t count = n < capacity_ ? n : capacity_;
    if (count <= 0) return;
    // Clearing (the common case: a whole spectrum each frame) is one memset: taken only for a value
    // whose bytes are all zero (+0.0, not -0.0), which is not always what T{} holds.
    if constexpr (std::is_trivially_copyable_v<T>) {
      static constexpr unsigned char kZeroBytes[sizeof(T)] = {};
      if (std::memcmp(&value, kZeroBytes, sizeof(T)) == 0) {
        std::memset(static_cast<void*>(data_), 0, sizeof(T) * static_cast<size_t>(count));
        return;
      }
    }
    for (int32_t i = 0; i < count; ++i) data_[i] = value;
  }

  // Copies n elements of another array; the caller has made room for them.
  void CopyFrom(const FrameArray& other, int32_t n) {
    if (n > 0 && other.data_ != nullptr) std::memmove(data_, other.data_, sizeof(T) * static_cast<size_t>(n));
  }

 private:
  T* data_ = nullptr;
  int32_t capacity_ = 0;
};

}  // namespace tkz::sms

namespace TKZ5 {
using tkz::sms::FrameArray;
}  // namespace TKZ5
