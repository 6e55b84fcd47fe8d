#include "Platform/Dispatch/Queue.h"

#include <pthread.h>

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace nv::dispatch {
namespace {

thread_local const void* tCurrent = nullptr;

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "dispatch: %s\n", what.c_str());
  std::abort();
}

void nameThread(const std::string& label) {
  // The kernel keeps 15 characters; the end of a reverse-DNS label says most.
  std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
  pthread_setname_np(pthread_self(), name.c_str());
}

// Runs `work` with `identity` recorded as the current queue, restoring the previous one.
void runAs(const void* identity, const Work& work) {
  const void* saved = tCurrent;
  tCurrent = identity;
  work();
  tCurrent = saved;
}

void syncVia(Queue& queue, Work work) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  queue.async([&work, &done] {
    work();
    done.set_value();
  });
  finished.wait();
}

// sync() of a serial queue: waiting on the queue from its own work would never end.
void syncSerial(Queue& queue, Work work) {
  if (queue.isCurrent()) {
    fatal("sync onto the queue it is called from would wait forever: " + queue.label());
  }
  syncVia(queue, std::move(work));
}

// An io_context run by one dedicated thread. The context outlives the Queue when the last
// handle is dropped on the queue's own thread (the thread then drains and ends by itself).
class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label)
      : Queue(std::move(label), true), core_(std::make_shared<Core>()) {
    std::shared_ptr<Core> core = core_;
    std::string name = this->label();
    try {
      thread_ = std::thread([core, name] {
        nameThread(name);
        tCurrent = core.get();
        core->context.run();
      });
    } catch (const std::system_error&) {
      fatal("cannot start the thread of queue " + name);
    }
  }

  ~SerialQueue() override {
    core_->guard.reset();  // run() returns once the submitted work has drained
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void async(Work work) override { asio::post(core_->context, std::move(work)); }

  void sync(Work work) override { syncSerial(*this, std::move(work)); }

 protected:
  const void* identity() const override { return core_.get(); }

 private:
  struct Core {
    asio::io_context context;  // no hint of 1: that would reorder posts made from inside
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  };
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

class MainQueue final : public Queue {
 public:
  MainQueue() : Queue("com.apple.main-thread", true) {}

  void async(Work work) override {
    asio::post(context_, std::move(work));
    std::function<void()> wake;
    {
      std::lock_guard lock(wakeMutex_);
      wake = wake_;
    }
    if (wake) wake();
  }

  void sync(Work work) override {
    if (isCurrent()) fatal("sync onto the main queue from the main queue would wait forever");
    syncVia(*this, std::move(work));
  }

  void run() {
    const void* saved = tCurrent;
    tCurrent = identity();
    context_.restart();
    context_.run();
    tCurrent = saved;
  }

  void stop() {
    asio::post(context_, [this] { context_.stop(); });
  }

  size_t drain() {
    const void* saved = tCurrent;
    tCurrent = identity();
    context_.restart();
    size_t ran = context_.poll();
    tCurrent = saved;
    return ran;
  }

  void setWakeup(std::function<void()> wake) {
    std::lock_guard lock(wakeMutex_);
    wake_ = std::move(wake);
  }

 private:
  std::mutex wakeMutex_;
  std::function<void()> wake_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{context_.get_executor()};
};

// The threads behind the global queues. Grows by one thread whenever work arrives and no thread
// is idle, up to a cap that only a runaway caller reaches (then work waits its turn).
class Pool {
 public:
  void post(const void* identity, Work work) {
    bool spawn = false;
    {
      std::lock_guard lock(mutex_);
      items_.push_back({identity, std::move(work)});
      if (idle_ < items_.size() && threads_ < kMaxThreads) {
        ++threads_;
        spawn = true;
      }
    }
    if (spawn) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        std::lock_guard lock(mutex_);
        --threads_;
        if (threads_ == 0) fatal("cannot start a thread for the global queues");
      }
    }
    ready_.notify_one();
  }

  PoolThreads threads() {
    std::lock_guard lock(mutex_);
    return {threads_, idle_};
  }

 private:
  static constexpr size_t kMaxThreads = 64;
  struct Item {
    const void* identity;
    Work work;
  };

  void serve() {
    nameThread("nv-global");
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        ready_.wait(lock, [this] { return !items_.empty(); });
        --idle_;
        item = std::move(items_.front());
        items_.pop_front();
      }
      runAs(item.identity, item.work);
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: its threads run until the process ends
  return *p;
}

class GlobalQueue final : public Queue {
 public:
  explicit GlobalQueue(std::string label) : Queue(std::move(label), false) {}
  void async(Work work) override { pool().post(identity(), std::move(work)); }
  void sync(Work work) override { runAs(identity(), work); }
};

// Serial order over the pool: at most one drain of a queue is in the pool at a time, and it runs
// the items in order. A drain hands its thread back after a batch so that a busy queue does not
// keep a pool thread from the others.
class PooledSerialQueue final : public Queue {
 public:
  explicit PooledSerialQueue(std::string label)
      : Queue(std::move(label), true), core_(std::make_shared<Core>()) {}

  void async(Work work) override {
    bool start = false;
    {
      std::lock_guard lock(core_->mutex);
      core_->items.push_back(std::move(work));
      start = !core_->draining;
      core_->draining = true;
    }
    if (start) schedule(core_);
  }

  void sync(Work work) override { syncSerial(*this, std::move(work)); }

 protected:
  const void* identity() const override { return core_.get(); }

 private:
  static constexpr size_t kBatch = 16;
  struct Core {
    std::mutex mutex;
    std::deque<Work> items;
    bool draining = false;  // a drain is in the pool or running
  };

  static void schedule(const std::shared_ptr<Core>& core) {
    pool().post(core.get(), [core] { drain(core); });
  }

  static void drain(const std::shared_ptr<Core>& core) {
    for (size_t ran = 0; ran < kBatch; ++ran) {
      Work work;
      {
        std::lock_guard lock(core->mutex);
        if (core->items.empty()) {
          core->draining = false;
          return;
        }
        work = std::move(core->items.front());
        core->items.pop_front();
      }
      work();
    }
    schedule(core);  // more to do: queue behind the others
  }

  std::shared_ptr<Core> core_;
};

MainQueue& mainQueueImpl() {
  static auto* q = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
  return **q;
}

}  // namespace

void DelayedWork::cancel() {
  cancelled_.store(true, std::memory_order_release);
  if (alarm_) alarm_->cancel();
}

std::shared_ptr<Queue> Queue::serial(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label));
}

std::shared_ptr<Queue> Queue::serialOnPool(std::string label) {
  return std::make_shared<PooledSerialQueue>(std::move(label));
}

const std::shared_ptr<Queue>& Queue::main() {
  static auto* q = new std::shared_ptr<Queue>(mainQueueImpl().shared_from_this());
  return *q;
}

const std::shared_ptr<Queue>& Queue::global(Qos qos) {
  static auto* queues = new std::array<std::shared_ptr<Queue>, 5>{
      std::make_shared<GlobalQueue>("com.apple.root.background-qos"),
      std::make_shared<GlobalQueue>("com.apple.root.utility-qos"),
      std::make_shared<GlobalQueue>("com.apple.root.default-qos"),
      std::make_shared<GlobalQueue>("com.apple.root.user-initiated-qos"),
      std::make_shared<GlobalQueue>("com.apple.root.user-interactive-qos")};
  return (*queues)[static_cast<size_t>(qos)];
}

bool Queue::isCurrent() const { return tCurrent != nullptr && tCurrent == identity(); }

std::shared_ptr<DelayedWork> Queue::after(Duration delay, Work work, Clock& clock) {
  auto item = std::make_shared<DelayedWork>();
  auto run = [item, work = std::move(work)] {
    if (!item->isCancelled()) work();
  };
  if (delay <= Duration::zero()) {
    async(std::move(run));
    return item;
  }
  item->alarm_ = clock.alarmAt(clock.now() + delay,
                               [self = shared_from_this(), run = std::move(run)]() mutable {
                                 self->async(std::move(run));
                               });
  return item;
}

void dispatchMain() {
  for (;;) mainQueueImpl().run();
}

void runMainLoop() { mainQueueImpl().run(); }

void stopMainLoop() { mainQueueImpl().stop(); }

void setMainQueueWakeup(std::function<void()> wake) { mainQueueImpl().setWakeup(std::move(wake)); }

size_t drainMainQueue() { return mainQueueImpl().drain(); }

PoolThreads poolThreads() { return pool().threads(); }

}  // namespace nv::dispatch
