// A repeating (or one-shot) timer whose handler runs on a queue, measured on a Clock.
#pragma once

#include <memory>

#include "Platform/Dispatch/Clock.h"
#include "Platform/Dispatch/Queue.h"

namespace nv::dispatch {

class Timer {
 public:
  // Starts at once: the handler runs on `queue` `first` after now on `clock`, then every
  // `interval` after the previous deadline (an interval of zero or less: only once). When the
  // queue falls behind by more than one interval, the missed deadlines are skipped rather than
  // run in a burst. Any thread. The clock must outlive the timer.
  Timer(std::shared_ptr<Queue> queue, Duration first, Duration interval, Work handler,
        Clock& clock = systemClock());

  // Cancels (see cancel()).
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Final: no handler run starts after cancel() returns; a run already under way on another
  // thread finishes. Idempotent. Any thread; from the timer's own queue it is exact.
  void cancel();
  bool isCancelled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nv::dispatch
