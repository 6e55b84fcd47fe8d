// The app's audio test on top of the app model: asks the daemon for its diagnostics, turns the
// reply into a report and publishes the model's diagnostics, diagnosticsRunning and
// diagnosticsMessage. A 15 s watchdog releases the panel when the daemon does not answer; it does
// not end the run, so a late answer with no newer run started is still shown. Each start adds 1
// to the run's token and only the latest run writes.
//
// Main thread only; the daemon client's answer hops to the main queue, the trouble
// classification runs launchctl on a global queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/Model/DaemonTrouble.h"
#include "Platform/Dispatch/Queue.h"

namespace nv::app {

class AppModel;

// "Nuvro couldn’t read the audio-test report — it may need to finish updating."
extern const char* const kUnreadableReportMessage;

class DiagnosticsRun : public std::enable_shared_from_this<DiagnosticsRun> {
 public:
  static constexpr double kWatchdogSeconds = 15.0;

  // `resetABPreview` cancels an A/B take before the daemon is asked; `shortVersion` reads the
  // app's short version at each start (none: "0.0.0").
  static std::shared_ptr<DiagnosticsRun> create(
      std::weak_ptr<AppModel> model, std::function<void()> resetABPreview,
      std::function<std::optional<std::string>()> shortVersion);
  ~DiagnosticsRun();

  void runDiagnostics();

 private:
  DiagnosticsRun() = default;
  void answer(uint64_t token, const std::string& json, const std::string& appVersion);
  void watchdog(uint64_t token);
  // Classifies why the daemon does not answer (off the main thread), then runs `done` on the
  // main queue if this run is still alive.
  void resolveTrouble(std::function<void(DiagnosticsRun&, DaemonTrouble)> done);

  std::weak_ptr<AppModel> model_;
  std::function<void()> resetABPreview_;
  std::function<std::optional<std::string>()> shortVersion_;
  uint64_t token_ = 0;
  std::shared_ptr<dispatch::DelayedWork> watchdog_;
};

}  // namespace nv::app
