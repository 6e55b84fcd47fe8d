#include "Platform/Dispatch/SignalSource.h"

#include <signal.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace nv::dispatch {
namespace {

// One io_context on one thread receives every watched signal. Never destroyed: a signal may
// arrive while the process exits.
class SignalService {
 public:
  SignalService() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "nv-signals");
      context.run();
    }).detach();
  }

  // Called with a new signal_set for `signo` about to be registered; remembers the disposition
  // the first watcher found.
  void willWatch(int signo) {
    std::lock_guard lock(mutex_);
    Entry& e = entries_[signo];
    if (e.watchers++ == 0) sigaction(signo, nullptr, &e.saved);
  }

  // After asio installed its handler: let interrupted system calls restart.
  void addRestartFlag(int signo) {
    std::lock_guard lock(mutex_);
    struct sigaction current {};
    if (sigaction(signo, nullptr, &current) == 0 && (current.sa_flags & SA_RESTART) == 0) {
      current.sa_flags |= SA_RESTART;
      sigaction(signo, &current, nullptr);
    }
  }

  // After a signal_set for `signo` was cleared; the last watcher restores the saved disposition
  // (asio would leave the default action, which for SIGTERM ends the process).
  void unwatched(int signo) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(signo);
    if (it == entries_.end()) return;
    if (--it->second.watchers == 0) {
      sigaction(signo, &it->second.saved, nullptr);
      entries_.erase(it);
    }
  }

  asio::io_context context;

 private:
  struct Entry {
    int watchers = 0;
    struct sigaction saved {};
  };
  asio::executor_work_guard<asio::io_context::executor_type> guard_{context.get_executor()};
  std::mutex mutex_;
  std::map<int, Entry> entries_;
};

SignalService& service() {
  static SignalService* s = new SignalService();
  return *s;
}

}  // namespace

struct SignalSource::State : std::enable_shared_from_this<SignalSource::State> {
  State(int signo, std::shared_ptr<Queue> q, Work h)
      : number(signo), set(service().context), queue(std::move(q)), handler(std::move(h)) {}

  // On the signal thread (or before the first wait is queued).
  void wait() {
    set.async_wait([self = shared_from_this()](const asio::error_code& ec, int) {
      if (ec || self->cancelled.load(std::memory_order_acquire)) return;
      self->queue->async([self] {
        if (!self->cancelled.load(std::memory_order_acquire)) self->handler();
      });
      self->wait();
    });
  }

  const int number;
  asio::signal_set set;  // touched only on the signal thread once waiting has begun
  const std::shared_ptr<Queue> queue;
  const Work handler;
  std::atomic<bool> cancelled{false};
};

SignalSource::SignalSource(int signo, std::shared_ptr<Queue> queue, Work handler)
    : signo_(signo), state_(std::make_shared<State>(signo, std::move(queue), std::move(handler))) {
  service().willWatch(signo);
  asio::error_code ec;
  state_->set.add(signo, ec);
  if (ec) {
    std::fprintf(stderr, "dispatch: cannot watch signal %d: %s\n", signo, ec.message().c_str());
    std::abort();
  }
  service().addRestartFlag(signo);
  // The set belongs to the signal thread from here on.
  asio::post(service().context, [state = state_] { state->wait(); });
}

SignalSource::~SignalSource() { cancel(); }

void SignalSource::cancel() {
  if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
  // Wait for the signal thread to let go of the signal, so that the saved disposition is back in
  // force when cancel() returns. Handlers never run on that thread, so this cannot wait for itself.
  std::promise<void> done;
  asio::post(service().context, [state = state_, &done] {
    asio::error_code ignored;
    state->set.cancel(ignored);
    state->set.clear(ignored);
    service().unwatched(state->number);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace nv::dispatch
