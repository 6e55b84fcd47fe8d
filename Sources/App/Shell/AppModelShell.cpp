#include "App/Shell/AppModelShell.h"

#include "Platform/Dispatch/Queue.h"

namespace nv::shell {

AppModelShell::AppModelShell(std::shared_ptr<app::AppModel> model, ShellSeams seams)
    : model_(std::move(model)), seams_(std::move(seams)) {
  snapshot_ = read();
  std::weak_ptr<int> weak = alive_;
  willChange_ = model_->objectWillChange().subscribe([this, weak] {
    if (refreshPosted_) return;
    refreshPosted_ = true;
    nv::dispatch::Queue::main()->async([this, weak] {
      if (!weak.lock()) return;
      refreshPosted_ = false;
      refresh();
    });
  });
}

AppModelShell::~AppModelShell() { alive_.reset(); }

uint64_t AppModelShell::addObserver(std::function<void()> changed) {
  observers_[nextToken_] = std::move(changed);
  return nextToken_++;
}

void AppModelShell::removeObserver(uint64_t token) { observers_.erase(token); }

void AppModelShell::refresh() {
  snapshot_ = read();
  const auto observers = observers_;  // an observer may remove itself or others
  for (const auto& [token, f] : observers) {
    if (observers_.count(token) != 0) f();
  }
}

namespace {

UpdateState shellUpdateState(const app::UpdateState& state) {
  using Model = app::UpdateState::Kind;
  switch (state.kind) {
    case Model::checking:
      return UpdateState::of(UpdateState::Kind::Checking);
    case Model::downloading:
      return UpdateState::of(UpdateState::Kind::Downloading);
    case Model::available:
      return UpdateState::available(state.version, state.system);
    case Model::readyToInstall:
      return UpdateState::readyToInstall(state.version);
    case Model::installing:
      return UpdateState::of(UpdateState::Kind::Installing);
    case Model::error:
      return UpdateState::error(state.message);
    case Model::idle:
      break;
  }
  return UpdateState::of(UpdateState::Kind::Idle);
}

}  // namespace

ShellSnapshot AppModelShell::read() const {
  const app::AppModel& m = *model_;
  ShellSnapshot s;
  s.status = m.status.get();
  s.daemonTrouble = m.daemonTrouble.get();
  s.masterEnabled = m.masterEnabled.get();
  s.strengthDb = m.strengthDb.get();
  s.selectedInputUID = m.selectedInputUID.get();
  s.inputDevices = m.inputDevices.get();
  s.inputPinnedUnavailable = m.inputPinnedUnavailable.get();
  s.startingService = m.startingService.get();
  s.updateState = shellUpdateState(m.updateState.get());
  s.updateSystemBanner = m.updateSystemBanner.get();
  s.installing = m.installing.get();
  s.uninstalling = m.uninstalling.get();
  s.installMessage = m.installMessage.get();
  s.uninstallMessage = m.uninstallMessage.get();
  s.showUninstallConfirm = m.showUninstallConfirm.get();
  s.showAudioActiveDialog = m.showAudioActiveDialog.get();
  s.showInstallAudioActiveDialog = m.showInstallAudioActiveDialog.get();
  s.telemetryEnabled = m.telemetryEnabled.get();
  s.telemetryUndecided = m.telemetryUndecided();
  return s;
}

}  // namespace nv::shell
