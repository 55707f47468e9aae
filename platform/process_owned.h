#pragma once

// A process-wide object of the library that goes at its unload, but only in the process that made it.
// A forked child holds a copy of its parent's object as the parent's other threads left it at the fork,
// perhaps half-changed (a tree node linked half-way, a buffer freed and not yet replaced): tearing that
// copy down could free a block twice or wait for a lock no thread in the child will give back, so the
// child leaves it to the system with the rest of its memory.
//
//   VoiceRegistry& GlobalVoiceRegistry() {
//     static tkz::platform::ProcessOwned<VoiceRegistry> registry;  // made on first use
//     return *registry;
//   }
//
// Guarantees: the object is made (default-constructed on the heap) with the holder and deleted with it
// in the process that made it; a forked child's copy is never deleted. Throws what `new T` throws.

#include "platform/fork_generation.h"

namespace tkz::platform {

template <class T>
class ProcessOwned {
 public:
  ProcessOwned() : object_(new T) {}
  ~ProcessOwned() {
    if (maker_.IsThisProcess()) delete object_;
  }
  ProcessOwned(const ProcessOwned&) = delete;
  ProcessOwned& operator=(const ProcessOwned&) = delete;

  T& operator*() const { return *object_; }
  T* operator->() const { return object_; }

 private:
  const ProcessMark maker_;
  T* const object_;
};

}  // namespace tkz::platform
