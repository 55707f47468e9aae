// The library's process-wide objects made on first use go at its unload (here, the process's exit), the
// last made first, and only in the process that made them: a forked child leaves its parent's alone.

#include "platform/process_owned.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

#include "support/forked_child.h"

namespace tkz::platform {
namespace {

// The names of the objects deleted so far, in the order they went, in memory a forked child shares.
struct DeletionRecord {
  char names[8];
  int count;
};
DeletionRecord* g_record = nullptr;

template <char kName>
struct Noted {
  ~Noted() {
    if (g_record != nullptr && g_record->count < 8) g_record->names[g_record->count++] = kName;
  }
};

Noted<'p'>& ParentsObject() {
  static ProcessOwned<Noted<'p'>> object;
  return *object;
}
Noted<'a'>& FirstOfChild() {
  static ProcessOwned<Noted<'a'>> object;
  return *object;
}
const Noted<'b'>& SecondOfChild() {
  static const ProcessOwned<const Noted<'b'>> object([] { return new Noted<'b'>; });
  return *object;
}

TEST(ProcessOwned, ObjectsGoAtTheExitLastMadeFirstAndOnlyInTheProcessThatMadeThem) {
  if (!tkz::test::kForkSafeAllocator) GTEST_SKIP() << tkz::test::kForkUnsafeAllocator;
  void* shared = mmap(nullptr, sizeof(DeletionRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  g_record = new (shared) DeletionRecord{};
  ParentsObject();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    FirstOfChild();
    SecondOfChild();
    std::exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(tkz::test::ChildExitsCleanly(child, std::chrono::seconds(120)));
  EXPECT_EQ(std::string(g_record->names, static_cast<size_t>(g_record->count)), "ba");
  g_record = nullptr;
  munmap(shared, sizeof(DeletionRecord));
}

}  // namespace
}  // namespace tkz::platform
