/*
 * Builds ring slots by attaching first and then constructing the reader over the mapped header,
 * and supplies the clock, heartbeat watch and periodic thread used around them. Heartbeat state
 * changes only in observe, so alive answers as of the last observation. The sampler's start, loop
 * and stop coordinate through flags guarded by one mutex.
 */
#include "Driver/RingSlots.h"

#include <chrono>

#include "Platform/Host/host_time.h"

namespace nv::driver {

uint64_t NowNs() {
  static const nv_host_timebase base = [] {
    nv_host_timebase tb{0, 0};
    nv_host_timebase_info(&tb);
    return tb;
  }();
  // A time base still at zero would make the divisions below divide by zero.
  if (base.denom == 0) return 0;
  const uint64_t t = nv_host_absolute_time();
  if (base.numer == base.denom) return t;
  // Split to keep t * numer from overflowing.
  return t / base.denom * base.numer + t % base.denom * base.numer / base.denom;
}

std::unique_ptr<RingSlot> RingSlot::create(AttachReport* report) {
  auto slot = std::make_unique<RingSlot>();
  if (!slot->attach.attach(report)) return nullptr;
  slot->reader.emplace(slot->attach.header(), slot->attach.len());
  return slot;
}

std::unique_ptr<RingSlot> RingSlot::fromDescriptor(int fd, AttachReport* report) {
  auto slot = std::make_unique<RingSlot>();
  if (!slot->attach.adopt(fd, report)) return nullptr;
  slot->reader.emplace(slot->attach.header(), slot->attach.len());
  return slot;
}

void Liveness::observe(uint64_t value, uint64_t now) {
  if (awaiting_) {
    // While awaiting, the first value is only a baseline; a later, different one ends the wait.
    if (first_) {
      last_value_ = value;
      first_ = false;
    } else if (value != last_value_) {
      last_value_ = value;
      last_change_ = now;
      awaiting_ = false;
      moved_ = true;
    }
  } else if (first_ || value != last_value_) {
    // The first observation starts the window without counting as movement.
    moved_ = moved_ || !first_;
    last_value_ = value;
    last_change_ = now;
    first_ = false;
  }
  last_seen_ = now;
}

bool Liveness::alive() const {
  if (awaiting_) return false;
  // With a 250 ms window, a change at 1000 ms is alive when last observed at 1249 ms, not at 1250.
  return last_seen_ - last_change_ < window_;
}

int reattachDecision(bool haveCurrent, bool sameRing) {
  if (!haveCurrent) return 0;
  return sameRing ? 2 : 1;
}

void PeriodicSampler::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return;
  running_ = true;
  stop_requested_ = false;
  thread_ = std::thread([this] { run(); });
}

void PeriodicSampler::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The predicate is checked before sleeping, so a stop requested during fn_ is not missed.
    cv_.wait_for(lock, std::chrono::milliseconds(interval_ms_), [this] { return stop_requested_; });
    if (stop_requested_) return;
    lock.unlock();
    fn_();
    lock.lock();
  }
}

void PeriodicSampler::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    stop_requested_ = true;
  }
  cv_.notify_all();
  // Joined without the mutex, which run must retake before it can exit.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
}

bool PeriodicSampler::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

}  // namespace nv::driver
