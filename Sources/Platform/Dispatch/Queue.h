// Dispatch queues: where work runs.
//
//   serial queue  - work runs one item at a time, in submission order, on the queue's own thread
//                   (named after the label). Owners hold it by shared_ptr.
//   main queue    - the main thread's loop: work submitted to it runs once main() hands its
//                   thread over with dispatchMain() (forever) or runMainLoop() (tests).
//   global queues - concurrent: each item runs on a pool thread as soon as one is free; the pool
//                   grows when every thread is busy, so long blocking work does not starve others.
//
// Submission order is the order in which async()/sync() calls happen; "happens before" between
// two submissions on different threads carries over to their runs on a serial queue.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Dispatch/Clock.h"

namespace nv::dispatch {

using Work = std::function<void()>;

// Quality of service of a global queue. All share one pool here; the class only names the queue.
enum class Qos { Background, Utility, Default, UserInitiated, UserInteractive };

// A delayed work item (Queue::after). cancel() from any thread stops a run that has not begun.
class DelayedWork {
 public:
  void cancel();
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend class Queue;
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<Alarm> alarm_;
};

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // A new serial queue with a thread of its own. Any thread. Never fails (a thread that cannot be
  // created ends the process, as running without the queue would break every caller).
  // Keep queues out of static storage: exit() would then wait for their work to drain.
  // Destroying the last handle lets the queue finish the work already submitted, then ends its
  // thread: the destructor waits for that drain, unless it runs on the queue itself (the last
  // handle released by the queue's own work), in which case the thread drains and ends alone.
  static std::shared_ptr<Queue> serial(std::string label);

  // A serial queue without a thread of its own: its work runs one item at a time, in submission
  // order, on the global queues' threads. For owners that come in numbers (one per connection of
  // a service), so that idle ones cost no thread. Work that blocks holds a pool thread meanwhile.
  // Dropping the last handle lets submitted work finish. Any thread. Never fails.
  static std::shared_ptr<Queue> serialOnPool(std::string label);

  // The main queue (never destroyed). Its work runs only inside dispatchMain()/runMainLoop().
  static const std::shared_ptr<Queue>& main();

  // The global concurrent queue of a quality of service (never destroyed).
  static const std::shared_ptr<Queue>& global(Qos qos = Qos::Default);

  const std::string& label() const { return label_; }
  bool isSerial() const { return serial_; }

  // Submits work and returns at once. Any thread.
  virtual void async(Work work) = 0;

  // Submits work and waits until it has run. Any thread except this serial queue's own (that
  // would wait for itself: the process stops with a message instead of hanging). On a global
  // queue the work runs on the calling thread. Work submitted to the main queue runs only while
  // the main loop runs, so sync() from a thread other than the main thread waits for it.
  virtual void sync(Work work) = 0;

  // True while the calling thread is running work of this queue. Any thread.
  bool isCurrent() const;

  // Runs work on this queue once `delay` has passed on `clock` (default: the monotonic clock).
  // A zero or negative delay submits at once. The clock must outlive the pending item. Any thread.
  std::shared_ptr<DelayedWork> after(Duration delay, Work work, Clock& clock = systemClock());

 protected:
  Queue(std::string label, bool serial) : label_(std::move(label)), serial_(serial) {}
  // Identity recorded in the thread-local "current queue" while this queue's work runs.
  virtual const void* identity() const { return this; }

 private:
  std::string label_;
  bool serial_;
};

// Hands the calling thread (the process's main thread) to the main queue for good: runs its work
// forever and never returns; the process ends through exit(). Main thread only.
[[noreturn]] void dispatchMain();

// Runs the main queue on the calling thread until stopMainLoop(); returns then. For tests and
// tools that need the loop for a while. Not re-entrant.
void runMainLoop();

// Makes runMainLoop() return once the work submitted to the main queue before this call has run.
// Any thread. A call made before runMainLoop() starts stops that run after its queued work.
void stopMainLoop();

// For a process whose main thread runs another event loop (the app's GUI loop) instead of
// dispatchMain(): `wake` is called, on the submitting thread, after each submission to the main
// queue; it should ask the main thread's loop to call drainMainQueue() soon. `wake` must not
// block. Any thread; null removes it.
void setMainQueueWakeup(std::function<void()> wake);

// Runs the main-queue work that is ready now, on the calling thread, and returns how many items
// ran; never waits for more. Main thread only (the thread that owns the main queue).
size_t drainMainQueue();

// The threads behind the global queues (and the serial queues on the pool): how many there are,
// and how many wait for work at this moment. A thread that has finished an item but not yet
// come back for the next is busy. Any thread.
struct PoolThreads {
  size_t started = 0;
  size_t idle = 0;
};
PoolThreads poolThreads();

}  // namespace nv::dispatch
