#include "platform/engine_mutex.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "platform/futex.h"
#include "platform/process_owned.h"

namespace tkz::platform {

namespace {

// Ownership is kept in words of the object's own rather than in a std::recursive_timed_mutex: a mutex
// object may be destroyed (its last handle closed) while a thread still owns it, and only the owner's
// thread may release, both of which a standard mutex cannot express safely. The lock itself is a futex
// word (free, owned, owned with sleepers), so that a release wakes a waiter with one system call that
// never waits: a render call that lets the mutex go is never held up by the scheduling of the thread it
// wakes (a condition variable's signal may be).
struct MutexObject {
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kOwned = 1;
  static constexpr uint32_t kSleepers = 2;  // owned, and a waiter may sleep on the word

  std::u16string name;
  std::atomic<uint32_t> word{kFree};
  std::atomic<std::thread::id> owner{};
  uint32_t depth = 0;  // the owner's levels; only the owner touches it
};

struct HandleTable {
  std::mutex guard;
  std::unordered_map<uintptr_t, std::shared_ptr<MutexObject>> handles;
  std::map<std::u16string, std::weak_ptr<MutexObject>> named;
  uintptr_t nextHandle = 4;
};

// The table is made on first use and freed when the library is unloaded, so that a host that loads
// and unloads the library repeatedly leaves nothing behind. Objects destroyed at unload after it may
// still close their handles: once the table is gone every handle reads as unknown (a close or release
// gives false, a wait WAIT_FAILED) instead of touching freed memory.
bool g_tableFreed = false;

HandleTable* Table() {
  static HandleTable* table = new HandleTable;
  return g_tableFreed ? nullptr : table;
}

// Built when the library loads, before any handle exists, so it is destroyed after every object that
// was made later and may hold a handle. A forked child leaves its copy of the table to the system: a
// thread of the parent may have been changing it at the fork.
struct HandleTableRelease {
  const ProcessMark loader{};
  HandleTableRelease() {
    Table();
    AtUnload(unload);
  }
  static void Unload(void* release) {
    if (!static_cast<const HandleTableRelease*>(release)->loader.IsThisProcess()) return;
    delete Table();
    g_tableFreed = true;
  }
  UnloadStep unload{&Unload, this};
} g_handleTableRelease;

std::shared_ptr<MutexObject> Lookup(HANDLE handle) {
  HandleTable* table = Table();
  if (table == nullptr) return nullptr;
  std::lock_guard lock(table->guard);
  auto found = table->handles.find(reinterpret_cast<uintptr_t>(handle));
  if (found == table->handles.end()) return nullptr;
  return found->second;
}

}  // namespace

HANDLE CreateMutexW(void* /*securityAttributes*/, bool initialOwner, const char16_t* name) {
  try {
    HandleTable* tablePointer = Table();
    if (tablePointer == nullptr) return nullptr;
    HandleTable& table = *tablePointer;
    std::shared_ptr<MutexObject> object;
    bool created = false;
    std::lock_guard lock(table.guard);
    const std::u16string key = name != nullptr ? std::u16string(name) : std::u16string();
    if (!key.empty()) {
      auto existing = table.named.find(key);
      if (existing != table.named.end()) object = existing->second.lock();
    }
    if (!object) {
      object = std::make_shared<MutexObject>();
      object->name = key;
      created = true;
      if (!key.empty()) table.named[key] = object;
    }
    if (created && initialOwner) {
      object->word.store(MutexObject::kOwned, std::memory_order_relaxed);
      object->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
      object->depth = 1;
    }
    const uintptr_t id = table.nextHandle;
    table.handles.emplace(id, std::move(object));
    table.nextHandle += 4;
    return reinterpret_cast<HANDLE>(id);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

uint32_t WaitForSingleObject(HANDLE handle, uint32_t milliseconds) {
  if (handle == nullptr) return WAIT_TIMEOUT;
  std::shared_ptr<MutexObject> object = Lookup(handle);
  if (!object) return WAIT_FAILED;
  const std::thread::id self = std::this_thread::get_id();
  // Only this thread stores its own id, so it reads it back only while it owns the mutex.
  if (object->owner.load(std::memory_order_relaxed) == self) {
    ++object->depth;
    return WAIT_OBJECT_0;
  }
  std::atomic<uint32_t>& word = object->word;
  uint32_t state = MutexObject::kFree;
  if (!word.compare_exchange_strong(state, MutexObject::kOwned, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
    // Busy: marked as having sleepers, then asleep until it is let go (or the time is up).
    const timespec deadline = DeadlineIn(milliseconds == INFINITE ? 0 : milliseconds);
    const timespec* limit = milliseconds == INFINITE ? nullptr : &deadline;
    while (word.exchange(MutexObject::kSleepers, std::memory_order_acquire) != MutexObject::kFree) {
      if (!FutexWait(word, MutexObject::kSleepers, limit)) return WAIT_TIMEOUT;
    }
  }
  object->owner.store(self, std::memory_order_relaxed);
  object->depth = 1;
  return WAIT_OBJECT_0;
}

bool ReleaseMutex(HANDLE handle) {
  if (handle == nullptr) return false;
  std::shared_ptr<MutexObject> object = Lookup(handle);
  if (!object) return false;
  if (object->owner.load(std::memory_order_relaxed) != std::this_thread::get_id() || object->depth == 0) {
    return false;
  }
  if (--object->depth == 0) {
    object->owner.store(std::thread::id(), std::memory_order_relaxed);
    if (object->word.exchange(MutexObject::kFree, std::memory_order_release) == MutexObject::kSleepers) {
      FutexWake(object->word, 1);
    }
  }
  return true;
}

bool CloseHandle(HANDLE handle) {
  if (handle == nullptr) return false;
  std::shared_ptr<MutexObject> object;
  {
    HandleTable* tablePointer = Table();
    if (tablePointer == nullptr) return false;
    HandleTable& table = *tablePointer;
    std::lock_guard lock(table.guard);
    auto found = table.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (found == table.handles.end()) return false;
    object = std::move(found->second);
    table.handles.erase(found);
    if (!object->name.empty() && object.use_count() == 1) table.named.erase(object->name);
  }
  // The object itself goes when the last handle and the last waiter let go of it.
  return true;
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

std::u16string FormatMutexName(std::u16string_view baseName, uint32_t processId) {
  static constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";
  std::u16string name(baseName);
  name += u'_';
  for (int shift = 28; shift >= 0; shift -= 4) name += kHexDigits[(processId >> shift) & 0xF];
  return name;
}

std::u16string MutexName(HANDLE handle) {
  std::shared_ptr<MutexObject> object = Lookup(handle);
  return object ? object->name : std::u16string();
}

}  // namespace tkz::platform
