#include "platform/worker_thread.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "platform/forced_unwind.h"
#include "platform/fork_generation.h"

namespace tkz::platform {

// The queue and its threads. Made once and never destroyed: owners may withdraw or hand over tasks at
// any time up to the process's end (an engine stopped by a static destructor after the thread was
// stopped at unload), and then find the queue there and the thread gone.
struct WorkerQueue {
  struct List {
    WorkerTask* head = nullptr;
    WorkerTask* tail = nullptr;
  };

  std::mutex lock;                   // the lists, the flags, and every change of a task's state
  std::condition_variable work;      // a task arrived, or the threads are to stop
  std::condition_variable finished;  // a task is done
  List urgent;
  List normal;            // by when each task is due, the earliest first
  bool running = false;   // tasks are queued for the threads (from StartWorker until the last thread ends)
  int alive = 0;          // threads in their loop
  int busy = 0;           // task bodies running on the threads
  const void* runningGroups[kMostWorkerThreads] = {};  // the group of the task each thread runs
  bool stopping = false;  // the threads end once both lists are empty
  int waiters = 0;        // threads waiting for a task or for the threads' end
  bool forking = false;   // a fork is under way: the threads start no task
  std::mutex startStop;   // one StartWorker or StopWorker at a time
  std::thread thread;     // the first thread; under startStop
  std::thread more[kMostWorkerThreads - 1];  // the others, where the machine has the cores

  static void Push(List& list, WorkerTask& task) {
    task.next_ = nullptr;
    if (list.tail != nullptr) {
      list.tail->next_ = &task;
    } else {
      list.head = &task;
    }
    list.tail = &task;
  }
  static void PushFront(List& list, WorkerTask& task) {
    task.next_ = list.head;
    list.head = &task;
    if (list.tail == nullptr) list.tail = &task;
  }
  // In the order of the tasks' due times, after the tasks due at the same time.
  static void PushByDue(List& list, WorkerTask& task, double due) {
    task.due_ = due;
    WorkerTask* before = nullptr;
    WorkerTask* after = list.head;
    while (after != nullptr && !(task.due_ < after->due_)) {
      before = after;
      after = after->next_;
    }
    task.next_ = after;
    (before != nullptr ? before->next_ : list.head) = &task;
    if (after == nullptr) list.tail = &task;
  }
  static WorkerTask* Pop(List& list) {
    WorkerTask* task = list.head;
    if (task == nullptr) return nullptr;
    list.head = task->next_;
    if (list.head == nullptr) list.tail = nullptr;
    task->next_ = nullptr;
    return task;
  }
  static bool Unlink(List& list, WorkerTask& task) {
    WorkerTask* before = nullptr;
    for (WorkerTask* t = list.head; t != nullptr; before = t, t = t->next_) {
      if (t != &task) continue;
      (before != nullptr ? before->next_ : list.head) = t->next_;
      if (list.tail == t) list.tail = before;
      t->next_ = nullptr;
      return true;
    }
    return false;
  }
  WorkerTask* Next() {
    WorkerTask* task = Pop(urgent);
    return task != nullptr ? task : Pop(normal);
  }
  static bool IsIdle(const WorkerTask& task) { return task.state_.load(std::memory_order_relaxed) == WorkerTask::kIdle; }
  static bool IsQueued(const WorkerTask& task) {
    return task.state_.load(std::memory_order_relaxed) == WorkerTask::kQueued;
  }
  static void MarkQueued(WorkerTask& task) { task.state_.store(WorkerTask::kQueued, std::memory_order_relaxed); }
  static void MarkIdle(WorkerTask& task) { task.state_.store(WorkerTask::kIdle, std::memory_order_release); }

  // A task's body. An exception ends it where it was thrown: the task is done all the same, and its
  // owner finds the result it leaves unset until its work succeeds (a body catches what it can report
  // otherwise); the worker, or the thread that ran it here, goes on.
  static void RunBody(WorkerTask& task) {
    try {
      task.body_(task.owner_);
    } catch (...) {
      // A cancelled thread's task ends here, done without a result, and the thread's unwind goes on.
      PassForcedUnwind([&task] { if (!task.disposes_) MarkIdle(task); });
    }
  }

  // A task run on the calling thread (no worker to run it).
  static void RunHere(WorkerTask& task) {
    const bool disposes = task.disposes_;
    task.state_.store(WorkerTask::kRunning, std::memory_order_relaxed);
    RunBody(task);
    if (!disposes) MarkIdle(task);
  }

  static void SetGroup(WorkerTask& task, const void* group) { task.group_ = group; }
  // Under the lock: the tasks not started whose group `taken` picks are taken off the lists, in the order
  // they would have run; those that dispose of themselves go to `parcels`, the others are marked done
  // (their owners find them done without a result, as after a body that failed), and a thread that
  // waits for one of them is woken.
  template <typename Taken>
  void TakeBack(Taken taken, List& parcels) {
    for (List* list : {&urgent, &normal}) {
      WorkerTask* before = nullptr;
      for (WorkerTask* t = list->head; t != nullptr;) {
        WorkerTask* next = t->next_;
        if (!taken(t->group_)) {
          before = t;
        } else {
          (before != nullptr ? before->next_ : list->head) = next;
          if (list->tail == t) list->tail = before;
          if (t->disposes_) {
            Push(parcels, *t);
          } else {
            MarkIdle(*t);
          }
        }
        t = next;
      }
    }
    finished.notify_all();
  }

  // Waits under `guard` until `done`, counted among the waiters meanwhile.
  template <typename Done>
  void Wait(std::unique_lock<std::mutex>& guard, Done done) {
    ++waiters;
    finished.wait(guard, done);
    --waiters;
  }

  // Runs every queued task on the calling thread (no worker to run them), the lock let go while each
  // runs.
  void RunQueuedHere(std::unique_lock<std::mutex>& guard) {
    while (WorkerTask* task = Next()) {
      // Marked running before the lock is let go, as the worker's loop does, so that no one takes it
      // back or moves it once it is off its list.
      task->state_.store(WorkerTask::kRunning, std::memory_order_relaxed);
      guard.unlock();
      RunHere(*task);
      guard.lock();
      finished.notify_all();
    }
  }

  // Whether a task of the group runs on a thread.
  bool GroupRunning(const void* group) const {
    return std::find(std::begin(runningGroups), std::end(runningGroups), group) != std::end(runningGroups);
  }

  // A thread's loop (`slot`: its place among the threads): a task at a time, the lock let go while it
  // runs.
  void Loop(int slot = 0) {
    std::unique_lock guard(lock);
    for (;;) {
      WorkerTask* task = forking ? nullptr : Next();
      if (task == nullptr) {
        if (stopping && !forking) break;
        work.wait(guard);
        continue;
      }
      const bool disposes = task->disposes_;
      task->state_.store(WorkerTask::kRunning, std::memory_order_relaxed);
      ++busy;
      runningGroups[slot] = task->group_;
      guard.unlock();
      RunBody(*task);
      guard.lock();
      --busy;
      runningGroups[slot] = nullptr;
      // Under the lock, which a waiter holds while it looks: once a waiter has seen the task done it
      // may free it, and nothing here touches it any more.
      if (!disposes) MarkIdle(*task);
      finished.notify_all();
    }
    if (--alive == 0) running = false;
  }

  // Whether the calling thread is one of the worker's.
  bool OnWorker() const {
    const std::thread::id self = std::this_thread::get_id();
    return thread.get_id() == self ||
           std::any_of(std::begin(more), std::end(more), [self](const std::thread& t) { return t.get_id() == self; });
  }
};

namespace {

WorkerQueue& Queue();

// A fork copies only the thread that calls it. So that the child finds the queue consistent, the fork
// takes the queue's locks and lets the task under way end (the child could never finish one that its
// thread had begun); the child then has no worker: it makes fresh locks, forgets the parent's thread
// (which it cannot join), and runs what is still queued on the threads that wait for it, hand more over
// or stop the worker, or on a worker that its next StartWorker makes; a child that exits first leaves
// all of it undone, teardowns included (StopAtUnload).
void BeforeFork() {
  WorkerQueue& queue = Queue();
  queue.startStop.lock();
  std::unique_lock guard(queue.lock);
  queue.forking = true;
  // A task's body that forks cannot wait for itself (nor for the tasks of the other threads, which may
  // wait for it).
  if (!queue.OnWorker()) queue.Wait(guard, [&queue] { return queue.busy == 0; });
  guard.release();
}

void AfterForkInParent() {
  WorkerQueue& queue = Queue();
  queue.forking = false;
  queue.lock.unlock();
  queue.work.notify_all();
  queue.startStop.unlock();
}

// Set in a forked child whose queue the handlers above made consistent (and so in every child forked
// from it): its copy may be locked and looked at. A child forked while its parent was still making the
// queue has none it may touch.
bool g_queueForked = false;

void AfterForkInChild() {
  g_queueForked = true;
  WorkerQueue& queue = Queue();
  // The parent's objects are left as they are (their waiters and owners are not in the child).
  new (&queue.lock) std::mutex;
  new (&queue.work) std::condition_variable;
  new (&queue.finished) std::condition_variable;
  new (&queue.startStop) std::mutex;
  new (&queue.thread) std::thread;
  for (std::thread& thread : queue.more) new (&thread) std::thread;
  queue.running = false;
  queue.alive = 0;
  queue.busy = 0;
  std::fill(std::begin(queue.runningGroups), std::end(queue.runningGroups), nullptr);
  queue.stopping = false;
  queue.waiters = 0;
  queue.forking = false;
}

WorkerQueue& Queue() {
  static WorkerQueue* const queue = [] {
    auto* made = new WorkerQueue;
    pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
    return made;
  }();
  return *queue;
}

// Ends the thread as StopWorker says; `atUnload`: first takes back every task not yet started, as
// StopAtUnload says.
void Stop(bool atUnload);

// Stops the thread when the library is unloaded (or the process ends) without a terminate. Made by the
// first StartWorker, so that it goes before the objects made earlier whose engines handed tasks over.
// Nobody is left to use what the tasks still queued would make: in a forked child, the parent's loads
// and voice preparations are for engines the child never sings with, and at any process's end they are
// for notes nobody will hear. So they are taken back, done without a result, instead of reading sample
// files and building voices just to exit; the teardowns among them still run (handed over for good,
// they are work nobody else will do), and a task under way is waited for. This runs during static
// destruction: task bodies must therefore use no function-local static first made after the first
// StartWorker (it would be gone by then). The global terminate, which frees the databases right after,
// stops the worker with StopWorker instead and lets every task handed over run.
//
// A forked child that has not made threads of its own leaves every task its parent left queued undone,
// teardowns included: they tear down the parent's engines and voices, which the child leaves to the
// system (a thread of the parent may have held a lock they take at the fork), and nothing else of it
// waits for them. A child that has made threads of its own took its parent's tasks over with them and
// stops them as its parent would.
struct StopAtUnload {
  const ProcessMark maker{};
  ~StopAtUnload() {
    if (maker.IsThisProcess()) {
      Stop(true);
    } else if (g_queueForked && !LeaveParentsTasks()) {
      Stop(true);
    }
  }
  // In a forked child: the lists emptied, without running anything, where the child has no threads of
  // its own (true); false where it has.
  static bool LeaveParentsTasks() {
    WorkerQueue& queue = Queue();
    const std::lock_guard serial(queue.startStop);
    const std::lock_guard guard(queue.lock);
    if (queue.thread.joinable()) return false;
    queue.urgent = {};
    queue.normal = {};
    return true;
  }
};

std::atomic<WaitObserver> waitObserver{nullptr};

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Times a wait for the observer, when there is one.
class ObservedWait {
 public:
  ObservedWait() : observer_(waitObserver.load(std::memory_order_acquire)), start_(observer_ != nullptr ? Now() : 0.0) {}
  ~ObservedWait() {
    if (observer_ != nullptr) observer_(Now() - start_);
  }
  ObservedWait(const ObservedWait&) = delete;
  ObservedWait& operator=(const ObservedWait&) = delete;

 private:
  WaitObserver observer_;
  double start_;
};

}  // namespace

void ObserveWaits(WaitObserver observer) { waitObserver.store(observer, std::memory_order_release); }

void PostTask(WorkerTask& task, bool urgent, const void* group, double dueIn) {
  WorkerQueue& queue = Queue();
  const double due = Now() + std::max(dueIn, 0.0);
  {
    std::unique_lock guard(queue.lock);
    WorkerQueue::SetGroup(task, group);
    if (queue.running) {
      WorkerQueue::MarkQueued(task);
      if (urgent) {
        WorkerQueue::Push(queue.urgent, task);
      } else {
        WorkerQueue::PushByDue(queue.normal, task, due);
      }
      guard.unlock();
      queue.work.notify_one();
      return;
    }
    // Tasks left queued (in a forked child) run first, in their order.
    queue.RunQueuedHere(guard);
  }
  WorkerQueue::RunHere(task);
}

void RunTaskHere(WorkerTask& task) { WorkerQueue::RunHere(task); }

void AwaitTask(WorkerTask& task) {
  if (task.Done()) return;
  WorkerQueue& queue = Queue();
  const ObservedWait observed;
  std::unique_lock guard(queue.lock);
  if (!queue.running) {
    queue.RunQueuedHere(guard);
  } else if (WorkerQueue::IsQueued(task)) {
    // Someone waits for it: it goes next, so that the wait is for the task under way and this one,
    // not for everything handed over before it.
    if (WorkerQueue::Unlink(queue.urgent, task) || WorkerQueue::Unlink(queue.normal, task)) {
      WorkerQueue::PushFront(queue.urgent, task);
    }
  }
  queue.Wait(guard, [&task] { return WorkerQueue::IsIdle(task); });
}

namespace {

// Under the queue's lock: a queued task taken off its list and marked done.
bool CancelQueued(WorkerQueue& queue, WorkerTask& task) {
  if (!WorkerQueue::IsQueued(task)) return false;
  if (!WorkerQueue::Unlink(queue.urgent, task)) WorkerQueue::Unlink(queue.normal, task);
  WorkerQueue::MarkIdle(task);
  return true;
}

}  // namespace

bool WithdrawTask(WorkerTask& task) {
  if (task.Done()) return false;
  WorkerQueue& queue = Queue();
  const ObservedWait observed;
  std::unique_lock guard(queue.lock);
  if (CancelQueued(queue, task)) return true;
  if (!queue.running) queue.RunQueuedHere(guard);
  queue.Wait(guard, [&task] { return WorkerQueue::IsIdle(task); });
  return false;
}

bool CancelTask(WorkerTask& task) {
  if (task.Done()) return false;
  WorkerQueue& queue = Queue();
  const std::lock_guard guard(queue.lock);
  return CancelQueued(queue, task);
}

void SettleGroup(const void* group) {
  if (group == nullptr) return;
  WorkerQueue& queue = Queue();
  std::unique_lock guard(queue.lock);
  WorkerQueue::List parcels;
  queue.TakeBack([group](const void* of) { return of == group; }, parcels);
  queue.Wait(guard, [&queue, group] { return !queue.GroupRunning(group); });
  guard.unlock();
  // Work handed over for good (a teardown) must still happen: here, now.
  while (WorkerTask* parcel = WorkerQueue::Pop(parcels)) WorkerQueue::RunHere(*parcel);
}

namespace {

// How many threads the worker runs when not told: half the processors this process may run on (the
// host's render threads need the others), from one up to kMostWorkerThreads.
int WorkerThreadCount(int threads) {
  if (threads > 0) return std::min(threads, kMostWorkerThreads);
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int processors = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
  return std::clamp(processors / 2, 1, kMostWorkerThreads);
}

// The threads after the first, where the machine has the cores; the worker runs with those that could be
// made.
void StartMoreThreads(WorkerQueue& queue, int threads) {
  const int count = WorkerThreadCount(threads);
  for (int slot = 1; slot < count; ++slot) {
    {
      const std::lock_guard guard(queue.lock);
      ++queue.alive;
    }
    try {
      queue.more[slot - 1] = std::thread([&queue, slot] {
        pthread_setname_np(pthread_self(), kWorkerThreadName);
        queue.Loop(slot);
      });
    } catch (...) {
      // No thread (none left to the process, or no memory for one): the count stays that of the
      // threads that run, so that the last of them to end marks the worker stopped.
      const std::lock_guard guard(queue.lock);
      --queue.alive;
      return;
    }
  }
}

}  // namespace

bool StartWorker(int threads) {
  static StopAtUnload stopAtUnload;
  WorkerQueue& queue = Queue();
  const std::lock_guard serial(queue.startStop);
  {
    const std::lock_guard guard(queue.lock);
    if (queue.running) return true;
    queue.running = true;
    queue.alive = 1;
    queue.stopping = false;
  }
  // The threads take no signal meant for the host's threads.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  bool started = true;
  try {
    queue.thread = std::thread([&queue] {
      pthread_setname_np(pthread_self(), kWorkerThreadName);
      queue.Loop();
    });
  } catch (...) {
    started = false;
  }
  if (started) StartMoreThreads(queue, threads);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started) return true;
  // No thread: whatever was handed over meanwhile runs here, and later tasks run where they are handed
  // over.
  std::unique_lock guard(queue.lock);
  queue.running = false;
  queue.alive = 0;
  queue.RunQueuedHere(guard);
  return false;
}

namespace {

void Stop(bool atUnload) {
  WorkerQueue& queue = Queue();
  const std::lock_guard serial(queue.startStop);
  std::unique_lock guard(queue.lock);
  if (atUnload) {
    // Every list is left empty but for the teardowns, which go back in the order they would have run.
    WorkerQueue::List parcels;
    queue.TakeBack([](const void*) { return true; }, parcels);
    queue.normal = parcels;
  }
  if (!queue.thread.joinable()) {
    // No thread (in a forked child, the parent's left its queued tasks behind): what is left of them
    // runs here.
    queue.RunQueuedHere(guard);
    return;
  }
  // A task's body cannot wait for its own thread to end.
  if (queue.OnWorker()) return;
  queue.stopping = true;
  ++queue.waiters;
  guard.unlock();
  queue.work.notify_all();
  queue.thread.join();
  for (std::thread& thread : queue.more) {
    if (thread.joinable()) thread.join();
  }
  guard.lock();
  queue.stopping = false;
  --queue.waiters;
  guard.unlock();
  // What the threads made (samples of megabytes, frames) was freed by other threads into the threads'
  // own heaps, and the allocator keeps such memory for threads that no longer run: given back now, at
  // the terminate, so that a host that initialises the library again and again keeps the footprint of
  // one session (nothing of the kind happens at the process's end).
  if (!atUnload) malloc_trim(0);
}

}  // namespace

void StopWorker() { Stop(false); }

bool WorkerIdle() {
  WorkerQueue& queue = Queue();
  const std::lock_guard guard(queue.lock);
  return queue.urgent.head == nullptr && queue.normal.head == nullptr && queue.busy == 0;
}

int WorkerWaiters() {
  WorkerQueue& queue = Queue();
  const std::lock_guard guard(queue.lock);
  return queue.waiters;
}

int WorkerThreads() {
  WorkerQueue& queue = Queue();
  const std::lock_guard guard(queue.lock);
  return queue.alive;
}

bool WorkerRunning() {
  WorkerQueue& queue = Queue();
  const std::lock_guard guard(queue.lock);
  return queue.running;
}

}  // namespace tkz::platform
