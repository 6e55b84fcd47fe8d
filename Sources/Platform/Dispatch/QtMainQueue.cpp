#include "Platform/Dispatch/QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <mutex>

#include "Platform/Dispatch/Queue.h"

namespace nv::dispatch {

// Shared with the wake-up closure, which other threads may still hold a copy of while the owner
// goes away: `target` is cleared under the mutex, so a late wake-up posts nothing.
struct QtMainQueue::Pump {
  std::mutex mutex;
  QObject* target = nullptr;  // lives on the GUI thread; guarded by mutex
  std::atomic<bool> posted{false};

  void wake() {
    if (posted.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard lock(mutex);
    if (target == nullptr) return;
    QMetaObject::invokeMethod(
        target,
        [this] {
          // Cleared before draining, so work submitted by the work that runs posts another drain.
          posted.store(false, std::memory_order_release);
          drainMainQueue();
        },
        Qt::QueuedConnection);
  }
};

QtMainQueue::QtMainQueue() : pump_(std::make_shared<Pump>()) {
  pump_->target = new QObject();  // owned here; deleting it drops drains still queued for it
  std::weak_ptr<Pump> weak = pump_;
  setMainQueueWakeup([weak] {
    if (auto pump = weak.lock()) pump->wake();
  });
  pump_->wake();
}

QtMainQueue::~QtMainQueue() {
  setMainQueueWakeup(nullptr);
  QObject* target = nullptr;
  {
    std::lock_guard lock(pump_->mutex);
    target = pump_->target;
    pump_->target = nullptr;
  }
  delete target;
}

}  // namespace nv::dispatch
