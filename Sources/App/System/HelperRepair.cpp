/*
 * Words the helper's registration state for the user and, before a privileged operation, has
 * launchd load a helper that is approved but has no job. loadHelperIfApproved decides whether a
 * repair is needed and otherwise continues at once; nuvroLoadApprovedHelper registers and hands
 * over to LoadChecks, which polls through the caller's timer. The continuation isn't told how the
 * repair ended, so the privileged call that follows finds out whether the helper answers.
 */
#include "App/System/HelperRepair.h"

#include "Platform/Log/log.h"

namespace nv::app {

const char* helperOpNoun(HelperOp op) {
  return op == HelperOp::systemUpdate ? "Update" : "Install";
}

const char* helperOpVerb(HelperOp op) {
  return op == HelperOp::systemUpdate ? "update" : "install";
}

std::string nuvroHelperRegMessage(HelperRegState state) {
  switch (state) {
    case HelperRegState::registered:
      return "Nuvro's installer helper is ready.";
    case HelperRegState::requiresApproval:
      return "Nuvro's installer helper was turned off — re-enable it in Login Items to install "
             "updates or uninstall.";
    case HelperRegState::notRegistered:
    case HelperRegState::notFound:
      return "Nuvro's installer helper isn't registered yet.";
    case HelperRegState::unknown:
      break;
  }
  return "Nuvro's installer helper status is unknown.";
}

// The advice depends on the state: a restart for an approved helper that stays silent, Login Items
// for one turned off. notFound and unknown share the closing text, so systemUpdate with notFound
// gives "Update failed — Nuvro's installer helper didn't respond…".
std::string nuvroHelperUnreachableMessage(HelperRegState state, HelperOp op,
                                          const SupportPages& pages) {
  const std::string noun = helperOpNoun(op);
  switch (state) {
    case HelperRegState::registered:
      return noun +
             " failed — macOS has approved Nuvro's installer helper but won't start it. Restart "
             "your Mac, then try again. If that doesn't help, visit " +
             pages.support + ".";
    case HelperRegState::requiresApproval:
      return std::string("Can't ") + helperOpVerb(op) +
             " — Nuvro's installer helper is turned off. Re-enable Nuvro under Login Items & "
             "Extensions in System Settings, " +
             (op == HelperOp::systemUpdate ? "then use Settings → Install / Repair driver."
                                           : "then try again.");
    case HelperRegState::notRegistered:
      return noun +
             " failed — Nuvro's installer helper isn't registered on this Mac, so Nuvro's "
             "background components can't be installed automatically. For help, visit " +
             pages.support + ".";
    case HelperRegState::notFound:
    case HelperRegState::unknown:
      break;
  }
  return noun + " failed — Nuvro's installer helper didn't respond. For help, visit " +
         pages.support + ".";
}

namespace {

// Must be owned by a shared_ptr, or shared_from_this() throws. Each scheduled check holds a
// reference, which keeps the callbacks alive between checks.
struct LoadChecks : std::enable_shared_from_this<LoadChecks> {
  std::function<bool()> isLoaded;
  AfterDelay after;
  std::function<void(const std::string&)> log;
  std::function<void()> done;
  int checks = 10;
  double interval = 0.3;

  // n counts from 1. With 10 checks 0.3 s apart, the last one follows nine waits, about 2.7 s
  // after the first.
  void check(int n) {
    if (isLoaded()) {
      done();
      return;
    }
    // Tested after isLoaded, so a job that appears at the last check is not logged as missing, and
    // even a limit of 0 gets one check.
    if (n >= checks) {
      log("helper job still not loaded after register()");
      done();
      return;
    }
    after(interval, [self = shared_from_this(), n] { self->check(n + 1); });
  }
};

}  // namespace

void nuvroLoadApprovedHelper(HelperOperation registerHelper, std::function<bool()> isLoaded,
                             AfterDelay after, std::function<void(const std::string&)> log,
                             std::function<void()> done, int checks, double interval) {
  if (const std::optional<ServiceError> error = registerHelper()) {
    log(nuvroHelperRegisterFailureLog(HelperRegState::registered, *error));
    done();
    return;
  }
  auto run = std::make_shared<LoadChecks>();
  run->isLoaded = std::move(isLoaded);
  run->after = std::move(after);
  run->log = std::move(log);
  run->done = std::move(done);
  run->checks = checks;
  run->interval = interval;
  // The first check runs inside this call, so done may run before it returns.
  run->check(1);
}

void loadHelperIfApproved(const std::shared_ptr<HelperRegistration>& registration, AfterDelay after,
                          std::function<void()> continuation) {
  // Only a definite absent starts the repair, while the polling below ends early only on loaded.
  if (registration->state() != HelperRegState::registered ||
      registration->launchdJob() != HelperLaunchdJob::absent) {
    continuation();
    return;
  }
  log::nslog("nuvro-app: helper is approved but launchd has no job; registering");
  nuvroLoadApprovedHelper(
      [registration] { return registration->registerHelper(); },
      [registration] { return registration->launchdJob() == HelperLaunchdJob::loaded; },
      std::move(after), [](const std::string& text) { log::nslog("nuvro-app: %@", text); },
      std::move(continuation));
}

}  // namespace nv::app
