// Replacing the ring the IO thread reads without ever making it wait, and watching whether the
// daemon still feeds it.
//
//   RingSlot        one attachment with its reader; fresh -> current -> retired -> freed
//   SlotManager     publishes a slot through an atomic pointer; the replaced slot waits as the one
//                   retired slot until its 200 ms grace has passed and no reader is inside
//   Liveness        the ring's heartbeat seen moving within the last 250 ms
//   Backoff         re-attachment attempts 500 ms apart, doubling to 8 s while nothing changes
//   PeriodicSampler the thread that samples liveness and re-attaches every 100 ms
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Driver/RingAttach.h"
#include "Driver/RingReader.h"

namespace nv::driver {

// Monotonic nanoseconds from the host time base (read once). Any thread, real-time safe.
uint64_t NowNs();

struct RingSlot {
  RingAttach attach;
  std::optional<RingReader> reader;

  // Control or sampler thread; blocks up to 500 ms. A slot attached to the broker's current output
  // ring, or null. The attachment's outcome line is logged, or, given `report`, written there
  // instead (the caller decides whether it is news).
  static std::unique_ptr<RingSlot> create(AttachReport* report = nullptr);
  // A slot over a ring descriptor obtained otherwise (takes fd); null when the checks fail.
  static std::unique_ptr<RingSlot> fromDescriptor(int fd, AttachReport* report = nullptr);

  const NVRingHeader* header() const { return attach.header(); }
};

// The published slot and the one retired slot. `T` is RingSlot in the driver.
//
// Reading side (any thread, including the real-time IO thread): beginRead/endRead are two
// sequentially consistent atomic operations; the slot returned stays valid until endRead.
// Publication and reclamation (control and sampler threads) are serialised by the mutex.
template <typename T>
class SlotManager {
 public:
  static constexpr uint64_t kDefaultGraceNs = 200000000ull;

  explicit SlotManager(uint64_t graceNs = kDefaultGraceNs) : grace_(graceNs) {}
  ~SlotManager() {
    delete takeCurrent();
    delete takeRetired();
  }
  SlotManager(const SlotManager&) = delete;
  SlotManager& operator=(const SlotManager&) = delete;

  T* beginRead() {
    readers_.fetch_add(1, std::memory_order_seq_cst);
    return current_.load(std::memory_order_seq_cst);
  }
  void endRead() { readers_.fetch_sub(1, std::memory_order_seq_cst); }

  // Only as the expected pointer of a publication.
  T* load() const { return current_.load(std::memory_order_acquire); }

  // Publishes fresh when the current slot is still `expected` and no retired slot waits (unless
  // nothing is current). `step` runs under the mutex just before the pointer is stored. On true
  // the manager owns fresh and the former slot is retired until now + grace; on false fresh stays
  // the caller's.
  template <typename Step>
  bool publish(T* fresh, T* expected, uint64_t now, Step&& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    T* cur = current_.load(std::memory_order_relaxed);
    if (cur != expected) return false;
    if (cur != nullptr && retired_ != nullptr) return false;
    step();
    current_.store(fresh, std::memory_order_seq_cst);
    if (cur != nullptr) {
      retired_ = cur;
      retiredDeadline_ = now + grace_;
    }
    return true;
  }

  // The retired slot once its grace has passed and no reader is inside; the caller deletes it.
  T* reclaim(uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (retired_ == nullptr || now < retiredDeadline_ ||
        readers_.load(std::memory_order_seq_cst) != 0)
      return nullptr;
    T* r = retired_;
    retired_ = nullptr;
    return r;
  }

  bool retiredOccupied() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return retired_ != nullptr;
  }

  // Destruction only: no reader may be inside any more.
  T* takeCurrent() { return current_.exchange(nullptr, std::memory_order_seq_cst); }
  T* takeRetired() {
    T* r = retired_;
    retired_ = nullptr;
    return r;
  }

 private:
  std::atomic<T*> current_{nullptr};
  std::atomic<int> readers_{0};
  // Guarded by mutex_.
  T* retired_ = nullptr;
  uint64_t retiredDeadline_ = 0;
  const uint64_t grace_;
  mutable std::mutex mutex_;
};

// The heartbeat watch of one ring. Not locked: the handler guards it with its mutex.
class Liveness {
 public:
  static constexpr uint64_t kDefaultWindowNs = 250000000ull;

  explicit Liveness(uint64_t windowNs = kDefaultWindowNs, bool awaiting = false)
      : window_(windowNs), awaiting_(awaiting) {}

  void observe(uint64_t value, uint64_t now);
  // Dead while awaiting a first change; else the last change lies less than the window back.
  bool alive() const;
  bool awaiting() const { return awaiting_; }
  // Whether the heartbeat has been seen changing since this watch began: a ring that is alive only
  // because it was just published has not proven that anyone feeds it.
  bool moved() const { return moved_; }

 private:
  uint64_t window_;
  uint64_t last_value_ = 0;
  uint64_t last_change_ = 0;
  uint64_t last_seen_ = 0;
  bool first_ = true;
  bool awaiting_;
  bool moved_ = false;
};

// Spacing of re-attachment attempts: the first is due at once, each one armed waits twice as long
// as the one before, up to the cap, until reset (a daemon feeds the ring again, or a fresh ring was
// published). Sampler thread only.
class Backoff {
 public:
  static constexpr uint64_t kDefaultIntervalNs = 500000000ull;
  static constexpr uint64_t kDefaultMaxIntervalNs = 8000000000ull;

  explicit Backoff(uint64_t intervalNs = kDefaultIntervalNs,
                   uint64_t maxIntervalNs = kDefaultMaxIntervalNs)
      : initial_(intervalNs),
        max_(maxIntervalNs > intervalNs ? maxIntervalNs : intervalNs),
        interval_(intervalNs) {}
  bool due(uint64_t now) const { return now >= next_due_; }
  // The next attempt after the current interval, which then doubles (up to the cap).
  void arm(uint64_t now) {
    next_due_ = now + interval_;
    interval_ = interval_ > max_ / 2 ? max_ : interval_ * 2;
  }
  // Due at once again, at the first interval.
  void reset() {
    interval_ = initial_;
    next_due_ = 0;
  }

 private:
  uint64_t initial_;
  uint64_t max_;
  uint64_t interval_;
  uint64_t next_due_ = 0;
};

// 0: no current slot; 2: the fresh ring is the current one; 1: a different ring.
int reattachDecision(bool haveCurrent, bool sameRing);

// Calls fn every interval (plus fn's own time) on its own thread between start and stop.
class PeriodicSampler {
 public:
  PeriodicSampler(int intervalMs, std::function<void()> fn)
      : interval_ms_(intervalMs), fn_(std::move(fn)) {}
  ~PeriodicSampler() { stop(); }
  PeriodicSampler(const PeriodicSampler&) = delete;
  PeriodicSampler& operator=(const PeriodicSampler&) = delete;

  // Any non-real-time thread. A second start while running does nothing.
  void start();
  // Wakes and joins the thread; returns at once when it never started. Not from fn itself.
  void stop();
  bool running() const;

 private:
  void run();

  const int interval_ms_;
  const std::function<void()> fn_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_requested_ = false;  // guarded by mutex_
  bool running_ = false;         // guarded by mutex_
  std::thread thread_;
};

}  // namespace nv::driver
