/*
 * Copies the app model's published properties into one plain ShellSnapshot for the views. The feed
 * gets a callback to read(), so a rebuild takes every field in one pass, and the update state is
 * translated on the way from the model's type to the shell's.
 */
#include "App/Shell/AppModelShell.h"

namespace nv::shell {

// `feed_` is built from *model_, so `model_` has to stay declared before it in the class; its
// callback holds a plain `this`.
AppModelShell::AppModelShell(std::shared_ptr<app::AppModel> model, ShellSeams seams)
    : model_(std::move(model)),
      seams_(std::move(seams)),
      feed_(*model_, [this] { return read(); }) {}

AppModelShell::~AppModelShell() = default;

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
  // Idle shares this return with a kind that matches no case, so the function has a result for
  // either.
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
  // Unlike the fields above, this is a method call on the model, not the get() of a property.
  s.telemetryUndecided = m.telemetryUndecided();
  return s;
}

}  // namespace nv::shell
