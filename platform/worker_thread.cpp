#include "platform/worker_thread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>

#include "platform/forced_unwind.h"
#include "platform/fork_generation.h"
#include "platform/futex.h"
#include "platform/inheriting_mutex.h"
#include "platform/process_owned.h"

namespace tkz::platform {

// The queue and its threads. Made once and never destroyed: owners may withdraw or hand over tasks at
// any time up to the process's end (an engine stopped by a static destructor after the thread was
// stopped at unload), and then find the queue there and the thread gone.
struct WorkerQueue {
  struct List {
    WorkerTask* head = nullptr;
    WorkerTask* tail = nullptr;
  };

  // The lists, the flags, and the changes of a task's state but those of PostTask and CancelTask. Render
  // threads take it only to wait for a task, the worker's threads between tasks (never while one runs):
  // it lends a waiting render thread's priority to the worker thread that holds it. Its wake-ups never
  // wait (a render call must not be held up by the scheduling of the thread it wakes).
  using Guard = std::unique_lock<InheritingMutex>;
  InheritingMutex lock;
  WakeSignal work;      // a task arrived or was taken back, or the threads are to stop
  WakeSignal finished;  // a task is done
  List urgent;
  List normal;  // by when each task is due, the earliest first
  // The tasks handed over while the worker runs and not yet on their lists, the last first: PostTask
  // pushes onto it without a lock (a render thread must never wait for a worker thread that holds the
  // lock and is not scheduled), and whoever holds the lock moves them onto the lists (Collect).
  std::atomic<WorkerTask*> inbox{nullptr};
  std::atomic<uint32_t> cancels{0};  // tasks CancelTask took back since the lists were last looked at
  // Tasks are queued for the threads (from StartWorker until the last thread ends). Changed under the
  // lock; PostTask reads it without.
  std::atomic<bool> running{false};
  int alive = 0;          // threads in their loop
  int busy = 0;           // task bodies running on the threads
  const void* runningGroups[kMostWorkerThreads] = {};  // the group of the task each thread runs
  bool stopping = false;  // the threads end once both lists are empty
  int waiters = 0;        // threads waiting for a task or for the threads' end
  bool forking = false;   // a fork is under way: the threads start no task
  std::mutex startStop;   // one StartWorker or StopWorker at a time
  // The threads made and not yet joined (under startStop), the first of them first.
  pthread_t threads[kMostWorkerThreads] = {};
  int made = 0;
  int niceness = 0;  // the process's, which the threads take (set before they are made)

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
  static bool IsIdle(const WorkerTask& task) { return task.state_.load(std::memory_order_relaxed) == WorkerTask::kIdle; }
  static bool IsQueued(const WorkerTask& task) {
    return task.state_.load(std::memory_order_relaxed) == WorkerTask::kQueued;
  }
  static bool IsCancelled(const WorkerTask& task) {
    return task.state_.load(std::memory_order_acquire) == WorkerTask::kCancelled;
  }
  static void MarkQueued(WorkerTask& task) { task.state_.store(WorkerTask::kQueued, std::memory_order_relaxed); }
  static void MarkIdle(WorkerTask& task) { task.state_.store(WorkerTask::kIdle, std::memory_order_release); }
  // A queued task marked taken back (true), without the lock; any other is left as it is.
  static bool MarkCancelled(WorkerTask& task) {
    uint8_t queued = WorkerTask::kQueued;
    return task.state_.compare_exchange_strong(queued, WorkerTask::kCancelled, std::memory_order_acq_rel);
  }
  static void Describe(WorkerTask& task, bool urgent, const void* group, double due) {
    task.urgent_ = urgent;
    task.group_ = group;
    task.due_ = due;
  }
  // A task handed over onto the inbox, marked queued, without the lock.
  void PushOnInbox(WorkerTask& task) {
    MarkQueued(task);
    task.next_ = inbox.load(std::memory_order_relaxed);
    while (!inbox.compare_exchange_weak(task.next_, &task, std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
  }

  // Under the lock, before the lists are looked at: the tasks handed over since the last look go onto
  // their lists in the order they were handed over, and the tasks taken back meanwhile are let go (off
  // the lists, done), a thread that waits for one of them woken.
  void Collect() {
    // In the one total order with PostTask's push and its look at `running` (see Loop and StartWorker).
    WorkerTask* handed = inbox.exchange(nullptr, std::memory_order_seq_cst);
    WorkerTask* inOrder = nullptr;
    while (handed != nullptr) {
      WorkerTask* next = handed->next_;
      handed->next_ = inOrder;
      inOrder = handed;
      handed = next;
    }
    bool letGo = false;
    while (WorkerTask* task = inOrder) {
      inOrder = task->next_;
      if (IsCancelled(*task)) {
        MarkIdle(*task);
        letGo = true;
      } else if (task->urgent_) {
        Push(urgent, *task);
      } else {
        PushByDue(normal, *task, task->due_);
      }
    }
    if (cancels.exchange(0, std::memory_order_acquire) != 0) {
      for (List* list : {&urgent, &normal}) {
        WorkerTask* before = nullptr;
        for (WorkerTask* t = list->head; t != nullptr;) {
          WorkerTask* next = t->next_;
          if (IsCancelled(*t)) {
            (before != nullptr ? before->next_ : list->head) = next;
            if (list->tail == t) list->tail = before;
            MarkIdle(*t);
            letGo = true;
          } else {
            before = t;
          }
          t = next;
        }
      }
    }
    if (letGo) finished.WakeAll();
  }

  // Under the lock: the next task to start, marked running (so that nobody takes it back or moves it
  // once it is off its list), or null.
  WorkerTask* Next() {
    Collect();
    for (;;) {
      WorkerTask* task = Pop(urgent);
      if (task == nullptr) task = Pop(normal);
      if (task == nullptr) return nullptr;
      uint8_t queued = WorkerTask::kQueued;
      if (task->state_.compare_exchange_strong(queued, WorkerTask::kRunning, std::memory_order_acquire)) return task;
      // Taken back since the look above.
      MarkIdle(*task);
      finished.WakeAll();
    }
  }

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

  // Under the lock: the tasks not started whose group `taken` picks are taken off the lists, in the order
  // they would have run; those that dispose of themselves go to `parcels`, the others are marked done
  // (their owners find them done without a result, as after a body that failed), and a thread that
  // waits for one of them is woken.
  template <typename Taken>
  void TakeBack(Taken taken, List& parcels) {
    Collect();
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
    finished.WakeAll();
  }

  // Waits under `guard` until `done`, counted among the waiters meanwhile.
  template <typename Done>
  void Wait(Guard& guard, Done done) {
    ++waiters;
    finished.Wait(guard, done);
    --waiters;
  }

  // Runs every queued task on the calling thread (no worker to run them), the lock let go while each
  // runs.
  void RunQueuedHere(Guard& guard) {
    while (WorkerTask* task = Next()) {
      guard.unlock();
      RunHere(*task);
      guard.lock();
      finished.WakeAll();
    }
  }

  // Whether a task of the group runs on a thread.
  bool GroupRunning(const void* group) const {
    return std::find(std::begin(runningGroups), std::end(runningGroups), group) != std::end(runningGroups);
  }

  // A thread's loop (`slot`: its place among the threads): a task at a time, the lock let go while it
  // runs.
  void Loop(int slot) {
    Guard guard(lock);
    for (;;) {
      WorkerTask* task = nullptr;
      work.Wait(guard, [&] {
        task = forking ? nullptr : Next();
        return task != nullptr || (stopping && !forking);
      });
      if (task == nullptr) {
        if (alive > 1) break;
        // The last thread: the worker stops. A task handed over meanwhile by a thread that found it still
        // running is run by this thread, or by that one, which looks again (each sees the other's
        // change, in the one total order): none is left on the inbox for nobody.
        running.store(false, std::memory_order_seq_cst);
        if (inbox.load(std::memory_order_seq_cst) == nullptr) break;
        running.store(true, std::memory_order_seq_cst);
        continue;
      }
      const bool disposes = task->disposes_;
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
      finished.WakeAll();
    }
    --alive;
  }

  // Whether the calling thread is one of the worker's.
  bool OnWorker() const {
    const pthread_t self = pthread_self();
    return std::any_of(threads, threads + made, [self](pthread_t t) { return pthread_equal(t, self) != 0; });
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
  WorkerQueue::Guard guard(queue.lock);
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
  queue.work.WakeAll();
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
  new (&queue.lock) InheritingMutex;
  new (&queue.work) WakeSignal;
  new (&queue.finished) WakeSignal;
  new (&queue.startStop) std::mutex;
  queue.made = 0;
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

// Ends the threads as StopWorker says; `atUnload`: first takes back every task not yet started, as
// StopAtUnload says.
bool Stop(bool atUnload);

// Stops the thread when the library is unloaded (or the process ends) without a terminate. Joins the
// unload list at the first StartWorker, so that it goes before the objects made earlier whose engines
// handed tasks over.
// Nobody is left to use what the tasks still queued would make: in a forked child, the parent's loads
// and voice preparations are for engines the child never sings with, and at any process's end they are
// for notes nobody will hear. So they are taken back, done without a result, instead of reading sample
// files and building voices just to exit; the teardowns among them still run (handed over for good,
// they are work nobody else will do), and a task under way is waited for. This runs during the unload:
// task bodies must therefore use no process-wide object first made after the first StartWorker (it would
// be gone by then). The global terminate, which frees the databases right after, stops the worker with
// StopWorker instead and lets every task handed over run.
//
// A forked child that has not made threads of its own leaves every task its parent left queued undone,
// teardowns included: they tear down the parent's engines and voices, which the child leaves to the
// system (a thread of the parent may have held a lock they take at the fork), and nothing else of it
// waits for them. A child that has made threads of its own took its parent's tasks over with them and
// stops them as its parent would.
struct StopAtUnload {
  StopAtUnload() { AtUnload(unload); }
  static void Unload(void* stop) {
    if (static_cast<const StopAtUnload*>(stop)->maker.IsThisProcess()) {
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
    if (queue.made > 0) return false;
    queue.inbox.store(nullptr);
    queue.urgent = {};
    queue.normal = {};
    return true;
  }
  const ProcessMark maker{};
  UnloadStep unload{&Unload, this};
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
  WorkerQueue::Describe(task, urgent, group, Now() + std::max(dueIn, 0.0));
  if (queue.running.load(std::memory_order_seq_cst)) {
    queue.PushOnInbox(task);
    if (queue.running.load(std::memory_order_seq_cst)) {
      queue.work.WakeOne();
      return;
    }
    // The worker's last thread ended meanwhile: what it left queued runs here, this task among them,
    // unless that thread saw it and went on (it then runs them).
    WorkerQueue::Guard guard(queue.lock);
    if (!queue.running.load(std::memory_order_seq_cst)) queue.RunQueuedHere(guard);
    return;
  }
  {
    // Tasks left queued (in a forked child) run first, in their order.
    WorkerQueue::Guard guard(queue.lock);
    queue.RunQueuedHere(guard);
  }
  WorkerQueue::RunHere(task);
}

void RunTaskHere(WorkerTask& task) { WorkerQueue::RunHere(task); }

void AwaitTask(WorkerTask& task) {
  if (task.Done()) return;
  WorkerQueue& queue = Queue();
  const ObservedWait observed;
  WorkerQueue::Guard guard(queue.lock);
  queue.Collect();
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

// Under the queue's lock, the inbox collected: a queued task (or one taken back and not yet let go) taken
// off its list and marked done.
bool CancelQueued(WorkerQueue& queue, WorkerTask& task) {
  if (!WorkerQueue::IsQueued(task) && !WorkerQueue::IsCancelled(task)) return false;
  if (!WorkerQueue::Unlink(queue.urgent, task)) WorkerQueue::Unlink(queue.normal, task);
  WorkerQueue::MarkIdle(task);
  return true;
}

}  // namespace

bool WithdrawTask(WorkerTask& task) {
  if (task.Done()) return false;
  WorkerQueue& queue = Queue();
  const ObservedWait observed;
  WorkerQueue::Guard guard(queue.lock);
  queue.Collect();
  if (CancelQueued(queue, task)) return true;
  if (!queue.running) queue.RunQueuedHere(guard);
  queue.Wait(guard, [&task] { return WorkerQueue::IsIdle(task); });
  return false;
}

bool CancelTask(WorkerTask& task) {
  if (!WorkerQueue::MarkCancelled(task)) return false;
  WorkerQueue& queue = Queue();
  queue.cancels.fetch_add(1, std::memory_order_seq_cst);
  if (queue.running.load(std::memory_order_seq_cst)) {
    // A worker thread lets it go; the render thread that took it back neither waits nor locks.
    queue.work.WakeOne();
  } else {
    // No thread of the worker's to let it go (tasks left queued in a forked child): let go here.
    const std::lock_guard guard(queue.lock);
    queue.Collect();
  }
  return true;
}

void SettleGroup(const void* group) {
  if (group == nullptr) return;
  WorkerQueue& queue = Queue();
  WorkerQueue::Guard guard(queue.lock);
  WorkerQueue::List parcels;
  queue.TakeBack([group](const void* of) { return of == group; }, parcels);
  queue.Wait(guard, [&queue, group] { return !queue.GroupRunning(group); });
  guard.unlock();
  // Work handed over for good (a teardown) must still happen: here, now.
  while (WorkerTask* parcel = WorkerQueue::Pop(parcels)) WorkerQueue::RunHere(*parcel);
}

namespace {

// The processors the process may run on: those of its first thread, not those of the thread that
// starts the worker (a host's render thread may be pinned to one). The calling thread's where the first
// one cannot be asked (it has ended).
cpu_set_t ProcessProcessors() {
  cpu_set_t processors;
  CPU_ZERO(&processors);
  if (sched_getaffinity(getpid(), sizeof processors, &processors) != 0 || CPU_COUNT(&processors) == 0) {
    CPU_ZERO(&processors);
    if (sched_getaffinity(0, sizeof processors, &processors) != 0) CPU_SET(0, &processors);
  }
  return processors;
}

// How many threads the worker runs when not told: half the processors the process may run on (the
// host's render threads need the others), from one up to kMostWorkerThreads.
int WorkerThreadCount(int threads, const cpu_set_t& processors) {
  if (threads > 0) return std::min(threads, kMostWorkerThreads);
  return std::clamp(CPU_COUNT(&processors) / 2, 1, kMostWorkerThreads);
}

// The niceness of the process's first thread (the process's own), the calling thread's where it cannot
// be read.
int ProcessNiceness() {
  errno = 0;
  const int niceness = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (errno == 0) return niceness;
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? own : 0;
}

// A worker thread: named first, before it runs or allocates anything, then at the process's niceness
// (a thread starts with that of the thread that made it; raising it back where that was lower needs a
// privilege the process may lack, and it then keeps what it has), then its loop.
void* RunWorkerThread(void* slot) {
  pthread_setname_np(pthread_self(), kWorkerThreadName);
  WorkerQueue& queue = Queue();
  setpriority(PRIO_PROCESS, 0, queue.niceness);
  queue.Loop(static_cast<int>(reinterpret_cast<intptr_t>(slot)));
  return nullptr;
}

// Makes the worker thread of `slot` with explicit attributes: the normal policy and priority and the
// process's processors, whatever the policy, priority and processors of the thread that starts it (a
// host's real-time render thread, pinned, may start the first engine). A set of processors the system
// refuses leaves the choice to the system.
bool MakeWorkerThread(WorkerQueue& queue, int slot, const cpu_set_t& processors) {
  for (const bool pinned : {true, false}) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    sched_param normal{};
    normal.sched_priority = 0;
    pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attributes, SCHED_OTHER);
    pthread_attr_setschedparam(&attributes, &normal);
    if (pinned) pthread_attr_setaffinity_np(&attributes, sizeof processors, &processors);
    const int made = pthread_create(&queue.threads[slot], &attributes, &RunWorkerThread,
                                     reinterpret_cast<void*>(static_cast<intptr_t>(slot)));
    pthread_attr_destroy(&attributes);
    if (made == 0) return true;
    if (made != EINVAL) return false;  // no thread at all (none left to the process, or no memory)
  }
  return false;
}

// Under startStop: joins the threads made, the last first; one whose join did not end (its caller was
// cancelled) stays to be joined by the next start or stop.
void JoinWorkerThreads(WorkerQueue& queue) {
  while (queue.made > 0) {
    pthread_join(queue.threads[queue.made - 1], nullptr);
    --queue.made;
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
  }
  // Threads that a stop asked to end and did not see end are joined before new ones are made.
  JoinWorkerThreads(queue);
  {
    const std::lock_guard guard(queue.lock);
    queue.running = true;
    queue.alive = 0;
    queue.stopping = false;
  }
  const cpu_set_t processors = ProcessProcessors();
  const int count = WorkerThreadCount(threads, processors);
  queue.niceness = ProcessNiceness();
  // The threads take no signal meant for the host's threads.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  for (int slot = 0; slot < count; ++slot) {
    {
      const std::lock_guard guard(queue.lock);
      ++queue.alive;
    }
    if (!MakeWorkerThread(queue, slot, processors)) {
      // The worker runs with the threads made so far, the count staying theirs, so that the last of them
      // to end marks it stopped.
      const std::lock_guard guard(queue.lock);
      --queue.alive;
      break;
    }
    ++queue.made;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (queue.made > 0) return true;
  // No thread: whatever was handed over meanwhile runs here, and later tasks run where they are handed
  // over.
  WorkerQueue::Guard guard(queue.lock);
  queue.running = false;
  queue.RunQueuedHere(guard);
  return false;
}

namespace {

bool Stop(bool atUnload) {
  WorkerQueue& queue = Queue();
  const std::lock_guard serial(queue.startStop);
  WorkerQueue::Guard guard(queue.lock);
  if (atUnload) {
    // Every list is left empty but for the teardowns, which go back in the order they would have run.
    WorkerQueue::List parcels;
    queue.TakeBack([](const void*) { return true; }, parcels);
    queue.normal = parcels;
  }
  if (queue.made == 0) {
    // No thread (in a forked child, the parent's left its queued tasks behind): what is left of them
    // runs here.
    queue.RunQueuedHere(guard);
    return false;
  }
  // A task's body cannot wait for its own thread to end.
  if (queue.OnWorker()) return false;
  queue.stopping = true;
  ++queue.waiters;
  guard.unlock();
  queue.work.WakeAll();
  JoinWorkerThreads(queue);
  guard.lock();
  queue.stopping = false;
  --queue.waiters;
  return true;
}

}  // namespace

bool StopWorker() { return Stop(false); }

bool WorkerIdle() {
  WorkerQueue& queue = Queue();
  const std::lock_guard guard(queue.lock);
  return queue.inbox.load() == nullptr && queue.urgent.head == nullptr && queue.normal.head == nullptr &&
         queue.busy == 0;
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
