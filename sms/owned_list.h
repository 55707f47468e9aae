#pragma once

// The lists of owned pointers that the SMS containers of both families keep: a collection's elements and an element's
// tracks. Indexes are int32 as the containers' callers pass them; -1 names the end of the list (append
// for an insertion, the last item for a lookup). A refused index is reported as false and the container
// turns it into its own status.

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace tkz::sms::owned_list {

template <class T>
int32_t Count(const std::vector<T*>& list) {
  return static_cast<int32_t>(list.size());
}

// -1 appends; 0..count inserts before that position. A null item is refused.
template <class T>
bool Insert(std::vector<T*>& list, int32_t index, T* item) {
  if (item == nullptr || index < -1 || index > Count(list)) return false;
  if (index == -1) {
    list.push_back(item);
  } else {
    list.insert(list.begin() + index, item);
  }
  return true;
}

// A new default item inserted at index, or null when it cannot be made or the index is refused.
template <class T>
T* Create(std::vector<T*>& list, int32_t index) {
  T* item = new (std::nothrow) T();
  if (item != nullptr && !Insert(list, index, item)) {
    delete item;
    item = nullptr;
  }
  return item;
}

// Takes the item at 0..count - 1 out of the list, deleting it when asked.
template <class T>
bool Remove(std::vector<T*>& list, int32_t index, bool deleteItem) {
  if (index < 0 || index >= Count(list)) return false;
  T* item = list[static_cast<size_t>(index)];
  list.erase(list.begin() + index);
  if (deleteItem) delete item;
  return true;
}

// Puts a non-null item at 0..count - 1, deleting the one it replaces (unless it is the same).
template <class T>
bool Replace(std::vector<T*>& list, int32_t index, T* item) {
  if (index < 0 || index >= Count(list) || item == nullptr) return false;
  T*& slot = list[static_cast<size_t>(index)];
  if (slot != item) delete slot;
  slot = item;
  return true;
}

template <class T>
void Clear(std::vector<T*>& list, bool deleteItems) {
  if (deleteItems) {
    for (T* item : list) delete item;
  }
  list.clear();
}

// The item at 0..count - 1 or, for -1, the last; null when the list is empty or the index is outside.
template <class T>
T* At(const std::vector<T*>& list, int32_t index) {
  if (list.empty() || index < -1 || index >= Count(list)) return nullptr;
  return index == -1 ? list.back() : list[static_cast<size_t>(index)];
}

}  // namespace tkz::sms::owned_list

namespace TKZ5 {
namespace owned_list = tkz::sms::owned_list;
}  // namespace TKZ5
