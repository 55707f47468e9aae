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
