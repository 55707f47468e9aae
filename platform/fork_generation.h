#pragma once

// Which process the library is running in, as the library counts them: every fork adds one to a counter
// that the forked child alone sees raised (a handler registered when the library loads). An object of
// the library that is torn down at its unload records the count when it is made, and only the process
// with that count tears it down: a forked child holds a copy of its parent's objects as the parent's
// other threads left them at the fork (a lock held, a list linked half-way), and leaves them to the system
// with the rest of its memory.
//
//   struct ReleaseAtUnload {
//     tkz::platform::ProcessMark maker;                 // the process that loaded the library
//     ~ReleaseAtUnload() { if (maker.IsThisProcess()) FreeTheTables(); }
//   };
//
// Process ids cannot serve: a child made with a new pid namespace may have its parent's id. A count kept by
// the library itself tells every forked child from its parent, and a library loaded afresh in a child
// (after the fork) counts that child as its own maker.

#include <cstdint>

namespace tkz::platform {

// Forks this process has come through since the library was loaded (0 in the process that loaded it).
uint32_t ForkGeneration();

// The process that made an object: the one that makes the mark.
class ProcessMark {
 public:
  bool IsThisProcess() const { return ForkGeneration() == generation_; }

 private:
  uint32_t generation_ = ForkGeneration();
};

}  // namespace tkz::platform
