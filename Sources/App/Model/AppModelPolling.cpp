// The model's picture of the daemon: the status poll and its cadence, status replies, the replay
// of the user's settings after each connection, the version mismatch, the two observers, and the
// daemon-trouble classification with its "start it" remedy. Main thread, except the launchctl
// runs, which go to a global queue and return through the main queue.
#include <chrono>

#include "App/Model/AppModel.h"

namespace nv::app {
namespace {

dispatch::Duration seconds(double s) {
  return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(s));
}

}  // namespace

void AppModel::connectDaemon() {
  // The client queues its start before the first poll, so that poll uses the new connection.
  env_.client->start();
  setPollInterval(requestedPollInterval_);
}

void AppModel::setPollInterval(double periodSeconds) {
  requestedPollInterval_ = periodSeconds;
  applyPollCadence(true);
}

void AppModel::applyPollCadence(bool pollNow) {
  const double period = requestedPollInterval_;
  pollTimer_.reset();  // cancels the old timer
  if (pollNow) pollAndCheck();
  std::weak_ptr<AppModel> weak = weak_from_this();
  pollTimer_ = std::make_unique<dispatch::Timer>(
      dispatch::Queue::main(), seconds(period), seconds(period),
      [weak] {
        // The timer's handler is itself a task of the main queue.
        if (auto model = weak.lock()) model->pollAndCheck();
      },
      *env_.clock);
}

void AppModel::pollAndCheck() {
  if (!unansweredPollSince_) unansweredPollSince_ = uptime();
  env_.client->poll();
  refreshDaemonTrouble();
}

void AppModel::handleStatus(const std::string& json) {
  lastJSON_ = json;
  unansweredPollSince_.reset();
  if (updateRequired.get()) return;
  assign(status, StatusMapper::map(json, masterEnabled.get()));
  assign(inputPinnedUnavailable, StatusMapper::inputPinnedUnavailable(json));
  assign(micName, resolvedMicName());
  refreshDaemonTrouble();
  reconcileOnboardingWithCurrentState();
}

void AppModel::replayIntent() {
  env_.client->setInferenceEnabled(masterEnabled.get());
  env_.client->setStrengthDb(strengthDb.get());
  env_.client->setInputDeviceUID(selectedInputUID.get());
  env_.client->setTelemetryEnabled(telemetryEnabled.get());
}

void AppModel::handleVersionMismatch() {
  updateRequired = true;
  status = DisplayStatus{StatusDot::red, kUpdateNuvroLabel, false};
}

bool AppModel::daemonReachable() const {
  return nuvroDaemonReachable(unansweredPollSince_, uptime());
}

void AppModel::refreshDaemonTrouble() {
  if (daemonReachable()) {
    assign(daemonTrouble, std::optional<DaemonTrouble>{});
    return;
  }
  if (installing.get() || uninstalling.get() || daemonTrouble.get() || resolvingDaemonTrouble_)
    return;
  resolvingDaemonTrouble_ = true;
  onMain([](AppModel& m) { m.classifyDaemonTrouble(); });
}

void AppModel::classifyDaemonTrouble() {
  // Off the main thread with a copy of the launch control only; the result comes back here.
  std::shared_ptr<DaemonLaunchControlling> control = env_.launchControl;
  std::function<bool()> plistExists = env_.plistExists;
  std::weak_ptr<AppModel> weak = weak_from_this();
  dispatch::Queue::global()->async([control, plistExists, weak] {
    const bool plist = plistExists();
    const bool loaded = plist && control->isLoaded();
    const DaemonTrouble trouble = nuvroDaemonTrouble(plist, loaded);
    onMain(weak, [trouble](AppModel& m) {
      m.resolvingDaemonTrouble_ = false;
      if (m.daemonReachable()) return;  // a reply arrived meanwhile
      m.daemonTrouble = trouble;
      if (!m.updateRequired.get() && m.status.get().attached) m.status = recoveringStatus();
    });
  });
}

void AppModel::invalidateDaemonTrouble() { daemonTrouble = std::nullopt; }

void AppModel::startService() {
  if (startingService.get()) return;
  startingService = true;
  std::shared_ptr<DaemonLaunchControlling> control = env_.launchControl;
  std::weak_ptr<AppModel> weak = weak_from_this();
  dispatch::Queue::global()->async([control, weak] {
    const bool started = control->bootstrap();
    onMain(weak, [started](AppModel& m) {
      m.startingService = false;
      m.invalidateDaemonTrouble();
      if (started) m.env_.client->poll();
    });
  });
}

void AppModel::observeAppActivation() {
  std::weak_ptr<AppModel> weak = weak_from_this();
  didBecomeActiveObserver_ = env_.activation->addDidBecomeActiveObserver([weak] {
    onMain(weak, [](AppModel& m) {
      m.refreshMicrophoneAuthorization();
      m.reconcileOnboardingWithCurrentState();
      m.refreshInputDevices();
    });
  });
}

void AppModel::observeInputDevices() {
  std::weak_ptr<AppModel> weak = weak_from_this();
  // A failed registration leaves the list to app activation and the popover's refresh.
  deviceListListener_ = env_.devices->observeDeviceList(
      [weak] { onMain(weak, [](AppModel& m) { m.refreshInputDevices(); }); });
}

void AppModel::refreshInputDevices() { assign(inputDevices, env_.devices->deviceList()); }

void AppModel::refreshMicrophoneAuthorization() {
  microphoneAuthorization = env_.microphone->status();
  if (microphoneAuthorization.get() == MicrophoneAuthorization::authorized) {
    completeOnboardingMicrophonePermission();
  }
}

}  // namespace nv::app
