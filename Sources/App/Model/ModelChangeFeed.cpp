/*
 * Turns a burst of model announcements into one posted refresh.
 */
#include "App/Model/ModelChangeFeed.h"

#include "Platform/Dispatch/Queue.h"

namespace nv::app {

ModelChangeFeed::ModelChangeFeed(AppModel& model, std::function<void()> reread)
    : reread_(std::move(reread)) {
  std::weak_ptr<int> weak = alive_;
  willChange_ = model.objectWillChange().subscribe([this, weak] {
    if (refreshPosted_) return;
    refreshPosted_ = true;
    dispatch::Queue::main()->async([this, weak] {
      // Must precede any member access, since `this` may already be gone.
      if (!weak.lock()) return;
      // Cleared before refreshing, so a model change made during the refresh posts another turn.
      refreshPosted_ = false;
      refresh();
    });
  });
}

ModelChangeFeed::~ModelChangeFeed() { alive_.reset(); }

uint64_t ModelChangeFeed::addObserver(std::function<void()> changed) {
  observers_[nextToken_] = std::move(changed);
  return nextToken_++;
}

void ModelChangeFeed::removeObserver(uint64_t token) { observers_.erase(token); }

void ModelChangeFeed::refresh() {
  reread_();
  // The copy keeps iteration valid while callbacks edit `observers_`.
  const auto observers = observers_;
  for (const auto& [token, f] : observers) {
    if (observers_.count(token) != 0) f();
  }
}

}  // namespace nv::app
