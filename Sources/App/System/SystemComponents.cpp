/*
 * Runs three privileged flows: install or repair, uninstall, and the system install left pending
 * by an app update. Each raises a busy flag on the model, passes through authorizeThen, calls the
 * helper, and comes back through onMain before it touches the model again. The installing and
 * uninstalling flags keep a user-started flow from beginning during another, and
 * privilegedOpGeneration_ lets a late watchdog see that a newer operation has begun. Callbacks
 * hold this object weakly, so an answer that arrives after its end changes nothing in the model.
 */
#include "App/System/SystemComponents.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "App/System/NuvroOnce.h"
#include "Helper/UninstallSequence.h"
#include "Platform/Log/log.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::app {

namespace fs = std::filesystem;

namespace {

dispatch::Duration seconds(double s) {
  return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(s));
}

// The JSON library accepts any bytes in a string and throws type_error for invalid UTF-8 only when
// dumping. This checks the encoding alone: text that is not JSON passes.
bool validUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
  return true;
}

// The real path of a system path, given back as a system path (nothing when it leaves the root).
std::optional<std::string> realSystemPath(const std::string& systemPath) {
  // With a root of /tmp/r, a real path of /tmp/r/Applications/Nuvro.app comes back as
  // /Applications/Nuvro.app. canonical needs the path to exist, so a missing one gives nothing.
  std::error_code ec;
  const fs::path real = fs::canonical(sysroot::resolve(systemPath), ec);
  if (ec) return std::nullopt;
  const fs::path root = fs::canonical(sysroot::root(), ec);
  if (ec) return std::nullopt;
  // Needs its own case: "/" already ends in the separator, so the test below would look for a
  // slash at index 1 of "/Applications", find "A" and reject the path.
  if (root == "/") return real.string();
  const std::string r = root.string();
  const std::string p = real.string();
  // The second half asks for a component boundary: /tmp/r2/x begins with /tmp/r but lies outside
  // it.
  if (p.compare(0, r.size(), r) != 0 || (p.size() > r.size() && p[r.size()] != '/')) {
    return std::nullopt;
  }
  // Equal lengths mean the root itself, for which substr would give an empty string instead of
  // "/".
  return p.size() == r.size() ? std::string("/") : p.substr(r.size());
}

// The app may delete the bundle itself only when it names a Nuvro.app bundle and the folder
// holding it is writable (deleting a directory entry needs its parent's write right).
bool bundlePlaceWritable(const std::string& bundle) {
  // False doesn't end the uninstall; it sends the path to the helper's removeAppBundle instead.
  if (!helper::nuvroValidateAppBundlePath(bundle, [](const std::string& p) {
        std::error_code ec;
        return fs::exists(sysroot::resolve(p), ec);
      })) {
    return false;
  }
  const fs::path parent = sysroot::resolve(bundle).parent_path();
  // Only chooses the route. The deletion can still fail later, which is why removeBundle reports
  // its own errors.
  return ::access(parent.c_str(), W_OK) == 0;
}

// Deletes the bundle the check above looked at, after resolving links; refuses anything that is
// not a Nuvro.app bundle.
bool removeBundle(const std::string& bundle, std::string* error) {
  const std::optional<std::string> resolved =
      helper::nuvroResolvedBundlePathIfSafe(bundle, realSystemPath);
  if (!resolved) {
    *error = "refused to remove " + bundle + ": not a Nuvro.app bundle";
    return false;
  }
  std::error_code ec;
  // Uses the resolved path because remove_all doesn't follow links: given a link to the bundle, it
  // would delete the link and leave the bundle in place.
  fs::remove_all(sysroot::resolve(*resolved), ec);
  if (ec) {
    *error = ec.message();
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<SystemComponents> SystemComponents::create(std::weak_ptr<AppModel> model,
                                                           SystemEnvironment environment) {
  // The object has to be owned by a shared_ptr from the start, since the callbacks rely on
  // weak_from_this(); without an owner that is empty and they would do nothing.
  return std::shared_ptr<SystemComponents>(
      new SystemComponents(std::move(model), std::move(environment)));
}

SystemComponents::SystemComponents(std::weak_ptr<AppModel> model, SystemEnvironment environment)
    : model_(std::move(model)), env_(std::move(environment)) {}

// ---- Shared steps ----

std::optional<SystemComponents::Resources> SystemComponents::locateResources() const {
  // Gives both resources or nothing. pkgPath stays a system path for the helper, while this
  // process's own file access goes through sysroot::resolve.
  const std::string resources = env_.bundlePath + "/Contents/Resources/";
  Resources out;
  out.pkgPath = resources + "Nuvro-System.pkg";
  std::error_code ec;
  if (!fs::is_regular_file(sysroot::resolve(out.pkgPath), ec)) return std::nullopt;
  std::ifstream in(sysroot::resolve(resources + "manifest.json"), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  out.manifest = text.str();
  // The manifest is passed to the helper as text; one that isn't valid UTF-8 is treated like a
  // missing package.
  if (!validUtf8(out.manifest)) return std::nullopt;
  return out;
}

// Without a registration object the state is unknown, which blocks neither the uninstall preflight
// nor the pending install.
HelperRegState SystemComponents::registrationState(AppModel& model) const {
  const auto& registration = model.helperRegistration();
  return registration ? registration->state() : HelperRegState::unknown;
}

void SystemComponents::loadHelperIfApproved(AppModel& model, std::function<void()> continuation) {
  const auto& registration = model.helperRegistration();
  // Nothing to repair without a registration; the continuation runs inside this call.
  if (!registration) return continuation();
  // Copied as a pointer so that the timer closure doesn't need this object. The clock has to
  // outlive any check still pending.
  dispatch::Clock* clock = env_.clock;
  // The qualifier is needed because the member of the same name hides the free function.
  app::loadHelperIfApproved(
      registration,
      [clock](double s, std::function<void()> work) {
        dispatch::Queue::main()->after(seconds(s), std::move(work), *clock);
      },
      std::move(continuation));
}

// Queues the work even when called on the main thread, so it runs after the caller has returned.
// Both objects are locked for the whole of the work, which keeps its two references valid; if
// either has gone, the work is dropped.
void SystemComponents::onMain(std::function<void(SystemComponents&, AppModel&)> work) {
  dispatch::Queue::main()->async([weak = weak_from_this(), work = std::move(work)] {
    auto self = weak.lock();
    if (!self) return;
    auto owner = self->model_.lock();
    if (!owner) return;
    work(*self, *owner);
  });
}

// The repair comes first, so that an approved helper without a job has a chance to load before it
// is asked. then receives all three answers, on the main queue, and must lower the busy flag
// itself in the branches that end the flow.
void SystemComponents::authorizeThen(
    AppModel& model, std::function<void(SystemComponents&, AppModel&, HelperAuthorization)> then) {
  loadHelperIfApproved(model, [weak = weak_from_this(), then = std::move(then)] {
    auto self = weak.lock();
    if (!self) return;
    auto owner = self->model_.lock();
    if (!owner) return;
    owner->helperClient()->authorize([weak, then](HelperAuthorization answer) {
      if (auto again = weak.lock()) {
        // Goes through onMain so that then can change the model whichever thread the answer came
        // on.
        again->onMain([then, answer](SystemComponents& s, AppModel& m) { then(s, m, answer); });
      }
    });
  });
}

// Each flow raises the generation when it starts and again here. If an install goes from 0 to 1
// and arms its timer at 2, the next operation moves on to 3, and the old timer finds 3 instead of
// 2 and stays silent.
void SystemComponents::armPrivilegedWatchdog(std::function<void(AppModel&)> timeout) {
  const uint64_t generation = ++privilegedOpGeneration_;
  dispatch::Queue::main()->after(
      seconds(watchdogSeconds),
      [weak = weak_from_this(), generation, timeout = std::move(timeout)] {
        auto self = weak.lock();
        if (!self || self->privilegedOpGeneration_ != generation) return;
        auto owner = self->model_.lock();
        // The generation isn't raised when a flow ends, so these flags are what silence the timer
        // of an operation that has already finished.
        if (!owner || !(*owner->installing || *owner->uninstalling)) return;
        // Only tells the user: the helper may still be at work, so the flow stays busy until
        // its answer or the end of its connection arrives.
        timeout(*owner);
      },
      *env_.clock);
}

// ---- Install or repair ----

void SystemComponents::installOrRepairDriver(bool acceptAudioInterruption) {
  auto owner = model_.lock();
  if (!owner || *owner->installing || *owner->uninstalling) return;
  // Looked up before the busy flag goes up, so the early return has nothing to undo.
  const std::optional<Resources> resources = locateResources();
  if (!resources) {
    owner->installMessage =
        std::string("Installer package missing from Nuvro.app — reinstall the app.");
    return;
  }
  // Raised before the first asynchronous step, so a second request made while authorization is
  // pending returns at the guard above.
  owner->installing = true;
  owner->installMessage = std::nullopt;
  // Retires the timer of an earlier operation right away. Otherwise it could fire during
  // authorization, see this flow's busy flag and show its message for the wrong operation.
  ++privilegedOpGeneration_;
  authorizeThen(*owner, [resources = *resources, acceptAudioInterruption](
                            SystemComponents& s, AppModel& model, HelperAuthorization answer) {
    switch (answer) {
      // Denied and unreachable end here, before the daemon was asked to prepare, so there is
      // nothing to resume.
      case HelperAuthorization::denied:
        model.installing = false;
        model.installMessage = nuvroAdminRequiredMessage();
        return;
      case HelperAuthorization::unreachable:
        model.installing = false;
        model.installMessage =
            nuvroHelperUnreachableMessage(s.registrationState(model), HelperOp::installOrRepair);
        return;
      case HelperAuthorization::proceed:
        s.runAuthorizedInstallOrRepair(resources, acceptAudioInterruption);
        return;
    }
  });
}

void SystemComponents::runAuthorizedInstallOrRepair(const Resources& resources,
                                                    bool acceptAudioInterruption) {
  auto owner = model_.lock();
  if (!owner) return;
  // The plain this is valid when the closure runs: armPrivilegedWatchdog holds a strong reference
  // to this object while it calls timeout.
  armPrivilegedWatchdog([this](AppModel& m) {
    m.installMessage =
        nuvroHelperUnreachableMessage(registrationState(m), HelperOp::installOrRepair);
  });
  // Held strongly by the callbacks below, so the steps from preparing the daemon to resuming it
  // don't depend on the model staying alive.
  std::shared_ptr<DaemonClienting> daemon = owner->daemonClient();
  std::shared_ptr<HelperClient> helper = owner->helperClient();
  std::weak_ptr<SystemComponents> weak = weak_from_this();
  // The order matters: the daemon prepares first, the helper installs next, the daemon resumes
  // after the reply, and only then is the outcome shown and the busy flag lowered.
  daemon->prepareForBrokerRestart([weak, daemon, helper, resources, acceptAudioInterruption] {
    if (weak.expired()) return;
    helper->installSystemPkg(resources.pkgPath, resources.manifest, acceptAudioInterruption,
                             [weak, daemon](std::optional<std::string> reply) {
                               // weak is not checked here, because the daemon has to resume even
                               // if this object went away during the install.
                               const InstallOutcome outcome = nuvroParseInstallReply(reply);
                               // The daemon picks the rings up again whatever the helper did.
                               daemon->resumeAfterBrokerRestart([weak, outcome] {
                                 auto self = weak.lock();
                                 if (!self) return;
                                 self->onMain([outcome](SystemComponents& s, AppModel& model) {
                                   model.installing = false;
                                   model.invalidateDaemonTrouble();
                                   s.applyInstallOutcome(model, outcome);
                                 });
                               });
                             });
  });
}

// Handles the two kinds for which nuvroInstallOutcomeMessage returns an empty text, and leaves the
// rest to it.
void SystemComponents::applyInstallOutcome(AppModel& model, const InstallOutcome& outcome) {
  switch (outcome.kind) {
    case InstallOutcome::Kind::audioActive:
      model.installMessage = std::nullopt;
      model.showInstallAudioActiveDialog = true;
      return;
    case InstallOutcome::Kind::unreachable:
      // Reads the registration state now, after the failed call, so the advice matches what the
      // user will find in System Settings.
      model.installMessage =
          nuvroHelperUnreachableMessage(registrationState(model), HelperOp::installOrRepair);
      return;
    default:
      model.installMessage = nuvroInstallOutcomeMessage(outcome);
      return;
  }
}

// ---- Uninstall ----

void SystemComponents::requestUninstall() {
  // Only raises the confirmation; performUninstall does the work.
  if (auto owner = model_.lock()) owner->showUninstallConfirm = true;
}

void SystemComponents::performUninstall(bool acceptAudioInterruption) {
  auto owner = model_.lock();
  if (!owner || *owner->uninstalling || *owner->installing) return;
  owner->uninstallMessage = std::nullopt;
  // Runs before uninstalling is raised, so a blocked uninstall leaves just its message and can be
  // tried again at once.
  const UninstallPreflight preflight = nuvroUninstallPreflight(registrationState(*owner));
  if (preflight.blocked) {
    owner->uninstallMessage = preflight.message;
    return;
  }
  owner->uninstalling = true;
  // As in installOrRepairDriver, silences a timer left over from an earlier operation.
  ++privilegedOpGeneration_;
  authorizeThen(*owner, [acceptAudioInterruption](SystemComponents& s, AppModel& model,
                                                  HelperAuthorization answer) {
    switch (answer) {
      case HelperAuthorization::denied:
        model.uninstalling = false;
        model.uninstallMessage = nuvroAdminRequiredMessage();
        return;
      case HelperAuthorization::unreachable:
        model.uninstalling = false;
        model.uninstallMessage = nuvroUninstallUnreachableMessage();
        return;
      case HelperAuthorization::proceed:
        s.runAuthorizedUninstall(acceptAudioInterruption);
        return;
    }
  });
}

// Splits the uninstall in two: the helper first removes the system components, and only an ok
// reply leads to finishUninstall, which deletes the user's data and the app. On any other reply
// both are left in place.
void SystemComponents::runAuthorizedUninstall(bool acceptAudioInterruption) {
  auto owner = model_.lock();
  if (!owner) return;
  armPrivilegedWatchdog(
      [](AppModel& m) { m.uninstallMessage = nuvroUninstallUnreachableMessage(); });
  owner->helperClient()->prepareForRemoval(
      acceptAudioInterruption, [weak = weak_from_this()](std::optional<std::string> reply) {
        auto self = weak.lock();
        if (!self) return;
        const PrepareOutcome outcome = nuvroParsePrepareReply(reply);
        self->onMain([outcome](SystemComponents& s, AppModel& m) {
          switch (outcome.kind) {
            // uninstalling stays raised, so no new flow can start while the last steps run. It is
            // lowered again only if the bundle can't be deleted.
            case PrepareOutcome::Kind::ok:
              s.finishUninstall(m, outcome.path);
              return;
            case PrepareOutcome::Kind::incomplete:
              m.uninstalling = false;
              m.uninstallMessage = "Uninstall incomplete — see " + outcome.path +
                                   "; you may need to reboot and re-run.";
              return;
            case PrepareOutcome::Kind::audioActive:
              // Lowered before the dialog shows, otherwise a new performUninstall that accepts the
              // interruption would return at its guard.
              m.uninstalling = false;
              m.showAudioActiveDialog = true;
              return;
            case PrepareOutcome::Kind::unauthorized:
              m.uninstalling = false;
              m.uninstallMessage = nuvroAdminRequiredMessage();
              return;
            case PrepareOutcome::Kind::unreachable:
              m.uninstalling = false;
              m.uninstallMessage = nuvroUninstallUnreachableMessage();
              return;
          }
        });
      });
}

void SystemComponents::finishUninstall(AppModel& model, const std::string& guiAppPath) {
  std::error_code ignored;
  // Failure here is ignored: leftover support files don't keep the app itself from being removed.
  fs::remove_all(sysroot::homePath("Library/Application Support/Nuvro"), ignored);

  // The path checked is the path deleted: the bundle the helper reported.
  switch (nuvroBundleRemovalStrategy(bundlePlaceWritable(guiAppPath))) {
    case BundleRemoval::fileManager: {
      // Stays true when there is no registration, as nothing is left to unregister. A failure
      // doesn't stop the deletion; it only changes how the flow ends.
      bool unregistered = true;
      if (const auto& registration = model.helperRegistration()) {
        if (std::optional<ServiceError> error = registration->unregisterHelper()) {
          log::nslog("nuvro-app: helper unregister failed: %@", error->description);
          unregistered = false;
        }
      }
      std::string error;
      // On failure the app stays open, so that the user can read the request to drag it to the
      // Trash.
      if (!removeBundle(guiAppPath, &error)) {
        log::nslog("nuvro-app: bundle self-removal failed: %@", error);
        reportBundleRemovalFailure(model);
        return;
      }
      // An unregistered helper needs no further call. One that is still registered is asked to
      // finalize its removal before the app quits.
      if (unregistered) {
        quit();
      } else {
        completeUninstallAndQuit();
      }
      return;
    }
    case BundleRemoval::needsPrivilege:
      // The helper isn't unregistered on this route, since it is needed to delete the bundle;
      // completeUninstallAndQuit lets it finish afterwards.
      model.helperClient()->removeAppBundle(guiAppPath, [weak = weak_from_this()](bool removed) {
        auto self = weak.lock();
        if (!self) return;
        self->onMain([removed](SystemComponents& s, AppModel& m) {
          if (removed) {
            s.completeUninstallAndQuit();
          } else {
            s.reportBundleRemovalFailure(m);
          }
        });
      });
      return;
  }
}

void SystemComponents::reportBundleRemovalFailure(AppModel& model) {
  model.uninstalling = false;
  model.uninstallMessage = nuvroBundleRemovalFailedMessage();
}

// Two events can end the app here, the helper's answer and the fallback timer. They share one
// nuvroOnce closure, so the first to arrive quits and the other does nothing.
void SystemComponents::completeUninstallAndQuit() {
  auto owner = model_.lock();
  if (!owner) return;
  std::weak_ptr<SystemComponents> weak = weak_from_this();
  auto quitOnce = nuvroOnce(std::function<void()>([weak] {
    if (auto self = weak.lock()) self->quit();
  }));
  owner->helperClient()->finalizeRemoval([quitOnce](bool confirmed) {
    // A missing confirmation is only logged; the bundle is already gone, so the app quits either
    // way.
    if (!confirmed) log::nslog("nuvro-app: helper did not confirm finalizeRemoval");
    dispatch::Queue::main()->async(quitOnce);
  });
  // Covers a helper that never answers, which would otherwise leave the app running without its
  // bundle.
  dispatch::Queue::main()->after(seconds(quitFallbackSeconds), quitOnce, *env_.clock);
}

void SystemComponents::quit() {
  // nuvroOnce guards a single completeUninstallAndQuit call; this flag covers every route to quit,
  // so terminate runs once at most.
  if (terminated_) return;
  terminated_ = true;
  if (env_.terminate) env_.terminate();
}

// ---- Pending system install ----

void SystemComponents::runPendingSystemInstall(const std::string& /*version*/) {
  // The daemon isn't connected yet at this point, so each ending from here on, early or late, also
  // has to go through reconnectAfterSystemInstall.
  auto owner = model_.lock();
  if (!owner) return;
  const HelperRegState state = registrationState(*owner);
  // Only these two states stop the install. With notFound or unknown the flow goes on and lets the
  // helper's answer decide.
  if (state == HelperRegState::requiresApproval || state == HelperRegState::notRegistered) {
    owner->updateSystemBanner = nuvroHelperRegMessage(state);
    owner->updateState = UpdateState::error("Installer helper unavailable");
    // Called directly instead of through settleSystemInstall, as installing has not been raised
    // yet. The record under kPendingUpdateKey stays.
    reconnectAfterSystemInstall(*owner, false);
    return;
  }
  const std::optional<Resources> resources = locateResources();
  if (!resources) {
    owner->updateSystemBanner = std::string(
        "Update package missing from Nuvro.app — use Settings → Install / Repair driver.");
    owner->updateState = UpdateState::error("Update package missing");
    reconnectAfterSystemInstall(*owner, false);
    return;
  }
  owner->installing = true;
  owner->updateState = UpdateState::installing();
  ++privilegedOpGeneration_;
  authorizeThen(*owner, [resources = *resources](SystemComponents& s, AppModel& model,
                                                 HelperAuthorization answer) {
    switch (answer) {
      case HelperAuthorization::denied:
        s.settleSystemInstall(
            model, nuvroAdminRequiredMessage() + " Use Settings → Install / Repair driver.",
            UpdateState::error("Administrator approval needed"), false);
        return;
      case HelperAuthorization::unreachable:
        s.settleSystemInstall(
            model,
            nuvroHelperUnreachableMessage(s.registrationState(model), HelperOp::systemUpdate),
            UpdateState::error("Installer helper unreachable"), false);
        return;
      case HelperAuthorization::proceed:
        s.runAuthorizedSystemInstall(resources);
        return;
    }
  });
}

// Differs from the Settings install in three ways: the daemon is not asked to prepare or resume,
// audio interruption is accepted from the start, and results go to the update banner and
// updateState instead of installMessage.
void SystemComponents::runAuthorizedSystemInstall(const Resources& resources) {
  auto owner = model_.lock();
  if (!owner) return;
  armPrivilegedWatchdog([this](AppModel& m) {
    m.updateSystemBanner =
        nuvroHelperUnreachableMessage(registrationState(m), HelperOp::systemUpdate);
  });
  // No daemon hand-off: the daemon is not connected yet. The helper installs even while audio
  // is in use.
  owner->helperClient()->installSystemPkg(
      resources.pkgPath, resources.manifest, true,
      [weak = weak_from_this()](std::optional<std::string> reply) {
        auto self = weak.lock();
        if (!self) return;
        const InstallOutcome outcome = nuvroParseInstallReply(reply);
        self->onMain([outcome](SystemComponents& s, AppModel& m) {
          const std::string useSettings = " Use Settings → Install / Repair driver.";
          // Called for ok, downgrade and untrustedPackage. The other endings keep the record, so
          // the system install still counts as pending after, say, a full disk.
          auto clearRecord = [&m] { m.defaults()->remove(kPendingUpdateKey); };
          switch (outcome.kind) {
            case InstallOutcome::Kind::ok:
              clearRecord();
              // Comes before the onboarding, so installing is already lowered and the daemon is
              // being connected when the wizard may appear.
              s.settleSystemInstall(m, std::nullopt, UpdateState::idle(), true);
              m.presentOnboardingIfNeeded();
              return;
            case InstallOutcome::Kind::downgrade:
              clearRecord();
              s.settleSystemInstall(
                  m,
                  "A newer version (" + outcome.installed + ") is already installed." + useSettings,
                  UpdateState::error("System update blocked"), false);
              return;
            case InstallOutcome::Kind::failed:
              s.settleSystemInstall(
                  m, "Update install failed — see " + outcome.logPath + "." + useSettings,
                  UpdateState::error("System update failed"), false);
              return;
            case InstallOutcome::Kind::rolledBack:
              s.settleSystemInstall(m,
                                    "Update install failed and was rolled back — see " +
                                        outcome.logPath + "." + useSettings,
                                    UpdateState::error("System update failed"), false);
              return;
            case InstallOutcome::Kind::diskFull:
              s.settleSystemInstall(m, nuvroDiskFullMessage(outcome.folder) + useSettings,
                                    UpdateState::error("Disk full"), false);
              return;
            case InstallOutcome::Kind::untrustedPackage:
              clearRecord();
              // Leaves out the hint at Settings, because this text already tells the user to
              // reinstall the app.
              s.settleSystemInstall(m, nuvroUntrustedPackageMessage(outcome.reason),
                                    UpdateState::error("Update package not trusted"), false);
              return;
            // Handled although the request accepted interruption. There is no dialog here as in
            // applyInstallOutcome; the banner sends the user to the Settings command.
            case InstallOutcome::Kind::audioActive:
              s.settleSystemInstall(m,
                                    std::string("Audio is in use — quit apps using the mic and "
                                                "retry via Install / Repair driver."),
                                    UpdateState::error("System update deferred"), false);
              return;
            case InstallOutcome::Kind::unauthorized:
              s.settleSystemInstall(m, nuvroAdminRequiredMessage() + useSettings,
                                    UpdateState::error("Administrator approval needed"), false);
              return;
            case InstallOutcome::Kind::unreachable:
              s.settleSystemInstall(
                  m, nuvroHelperUnreachableMessage(s.registrationState(m), HelperOp::systemUpdate),
                  UpdateState::error("Installer helper unreachable"), false);
              return;
          }
        });
      });
}

// The common ending once installing was raised. succeeded must be true only when the helper
// reported ok, because it decides whether the old agent has to be brought back.
void SystemComponents::settleSystemInstall(AppModel& model, std::optional<std::string> banner,
                                           UpdateState state, bool succeeded) {
  model.installing = false;
  reconnectAfterSystemInstall(model, succeeded);
  // Written after the reconnect, so this outcome has the last word over anything that call sets at
  // once.
  model.updateSystemBanner = std::move(banner);
  model.updateState = std::move(state);
}

void SystemComponents::reconnectAfterSystemInstall(AppModel& model, bool succeeded) {
  // Launch recovery booted the agent out and only the helper's successful install bootstraps
  // it again: every other ending brings the old agent back before the daemon is connected.
  if (succeeded || !env_.launchControl) {
    model.connectDaemon();
    return;
  }
  // launchctl blocks: run it off the main thread, then connect.
  dispatch::Queue::global()->async([weak = weak_from_this(), launch = env_.launchControl] {
    // Uses the captured launch control, so the agent is brought back even if this object has gone
    // by then.
    launch->bootstrap();
    // Connecting follows bootstrap's return and goes back to the main queue, where the model is
    // used.
    if (auto self = weak.lock())
      self->onMain([](SystemComponents&, AppModel& m) { m.connectDaemon(); });
  });
}

}  // namespace nv::app
