// The stateful side of the A/B preview, on top of the app model: starts a take through the
// daemon, runs the recording clock, stops or cancels the take, applies the daemon's reply (state
// and buffers), loops the result with the raw/cleaned flip, and resets it all when the user
// leaves the preview. It writes the model's A/B properties (abState, abElapsed, abPlaying,
// abDenoised, updateRequired) and keeps the take's private state itself.
//
// Every start and every reset adds 1 to the epoch; replies, clock ticks and the reply bound
// carry the epoch they were armed with and change nothing once it has moved on.
//
// Time is the model's clock (monotonic in the app, manual in tests), so a change of the wall
// clock never moves the recording clock. A daemon that never replies ends the wait after
// kReplyBound with the outcome of an unreachable daemon.
//
// Main thread only; the daemon client's reply hops to the main queue.
#pragma once

#include <cstdint>
#include <memory>

#include "App/Diagnostics/ABPreviewPlayer.h"
#include "App/Diagnostics/ABPreviewState.h"
#include "Daemon/xpc_protocol.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Dispatch/Timer.h"

namespace nv::app {

class AppModel;

class ABPreviewSession : public std::enable_shared_from_this<ABPreviewSession> {
 public:
  static constexpr double kClockInterval = 0.1;
  // Seconds from the start of a take to giving up on the daemon's reply: the longest take (15 s,
  // the clock runs ahead of the daemon's capture) plus generous time to clean it.
  static constexpr double kReplyBound = 60.0;

  static std::shared_ptr<ABPreviewSession> create(std::weak_ptr<AppModel> model);
  ~ABPreviewSession();

  void runABPreview();     // "Record my voice"
  void stopABPreview();    // "Stop & hear it", only once abCanStop()
  void cancelABPreview();  // "Cancel" while busy
  void toggleABPlayback();
  void setABDenoised(bool on);
  void resetABPreview();
  bool abCanStop() const;

 private:
  explicit ABPreviewSession(std::weak_ptr<AppModel> model) : model_(std::move(model)) {}
  void startABClock(uint64_t epoch);
  void tick(uint64_t epoch);
  void applyReply(uint64_t epoch, const NuvroBytes& raw, const NuvroBytes& cleaned,
                  const std::string& meta);
  void replyOverdue(uint64_t epoch);
  void playCurrentVariant();
  void stopClock();

  std::weak_ptr<AppModel> model_;
  std::optional<ABPreviewBuffer> before_;
  std::optional<ABPreviewBuffer> after_;
  uint64_t epoch_ = 0;
  std::unique_ptr<dispatch::Timer> timer_;
  std::shared_ptr<dispatch::DelayedWork> replyBound_;
  double clockStart_ = 0.0;
  bool cancelPending_ = false;
};

}  // namespace nv::app
