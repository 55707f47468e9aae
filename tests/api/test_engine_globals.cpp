#include "api/engine_globals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <system_error>
#include <thread>

#include "api/engine_slots.h"
#include "platform/engine_lock.h"
#include "support/fake_catalogue.h"
#include "support/returns_while_held.h"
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

// A catalogue that calls back into the engine while the initialise asks it for its common databases,
// as a host's catalogue object might; otherwise the answers of the catalogue it wraps.
class CallingBackCatalogue final : public HostVoiceCatalogue {
 public:
  explicit CallingBackCatalogue(FakeCatalogue& inner) : inner_(inner) {}
  int32_t GetVoiceCount(int32_t kind) override { return inner_.GetVoiceCount(kind); }
  CatalogueVoice* GetVoice(const int64_t* index, int32_t kind) override { return inner_.GetVoice(index, kind); }
  CatalogueVoice* FindVoice(const int32_t* bank, const int32_t* program, int32_t reserved) override {
    return inner_.FindVoice(bank, program, reserved);
  }
  int32_t GetCommonDatabaseCount() override {
    if (callBack) callBack();
    return inner_.GetCommonDatabaseCount();
  }
  CatalogueCommonDatabase* GetCommonDatabase(const int64_t* index) override { return inner_.GetCommonDatabase(index); }
  int32_t GetKlivDatabaseCount() override { return inner_.GetKlivDatabaseCount(); }
  CatalogueKlivDatabase* GetKlivDatabase(const int64_t* index) override { return inner_.GetKlivDatabase(index); }
  bool RegisterKlivAlias(const char16_t* name, const int32_t* proposedId) override {
    return inner_.RegisterKlivAlias(name, proposedId);
  }
  std::function<void()> callBack;

 private:
  FakeCatalogue& inner_;
};

// An engine call from inside the initialise, on its own thread, cannot wait for the initialise to end:
// it is refused. The thread's calls afterwards pass the gate as every call does, so a terminate on
// another thread waits for one under way; a terminate from inside a call is refused in turn rather
// than waiting for itself.
TEST_F(EngineGlobalsTest, ACallRefusedInsideTheInitialiseLeavesTheThreadsLaterCallsGated) {
  CallingBackCatalogue catalogue(first);
  int refusals = 0;
  catalogue.callBack = [&refusals] {
    try {
      GetEngineSlotState(0);
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::resource_deadlock_would_occur) ++refusals;
    }
  };
  ASSERT_EQ(InitializeSynthesis(&catalogue), 0);
  EXPECT_GE(refusals, 1);
  catalogue.callBack = nullptr;

  std::atomic<bool> terminated{false};
  std::thread terminator;
  {
    const SlotCallGate call;  // a slot operation of this thread, under way
    EXPECT_THROW(TerminateSynthesis(), std::system_error);
    terminator = std::thread([&terminated] {
      TerminateSynthesis();
      terminated.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(terminated.load()) << "the terminate ran while a call of this thread was under way";
    EXPECT_EQ(Globals().initialised, 1);
  }
  terminator.join();
  EXPECT_TRUE(terminated.load());
  EXPECT_EQ(Globals().initialised, 0);
}

// A repeated initialise changes nothing, so it does not wait for the calls under way: a call held inside
// on another thread (another engine's voice loading for seconds, say) does not hold it up. One that
// waited would wait until the call is let go, which happens only after the wait below gives up.
TEST_F(EngineGlobalsTest, ARepeatedInitialiseDoesNotWaitForACallUnderWay) {
  ASSERT_EQ(InitializeSynthesis(&first), 0);
  std::atomic<bool> inside{false};
  std::atomic<bool> letGo{false};
  std::thread caller([&] {
    const SlotCallGate call;  // a slot operation of another thread, under way until let go
    inside.store(true);
    while (!letGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!inside.load()) std::this_thread::yield();

  int32_t status = -2;
  bool already = false;
  const bool returnedWhileTheCallWasInside = tkz::test::ReturnsWhileHeld(
      [&] { status = InitializeSynthesis(&second, &already); }, [&] { letGo.store(true); }, std::chrono::seconds(5));
  caller.join();
  EXPECT_TRUE(returnedWhileTheCallWasInside) << "the repeated initialise waited for the call under way";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(already);
  EXPECT_EQ(GlobalVoiceRegistry().GetCatalogue(), &first);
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
