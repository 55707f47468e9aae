#pragma once

// The end of a child a test forked: whether it exited with status 0, waited for up to a bound far
// beyond what it needs. A child still running then is killed, waited for, and counts as hung, so a test
// whose child hangs fails instead of holding the whole program up.
//
//   std::fflush(nullptr);                      // nothing buffered is written twice
//   const pid_t child = fork();
//   if (child == 0) std::exit(DoTheChildsWork() ? 0 : 3);
//   ASSERT_GT(child, 0);
//   EXPECT_TRUE(tkz::test::ChildExitsCleanly(child, std::chrono::seconds(120)));
//
// Guarantees: the child is reaped whatever the answer; the failure message names a hang or the status.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace tkz::test {

// Whether a forked child may use the allocator whatever the test's other threads were doing at the
// fork. glibc's malloc holds its locks across a fork, so the child finds them free; the sanitizers'
// allocators do not, and a child of a test whose other threads were allocating at the fork can wait for
// ever on a lock that a thread not in the child held (it hangs in its exit's first free). A test that
// forks while other threads of its own may allocate runs only where the allocator is glibc's:
//
//   if (!tkz::test::kForkSafeAllocator) GTEST_SKIP() << tkz::test::kForkUnsafeAllocator;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kForkSafeAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kForkSafeAllocator = false;
#else
inline constexpr bool kForkSafeAllocator = true;
#endif
#else
inline constexpr bool kForkSafeAllocator = true;
#endif
inline constexpr char kForkUnsafeAllocator[] =
    "the sanitizer's allocator keeps no lock across fork: a forked child could wait for ever on one that "
    "another thread of the test held at the fork";

inline testing::AssertionResult ChildExitsCleanly(pid_t child, std::chrono::seconds bound) {
  int status = 0;
  pid_t waited = 0;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    waited = waitpid(child, &status, WNOHANG);
    if (waited < 0 && errno == EINTR) continue;
    if (waited != 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (waited == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return testing::AssertionFailure() << "the child hung";
  }
  if (waited != child) return testing::AssertionFailure() << "the child could not be waited for";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return testing::AssertionFailure() << "child status " << status;
  return testing::AssertionSuccess();
}

}  // namespace tkz::test
