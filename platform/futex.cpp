#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tkz::platform {

namespace {

// The word's address as the kernel takes it (the word is only read there, or compared).
uint32_t* Address(const std::atomic<uint32_t>& word) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}

bool Passed(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace

bool FutexWait(const std::atomic<uint32_t>& word, uint32_t expected, const timespec* deadline) {
  // FUTEX_WAIT_BITSET takes an absolute time on the monotonic clock; private: the word is never shared
  // with another process.
  const long result = syscall(SYS_futex, Address(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, deadline,
                              nullptr, FUTEX_BITSET_MATCH_ANY);
  if (result == 0 || deadline == nullptr) return true;
  return errno != ETIMEDOUT && !Passed(*deadline);
}

void FutexWake(const std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, Address(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
}

timespec DeadlineIn(uint32_t milliseconds) {
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_sec += static_cast<time_t>(milliseconds / 1000);
  at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  return at;
}

void WakeSignal::Sleep(uint32_t seen) {
  // Counted before the sleep and the waker counts its wake before it looks at the sleepers (both in the
  // one total order), so either the waker sees this sleeper or the sleep finds the count moved.
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  FutexWait(wakes_, seen);
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void WakeSignal::Wake(int count) {
  wakes_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) FutexWake(wakes_, count);
}

}  // namespace tkz::platform
