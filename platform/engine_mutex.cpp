#include "platform/engine_mutex.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "platform/fork_generation.h"

namespace tkz::platform {

namespace {

// Ownership is kept as plain fields under a small guard rather than in a std::recursive_timed_mutex:
// a mutex object may be destroyed (its last handle closed) while a thread still owns it, and only
// the owner's thread may release, both of which a standard mutex cannot express safely.
struct MutexObject {
  std::u16string name;
  std::mutex guard;
  std::condition_variable released;
  std::thread::id owner;
  uint32_t depth = 0;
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
  HandleTableRelease() { Table(); }
  ~HandleTableRelease() {
    if (!loader.IsThisProcess()) return;
    delete Table();
    g_tableFreed = true;
  }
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
      object->owner = std::this_thread::get_id();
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
  std::unique_lock lock(object->guard);
  if (object->owner == self && object->depth > 0) {
    ++object->depth;
    return WAIT_OBJECT_0;
  }
  const auto isFree = [&] { return object->depth == 0; };
  if (milliseconds == INFINITE) {
    object->released.wait(lock, isFree);
  } else if (!object->released.wait_for(lock, std::chrono::milliseconds(milliseconds), isFree)) {
    return WAIT_TIMEOUT;
  }
  object->owner = self;
  object->depth = 1;
  return WAIT_OBJECT_0;
}

bool ReleaseMutex(HANDLE handle) {
  if (handle == nullptr) return false;
  std::shared_ptr<MutexObject> object = Lookup(handle);
  if (!object) return false;
  std::unique_lock lock(object->guard);
  if (object->depth == 0 || object->owner != std::this_thread::get_id()) return false;
  if (--object->depth == 0) {
    object->owner = std::thread::id();
    lock.unlock();
    object->released.notify_one();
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
