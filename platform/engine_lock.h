#pragma once

// A guarded section on the engine mutex. The constructor waits until the calling thread owns the
// mutex; the destructor gives the ownership back. Use it for every section the engine serialises:
//
//   {
//     tkz::platform::EngineLock lock(mutexHandle);
//     ... touch shared singer data ...
//   }  // released here, also on early return
//
// Guarantee: a guarded section never runs unlocked. A wait is limited to 1000 ms; when it runs out the
// section does not go on without the lock but waits again, and one line on the standard error stream
// says that the mutex was busy (once per section, however long the stall). Two cases have nothing to
// lock: a null handle ("no locking") and a handle the platform does not know; the section then runs and
// nothing is released. The mutex is recursive, so a section may nest inside another on the same thread.

#include <cstdint>

#include "platform/engine_mutex.h"

namespace tkz::platform {

// The limit of one wait on the engine mutex.
inline constexpr uint32_t kEngineWaitMilliseconds = 1000;

// One wait of at most 1000 ms: what WaitForSingleObject returns (WAIT_TIMEOUT, 258, when it ran out or
// the handle is null). For callers that handle the time-out themselves.
uint32_t WaitEngineMutex(HANDLE handle);
// Releases after a wait that acquired the mutex; nothing after WAIT_TIMEOUT, WAIT_FAILED or for a
// null handle.
void ReleaseEngineMutex(HANDLE handle, uint32_t waitResult);
// Waits until acquired (see EngineLock) and returns the final wait result.
uint32_t WaitEngineMutexUntilAcquired(HANDLE handle);

class EngineLock {
 public:
  explicit EngineLock(HANDLE handle);
  ~EngineLock();
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

  // True when this section owns the mutex (false only for the two cases with nothing to lock).
  bool Owned() const { return waitResult_ == WAIT_OBJECT_0 || waitResult_ == WAIT_ABANDONED; }

 private:
  HANDLE handle_;
  uint32_t waitResult_;
};

}  // namespace tkz::platform
