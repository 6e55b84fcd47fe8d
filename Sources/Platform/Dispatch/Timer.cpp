#include "Platform/Dispatch/Timer.h"

#include <atomic>
#include <mutex>

namespace nv::dispatch {

// Shared by the Timer, its pending alarm (weakly) and handler runs queued on the target queue.
struct Timer::State : std::enable_shared_from_this<Timer::State> {
  State(std::shared_ptr<Queue> q, Duration every, Work h, Clock& c)
      : queue(std::move(q)), interval(every), handler(std::move(h)), clock(c) {}

  void arm(Duration deadline) {
    std::weak_ptr<State> weak = weak_from_this();
    alarm = clock.alarmAt(deadline, [weak, deadline] {
      if (auto self = weak.lock()) self->fired(deadline);
    });
  }

  // On the clock's alarm thread (or inside ManualClock::advance).
  void fired(Duration deadline) {
    std::lock_guard lock(mutex);
    if (cancelled.load(std::memory_order_acquire)) return;
    if (interval > Duration::zero()) {
      Duration next = deadline + interval;
      Duration now = clock.now();
      if (next <= now) next = now + interval;
      arm(next);
    }
    queue->async([self = shared_from_this()] {
      if (!self->cancelled.load(std::memory_order_acquire)) self->handler();
    });
  }

  void cancel() {
    std::lock_guard lock(mutex);
    cancelled.store(true, std::memory_order_release);
    if (alarm) alarm->cancel();
    alarm.reset();
  }

  const std::shared_ptr<Queue> queue;
  const Duration interval;
  const Work handler;
  Clock& clock;
  std::atomic<bool> cancelled{false};
  // Guards the alarm, which the alarm thread re-arms and cancel() drops.
  std::mutex mutex;
  std::shared_ptr<Alarm> alarm;
};

Timer::Timer(std::shared_ptr<Queue> queue, Duration first, Duration interval, Work handler,
             Clock& clock)
    : state_(std::make_shared<State>(std::move(queue), interval, std::move(handler), clock)) {
  std::lock_guard lock(state_->mutex);
  state_->arm(clock.now() + (first > Duration::zero() ? first : Duration::zero()));
}

Timer::~Timer() { cancel(); }

void Timer::cancel() { state_->cancel(); }

bool Timer::isCancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

}  // namespace nv::dispatch
