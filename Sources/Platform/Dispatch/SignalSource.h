// A Unix signal delivered as work on a queue, instead of as an asynchronous signal handler.
//
// The process's code may set a signal to ignored and then watch it with a source: while at least
// one source watches a signal, the loop's own handler is installed for it (with SA_RESTART, so
// slow system calls on other threads are restarted, not failed with EINTR); each delivery wakes
// one internal signal thread, which submits every watching source's handler to its queue. When
// the last source of a signal is cancelled, the disposition found when the first source was
// created (for instance "ignore") is put back. Signals arriving before the target queue runs
// (e.g. before dispatchMain()) wait in that queue.
#pragma once

#include <memory>

#include "Platform/Dispatch/Queue.h"

namespace nv::dispatch {

class SignalSource {
 public:
  // Starts watching `signo` at once. Any thread. Ends the process with a message if the signal
  // cannot be watched (an invalid number, SIGKILL, SIGSTOP): that is a programming error.
  SignalSource(int signo, std::shared_ptr<Queue> queue, Work handler);
  // Cancels (see cancel()).
  ~SignalSource();
  SignalSource(const SignalSource&) = delete;
  SignalSource& operator=(const SignalSource&) = delete;

  // Final: no handler run starts after this returns, and the signal's earlier disposition is
  // back in force (when this was its last source). Idempotent. Any thread.
  void cancel();

  int signal() const { return signo_; }

 private:
  struct State;
  int signo_;
  std::shared_ptr<State> state_;
};

}  // namespace nv::dispatch
