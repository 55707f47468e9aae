#pragma once

// Letting a thread's forced unwind pass a catch-all. When a host cancels one of its threads
// (pthread_cancel) or the thread calls pthread_exit, glibc unwinds its stack with a special exception
// that every handler must rethrow: a handler that swallows it ends the process ("FATAL: exception not
// rethrown"). The library's catch-alls turn failures into statuses; each one on a path a host thread
// runs calls PassForcedUnwind first thing, or after the clean-up that must happen either way:
//
//   try {
//     ...work that may read a file (a cancellation point)...
//   } catch (...) {
//     GiveBackWhatWasMade();                        // both for a failure and for a cancellation
//     tkz::platform::PassForcedUnwind();            // the cancellation goes on from here
//     return kFailed;                               // any other exception: a status
//   }
//
// Guarantees: returns for every exception but the forced unwind, which it rethrows after calling the
// given action (the last words of a thread that is ending). Call it only inside a handler. A function
// that a forced unwind may cross must not be noexcept (it would end the process there).

#include <cxxabi.h>

namespace tkz::platform {

// The forced unwind carries no object: the ABI binds a handler's reference to it at address 0, which
// the undefined-behaviour sanitizer's null check would take for a fault of ours.
template <class LastWords>
__attribute__((no_sanitize("null"))) void PassForcedUnwind(LastWords lastWords) {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    lastWords();
    throw;
  } catch (...) {
  }
}

inline void PassForcedUnwind() {
  PassForcedUnwind([] {});
}

}  // namespace tkz::platform
