// A view's snapshot of the app model, rebuilt on the turn after the model announces a change and
// handed to the view's observers. The model announces before it stores, so reading later sees the
// stored values, and a burst of assignments redraws once. Each adapter of the model for a group
// of views (the wizard, the diagnostics panels) keeps one. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "App/Model/AppModel.h"
#include "Platform/Dispatch/Queue.h"

namespace nv::app {

template <typename Snapshot>
class SnapshotFeed {
 public:
  SnapshotFeed(AppModel& model, std::function<Snapshot()> read) : read_(std::move(read)) {
    snapshot_ = read_();
    std::weak_ptr<int> weak = alive_;
    willChange_ = model.objectWillChange().subscribe([this, weak] {
      if (refreshPosted_) return;
      refreshPosted_ = true;
      dispatch::Queue::main()->async([this, weak] {
        if (!weak.lock()) return;
        refreshPosted_ = false;
        refresh();
      });
    });
  }
  ~SnapshotFeed() { alive_.reset(); }
  SnapshotFeed(const SnapshotFeed&) = delete;
  SnapshotFeed& operator=(const SnapshotFeed&) = delete;

  const Snapshot& snapshot() const { return snapshot_; }
  uint64_t addObserver(std::function<void()> changed) {
    observers_[nextToken_] = std::move(changed);
    return nextToken_++;
  }
  void removeObserver(uint64_t token) { observers_.erase(token); }
  // Rebuilds the snapshot now and tells the observers.
  void refresh() {
    snapshot_ = read_();
    const auto observers = observers_;  // an observer may remove itself or others
    for (const auto& [token, f] : observers) {
      if (observers_.count(token) != 0) f();
    }
  }

 private:
  std::function<Snapshot()> read_;
  Snapshot snapshot_;
  std::map<uint64_t, std::function<void()>> observers_;
  uint64_t nextToken_ = 1;
  bool refreshPosted_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  Subscription willChange_;
};

}  // namespace nv::app
