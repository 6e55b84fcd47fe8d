#include "App/Update/UpdateClient.h"

#include "Platform/Update/bundle_install.h"

namespace nv::app {

update::UpdaterSettings appUpdaterSettings(const std::filesystem::path& bundle, std::string* note) {
  if (auto settings = update::settingsFromBundle(bundle, note)) return std::move(*settings);
  update::UpdaterSettings settings;
  settings.bundlePath = bundle;
  settings.checkInterval = std::chrono::seconds(0);
  return settings;
}

SoftwareUpdateClient::SoftwareUpdateClient(std::shared_ptr<prefs::Preferences> defaults,
                                           std::shared_ptr<DaemonLaunchControlling> launch,
                                           update::Updater::Options options)
    : defaults_(std::move(defaults)), launch_(std::move(launch)) {
  updater_ = std::make_unique<update::Updater>(std::move(options), this);
}

SoftwareUpdateClient::~SoftwareUpdateClient() { updater_.reset(); }

void SoftwareUpdateClient::setState(UpdateState state) {
  if (const auto model = appModel.lock()) model->updateState = std::move(state);
}

void SoftwareUpdateClient::checkForUpdates() {
  setState(UpdateState::checking());
  updater_->checkForUpdates();
}

void SoftwareUpdateClient::dismiss() { setState(UpdateState::idle()); }

int64_t SoftwareUpdateClient::installedVersion() const {
  return parseWholeVersion(updater_->installedVersionText()).value_or(0);
}

void SoftwareUpdateClient::recordPending(const update::AppcastItem& item) {
  PendingUpdateStore::save(
      {isSystemUpdate(item) ? PendingUpdateKind::system : PendingUpdateKind::appOnly,
       item.displayVersion},
      *defaults_);
}

void SoftwareUpdateClient::applyTerminalState(const std::optional<update::UpdateError>& error) {
  const auto model = appModel.lock();
  if (!model) return;
  std::optional<std::string> staged;
  if (const auto item = updater_->stagedUpdate()) staged = item->displayVersion;
  if (auto next =
          nuvroTerminalState(model->updateState.get(), outcome_, classifyCycleError(error), staged))
    model->updateState = std::move(*next);
}

bool SoftwareUpdateClient::mayPerformUpdateCheck(update::Updater&, update::CheckKind) {
  outcome_ = CycleOutcome::normal();
  return true;
}

std::optional<update::AppcastItem> SoftwareUpdateClient::bestValidUpdate(
    const update::Appcast& feed, update::Updater& updater) {
  FeedChoice choice = chooseUpdate(feed, installedVersion(), updater.settings().systemVersion);
  outcome_ = choice.outcome;
  return std::move(choice.item);
}

std::optional<update::UpdateError> SoftwareUpdateClient::shouldProceedWithUpdate(
    update::Updater&, const update::AppcastItem& item, update::CheckKind) {
  const auto system = nuvroParseSystemUpdateFlag(nuvroSystemUpdateRaw(item.properties));
  if (system.kind == SystemUpdateFlag::Kind::invalid)
    return MalformedUpdateError{std::string(kSystemUpdateKey) + "=" + system.text}.asUpdateError();
  const auto security = nuvroParseSecurityFlag(nuvroSecurityRaw(item.properties));
  if (security.kind == SecurityFlag::Kind::invalid)
    return MalformedUpdateError{std::string(kSecurityReleaseKey) + "=" + security.text}
        .asUpdateError();
  return std::nullopt;
}

void SoftwareUpdateClient::didFindValidUpdate(update::Updater&, const update::AppcastItem& item) {
  setState(UpdateState::available(item.displayVersion, isSystemUpdate(item)));
}

void SoftwareUpdateClient::willInstallUpdate(update::Updater&, const update::AppcastItem& item) {
  recordPending(item);
  setState(UpdateState::installing());
  bootedOutForImmediateInstall_ = true;
  launch_->bootout();
}

bool SoftwareUpdateClient::willInstallUpdateOnQuit(update::Updater&,
                                                   const update::AppcastItem& item,
                                                   std::function<void()>) {
  recordPending(item);
  setState(UpdateState::readyToInstall(item.displayVersion));
  return false;
}

void SoftwareUpdateClient::didAbortWithError(update::Updater&, const update::UpdateError& error) {
  if (bootedOutForImmediateInstall_) {
    bootedOutForImmediateInstall_ = false;
    PendingUpdateStore::clear(*defaults_);
    launch_->bootstrap();
  }
  applyTerminalState(error);
}

void SoftwareUpdateClient::didFinishUpdateCycle(update::Updater&, update::CheckKind,
                                                const std::optional<update::UpdateError>& error) {
  applyTerminalState(error);
}

std::optional<PendingUpdate> SoftwareUpdateClient::pendingUpdate() {
  auto pending = PendingUpdateStore::load(*defaults_);
  // A record is finished by the launch of the version it names. One left by an update that never
  // became the running app (its install failed, or it is old) would otherwise act on every
  // launch, reinstalling a system package each time: it reads as nothing pending.
  if (pending) {
    const auto running = update::readBundleInfo(updater_->settings().bundlePath);
    if (!running || running->shortVersion != pending->version) return std::nullopt;
  }
  return pending;
}

void SoftwareUpdateClient::runLaunchRecovery(bool plistExists,
                                             const std::optional<PendingUpdate>& pending) {
  if (!pending && PendingUpdateStore::load(*defaults_)) PendingUpdateStore::clear(*defaults_);
  const bool loaded = launch_->isLoaded();
  const LaunchRecoveryAction action = nuvroLaunchRecoveryAction(plistExists, loaded, pending);
  switch (action.kind) {
    case LaunchRecoveryAction::Kind::none:
      break;
    case LaunchRecoveryAction::Kind::bootstrapDaemon:
      launch_->bootstrap();
      PendingUpdateStore::clear(*defaults_);
      break;
    case LaunchRecoveryAction::Kind::restartDaemon:
      launch_->bootout();
      launch_->bootstrap();
      PendingUpdateStore::clear(*defaults_);
      break;
    case LaunchRecoveryAction::Kind::runSystemInstallThenBootstrap:
      // The system-component install takes over from here and clears the record when it
      // settles; without it (or the model) the record stays for the next launch.
      launch_->bootout();
      if (appModel.lock() && runPendingSystemInstall) runPendingSystemInstall(action.version);
      break;
  }
  // An update staged for the quit before the app was killed has been taken over by the updater
  // at its start: it installs at this quit, so it is recorded and shown again as before (unless
  // a system install that recovery started holds the record).
  if (const auto staged = updater_->stagedUpdate();
      staged && !PendingUpdateStore::load(*defaults_)) {
    recordPending(*staged);
    setState(UpdateState::readyToInstall(staged->displayVersion));
  }
}

}  // namespace nv::app
