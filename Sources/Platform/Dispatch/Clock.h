// Time for queues and timers. Code whose rules depend on elapsed time takes a Clock& and never
// reads the system time itself: production passes systemClock() (CLOCK_MONOTONIC), tests pass a
// ManualClock and advance it, so delayed work and timers fire at exactly the times a test names.
//
// A clock also keeps alarms: "call this at or after that time". The monotonic clock serves them
// from one internal thread; the manual clock serves them inside advance(), on the test's thread.
// Alarm callbacks only hand work to a queue (Queue::after, Timer); they never run user work
// themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace nv::dispatch {

using Duration = std::chrono::nanoseconds;

class AlarmSet;

// A pending alarm. cancel() is idempotent and may be called from any thread; after it returns,
// the callback will not start (one that is already running finishes). Destroying the handle
// does not cancel.
class Alarm {
 public:
  Alarm(std::weak_ptr<AlarmSet> set, uint64_t id) : set_(std::move(set)), id_(id) {}
  void cancel();

 private:
  std::weak_ptr<AlarmSet> set_;
  uint64_t id_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time since an arbitrary origin fixed for the clock's life. Any thread.
  virtual Duration now() const = 0;

  // Calls `fire` once, at or after `deadline` (on this clock's time line). Any thread. The
  // callback runs on a thread of the clock's choosing and must not block.
  virtual std::shared_ptr<Alarm> alarmAt(Duration deadline, std::function<void()> fire) = 0;

  double nowSeconds() const { return std::chrono::duration<double>(now()).count(); }
};

// The process's real clock: CLOCK_MONOTONIC. Lives for the whole process. Any thread.
Clock& systemClock();

// A clock that moves only when a test moves it. Starts at `start`.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Duration start = std::chrono::seconds(1000));
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Duration now() const override;
  std::shared_ptr<Alarm> alarmAt(Duration deadline, std::function<void()> fire) override;

  // Moves time forward by `by` (negative values are ignored). Every alarm due on the way fires
  // in deadline order (ties in the order they were set), on the calling thread, with now()
  // reading that alarm's deadline while it fires; alarms set by a firing callback that fall due
  // before the end fire in the same call. Work handed to queues runs there afterwards: flush a
  // serial queue with sync() to observe it. Any thread, but not from inside an alarm callback.
  void advance(Duration by);

  // Number of alarms not yet fired or cancelled.
  size_t pendingAlarms() const;

 private:
  std::shared_ptr<AlarmSet> alarms_;
  mutable std::mutex mutex_;
  Duration now_;
};

// Alarms ordered by deadline; shared by both clocks. Internal, but exposed for the clocks' use.
class AlarmSet {
 public:
  uint64_t add(Duration deadline, std::function<void()> fire);
  void cancel(uint64_t id);
  // Removes and returns the earliest alarm due at or before `now`, if any.
  bool popDue(Duration now, Duration* deadline, std::function<void()>* fire);
  // Earliest deadline, or false when empty.
  bool earliest(Duration* deadline) const;
  size_t size() const;
  // Blocks until the earliest alarm is due by `now` (the monotonic clock's serving thread).
  void waitUntilDue(const Clock& clock);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t nextId_ = 1;
  std::map<std::pair<Duration, uint64_t>, std::function<void()>> byDeadline_;
  std::map<uint64_t, Duration> deadlineOf_;
};

}  // namespace nv::dispatch
