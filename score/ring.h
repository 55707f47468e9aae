#pragma once

// The ring every growable sequence of the score timeline uses: note events, note records and control
// curve points. A ring keeps at most `limit` elements in power-of-two storage (1 shifted left by the bit
// width of the limit: 640 -> 1024, 32 -> 64, 12,129 -> 16,384), so every cursor step is an AND with the
// mask. Pushing past the limit drops the oldest element silently; a full ring never fails.
//
//   Ring<ControlPoint> curve;
//   curve.Resize(32);                    // the only allocation; limit 32, capacity 64
//   curve.Push() = ControlPoint{10, 0.5f};
//   for (int32_t i = 0; i < curve.Count(); ++i) Use(curve.At(i));   // oldest first
//
// Guarantees: only Resize allocates or frees; elements are reused in place; a ring without storage
// (limit 0 or negative, or a failed allocation) holds nothing and ignores pushes.
//
// A ring whose every element is written by its caller right after Push (kWrittenOnPush, for plain
// values only) leaves its storage unwritten when it is made: the pages of a large ring that the score
// never reaches cost no memory. Only elements 0 .. Count() - 1 are read then.

#include <bit>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

namespace TKZ5 {

// A cursor into a ring's storage: {storage, capacity, mask, index}. Stepping wraps with the mask.
template <typename T>
struct RingIterator {
  T* storage = nullptr;
  int32_t capacity = 1;
  int32_t mask = 0;
  int32_t index = 0;

  T& operator*() const { return storage[index]; }
  T* operator->() const { return storage + index; }
  RingIterator& operator++() {
    index = (index + 1) & mask;
    return *this;
  }
  RingIterator& operator--() {
    // The index before 0 is capacity - 1.
    index = index - 1 < 0 ? capacity - (mask & (1 - index)) : index - 1;
    return *this;
  }
  bool operator==(const RingIterator& other) const {
    return storage == other.storage && index == other.index;
  }
};

// Frees storage that a ring of plain values took without constructing elements.
struct RingRawStorageDeleter {
  void operator()(void* storage) const noexcept { ::operator delete[](storage); }
};

template <typename T, bool kWrittenOnPush = false>
class Ring {
  static_assert(!kWrittenOnPush || (std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>),
                "only a ring of plain values leaves its storage unwritten");

 public:
  // Capacity for a limit: the smallest power of two strictly greater than it; 1 for limits below 1.
  static int32_t CapacityFor(int32_t limit) {
    if (limit <= 0) return 1;
    return int32_t{1} << std::bit_width(static_cast<uint32_t>(limit));
  }

  // Frees the storage, then allocates room for `limit` elements (none for 0 or less). Elements are
  // default-constructed, or left unwritten with kWrittenOnPush. False when the allocation fails: the
  // ring is then empty with limit 0.
  bool Resize(int32_t limit) {
    storage_.reset();
    limit_ = limit > 0 ? limit : 0;
    capacity_ = CapacityFor(limit_);
    mask_ = capacity_ - 1;
    count_ = 0;
    begin_ = 0;
    end_ = 0;
    if (limit_ == 0) return true;
    if constexpr (kWrittenOnPush) {
      storage_.reset(static_cast<T*>(::operator new[](sizeof(T) * static_cast<size_t>(capacity_), std::nothrow)));
    } else {
      storage_.reset(new (std::nothrow) T[static_cast<size_t>(capacity_)]);
    }
    if (!storage_) {
      limit_ = 0;
      capacity_ = 1;
      mask_ = 0;
      return false;
    }
    return true;
  }

  // Empties the ring, keeping its storage.
  void Clear() {
    count_ = 0;
    begin_ = 0;
    end_ = 0;
  }

  // The place of a new newest element (its old contents are left for the caller to rebuild), or null
  // for a ring without storage. Beyond the limit the oldest element is dropped.
  T* Push() {
    if (!storage_) return nullptr;
    T* slot = storage_.get() + end_;
    end_ = (end_ + 1) & mask_;
    if (count_ + 1 > limit_) {
      begin_ = (begin_ + 1) & mask_;
    } else {
      ++count_;
    }
    return slot;
  }

  // Removes the newest element; nothing for an empty ring.
  void PopBack() {
    if (count_ == 0) return;
    end_ = (end_ - 1) & mask_;
    --count_;
  }

  // The element i places after the oldest (0 <= i < Count()).
  T& At(int32_t i) { return storage_[(begin_ + i) & mask_]; }
  const T& At(int32_t i) const { return storage_[(begin_ + i) & mask_]; }
  T& Back() { return At(count_ - 1); }
  const T& Back() const { return At(count_ - 1); }

  RingIterator<T> Begin() const { return Iterator(begin_); }
  RingIterator<T> End() const { return Iterator(end_); }
  // The newest element; the storage start (index 0) for an empty ring.
  RingIterator<T> Last() const { return Iterator(count_ == 0 ? 0 : (end_ - 1) & mask_); }
  // One before the oldest; the storage start for an empty ring.
  RingIterator<T> REnd() const { return Iterator(count_ == 0 ? 0 : (begin_ - 1) & mask_); }
  // The iterator of an element given by address; End() for null or an address outside the storage.
  RingIterator<T> IteratorFor(const T* element) const {
    if (element == nullptr || !storage_ || element < storage_.get() || element >= storage_.get() + capacity_)
      return End();
    return Iterator(static_cast<int32_t>(element - storage_.get()));
  }

  int32_t Count() const { return count_; }
  int32_t Limit() const { return limit_; }
  int32_t Capacity() const { return capacity_; }
  int32_t Mask() const { return mask_; }
  bool HasStorage() const { return storage_ != nullptr; }

 private:
  RingIterator<T> Iterator(int32_t index) const { return RingIterator<T>{storage_.get(), capacity_, mask_, index}; }

  std::conditional_t<kWrittenOnPush, std::unique_ptr<T[], RingRawStorageDeleter>, std::unique_ptr<T[]>> storage_;
  int32_t limit_ = 0;
  int32_t capacity_ = 1;
  int32_t mask_ = 0;
  int32_t count_ = 0;
  int32_t begin_ = 0;
  int32_t end_ = 0;
};

}  // namespace TKZ5
