#pragma once

// Waits and wake-ups on a 32-bit word, over the kernel's futex: the one wake-up a real-time render
// thread may use. A wake is a single system call that never waits for anything (glibc's condition
// variable signal, by contrast, may wait for the threads it woke before to be scheduled), and a thread
// that finds nothing to wake makes no call at all.
//
// WakeSignal stands in for a condition variable beside a lock of the caller's:
//
//   std::unique_lock guard(lock);                       // the lock that guards `ready`
//   signal.Wait(guard, [&] { return ready; });          // a waiter
//
//   { const std::lock_guard held(lock); ready = true; }
//   signal.WakeAll();                                   // a waker: under the lock or after it
//
// Guarantees: a waiter that found its condition false does not miss a wake made after the condition
// changed (it counts the wakes, and sleeps only while the count is the one it read before it looked);
// waits may return spuriously (Wait rechecks); a wake never blocks and makes no system call while no
// thread sleeps on the signal. None of these functions is a cancellation point.

#include <time.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace tkz::platform {

// Sleeps while `word` holds `expected`: returns at once when it holds another value, after a wake, or
// spuriously. `deadline` (CLOCK_MONOTONIC, absolute) bounds the sleep, null for none. False only when
// the deadline has passed.
bool FutexWait(const std::atomic<uint32_t>& word, uint32_t expected, const timespec* deadline = nullptr);
// Wakes up to `count` threads sleeping on `word`.
void FutexWake(const std::atomic<uint32_t>& word, int count);

// The monotonic clock `milliseconds` from now, for FutexWait's deadline.
timespec DeadlineIn(uint32_t milliseconds);

class WakeSignal {
 public:
  // Waits, `guard` let go while asleep, until `done()` holds (looked at under `guard`).
  template <class Guard, class Done>
  void Wait(Guard& guard, Done done) {
    for (;;) {
      const uint32_t seen = wakes_.load(std::memory_order_seq_cst);
      if (done()) return;
      guard.unlock();
      Sleep(seen);
      guard.lock();
    }
  }
  void WakeOne() { Wake(1); }
  void WakeAll() { Wake(INT_MAX); }

 private:
  void Sleep(uint32_t seen);
  void Wake(int count);

  std::atomic<uint32_t> wakes_{0};     // every wake adds one
  std::atomic<uint32_t> sleepers_{0};  // threads about to sleep or asleep
};

}  // namespace tkz::platform
