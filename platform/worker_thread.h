#pragma once

// The library's threads of its own: a worker that runs, off the host's render threads, the work a render
// call must not do itself because it allocates or frees (loading and analysing a multiphone sample,
// building and preparing its renderer, tearing them down). Hosts may expect a library that starts no
// threads; these are its only ones, there so that a render call never allocates: one, or where the machine
// has the cores several (half the processors the process may use, up to kMostWorkerThreads), so that the
// work of many engines that start multiphone notes together is ready before their render calls need it. It
// is started by an engine's Start when the engine may need it, stopped (after running everything handed to
// it) by the global terminate, and started again by the next Start. At the library's unload (the process's
// end) it is stopped too, but the tasks not yet started that leave a result to an owner are taken back
// first, done without running: nobody is left to use a sample loaded or a voice prepared then. Teardowns
// (tasks that dispose of themselves) still run, and a task under way is waited for; a task handed over
// while the worker ends (by a thread the host left running) still runs. A forked child that exits without
// having started a worker of its own leaves every task its parent left queued undone, teardowns included
// (they tear down the parent's objects, which the child leaves to the system).
//
// Work is handed over as a WorkerTask that its owner keeps (a member of the object the work is for):
// handing it over neither allocates nor copies, and the owner reads the results from its own object
// once the task is done.
//
//   struct SampleLoad { tkz::platform::WorkerTask task{&RunLoad, this}; ...request and result... };
//   tkz::platform::StartWorker();                    // at Start: makes the threads
//   tkz::platform::PostTask(load.task);               // render call: no allocation, no lock
//   ...                                               // later frames: the worker runs RunLoad(&load)
//   if (!load.task.Done()) tkz::platform::AwaitTask(load.task);   // the frame that needs the result
//   tkz::platform::WithdrawTask(load.task);           // an owner going away: off the queue, or waited for
//
// Guarantees: each task runs on one thread at a time; tasks start urgent ones first, in the order handed
// over, then the others in the order they are due (a task someone waits for goes first), as many at once as
// the worker has threads, tasks of one owner among them (one thread runs them one at a time in that order);
// PostTask, Done, CancelTask and WithdrawTask of a task that has not started never allocate. Handing work
// over (PostTask) and taking it back (CancelTask) take no lock and never wait while the worker runs: the
// task goes onto an inbox the worker's threads empty, and a worker thread is woken with a wake-up that
// never waits. A render thread takes the queue's lock only to wait for a task (AwaitTask, WithdrawTask of
// a task not done): the worker's threads hold it for a few list operations between tasks and never while
// one runs, and it lends a waiting thread's priority to its holder. Whatever a task wrote is
// visible to a thread that has seen it done (Done, AwaitTask or WithdrawTask). Without a running worker
// (never started, stopped, or no thread could be made) a task runs at once on the thread that hands it
// over, so nothing ever waits for a worker that will not come. The worker takes no other lock than its own
// (in particular never the engine mutex), so a thread holding any other lock may wait for a task. A body
// that throws ends there, done as if it had returned: work whose owner must learn of a failure leaves its
// result unset until it succeeds.

#include <atomic>
#include <cstdint>

namespace tkz::platform {

// The name each of the worker's threads gives itself, first thing, before it runs or allocates anything.
inline constexpr char kWorkerThreadName[] = "tkz-worker";
// The most threads the worker runs (it runs half the processors the process may use, at least one).
inline constexpr int kMostWorkerThreads = 4;

class WorkerTask {
 public:
  // The work: called with the owner given at construction (the object the task is a member of).
  using Body = void (*)(void* owner);

  // `disposes`: the body frees the task itself (a parcel of work handed over for good, such as an
  // object to tear down): the worker touches nothing of it after the body, and nobody may wait for it
  // or withdraw it.
  WorkerTask(Body body, void* owner, bool disposes = false) : body_(body), owner_(owner), disposes_(disposes) {}
  WorkerTask(const WorkerTask&) = delete;
  WorkerTask& operator=(const WorkerTask&) = delete;

  // Neither waiting nor running: never handed over, or run to its end.
  bool Done() const { return state_.load(std::memory_order_acquire) == kIdle; }

 private:
  friend struct WorkerQueue;

  static constexpr uint8_t kIdle = 0;
  static constexpr uint8_t kQueued = 1;
  static constexpr uint8_t kRunning = 2;
  static constexpr uint8_t kCancelled = 3;  // taken back, still on the queue until the worker lets it go

  Body body_;
  void* owner_;
  bool disposes_;
  const void* group_ = nullptr;  // whose work it is (SettleGroup)
  double due_ = 0.0;             // when it is needed (monotonic clock, seconds): the earliest goes first
  bool urgent_ = false;          // goes before every task not urgent
  WorkerTask* next_ = nullptr;
  std::atomic<uint8_t> state_{kIdle};
};

// Hands a done task to the worker; urgent tasks go before every task not yet started that is not
// urgent, and the others in the order of when they are due: `dueIn` seconds from now (a render thread
// that hands work over well ahead gives the time left before the frame that needs it, so that across
// engines what is needed soonest is done first; tasks due at the same time keep their order). Without a
// running worker the task runs here and is done on return. `group` names whose work it is (an engine),
// for SettleGroup.
void PostTask(WorkerTask& task, bool urgent = false, const void* group = nullptr, double dueIn = 0.0);
// Runs a done task now on this thread, as a worker that is not running would (for work whose functions
// must stay on their caller's thread).
void RunTaskHere(WorkerTask& task);
// Returns once the task is done; a task still queued goes before every other not yet started. Never
// from a task's body (the worker would wait for itself).
void AwaitTask(WorkerTask& task);
// A task that has not started is taken back (it will not run; true); one that is running is waited
// for (false); a done one is left as it is (false).
bool WithdrawTask(WorkerTask& task);
// A task that has not started is taken back (true): it will not run, and is done once the worker has let
// it go (at once without a running worker; else soon, when a worker thread next looks at the queue, and
// before the worker starts any task handed over after it was taken back, or at once by a WithdrawTask or
// AwaitTask of it). One that is running or done is left as it is (false).
// Never waits and takes no lock while the worker runs. An owner of several tasks cancels them all first,
// then waits for the one running, so that none starts meanwhile.
bool CancelTask(WorkerTask& task);
// For an owner of several tasks that goes away (an engine that stops): its tasks handed over with
// `group` that have not started are taken back (those that dispose of themselves run here, since their
// work must happen; the others will not run), and the one of them under way is waited for. Returns
// without waiting for any other group's work, so that it stays short whatever other engines handed over.
void SettleGroup(const void* group);
// Starts the worker's threads when it is not running: `threads` of them (0: half the processors the
// process may run on, from one up to kMostWorkerThreads; a running worker keeps the threads it has). The
// threads run at normal priority (the normal policy, the process's niceness) on the process's
// processors, whatever the scheduling of the thread that starts them. False when no thread could be made
// (tasks then run on the threads that hand them over); with fewer than asked the worker runs with those
// it has. Allocates: call it at set-up, never on a render call.
bool StartWorker(int threads = 0);
// Runs every task handed over so far (and those they hand over), then ends the threads and waits for
// them; true when threads ran and have ended. Tasks handed over afterwards run on their own threads
// until the next StartWorker.
bool StopWorker();
// Whether the worker thread is running.
bool WorkerRunning();
// How many threads the worker runs (0: none).
int WorkerThreads();
// Whether no task waits or runs (for measurements that give the worker the time a real-time host's
// pace would give it).
bool WorkerIdle();
// Observes the waits of the threads that hand work over: called on the calling thread after each
// AwaitTask or WithdrawTask of a task not yet done (a task taken back waits for nothing), with the
// seconds it took (for measurements of a
// host's render calls; null, the default, observes nothing and times nothing).
using WaitObserver = void (*)(double seconds);
void ObserveWaits(WaitObserver observer);
// How many threads wait for a task (AwaitTask, WithdrawTask) or for the worker to end (StopWorker): for
// tests that let a held worker go only once the thread they watch has begun to wait for it.
int WorkerWaiters();

}  // namespace tkz::platform
