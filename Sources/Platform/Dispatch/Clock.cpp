/*
 * Stores pending alarms by deadline and fires them from two clocks that share the AlarmSet logic.
 * The monotonic clock's thread sleeps in waitUntilDue, then empties popDue; the manual clock calls
 * popDue inside advance. Both run a callback after popDue has released the set's mutex, so a
 * callback can add or cancel alarms without deadlock.
 */
#include "Platform/Dispatch/Clock.h"

#include <thread>

namespace nv::dispatch {

void Alarm::cancel() {
  // The weak pointer lets a handle outlive its clock; cancelling is then a no-op.
  if (auto set = set_.lock()) set->cancel(id_);
}

uint64_t AlarmSet::add(Duration deadline, std::function<void()> fire) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    // The id in the key keeps equal deadlines apart and in order of setting: ids 1 and 2, both due
    // at 5 s, fire as 1, then 2. Both maps change under one lock so they stay in step.
    byDeadline_.emplace(std::make_pair(deadline, id), std::move(fire));
    deadlineOf_.emplace(id, deadline);
  }
  // The new alarm may be earlier than the one the serving thread is sleeping towards, so it must
  // recompute its wait.
  changed_.notify_all();
  return id;
}

void AlarmSet::cancel(uint64_t id) {
  std::function<void()> dropped;  // released outside the lock: it may own queues
  {
    std::lock_guard lock(mutex_);
    auto it = deadlineOf_.find(id);
    // The alarm has already been popped or cancelled.
    if (it == deadlineOf_.end()) return;
    auto node = byDeadline_.find({it->second, id});
    if (node != byDeadline_.end()) {
      dropped = std::move(node->second);
      byDeadline_.erase(node);
    }
    deadlineOf_.erase(it);
  }
  changed_.notify_all();
}

bool AlarmSet::popDue(Duration now, Duration* deadline, std::function<void()>* fire) {
  std::lock_guard lock(mutex_);
  if (byDeadline_.empty() || byDeadline_.begin()->first.first > now) return false;
  auto node = byDeadline_.begin();
  *deadline = node->first.first;
  *fire = std::move(node->second);
  // The id is read from the node, so this must come before the node is erased.
  deadlineOf_.erase(node->first.second);
  byDeadline_.erase(node);
  return true;
}

bool AlarmSet::earliest(Duration* deadline) const {
  std::lock_guard lock(mutex_);
  if (byDeadline_.empty()) return false;
  *deadline = byDeadline_.begin()->first.first;
  return true;
}

void AlarmSet::waitUntilDue(const Clock& clock) {
  std::unique_lock lock(mutex_);
  // The front is read again after each wake-up, since it may have been replaced or the wake-up may
  // be spurious. The lock is dropped on return, so the alarm can still be cancelled before popDue,
  // which checks for itself.
  for (;;) {
    if (byDeadline_.empty()) {
      changed_.wait(lock);
      continue;
    }
    Duration left = byDeadline_.begin()->first.first - clock.now();
    if (left <= Duration::zero()) return;
    changed_.wait_for(lock, left);
  }
}

size_t AlarmSet::size() const {
  std::lock_guard lock(mutex_);
  return byDeadline_.size();
}

namespace {

// CLOCK_MONOTONIC (std::chrono::steady_clock on Linux), with one thread that sleeps until the
// earliest alarm. Never destroyed: queues and timers may use it until the process exits.
class MonotonicClock final : public Clock {
 public:
  MonotonicClock() : alarms_(std::make_shared<AlarmSet>()) {
    std::thread([this] { serve(); }).detach();
  }

  Duration now() const override {
    return std::chrono::duration_cast<Duration>(
        std::chrono::steady_clock::now().time_since_epoch());
  }

  std::shared_ptr<Alarm> alarmAt(Duration deadline, std::function<void()> fire) override {
    uint64_t id = alarms_->add(deadline, std::move(fire));
    return std::make_shared<Alarm>(alarms_, id);
  }

 private:
  void serve() {
    for (;;) {
      alarms_->waitUntilDue(*this);
      Duration deadline{};
      std::function<void()> fire;
      // Time is read anew for each pop, so alarms that fall due during a callback fire in this
      // same pass.
      while (alarms_->popDue(now(), &deadline, &fire)) {
        fire();
        // Releases the captures with no lock held; otherwise the next popDue would destroy them
        // under the set's mutex.
        fire = nullptr;
      }
    }
  }

  std::shared_ptr<AlarmSet> alarms_;
};

}  // namespace

Clock& systemClock() {
  static Clock* clock = new MonotonicClock();  // never destroyed: see MonotonicClock
  return *clock;
}

ManualClock::ManualClock(Duration start) : alarms_(std::make_shared<AlarmSet>()), now_(start) {}

ManualClock::~ManualClock() = default;

Duration ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::shared_ptr<Alarm> ManualClock::alarmAt(Duration deadline, std::function<void()> fire) {
  uint64_t id = alarms_->add(deadline, std::move(fire));
  return std::make_shared<Alarm>(alarms_, id);
}

void ManualClock::advance(Duration by) {
  if (by < Duration::zero()) return;
  Duration target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + by;
  }
  Duration deadline{};
  std::function<void()> fire;
  while (alarms_->popDue(target, &deadline, &fire)) {
    {
      std::lock_guard lock(mutex_);
      // An alarm set in the past must not move time backwards. From 1000 s, advancing 10 s with
      // alarms at 990 and 1003 makes now() read 1000, then 1003, and finally 1010.
      if (deadline > now_) now_ = deadline;
    }
    // mutex_ is free here because the callback may call now(), which locks it.
    fire();
    fire = nullptr;
  }
  std::lock_guard lock(mutex_);
  now_ = target;
}

size_t ManualClock::pendingAlarms() const { return alarms_->size(); }

}  // namespace nv::dispatch
