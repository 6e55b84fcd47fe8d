// What a view adapter of the app model needs to redraw: the model announces a change before it
// stores it, so the adapter re-reads on a later main-queue turn, once per burst of assignments,
// and then tells its own observers. The adapter owns one feed and passes its snapshot re-read.
//
// Main queue only. The feed may be destroyed with a re-read still posted: that turn does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "App/Model/AppModel.h"
#include "App/Model/Published.h"

namespace nv::app {

class ModelChangeFeed {
 public:
  // `reread` rebuilds the adapter's snapshot; it runs before the observers are told.
  ModelChangeFeed(AppModel& model, std::function<void()> reread);
  ~ModelChangeFeed();
  ModelChangeFeed(const ModelChangeFeed&) = delete;
  ModelChangeFeed& operator=(const ModelChangeFeed&) = delete;

  uint64_t addObserver(std::function<void()> changed);
  void removeObserver(uint64_t token);
  // Re-reads now and tells the observers (an observer may remove itself or others).
  void refresh();

 private:
  std::function<void()> reread_;
  std::map<uint64_t, std::function<void()>> observers_;
  uint64_t nextToken_ = 1;
  bool refreshPosted_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  Subscription willChange_;
};

}  // namespace nv::app
