// Which process made an object, as the library tells it across forks: a forked child is never the
// process that made a mark before the fork, even where it has that process's id, and a mark it makes
// itself is its own (and not its children's).

#include "platform/fork_generation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/forked_child.h"

namespace tkz::platform {
namespace {

// The exit status of a forked child that ran `check` (0 when it held), -1 when none could be made or
// waited for.
template <class Check>
int StatusOfChild(Check check) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(check());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The checks of a forked child on a mark its parent made: 0 when they hold, else the first that failed.
int ChildOfMaker(const ProcessMark& parents) {
  if (parents.IsThisProcess()) return 1;
  const ProcessMark own;
  if (!own.IsThisProcess()) return 2;
  // A grandchild is neither's maker.
  const int grandchild = StatusOfChild([&] { return parents.IsThisProcess() || own.IsThisProcess() ? 3 : 0; });
  if (grandchild != 0) return grandchild > 0 ? grandchild : 4;
  return own.IsThisProcess() ? 0 : 5;
}

TEST(ForkGeneration, AForkedChildIsNotTheMakerOfItsParentsMarksAndIsOfItsOwn) {
  const ProcessMark mark;
  EXPECT_TRUE(mark.IsThisProcess());
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) std::_Exit(ChildOfMaker(mark));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(tkz::test::ChildExitsCleanly(child, std::chrono::seconds(60)));
  EXPECT_TRUE(mark.IsThisProcess());
}

TEST(ForkGeneration, AChildWithItsParentsProcessIdIsNotItsParent) {
  // A process that is the first of a pid namespace of its own (id 1) forks into another new namespace,
  // where its child is the first too: both have id 1. The child is not the maker of its parent's mark
  // all the same. Made in a child of the test's, so that the test's own later children stay in its
  // namespace; skipped where the system lets no new pid namespace be made.
  constexpr int kNoNamespace = 77;
  const int status = StatusOfChild([] {
    if (unshare(CLONE_NEWPID) != 0) return kNoNamespace;
    return StatusOfChild([] {
      const ProcessMark mark;
      if (getpid() != 1) return 10;
      if (unshare(CLONE_NEWPID) != 0) return kNoNamespace;
      const int child = StatusOfChild([&mark] { return getpid() != 1 ? 11 : ChildOfMaker(mark); });
      if (child != 0) return child > 0 ? child : 12;
      return mark.IsThisProcess() ? 0 : 13;
    });
  });
  if (status == kNoNamespace) GTEST_SKIP() << "no new pid namespace may be made here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tkz::platform
