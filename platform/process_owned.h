#pragma once

// The library's process-wide objects made on first use: their teardown at the library's unload, and only
// in the process that made them.
//
// A forked child holds a copy of its parent's object as the parent's other threads left it at the fork,
// perhaps half-changed (a tree node linked half-way, a buffer freed and not yet replaced): tearing that
// copy down could free a block twice or wait for a lock no thread in the child will give back, so the
// child leaves it to the system with the rest of its memory.
//
// Nor does a first use ask the C library to run a teardown at the exit. A function-local static with a
// destructor does (the compiler registers it when the object is made), under a lock of the C library's
// that a fork does not give back in the child: a child forked while another thread made such an object
// would wait for ever in its exit. So the teardowns go on the library's own list, which a step joins
// without a lock; the list itself was registered when the library loaded, and runs the steps at its
// unload (or the process's end), the last joined first. The objects the library makes as it loads join
// it too (in their constructors), so that every teardown of the library goes in the reverse order of
// its object's making: those made on first use first, then those made at the load.
//
//   VoiceRegistry& GlobalVoiceRegistry() {
//     static tkz::platform::ProcessOwned<VoiceRegistry> registry;  // made on first use
//     return *registry;
//   }
//   const std::vector<float>& Stock() {
//     static const tkz::platform::ProcessOwned<const std::vector<float>> stock(
//         [] { return new std::vector<float>(Build()); });
//     return *stock;
//   }
//
// Guarantees: ProcessOwned is trivially destructible; its object is made (default-constructed on the heap,
// or by the function given) with the holder and deleted at the unload in the process that made it; a
// forked child's copy is never deleted. Throws what making the object throws (the holder is then not
// made, and joins nothing).

#include <type_traits>

#include "platform/fork_generation.h"

namespace tkz::platform {

// A step of the library's unload: `action(context)`, in every process (the action looks at whose its
// object is). Lives as long as the library (a member of a static object).
struct UnloadStep {
  void (*action)(void* context) = nullptr;
  void* context = nullptr;
  UnloadStep* next = nullptr;
};

// Joins the step to the unload list: no lock, no allocation, no registration with the C library.
void AtUnload(UnloadStep& step);

template <class T>
class ProcessOwned {
 public:
  ProcessOwned() : ProcessOwned([] { return new T; }) {}
  // `make` returns the object made with new.
  template <class Make>
  explicit ProcessOwned(Make make) : object_(make()) {
    AtUnload(step_);
  }
  ~ProcessOwned() = default;
  ProcessOwned(const ProcessOwned&) = delete;
  ProcessOwned& operator=(const ProcessOwned&) = delete;

  T& operator*() const { return *object_; }
  T* operator->() const { return object_; }
  T* get() const { return object_; }

 private:
  static void Release(void* holder) {
    const auto& self = *static_cast<const ProcessOwned*>(holder);
    if (self.maker_.IsThisProcess()) delete self.object_;
  }

  const ProcessMark maker_;
  T* const object_;
  UnloadStep step_{&Release, this};
};

static_assert(std::is_trivially_destructible_v<ProcessOwned<int>>);

}  // namespace tkz::platform
