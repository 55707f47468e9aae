#pragma once

// Holding a host's cancellation of its thread off for the length of a library call. A host may cancel
// (pthread_cancel) one of its threads while that thread is inside the library, and the library's calls
// have cancellation points all through them: a wait on a condition variable, a thread's join, a file's
// read or close. A cancellation that acted there would end the call half-way and leave what it was
// changing half-changed (a gate's flag set, a thread stopped but not joined), which every later call of
// any thread would then meet. Every entry point a host calls runs under a hold instead, made first thing:
//
//   int32_t EngineImpl::Render(MidiEventList events, PcmBuffer* out) {
//     const tkz::platform::CancellationHold hold;   // before anything is looked at or changed
//     ...the call's work, its catch-alls inside the hold's scope...
//   }                                              // the caller's cancellation state as it was
//
// Guarantees: while a hold lives the calling thread's cancellation is disabled; when it ends the thread
// has the state the hold found (holds nest: an inner one finds the state disabled and leaves it so). A
// cancellation asked for meanwhile stays pending and acts after the call: for a thread with deferred
// cancellation (the default) at its next cancellation point after the call returns; for a thread with
// asynchronous cancellation as the hold ends, the call's work done and its result lost. The latter is the
// one exception that may leave the hold's destructor, which is therefore not noexcept: the forced unwind
// goes on into the caller as the host asked (a noexcept destructor would end the process there). It is
// never thrown while another exception unwinds the stack: the only exception that may pass a hold is a
// forced unwind already under way, and a thread that is being unwound is never cancelled again. Costs two
// calls of pthread_setcancelstate (no system call).
//
// Not a wall against a host's own code that the library calls: a callback that enables cancellation itself
// and reaches a cancellation point, or ends its thread with pthread_exit, still unwinds the thread through
// the library (see forced_unwind.h), and the hold gives the state back on the way out.

#include <pthread.h>

namespace tkz::platform {

class CancellationHold {
 public:
  CancellationHold() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &found_); }
  // A host thread with asynchronous cancellation and a cancellation pending is ended here.
  ~CancellationHold() noexcept(false) { pthread_setcancelstate(found_, nullptr); }
  CancellationHold(const CancellationHold&) = delete;
  CancellationHold& operator=(const CancellationHold&) = delete;

 private:
  int found_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace tkz::platform
