// nuvro-helper: the root launch daemon inside the app bundle, started by the service manager
// when a client connects to com.nuvro.helper (the listening socket is handed over), ended by
// itself when idle or after the app's finalize. Start-up order: nothing can trace it or read its
// memory; the process-wide values; the administrator right written and read back; the recovery
// of an install or uninstall a killed helper left in flight; the idle timer; then the listener. Every start builds everything afresh.

#include <chrono>
#include <cstdlib>
#include <memory>

#include "Helper/ActivityTracker.h"
#include "Helper/AdminRight.h"
#include "Helper/AudioActivity.h"
#include "Helper/HelperService.h"
#include "Helper/HelperWork.h"
#include "Helper/InstallSequence.h"
#include "Helper/NuvroHelperXPC.h"
#include "Helper/UninstallSequence.h"
#include "Helper/package_manifest.h"
#include "Platform/CodeSign/settings.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Dispatch/Timer.h"
#include "Platform/Host/non_dumpable.h"
#include "Platform/Launchd/AppService.h"
#include "Platform/Log/log.h"
#include "Platform/Log/control_escape.h"
#include "Platform/Xpc/ObjectListener.h"

namespace {

using namespace nv;
using namespace nv::helper;

// The system installer may run for minutes; every other command is quick or broken.
constexpr std::chrono::minutes kInstallerLimit{10};
constexpr std::chrono::minutes kCommandLimit{2};

// Idle exit after 60 s, tested every 15 s. NUVRO_HELPER_IDLE_SECONDS (from the job's own plist)
// shortens both for tests, keeping the same ratio.
double idleExitSeconds() {
  const char* env = std::getenv("NUVRO_HELPER_IDLE_SECONDS");
  if (env != nullptr) {
    char* end = nullptr;
    const double v = std::strtod(env, &end);
    if (end != env && *end == '\0' && v > 0 && v <= 60) return v;
  }
  return 60;
}

// Process-wide objects: created once, never released (the process ends through exit()).
struct Helper {
  std::shared_ptr<ActivityTracker> activity;
  std::unique_ptr<HelperWork> work;
  std::unique_ptr<dispatch::Timer> idleTimer;
  std::shared_ptr<HelperService> delegate;
  std::shared_ptr<xpc::ObjectListener> listener;
};

}  // namespace

int main() {
  nv::host::makeNonDumpable();
  log::setProgramName("nuvro-helper");

  const std::string teamID = codesign::settings::teamId();
  const std::string requirement = nuvroClientCodeRequirement(teamID, "com.nuvro.app");

  auto* h = new Helper();  // NOLINT: kept for the life of the process
  HelperDependencies deps;
  deps.runner = std::make_shared<RealProcessRunner>(kCommandLimit);
  deps.installerRunner = std::make_shared<RealProcessRunner>(kInstallerLimit);
  deps.makeFS = [] { return std::make_shared<RealPrivilegedFS>(); };
  deps.audio = std::make_shared<CoreAudioDeviceEnumerator>();
  deps.teamID = teamID;
  deps.anchors = TrustAnchors::fromSettings();
  deps.installedDriverVersion = nuvroInstalledDriverVersion;
  deps.packageManifest = stagedPackageManifest;
  deps.packagePayload = stagedPackagePayload;

  const int32_t rightStatus = nuvroRegisterAdminRight();
  const std::optional<plist::Dictionary> stored = nuvroReadAdminRight();
  deps.rightSound = stored && nuvroAdminRightIsSound(*stored);
  log::nslog("nuvro-helper: admin right %@ registered status=%d sound=%d", kNuvroAdminRight,
             rightStatus, deps.rightSound ? 1 : 0);
  deps.authorizer = std::make_shared<RealAdminAuthorizer>(kNuvroAdminRight);

  deps.unregisterHelper = [] {
    const launchd::SMError e = launchd::AppService::daemon(kNuvroHelperPlistName).unregisterService();
    return e ? (e.description.empty() ? "error " + std::to_string(e.code) : e.description)
             : std::string();
  };
  deps.later = [](double seconds, std::function<void()> work) {
    dispatch::Queue::main()->after(
        std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds)),
        std::move(work));
  };
  deps.exitProcess = [] {
    std::fflush(nullptr);
    std::_Exit(0);
  };
  deps.installLog = fileLogWriter(kNuvroInstallLog);
  deps.uninstallLog = fileLogWriter(kNuvroUninstallLog);
  deps.systemLog = [](const std::string& message) {
    log::nslog("%@", nv::log::escapeControl(message));
  };

  h->activity = std::make_shared<ActivityTracker>();
  h->work = std::make_unique<HelperWork>(std::move(deps));
  // Whatever a killed helper left in flight is settled before the first call is served.
  h->work->recoverInterrupted();

  const double idle = idleExitSeconds();
  const auto check = std::chrono::duration_cast<dispatch::Duration>(
      std::chrono::duration<double>(idle / 4));
  h->idleTimer = std::make_unique<dispatch::Timer>(dispatch::Queue::main(), check, check, [h, idle] {
    if (!h->activity->isIdle(idle)) return;
    log::nslog("nuvro-helper: idle for %.0f s, exiting (launchd restarts on demand)", idle);
    std::fflush(nullptr);
    std::_Exit(0);
  });

  h->delegate = std::make_shared<HelperService>(
      std::make_shared<CodeSignClientValidator>(requirement),
      [h](const xpc::AuditToken& peer) {
        return std::make_shared<HelperHandler>(h->work->handlerFunctions(peer.euid, h->activity));
      });
  std::string listenerError;
  h->listener =
      xpc::ObjectListener::forService(kNuvroHelperMachService, std::nullopt, &listenerError);
  if (!h->listener) {
    // Nothing can reach a helper without its listener: say why and let launchd see the failure.
    log::nslog("nuvro-helper: XPC listener on %@ could not be created: %@", kNuvroHelperMachService,
               listenerError.empty() ? std::string("unknown error") : listenerError);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  h->listener->setDelegate(h->delegate);
  h->listener->resume();
  log::nslog("nuvro-helper: XPC listener up on %@ (v%d)", kNuvroHelperMachService,
             static_cast<int>(kNuvroHelperXPCVersion));
  dispatch::dispatchMain();
}
