// A counting semaphore with first-in-first-out wake-ups and timed waits on the monotonic clock,
// standing in for the kernel semaphores the real-time threads wait on.
#pragma once

#include <semaphore.h>

#include <cstdint>

namespace nv::host {

class Semaphore {
 public:
  // Initial count 0. valid() is false if the kernel refused (callers treat that as a failed
  // start and release what they made).
  Semaphore();
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  bool valid() const { return valid_; }

  // Any thread, real-time and async-signal safe. Adds one to the count, waking one waiter.
  void signal();

  // Waits until the count is positive, then takes one. Restarts after signals.
  void wait();

  // Waits at most timeoutNs. true if a count was taken, false on time-out.
  bool waitFor(uint64_t timeoutNs);

  // Takes a count if one is there without waiting.
  bool tryWait();

 private:
  sem_t sem_{};
  bool valid_ = false;
};

}  // namespace nv::host
