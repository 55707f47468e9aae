#include "platform/cancellation_hold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <pthread.h>
#include <unistd.h>

namespace tkz::platform {
namespace {

// The calling thread's cancellation state, read without changing it.
int CancelState() {
  int state = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  pthread_setcancelstate(state, nullptr);
  return state;
}

TEST(CancellationHold, DisablesCancellationWhileItLivesAndGivesBackTheStateItFound) {
  for (const int found : {PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DISABLE}) {
    SCOPED_TRACE(found == PTHREAD_CANCEL_ENABLE ? "found enabled" : "found disabled");
    int before = -1;
    ASSERT_EQ(pthread_setcancelstate(found, &before), 0);
    {
      const CancellationHold outer;
      EXPECT_EQ(CancelState(), PTHREAD_CANCEL_DISABLE);
      {
        // A library call made inside another (the engine calling a kvrna_ function).
        const CancellationHold inner;
        EXPECT_EQ(CancelState(), PTHREAD_CANCEL_DISABLE);
      }
      EXPECT_EQ(CancelState(), PTHREAD_CANCEL_DISABLE);
    }
    EXPECT_EQ(CancelState(), found);
    pthread_setcancelstate(before, nullptr);
  }
}

// What a thread's own code does inside the hold.
enum class Inside {
  kCancelled,        // it is cancelled and reaches cancellation points
  kEnablesAndActs,   // it enables cancellation itself, is cancelled and reaches a cancellation point
  kExits,            // it ends itself with pthread_exit
};

// How far one thread came: inside the hold (to the hold's end), past the hold, past the cancellation
// point after it, or to its return.
struct ThreadRun {
  int type;
  Inside inside;
  std::atomic<bool> insideDone{false};
  std::atomic<bool> afterHold{false};
  std::atomic<bool> returned{false};
};

int g_exitValue = 0;

void* Body(void* argument) {
  auto& run = *static_cast<ThreadRun*>(argument);
  pthread_setcanceltype(run.type, nullptr);
  {
    const CancellationHold hold;
    switch (run.inside) {
      case Inside::kCancelled:
        pthread_cancel(pthread_self());
        pthread_testcancel();
        usleep(100);
        break;
      case Inside::kEnablesAndActs:
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        pthread_cancel(pthread_self());
        pthread_testcancel();
        break;
      case Inside::kExits:
        pthread_exit(&g_exitValue);
    }
    run.insideDone = true;
  }
  run.afterHold = true;
  pthread_testcancel();
  run.returned = true;
  return nullptr;
}

TEST(CancellationHold, ACancellationAskedForInsideActsAfterItAndAnUnwindUnderWayPassesIt) {
  // A deferred cancellation acts at the first cancellation point after the hold; an asynchronous one as
  // the hold ends (its destructor lets the unwind out instead of ending the process). A thread that
  // enables cancellation itself inside, or calls pthread_exit there, ends at once, through the hold.
  struct Case {
    const char* name;
    int type;
    Inside inside;
    bool insideDone;
    bool afterHold;
    void* result;
  };
  const Case cases[] = {
      {"deferred, cancelled", PTHREAD_CANCEL_DEFERRED, Inside::kCancelled, true, true, PTHREAD_CANCELED},
      {"asynchronous, cancelled", PTHREAD_CANCEL_ASYNCHRONOUS, Inside::kCancelled, true, false, PTHREAD_CANCELED},
      {"deferred, enables", PTHREAD_CANCEL_DEFERRED, Inside::kEnablesAndActs, false, false, PTHREAD_CANCELED},
      {"asynchronous, enables", PTHREAD_CANCEL_ASYNCHRONOUS, Inside::kEnablesAndActs, false, false, PTHREAD_CANCELED},
      {"deferred, exits", PTHREAD_CANCEL_DEFERRED, Inside::kExits, false, false, &g_exitValue},
      {"asynchronous, exits", PTHREAD_CANCEL_ASYNCHRONOUS, Inside::kExits, false, false, &g_exitValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadRun run{c.type, c.inside};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, &Body, &run), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(run.insideDone.load(), c.insideDone);
    EXPECT_EQ(run.afterHold.load(), c.afterHold);
    EXPECT_FALSE(run.returned.load());
  }
}

}  // namespace
}  // namespace tkz::platform
