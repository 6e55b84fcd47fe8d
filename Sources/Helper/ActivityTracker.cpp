/*
 * Counts calls in flight and stamps each start and finish, so idle time runs from the latest of
 * these.
 */
#include "Helper/ActivityTracker.h"

#include <algorithm>
#include <ctime>

namespace nv::helper {

// Set in the body because now_ is declared after lastActivity_ and is initialised later.
// Construction thus counts as activity.
ActivityTracker::ActivityTracker(Clock now) : now_(std::move(now)) { lastActivity_ = now_(); }

void ActivityTracker::begin() {
  std::lock_guard guard(lock_);
  ++inFlight_;
  lastActivity_ = now_();
}

void ActivityTracker::end() {
  std::lock_guard guard(lock_);
  inFlight_ = std::max(inFlight_ - 1, 0L);
  lastActivity_ = now_();
}

bool ActivityTracker::isIdle(double seconds) {
  std::lock_guard guard(lock_);
  if (inFlight_ != 0) return false;
  return now_() - lastActivity_ >= seconds;
}

double ActivityTracker::uptimeSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace nv::helper
