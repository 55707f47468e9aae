#pragma once

// A mutex whose holder runs, while a thread waits for it, at that thread's priority when it is higher
// (the kernel's priority inheritance). For a lock that a real-time thread (a host's render thread)
// shares with threads of normal priority (the library's worker): the worker holds it for a few list
// operations at a time, and a render thread that finds it held waits for those alone, never for every
// thread of a higher priority than the worker that the scheduler would otherwise run first.
//
//   tkz::platform::InheritingMutex lock;
//   { const std::lock_guard held(lock); ...a few pointer moves... }
//
// Guarantees: a standard Lockable (lock, try_lock, unlock), not recursive; lock returns only once the
// calling thread holds the mutex; an unlock wakes the next waiter without waiting itself. Not a
// cancellation point.

#include <pthread.h>

namespace tkz::platform {

class InheritingMutex {
 public:
  InheritingMutex();
  ~InheritingMutex();
  InheritingMutex(const InheritingMutex&) = delete;
  InheritingMutex& operator=(const InheritingMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
};

}  // namespace tkz::platform
