/*
 * Carries one audio test from the button press to the model. runDiagnostics marks the model as
 * running, arms the watchdog and asks the client; answer or watchdog then finishes on the main
 * queue. Both go through resolveTrouble when there is no reply to show. Callbacks hold the run
 * weakly and carry the token of their start, so one that arrives after a newer start, or after the
 * run is gone, changes nothing.
 */
#include "App/Diagnostics/DiagnosticsRun.h"

#include "App/Diagnostics/DiagnosticsReport.h"
#include "App/Model/AppModel.h"

namespace nv::app {

const char* const kUnreadableReportMessage =
    "Nuvro couldn\u2019t read the audio-test report \u2014 it may need to finish updating.";

std::shared_ptr<DiagnosticsRun> DiagnosticsRun::create(
    std::weak_ptr<AppModel> model, std::function<void()> resetABPreview,
    std::function<std::optional<std::string>()> shortVersion) {
  // The run must be owned by a shared_ptr before runDiagnostics is called, since weak_from_this
  // would otherwise give an empty pointer and the callbacks would do nothing.
  std::shared_ptr<DiagnosticsRun> run(new DiagnosticsRun());
  run->model_ = std::move(model);
  run->resetABPreview_ = std::move(resetABPreview);
  run->shortVersion_ = std::move(shortVersion);
  return run;
}

DiagnosticsRun::~DiagnosticsRun() {
  if (watchdog_) watchdog_->cancel();
}

void DiagnosticsRun::runDiagnostics() {
  const auto m = model_.lock();
  if (!m || m->diagnosticsRunning.get()) return;
  if (resetABPreview_) resetABPreview_();
  m->diagnosticsRunning = true;
  m->diagnosticsMessage = std::nullopt;
  // Example: start 1 times out and the user starts again, making the token 2. A late reply to
  // start 1 still carries 1 and is dropped by answer.
  const uint64_t token = ++token_;
  std::weak_ptr<DiagnosticsRun> weak = weak_from_this();
  if (watchdog_) watchdog_->cancel();
  watchdog_ = dispatch::Queue::main()->after(
      std::chrono::duration_cast<dispatch::Duration>(
          std::chrono::duration<double>(kWatchdogSeconds)),
      [weak, token] {
        if (auto r = weak.lock()) r->watchdog(token);
      },
      *m->environment().clock);
  std::string appVersion = "0.0.0";
  if (shortVersion_) appVersion = shortVersion_().value_or("0.0.0");
  m->environment().client->runDiagnostics([weak, token, appVersion](std::string json) {
    dispatch::Queue::main()->async([weak, token, appVersion, json = std::move(json)] {
      if (auto r = weak.lock()) r->answer(token, json, appVersion);
    });
  });
}

void DiagnosticsRun::answer(uint64_t token, const std::string& json,
                            const std::string& appVersion) {
  const auto m = model_.lock();
  if (!m || token != token_) return;
  std::optional<DiagnosticsReport> report = DiagnosticsMapper::decode(json, appVersion);
  const bool present = report.has_value();
  // Assigned even when decoding failed, so an earlier report does not stay on show beside the new
  // message.
  m->diagnostics = std::move(report);
  if (present) {
    m->diagnosticsMessage = std::nullopt;
    m->diagnosticsRunning = false;
  } else if (!json.empty()) {
    m->diagnosticsMessage = std::string(kUnreadableReportMessage);
    m->diagnosticsRunning = false;
  } else {
    // An empty reply leaves diagnosticsRunning as it is until the cause is known, so the message
    // and the end of the running state arrive together. The token is checked again because a new
    // start may happen while the classification runs.
    resolveTrouble([token](DiagnosticsRun& r, DaemonTrouble trouble) {
      const auto model = r.model_.lock();
      if (!model || token != r.token_) return;
      model->diagnosticsMessage = nuvroDaemonTroubleMessage(trouble);
      model->diagnosticsRunning = false;
    });
  }
}

void DiagnosticsRun::watchdog(uint64_t token) {
  const auto m = model_.lock();
  if (!m || !m->diagnosticsRunning.get() || token != token_) return;
  // Cleared before the classification, so a new run can start at once. The token stays the same,
  // which lets a late reply to this run through.
  m->diagnosticsRunning = false;
  resolveTrouble([token](DiagnosticsRun& r, DaemonTrouble trouble) {
    const auto model = r.model_.lock();
    if (!model || token != r.token_) return;
    model->diagnosticsMessage = nuvroDaemonTroubleMessage(trouble);
  });
}

void DiagnosticsRun::resolveTrouble(std::function<void(DiagnosticsRun&, DaemonTrouble)> done) {
  const auto m = model_.lock();
  if (!m) return;
  const AppModelEnvironment& env = m->environment();
  std::weak_ptr<DiagnosticsRun> weak = weak_from_this();
  // The block gets its own copies of the two probes and so does not touch the model off the main
  // thread. Without a plist, isLoaded is not called and loaded is false.
  dispatch::Queue::global()->async(
      [weak, plistExists = env.plistExists, launch = env.launchControl, done = std::move(done)] {
        const bool plist = plistExists && plistExists();
        const bool loaded = plist && launch && launch->isLoaded();
        const DaemonTrouble trouble = nuvroDaemonTrouble(plist, loaded);
        dispatch::Queue::main()->async([weak, trouble, done] {
          if (auto r = weak.lock()) done(*r, trouble);
        });
      });
}

}  // namespace nv::app
