#include "api/engine_globals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/engine_lock.h"
#include "support/fake_catalogue.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {
namespace {

using tkz::test::FakeCatalogue;

// A catalogue the registry accepts: no singer voices, a counted second kind and a common database.
void MakeUsable(FakeCatalogue& catalogue) {
  catalogue.secondKindCount = 1;
  catalogue.AddCommonDatabase("/nonexistent-tkz-voices/common/common.ddi");
}

class EngineGlobalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TerminateSynthesis();
    MakeUsable(first);
    MakeUsable(second);
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    TerminateSynthesis();
    ::testing::internal::GetCapturedStderr();
  }
  FakeCatalogue first;
  FakeCatalogue second;
};

int32_t Handshake(double value) {
  uint8_t v[4] = {};
  return CheckInterfaceVersion(&v[0], &v[1], &v[2], &v[3], &value);
}

TEST_F(EngineGlobalsTest, SecondInitialiseKeepsTheFirstCatalogue) {
  EXPECT_EQ(InitializeSynthesis(nullptr), -1);
  ASSERT_EQ(InitializeSynthesis(&first), 0);
  EXPECT_EQ(InitializeSynthesis(&second), 0);
  EXPECT_EQ(GlobalVoiceRegistry().GetCatalogue(), &first);
  TerminateSynthesis();
  EXPECT_EQ(Globals().initialised, 0);
  EXPECT_EQ(GlobalVoiceRegistry().GetCatalogue(), nullptr);
  // A registry that fails leaves the engine uninitialised.
  FakeCatalogue empty;
  EXPECT_EQ(InitializeSynthesis(&empty), -1);
  EXPECT_EQ(Globals().initialised, 0);
}

TEST_F(EngineGlobalsTest, HandshakeNeedsInitialisationAndTheValue) {
  const int32_t before = Globals().handshakeCount;
  EXPECT_EQ(Handshake(kHandshakeValue), -1);
  EXPECT_EQ(Globals().handshakeCount, before);
  ASSERT_EQ(InitializeSynthesis(&first), 0);
  EXPECT_EQ(Handshake(kHandshakeValue + 2e-5), -1);
  EXPECT_EQ(Handshake(kHandshakeValue - 2e-5), -1);
  EXPECT_EQ(Handshake(std::nan("")), -1);
  EXPECT_EQ(CheckInterfaceVersion(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(Globals().handshakeCount, before);
  uint8_t v[4] = {};
  const double close = kHandshakeValue + 5e-6;
  EXPECT_EQ(CheckInterfaceVersion(&v[0], &v[1], &v[2], &v[3], &close), 0);
  EXPECT_THAT(v, ::testing::ElementsAre(2, 2, 0, 19));
  EXPECT_EQ(Globals().handshakeCount, before + 1);
  TerminateSynthesis();
  EXPECT_EQ(Globals().handshakeCount, before + 1);  // terminate keeps the count
}

TEST_F(EngineGlobalsTest, OneNamedMutexServesTheProcessLife) {
  TerminateSynthesis();  // without initialise: nothing happens
  ASSERT_EQ(InitializeSynthesis(&first), 0);
  const tkz::platform::HANDLE handle = EngineMutex();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(tkz::platform::MutexName(handle),
            tkz::platform::FormatMutexName(kMutexBaseName, tkz::platform::GetCurrentProcessId()));
  EXPECT_NE(tkz::platform::FormatMutexName(kMutexBaseName, 1), tkz::platform::FormatMutexName(kMutexBaseName, 2));
  TerminateSynthesis();
  // Instances keep using their copy of the handle after terminate: it must still lock.
  EXPECT_EQ(tkz::platform::WaitForSingleObject(handle, 0), tkz::platform::WAIT_OBJECT_0);
  EXPECT_TRUE(tkz::platform::ReleaseMutex(handle));
  ASSERT_EQ(InitializeSynthesis(&first), 0);
  EXPECT_EQ(EngineMutex(), handle);
}

TEST(EngineLockTest, ASectionWaitsAgainInsteadOfRunningUnlocked) {
  const tkz::platform::HANDLE handle = tkz::platform::CreateMutexW(nullptr, false, nullptr);
  std::atomic<bool> holderDone{false};
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    tkz::platform::EngineLock lock(handle);
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    holderDone = true;
  });
  while (!holding) std::this_thread::yield();
  // A direct wait still reports the time-out.
  EXPECT_EQ(tkz::platform::WaitForSingleObject(handle, 0), tkz::platform::WAIT_TIMEOUT);
  ::testing::internal::CaptureStderr();
  {
    tkz::platform::EngineLock lock(handle);
    EXPECT_TRUE(lock.Owned());
    EXPECT_TRUE(holderDone);  // the section ran only after the holder had left
    {
      tkz::platform::EngineLock nested(handle);  // recursive on the owning thread
      EXPECT_TRUE(nested.Owned());
    }
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  holder.join();
  EXPECT_THAT(log, ::testing::HasSubstr("engine mutex"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  // Released: another thread acquires at once.
  std::thread other([&] {
    EXPECT_EQ(tkz::platform::WaitForSingleObject(handle, 0), tkz::platform::WAIT_OBJECT_0);
    tkz::platform::ReleaseMutex(handle);
  });
  other.join();
  tkz::platform::CloseHandle(handle);

  EXPECT_EQ(tkz::platform::WaitEngineMutex(nullptr), tkz::platform::WAIT_TIMEOUT);
  tkz::platform::EngineLock unlocked(nullptr);  // "no locking"
  EXPECT_FALSE(unlocked.Owned());
}

}  // namespace
}  // namespace TKZ5
