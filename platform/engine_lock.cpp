/*
 * Bounded waits on the engine mutex, retried after each timeout until the mutex is acquired or the
 * wait fails. EngineLock stores the handle with the final wait result, so its destructor releases
 * only when its constructor acquired.
 */
#include "platform/engine_lock.h"

#include <cstdio>

namespace tkz::platform {

uint32_t WaitEngineMutex(HANDLE handle) {
  if (handle == nullptr) return WAIT_TIMEOUT;
  return WaitForSingleObject(handle, kEngineWaitMilliseconds);
}

void ReleaseEngineMutex(HANDLE handle, uint32_t waitResult) {
  if (handle == nullptr) return;
  // Only an acquiring wait adds an ownership level, so only it gets a release.
  if (waitResult == WAIT_OBJECT_0 || waitResult == WAIT_ABANDONED) ReleaseMutex(handle);
}

uint32_t WaitEngineMutexUntilAcquired(HANDLE handle) {
  // A null handle returns at once; looping on its constant WAIT_TIMEOUT would never end.
  if (handle == nullptr) return WAIT_TIMEOUT;
  uint32_t result = WaitEngineMutex(handle);
  if (result == WAIT_TIMEOUT) {
    // Printed before the loop, so one line is printed however many waits time out.
    std::fprintf(stderr, "tkz: the engine mutex was busy for over %u ms; waiting on\n",
                 static_cast<unsigned>(kEngineWaitMilliseconds));
    while (result == WAIT_TIMEOUT) result = WaitEngineMutex(handle);
  }
  return result;
}

EngineLock::EngineLock(HANDLE handle) : handle_(handle), waitResult_(WaitEngineMutexUntilAcquired(handle)) {}

EngineLock::~EngineLock() { ReleaseEngineMutex(handle_, waitResult_); }

}  // namespace tkz::platform
