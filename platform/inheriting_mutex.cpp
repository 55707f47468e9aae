#include "platform/inheriting_mutex.h"

#include <sched.h>

namespace tkz::platform {

InheritingMutex::InheritingMutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // Without the protocol (a system without priority inheritance) it is a plain mutex.
  pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

InheritingMutex::~InheritingMutex() { pthread_mutex_destroy(&mutex_); }

void InheritingMutex::lock() {
  // The kernel may refuse an inheriting lock for a moment (no memory for its bookkeeping): the section
  // it guards never runs unlocked, so the lock is asked for again.
  while (pthread_mutex_lock(&mutex_) != 0) sched_yield();
}

bool InheritingMutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

void InheritingMutex::unlock() { pthread_mutex_unlock(&mutex_); }

}  // namespace tkz::platform
