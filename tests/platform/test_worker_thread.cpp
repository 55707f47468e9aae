#include "platform/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/forked_child.h"
#include "support/returns_while_held.h"

namespace tkz::platform {
namespace {

// A task that notes its name and the thread it ran on, in a log the test reads once the task is done.
struct NamedTask {
  NamedTask(char name, std::vector<char>* log) : name(name), log(log) {}
  static void Run(void* owner) {
    auto& self = *static_cast<NamedTask*>(owner);
    self.log->push_back(self.name);
    self.thread = std::this_thread::get_id();
  }
  WorkerTask task{&Run, this};
  char name;
  std::vector<char>* log;
  std::thread::id thread;
};

// A task that holds the worker until the test lets it go.
struct Gate {
  static void Run(void* owner) {
    auto& self = *static_cast<Gate*>(owner);
    self.entered.store(true);
    while (!self.open.load()) std::this_thread::yield();
  }
  void WaitUntilEntered() const {
    while (!entered.load()) std::this_thread::yield();
  }
  WorkerTask task{&Run, this};
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
};

// A fork holds the queue's lock from the library's fork handler until the fork is made, so that the
// child finds the queue consistent: a lock a worker thread also takes, held as long as a test likes. This
// handler of the test's, registered at the program's start (before the first use of the worker makes its
// queue and registers the library's), runs at every fork after the library's, the lock held, and runs
// what a test asks of it there.
void (*g_whileForkHoldsQueue)() = nullptr;
void WhileForkHoldsQueue() {
  if (g_whileForkHoldsQueue != nullptr) g_whileForkHoldsQueue();
}
const int g_forkHoldRegistered = pthread_atfork(&WhileForkHoldsQueue, nullptr, nullptr);

// One worker thread, whose order of work the tests follow task by task (WorkerThreads: several).
struct WorkerFixture : testing::Test {
  void SetUp() override { ASSERT_TRUE(StartWorker(1)); }
  void TearDown() override { StopWorker(); }
};

TEST_F(WorkerFixture, TasksRunOnTheWorkerUrgentOnesFirstEachKindInOrder) {
  std::vector<char> log;
  Gate gate;
  PostTask(gate.task);
  gate.WaitUntilEntered();
  NamedTask a('a', &log), b('b', &log), u('u', &log), v('v', &log), c('c', &log);
  PostTask(a.task);
  PostTask(u.task, true);
  PostTask(b.task);
  PostTask(v.task, true);
  PostTask(c.task);
  for (NamedTask* t : {&a, &b, &u, &v, &c}) EXPECT_FALSE(t->task.Done());
  gate.open.store(true);
  // Not waited for one by one (a task waited for goes first): the worker is left to run them all.
  while (!WorkerIdle()) std::this_thread::yield();
  EXPECT_EQ(std::string(log.begin(), log.end()), "uvabc");
  for (NamedTask* t : {&a, &b, &u, &v, &c}) {
    EXPECT_TRUE(t->task.Done());
    EXPECT_NE(t->thread, std::this_thread::get_id());
  }
  // A done task may be handed over again.
  PostTask(a.task);
  AwaitTask(a.task);
  EXPECT_EQ(std::string(log.begin(), log.end()), "uvabca");
}

// Across owners, the work needed soonest goes first: tasks not urgent run in the order of their due
// times, those due at the same time in the order handed over.
TEST_F(WorkerFixture, TasksRunInTheOrderTheyAreDue) {
  std::vector<char> log;
  Gate gate;
  PostTask(gate.task);
  gate.WaitUntilEntered();
  NamedTask late('l', &log), soon('s', &log), later('m', &log), now('n', &log), urgent('u', &log), same('t', &log);
  PostTask(late.task, false, nullptr, 50.0);
  PostTask(soon.task, false, nullptr, 10.0);
  PostTask(later.task, false, nullptr, 100.0);
  PostTask(now.task);
  PostTask(urgent.task, true, nullptr, 1000.0);  // urgent whatever its due time
  PostTask(same.task, false, nullptr, 100.0);
  gate.open.store(true);
  while (!WorkerIdle()) std::this_thread::yield();
  EXPECT_EQ(std::string(log.begin(), log.end()), "unslmt");
}

TEST_F(WorkerFixture, ATaskWaitedForGoesBeforeEveryTaskNotYetStarted) {
  // A render call waiting for its own work waits for the task under way and its own, not for what other
  // engines handed over before it.
  std::vector<char> log;
  Gate gate;
  PostTask(gate.task);
  gate.WaitUntilEntered();
  NamedTask a('a', &log), u('u', &log), b('b', &log), c('c', &log);
  PostTask(a.task);
  PostTask(u.task, true);
  PostTask(b.task);
  PostTask(c.task);
  std::thread waiter([&c] { AwaitTask(c.task); });
  while (WorkerWaiters() == 0) std::this_thread::yield();
  gate.open.store(true);
  waiter.join();
  while (!WorkerIdle()) std::this_thread::yield();
  EXPECT_EQ(std::string(log.begin(), log.end()), "cuab");
}

TEST_F(WorkerFixture, AWithdrawnTaskNeverRunsAndARunningOneIsWaitedFor) {
  std::vector<char> log;
  Gate gate;
  PostTask(gate.task);
  gate.WaitUntilEntered();
  NamedTask a('a', &log), u('u', &log), b('b', &log);
  PostTask(a.task);
  PostTask(u.task, true);
  PostTask(b.task);
  EXPECT_TRUE(WithdrawTask(a.task));
  EXPECT_TRUE(a.task.Done());
  // Taken back without a wait: it is let go when the worker's thread next looks at the queue (here held
  // by the gate), or at once by a wait for it.
  EXPECT_TRUE(CancelTask(u.task));
  EXPECT_FALSE(CancelTask(u.task));
  AwaitTask(u.task);
  EXPECT_TRUE(u.task.Done());
  EXPECT_FALSE(WithdrawTask(a.task));  // already off the queue
  EXPECT_FALSE(CancelTask(a.task));
  // Cancelling leaves a running task running, at once.
  EXPECT_FALSE(CancelTask(gate.task));
  EXPECT_FALSE(gate.task.Done());
  // The running gate is waited for: a thread opens it after a while.
  std::thread opener([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.open.store(true);
  });
  EXPECT_FALSE(WithdrawTask(gate.task));
  EXPECT_TRUE(gate.task.Done());
  opener.join();
  AwaitTask(b.task);
  EXPECT_EQ(std::string(log.begin(), log.end()), "b");
}

// A render thread that hands a task over and takes another back once a fork holds the queue.
struct DuringHold {
  std::atomic<bool> held{false};
  std::atomic<bool> returned{false};
  bool returnedWhileHeld = false;
};
DuringHold* g_duringHold = nullptr;

TEST_F(WorkerFixture, HandingOverAndTakingBackNeverWaitForTheQueuesLock) {
  // A render thread must never wait for a lock a worker thread may hold (a worker holding it and not
  // scheduled would hold the render call up for as long). With the lock held by a fork, a thread hands
  // two tasks over and takes the first back: it returns while the lock is held, and once the lock is
  // let go the worker runs the second and never the first.
  ASSERT_EQ(g_forkHoldRegistered, 0);
  std::vector<char> log;
  NamedTask a('a', &log), b('b', &log);
  PostTask(a.task);
  AwaitTask(a.task);  // the worker is up and idle
  log.clear();
  DuringHold hold;
  g_duringHold = &hold;
  bool takenBack = false;
  std::thread renderer([&] {
    while (!hold.held.load()) std::this_thread::yield();
    PostTask(b.task);
    PostTask(a.task);
    takenBack = CancelTask(b.task);
    hold.returned.store(true);
  });
  g_whileForkHoldsQueue = [] {
    DuringHold& during = *g_duringHold;
    during.held.store(true);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!during.returned.load() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    during.returnedWhileHeld = during.returned.load();
  };
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(0);
  g_whileForkHoldsQueue = nullptr;
  renderer.join();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(tkz::test::ChildExitsCleanly(child, std::chrono::seconds(120)));
  EXPECT_TRUE(hold.returnedWhileHeld);
  EXPECT_TRUE(takenBack);
  AwaitTask(a.task);
  AwaitTask(b.task);
  EXPECT_EQ(std::string(log.begin(), log.end()), "a");
}

TEST_F(WorkerFixture, ATaskTakenBackIsLetGoBeforeAnyTaskHandedOverAfterIt) {
  // An owner takes a task back without waiting, then hands over the teardown that frees it: by the time
  // the teardown runs, the worker has let the task go, so nothing of the queue still points at it. The
  // task is taken back while it waits on the inbox, or once a wait for another task has moved it onto
  // its list.
  for (const bool onList : {false, true}) {
    SCOPED_TRACE(onList ? "on its list" : "on the inbox");
    Gate gate;
    PostTask(gate.task);
    gate.WaitUntilEntered();
    std::vector<char> log;
    NamedTask a('a', &log), other('o', &log);
    PostTask(a.task);
    if (onList) {
      PostTask(other.task);
      EXPECT_TRUE(WithdrawTask(other.task));
    }
    ASSERT_TRUE(CancelTask(a.task));
    struct Teardown {
      static void Run(void* owner) {
        auto& self = *static_cast<Teardown*>(owner);
        self.sawDone = self.of->Done();
      }
      WorkerTask task{&Run, this};
      const WorkerTask* of = nullptr;
      bool sawDone = false;
    } teardown;
    teardown.of = &a.task;
    PostTask(teardown.task);
    gate.open.store(true);
    AwaitTask(teardown.task);
    EXPECT_TRUE(teardown.sawDone);
    EXPECT_TRUE(log.empty());
  }
}

TEST_F(WorkerFixture, StopRunsEverythingHandedOverAndLaterTasksRunWhereTheyAreHandedOver) {
  std::vector<char> log;
  Gate gate;
  PostTask(gate.task);
  gate.WaitUntilEntered();
  NamedTask a('a', &log), b('b', &log);
  PostTask(a.task);
  PostTask(b.task, true);
  std::thread opener([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.open.store(true);
  });
  StopWorker();
  opener.join();
  EXPECT_FALSE(WorkerRunning());
  EXPECT_TRUE(a.task.Done());
  EXPECT_TRUE(b.task.Done());
  EXPECT_EQ(std::string(log.begin(), log.end()), "ba");
  // Without the worker: at once, on this thread.
  NamedTask c('c', &log);
  PostTask(c.task);
  EXPECT_TRUE(c.task.Done());
  EXPECT_EQ(c.thread, std::this_thread::get_id());
  // Started again, it takes tasks again.
  ASSERT_TRUE(StartWorker());
  EXPECT_TRUE(WorkerRunning());
  NamedTask d('d', &log);
  PostTask(d.task);
  AwaitTask(d.task);
  EXPECT_NE(d.thread, std::this_thread::get_id());
  EXPECT_EQ(std::string(log.begin(), log.end()), "bacd");
}

// A parcel handed over for good: its body frees it, and the worker touches nothing of it afterwards
// (AddressSanitizer would name a use after the free).
struct Parcel {
  static void Run(void* owner) {
    auto* self = static_cast<Parcel*>(owner);
    self->delivered->fetch_add(1);
    delete self;
  }
  WorkerTask task{&Run, this, true};
  std::atomic<int>* delivered = nullptr;
};

TEST_F(WorkerFixture, ATaskThatDisposesOfItselfIsNotTouchedAfterItsBody) {
  std::atomic<int> delivered{0};
  for (int i = 0; i < 100; ++i) {
    auto* parcel = new Parcel;
    parcel->delivered = &delivered;
    PostTask(parcel->task, i % 3 == 0);
  }
  while (!WorkerIdle()) std::this_thread::yield();
  EXPECT_EQ(delivered.load(), 100);
}

// A task whose body throws before it records its result.
struct Throwing {
  static void Run(void* owner) {
    auto& self = *static_cast<Throwing*>(owner);
    self.started = true;
    throw std::runtime_error("failed");
  }
  WorkerTask task{&Run, this};
  bool started = false;
};

TEST_F(WorkerFixture, ATaskThatThrowsEndsDoneAndTheWorkGoesOn) {
  // On the worker, then (stopped) on the thread that hands it over and through RunTaskHere: each time
  // the task is done, the thread goes on, and the next task runs.
  for (int where = 0; where < 3; ++where) {
    SCOPED_TRACE(where);
    if (where == 1) StopWorker();
    std::vector<char> log;
    Throwing failing;
    NamedTask after('a', &log);
    if (where == 2) {
      RunTaskHere(failing.task);
    } else {
      PostTask(failing.task);
    }
    PostTask(after.task);
    AwaitTask(failing.task);
    AwaitTask(after.task);
    EXPECT_TRUE(failing.started);
    EXPECT_TRUE(failing.task.Done());
    EXPECT_EQ(std::string(log.begin(), log.end()), "a");
    EXPECT_EQ(after.thread != std::this_thread::get_id(), where == 0);
  }
}

TEST_F(WorkerFixture, SettlingAGroupTakesBackItsTasksRunsItsParcelsAndWaitsOnlyForItsOwnTask) {
  const char groupA = 'A';  // two owners, told apart by address
  const char groupB = 'B';
  std::vector<char> log;
  std::atomic<int> delivered{0};
  // Another group's task under way, and tasks of both groups queued behind it.
  Gate other;
  PostTask(other.task, false, &groupB);
  other.WaitUntilEntered();
  NamedTask a('a', &log), b('b', &log);
  auto* parcel = new Parcel;
  parcel->delivered = &delivered;
  PostTask(a.task, true, &groupA);
  PostTask(b.task, false, &groupB);
  PostTask(parcel->task, false, &groupA);
  // Returns while the other group's task still runs (a wait for it would return only once let go).
  EXPECT_TRUE(tkz::test::ReturnsWhileHeld([&groupA] { SettleGroup(&groupA); }, [&other] { other.open.store(true); },
                                          std::chrono::seconds(60)));
  EXPECT_TRUE(a.task.Done());
  EXPECT_EQ(delivered.load(), 1);  // the parcel ran, on the settling thread
  AwaitTask(b.task);
  EXPECT_EQ(std::string(log.begin(), log.end()), "b");
  // The group's own task under way is waited for.
  Gate own;
  PostTask(own.task, false, &groupA);
  own.WaitUntilEntered();
  std::thread opener([&own] {
    while (WorkerWaiters() == 0) std::this_thread::yield();
    own.open.store(true);
  });
  SettleGroup(&groupA);
  EXPECT_TRUE(own.task.Done());
  opener.join();
}

// The names of the task bodies a forked child ran, in memory it shares with its parent (everything else
// the child writes goes with it).
struct ChildRecord {
  int count = 0;
  char names[16] = {};
};

// A ChildRecord in an anonymous mapping shared with the children forked after it is made, unmapped at
// the end of the test (a child's exit leaves it in place).
struct SharedRecord {
  SharedRecord()
      : record(static_cast<ChildRecord*>(
            mmap(nullptr, sizeof(ChildRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
    if (record != MAP_FAILED) new (record) ChildRecord;
  }
  ~SharedRecord() {
    if (record != MAP_FAILED) munmap(record, sizeof(ChildRecord));
  }
  SharedRecord(const SharedRecord&) = delete;
  SharedRecord& operator=(const SharedRecord&) = delete;
  ChildRecord* record;
};

// A task of the parent's that notes its name where it runs: in the parent's log on the parent's worker,
// in the shared record in a forked child. One that disposes of itself (a teardown) frees itself.
struct ForkedTask {
  ForkedTask(char name, bool disposes, std::vector<char>* parentLog, ChildRecord* childRecord)
      : task(&Run, this, disposes), name(name), disposes(disposes), parentLog(parentLog), childRecord(childRecord) {}
  static void Run(void* owner) {
    auto* self = static_cast<ForkedTask*>(owner);
    if (getpid() == self->parent) {
      self->parentLog->push_back(self->name);
    } else if (static_cast<size_t>(self->childRecord->count) < sizeof self->childRecord->names) {
      self->childRecord->names[self->childRecord->count++] = self->name;
    }
    if (self->disposes) delete self;
  }
  WorkerTask task;
  char name;
  bool disposes;
  pid_t parent = getpid();
  std::vector<char>* parentLog;
  ChildRecord* childRecord;
};

TEST_F(WorkerFixture, AForkedChildThatExitsLeavesEveryTaskItsParentLeftQueuedUndone) {
  // The parent forks with a task under way and others queued behind it, of a group and of none, two of
  // them teardowns: the fork lets the task under way end, and the child, which has no worker, is left
  // the rest. Its exit (the library's unload) runs none of them, the teardowns included: they tear down
  // the parent's objects, which the child leaves to the system. The parent's worker runs them all.
  if (!tkz::test::kForkSafeAllocator) GTEST_SKIP() << tkz::test::kForkUnsafeAllocator;
  SharedRecord shared;
  ASSERT_NE(shared.record, MAP_FAILED);
  ChildRecord* record = shared.record;
  const char group = 'G';
  std::vector<char> log;
  Gate gate;
  PostTask(gate.task);
  gate.WaitUntilEntered();
  ForkedTask a('a', false, &log, record), u('u', false, &log, record), b('b', false, &log, record);
  auto* p = new ForkedTask('p', true, &log, record);
  auto* q = new ForkedTask('q', true, &log, record);
  PostTask(a.task, false, &group);
  PostTask(u.task, true);
  PostTask(p->task, false, &group);
  PostTask(b.task);
  PostTask(q->task, true);
  // The task under way is let go once the forking thread waits for it.
  std::thread opener([&gate] {
    while (WorkerWaiters() == 0) std::this_thread::yield();
    gate.open.store(true);
  });
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) std::exit(0);
  opener.join();
  EXPECT_TRUE(gate.task.Done());
  if (child < 0) {
    ADD_FAILURE() << "no child could be made";
  } else {
    EXPECT_TRUE(tkz::test::ChildExitsCleanly(child, std::chrono::seconds(120)));
    EXPECT_EQ(std::string(record->names, record->count), "");
  }
  // The parent's own queued tasks still run on its worker, in their order.
  while (!WorkerIdle()) std::this_thread::yield();
  EXPECT_EQ(std::string(log.begin(), log.end()), "uqapb");
}

TEST_F(WorkerFixture, AThreadWaitingForATaskTakenBackReturnsAtOnce) {
  // A thread waits for a task of an owner's queued behind another task under way; the owner goes away
  // meanwhile and its task is taken back: the waiting thread returns then, not once the task under way
  // ends.
  const char group = 'A';
  std::vector<char> log;
  Gate gate;
  PostTask(gate.task);
  gate.WaitUntilEntered();
  NamedTask a('a', &log);
  PostTask(a.task, false, &group);
  std::thread owner([&group] {
    while (WorkerWaiters() == 0) std::this_thread::yield();
    SettleGroup(&group);
  });
  EXPECT_TRUE(tkz::test::ReturnsWhileHeld([&a] { AwaitTask(a.task); }, [&gate] { gate.open.store(true); },
                                          std::chrono::seconds(30)));
  owner.join();
  EXPECT_TRUE(a.task.Done());
  AwaitTask(gate.task);
  EXPECT_TRUE(log.empty());
}

TEST(WorkerUnload, AProcessEndingWithItsWorkerBusyRunsOnlyTheTeardownsStillQueued) {
  // A process ends (the library's unload) while its worker runs a task and others wait behind it. The
  // end waits for the task under way, then the worker runs the teardowns among those waiting, in their
  // order, and none of the others. The process is a child of the test's, which makes a worker of its
  // own and whose exit is watched from here.
  SharedRecord shared;
  ASSERT_NE(shared.record, MAP_FAILED);
  ChildRecord* record = shared.record;
  // Made here, so that each notes its name in the shared record when it runs in the child.
  const char group = 'G';
  ForkedTask a('a', false, nullptr, record), u('u', false, nullptr, record);
  auto* p = new ForkedTask('p', true, nullptr, record);
  auto* q = new ForkedTask('q', true, nullptr, record);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (!StartWorker(1)) std::_Exit(3);  // one thread, held by the gate
    Gate gate;  // left in place by the exit, which does not unwind
    PostTask(gate.task);
    gate.WaitUntilEntered();
    PostTask(a.task, false, &group);
    PostTask(p->task, false, &group);
    PostTask(u.task, true);
    PostTask(q->task, true);
    // The task under way is let go once the end waits for the worker.
    std::thread([&gate] {
      while (WorkerWaiters() == 0) std::this_thread::yield();
      gate.open.store(true);
    }).detach();
    std::exit(0);
  }
  // The parent's copies of the teardowns never run here.
  delete p;
  delete q;
  if (child < 0) {
    ADD_FAILURE() << "no child could be made";
  } else {
    EXPECT_TRUE(tkz::test::ChildExitsCleanly(child, std::chrono::seconds(120)));
    EXPECT_EQ(std::string(record->names, record->count), "qp");
  }
}

// Several worker threads run tasks at once, each on its own thread; a group's settling waits for its own
// task under way only, whichever thread runs it, and a stop ends them all.
TEST(WorkerThreads, SeveralRunTasksAtOnceAndAGroupIsSettledOnAnyOfThem) {
  constexpr int kThreads = 3;
  ASSERT_TRUE(StartWorker(kThreads));
  const char groupA = 'A';
  const char groupB = 'B';
  Gate gates[kThreads];
  PostTask(gates[0].task, false, &groupA);
  PostTask(gates[1].task, false, &groupB);
  PostTask(gates[2].task, false, &groupB);
  // Each gate holds a thread until it is let go: all three entered means three threads at once.
  ASSERT_EQ(WorkerThreads(), kThreads);
  for (Gate& gate : gates) gate.WaitUntilEntered();
  // Settling B waits for B's two gates, let go meanwhile, and returns while A's still holds its thread.
  EXPECT_TRUE(tkz::test::ReturnsWhileHeld(
      [&gates, &groupB] {
        std::thread opener([&gates] {
          while (WorkerWaiters() == 0) std::this_thread::yield();
          gates[1].open.store(true);
          gates[2].open.store(true);
        });
        SettleGroup(&groupB);
        opener.join();
      },
      [&gates] { gates[0].open.store(true); }, std::chrono::seconds(60)));
  EXPECT_TRUE(gates[1].task.Done());
  EXPECT_TRUE(gates[2].task.Done());
  AwaitTask(gates[0].task);
  StopWorker();
  EXPECT_FALSE(WorkerRunning());
  EXPECT_EQ(WorkerThreads(), 0);
  // Stopped, a task runs where it is handed over.
  std::vector<char> log;
  NamedTask after('a', &log);
  PostTask(after.task);
  EXPECT_EQ(after.thread, std::this_thread::get_id());
}

TEST(WorkerThreads, EveryTaskHandedOverRunsOnceOrIsTakenBackWhileTheWorkerStopsAndStarts) {
  // Host threads hand tasks over, take some back and wait for others while another thread stops and
  // starts the worker over and over: every task runs once, but for those taken back, which never run,
  // and once the worker is stopped for good every task is done without anyone waiting for it (none is
  // left handed over to threads that ended).
  constexpr int kHosts = 4;
  constexpr int kTasks = 300;
  struct Counted {
    static void Run(void* owner) { static_cast<Counted*>(owner)->runs.fetch_add(1); }
    WorkerTask task{&Run, this};
    std::atomic<int> runs{0};
    bool takenBack = false;
  };
  ASSERT_TRUE(StartWorker(3));
  std::vector<std::vector<Counted>> tasks;
  for (int h = 0; h < kHosts; ++h) tasks.emplace_back(kTasks);
  std::atomic<bool> handing{true};
  std::thread restarter([&handing] {
    while (handing.load()) {
      StopWorker();
      StartWorker(3);
    }
  });
  std::vector<std::thread> hosts;
  for (int h = 0; h < kHosts; ++h) {
    hosts.emplace_back([&mine = tasks[static_cast<size_t>(h)]] {
      for (int i = 0; i < kTasks; ++i) {
        Counted& c = mine[static_cast<size_t>(i)];
        PostTask(c.task, i % 5 == 0);
        if (i % 3 == 0) c.takenBack = CancelTask(c.task);
        if (i % 7 == 0) WithdrawTask(c.task);
        if (i % 11 == 0) AwaitTask(c.task);
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  handing.store(false);
  restarter.join();
  StopWorker();
  int done = 0, wrong = 0;
  for (const std::vector<Counted>& mine : tasks) {
    for (const Counted& c : mine) {
      done += c.task.Done() ? 1 : 0;
      // Withdrawn ones may not have run either; none ran twice, and none taken back ran.
      wrong += (c.runs.load() > 1 || (c.takenBack && c.runs.load() != 0)) ? 1 : 0;
    }
  }
  EXPECT_EQ(done, kHosts * kTasks);
  EXPECT_EQ(wrong, 0);
  int ran = 0;
  for (int h = 0; h < kHosts; ++h) {
    for (int i = 0; i < kTasks; ++i) {
      const Counted& c = tasks[static_cast<size_t>(h)][static_cast<size_t>(i)];
      if (i % 3 != 0 && i % 7 != 0) ran += c.runs.load() == 1 ? 1 : 0;
    }
  }
  int due = 0;
  for (int i = 0; i < kTasks; ++i) due += (i % 3 != 0 && i % 7 != 0) ? kHosts : 0;
  EXPECT_EQ(ran, due);  // every task neither taken back nor withdrawn ran once
}

// The ids of the process's threads named as the worker names its own.
std::vector<pid_t> WorkerThreadIds() {
  std::vector<pid_t> ids;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == kWorkerThreadName) ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  closedir(tasks);
  return ids;
}

// Whether a thread of this process may lower its niceness (raise its priority) below what it has: a
// privilege or a nice limit, which a worker needs to leave the niceness of a starting thread that was
// made nicer than the process.
bool MayLowerNiceness() {
  bool may = false;
  std::thread([&may] {
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    errno = 0;
    const int niceness = getpriority(PRIO_PROCESS, static_cast<id_t>(self));
    if (errno == 0 && niceness < 19 && setpriority(PRIO_PROCESS, static_cast<id_t>(self), niceness + 1) == 0) {
      may = setpriority(PRIO_PROCESS, static_cast<id_t>(self), niceness) == 0;
    }
  }).join();
  return may;
}

TEST(WorkerThreads, RunAtNormalPriorityOnTheProcessorsOfTheProcessWhoeverStartsThem) {
  // A host's real-time thread, pinned to one processor, with a policy of its own (first in first out
  // where the system allows it, else the idle policy, which any thread may take) and a niceness above
  // the process's, starts the worker. Its threads take none of it: the normal policy, the process's
  // niceness, every processor the process may run on, and as many threads as those processors call for.
  StopWorker();
  cpu_set_t processProcessors;
  CPU_ZERO(&processProcessors);
  ASSERT_EQ(sched_getaffinity(getpid(), sizeof processProcessors, &processProcessors), 0);
  errno = 0;
  const int processNiceness = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  ASSERT_EQ(errno, 0);
  int first = 0;
  while (!CPU_ISSET(first, &processProcessors)) ++first;
  bool started = false;
  int hostPolicy = -1;
  std::thread host([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    sched_param realTime{};
    realTime.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime) == 0) {
      hostPolicy = SCHED_FIFO;
    } else {
      sched_param none{};
      ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_IDLE, &none), 0);
      hostPolicy = SCHED_IDLE;
    }
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), std::min(processNiceness + 5, 19));
    started = StartWorker();
  });
  host.join();
  ASSERT_TRUE(started);
  const int expected = std::clamp(CPU_COUNT(&processProcessors) / 2, 1, kMostWorkerThreads);
  EXPECT_EQ(WorkerThreads(), expected);
  // Each thread names itself first thing once it runs.
  std::vector<pid_t> workers = WorkerThreadIds();
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (static_cast<int>(workers.size()) < expected && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    workers = WorkerThreadIds();
  }
  EXPECT_EQ(static_cast<int>(workers.size()), expected);
  const bool checkNiceness = MayLowerNiceness() || processNiceness >= 19;
  for (const pid_t worker : workers) {
    EXPECT_EQ(sched_getscheduler(worker), SCHED_OTHER) << "started by a thread of policy " << hostPolicy;
    cpu_set_t processors;
    CPU_ZERO(&processors);
    ASSERT_EQ(sched_getaffinity(worker, sizeof processors, &processors), 0);
    EXPECT_TRUE(CPU_EQUAL(&processors, &processProcessors)) << CPU_COUNT(&processors) << " processors";
    if (checkNiceness) {
      EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(worker)), processNiceness);
    }
  }
  if (!checkNiceness) std::printf("the niceness was not checked: this process may not lower a thread's\n");
  StopWorker();
}

TEST_F(WorkerFixture, ManyThreadsHandTasksOverAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kTasks = 50;
  std::atomic<int> ran{0};
  struct Counted {
    static void Run(void* owner) { static_cast<Counted*>(owner)->ran->fetch_add(1); }
    WorkerTask task{&Run, this};
    std::atomic<int>* ran = nullptr;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ran, t] {
      Counted tasks[kTasks];
      for (Counted& c : tasks) {
        c.ran = &ran;
        PostTask(c.task, t % 2 == 0);
      }
      // Half taken back (those not started yet), the rest waited for, before the records go.
      for (int i = 0; i < kTasks; ++i) {
        if (i % 2 == 0) {
          WithdrawTask(tasks[i].task);
        } else {
          AwaitTask(tasks[i].task);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GE(ran.load(), kThreads * kTasks / 2);
  EXPECT_LE(ran.load(), kThreads * kTasks);
}

}  // namespace
}  // namespace tkz::platform
