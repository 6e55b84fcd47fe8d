// The helper's count of protocol calls in flight and the time of its last activity: every call
// brackets its work with begin() and end(), and the idle exit asks isIdle(for:). One per process,
// shared by every connection's handler. Any thread; the lock is held while the clock is read.
#pragma once

#include <functional>
#include <mutex>

namespace nv::helper {

class ActivityTracker {
 public:
  using Clock = std::function<double()>;  // seconds

  // The default clock reads the system uptime (CLOCK_MONOTONIC).
  explicit ActivityTracker(Clock now = uptimeSeconds);

  void begin();
  // Never takes the count below 0; refreshes the time of last activity in every case.
  void end();
  // False while a call is in flight; else whether `seconds` have passed since the last begin or
  // end (exactly equal counts as idle).
  bool isIdle(double seconds);

  static double uptimeSeconds();

 private:
  std::mutex lock_;
  long inFlight_ = 0;       // guarded by lock_
  double lastActivity_;     // guarded by lock_
  const Clock now_;
};

}  // namespace nv::helper
