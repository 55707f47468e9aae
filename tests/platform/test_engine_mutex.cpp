/*
 * Checks the library's Windows-style mutex calls on this platform. A mutex name is built from a
 * base and a process id. One thread may own the mutex several times and must release it as many
 * times. Other threads time out while it is held. Opening the same name gives a separate handle to
 * the same mutex. Null or closed handles return failure values.
 */
#include "platform/engine_mutex.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

namespace tkz::platform {
namespace {

// Runs fn on another thread and returns its result.
template <typename Fn>
auto OnOtherThread(Fn fn) {
  // Value-initialized, so the lambda has a target whose type is deduced from fn's return type.
  decltype(fn()) result{};
  // Capturing result and fn by reference holds only because join returns before either goes out of
  // scope.
  std::thread other([&] { result = fn(); });
  other.join();
  return result;
}

struct MutexFixture : testing::Test {
  // Skips the close when a test has already closed the handle and set it to null, as the same-name
  // test does.
  void TearDown() override {
    if (handle != nullptr) CloseHandle(handle);
  }
  // Each test of the fixture starts with an unowned mutex named "test-mutex".
  HANDLE handle = CreateMutexW(nullptr, false, u"test-mutex");
};

TEST(EngineMutexName, IsBaseUnderscoreAndEightUpperCaseHexDigits) {
  const std::u16string base = u"TKZ3_SynthesisMutex_ABCF791A-E5C4-45ad-AD02-060156A90CE7";
  // The id is zero-padded: 0x1A2B becomes _00001A2B.
  EXPECT_EQ(FormatMutexName(base, 0x1A2B), base + u"_00001A2B");
  EXPECT_EQ(FormatMutexName(u"x", 0xDEADBEEF), u"x_DEADBEEF");
  // An empty base still gets the underscore.
  EXPECT_EQ(FormatMutexName(u"", 0), u"_00000000");
  EXPECT_EQ(GetCurrentProcessId(), static_cast<uint32_t>(getpid()));

  const std::u16string name = FormatMutexName(base, GetCurrentProcessId());
  HANDLE handle = CreateMutexW(nullptr, false, name.c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(MutexName(handle), name);
  EXPECT_TRUE(CloseHandle(handle));
  // Once the handle is closed, looking up its name gives an empty string.
  EXPECT_EQ(MutexName(handle), u"");
}

TEST_F(MutexFixture, IsRecursiveForItsOwnerAndNeedsOneReleasePerWait) {
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(WaitForSingleObject(handle, 1000), WAIT_OBJECT_0);
  // The owner's second wait succeeds at once even with a zero timeout, bringing the ownership
  // count to two.
  EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(handle));
  // After one release the count is one, so the other thread's 50 ms wait times out.
  EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(handle, 50); }), WAIT_TIMEOUT) << "still held once";
  EXPECT_TRUE(ReleaseMutex(handle));
  // The count is now zero, so a further release fails.
  EXPECT_FALSE(ReleaseMutex(handle)) << "no longer owned";
  EXPECT_EQ(OnOtherThread([&] {
              const uint32_t result = WaitForSingleObject(handle, 1000);
              // Releases before the thread ends so the mutex is not left owned by a finished
              // thread.
              ReleaseMutex(handle);
              return result;
            }),
            WAIT_OBJECT_0);
}

TEST_F(MutexFixture, AWaiterGetsTheMutexWhenTheOwnerReleasesIt) {
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread owner([&] {
    EXPECT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_OBJECT_0);
    // Set only after the wait returns, so the main thread's spin on held ends only once the mutex
    // is really owned.
    held = true;
    while (!release) std::this_thread::yield();
    EXPECT_TRUE(ReleaseMutex(handle));
  });
  while (!held) std::this_thread::yield();
  EXPECT_EQ(WaitForSingleObject(handle, 20), WAIT_TIMEOUT);
  EXPECT_FALSE(ReleaseMutex(handle)) << "only the owner releases";
  release = true;
  // Setting release lets the owner release, so this wait gets the mutex well within its bound.
  EXPECT_EQ(WaitForSingleObject(handle, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(handle));
  owner.join();
}

TEST_F(MutexFixture, InitialOwnerOwnsANewMutex) {
  // Passing true makes the creating thread the owner with a count of one, so one release succeeds
  // and a second fails.
  HANDLE owned = CreateMutexW(nullptr, true, u"test-mutex-initially-owned");
  EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(owned, 20); }), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(owned));
  EXPECT_FALSE(ReleaseMutex(owned));
  CloseHandle(owned);
}

TEST_F(MutexFixture, TheSameNameOpensTheSameMutexAndAnotherNameDoesNot) {
  HANDLE sameName = CreateMutexW(nullptr, true, u"test-mutex");  // already exists: not owned
  HANDLE otherName = CreateMutexW(nullptr, false, u"test-mutex-other");
  // Two handles to one mutex have different values.
  ASSERT_NE(sameName, handle);
  ASSERT_EQ(WaitForSingleObject(handle, 1000), WAIT_OBJECT_0);
  // The mutex taken through handle is seen as held through sameName.
  EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(sameName, 20); }), WAIT_TIMEOUT);
  EXPECT_EQ(OnOtherThread([&] {
              const uint32_t result = WaitForSingleObject(otherName, 20);
              ReleaseMutex(otherName);
              return result;
            }),
            WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(sameName)) << "a release through another handle of the same mutex";
  // Closing one handle keeps the mutex for the other.
  EXPECT_TRUE(CloseHandle(handle));
  // Nulling the handle stops TearDown from closing it a second time.
  handle = nullptr;
  // The mutex stays alive through sameName after handle is closed.
  EXPECT_EQ(WaitForSingleObject(sameName, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(sameName));
  CloseHandle(sameName);
  CloseHandle(otherName);
}

TEST(EngineMutex, NullHandleMeansNoLocking) {
  // A null handle reports a timeout, not success, even with a nonzero wait.
  EXPECT_EQ(WaitForSingleObject(nullptr, 1000), WAIT_TIMEOUT);
  EXPECT_FALSE(ReleaseMutex(nullptr));
  EXPECT_FALSE(CloseHandle(nullptr));
}

TEST(EngineMutex, AClosedHandleFailsSafely) {
  // Engines keep copies of the handle; after the manager closes it their calls must not crash.
  HANDLE handle = CreateMutexW(nullptr, false, u"test-mutex-closed");
  ASSERT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(handle));  // closed while owned
  // A wait on a closed handle fails at once instead of reporting ownership.
  EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
  EXPECT_FALSE(ReleaseMutex(handle));
  EXPECT_FALSE(CloseHandle(handle));
  // The name is free again: a new mutex under it is not owned by anyone.
  HANDLE again = CreateMutexW(nullptr, false, u"test-mutex-closed");
  EXPECT_NE(again, handle) << "handle values are not reused";
  EXPECT_EQ(OnOtherThread([&] {
              const uint32_t result = WaitForSingleObject(again, 20);
              ReleaseMutex(again);
              return result;
            }),
            WAIT_OBJECT_0);
  CloseHandle(again);
}

TEST(EngineMutex, GuardsASharedCounterAcrossThreads) {
  // A null name gives an unnamed mutex, shared here only through the handle value.
  HANDLE handle = CreateMutexW(nullptr, false, nullptr);
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_OBJECT_0);
        // The nested wait raises the count to two, so each pass needs both releases that follow.
        ASSERT_EQ(WaitForSingleObject(handle, 1000), WAIT_OBJECT_0);  // nested, as note planning does
        const int seen = counter;
        counter = seen + 1;
        ReleaseMutex(handle);
        ReleaseMutex(handle);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads × 2000 passes = 8000. Any increment lost by an unguarded read and write of counter
  // would leave the total lower.
  EXPECT_EQ(counter, 8000);
  CloseHandle(handle);
}

}  // namespace
}  // namespace tkz::platform
