// The model's real collaborators, as the app process wires them.
#include <unistd.h>

#include "App/Diagnostics/HalABPreviewPlayer.h"
#include "App/Model/AppModel.h"
#include "App/Model/Telemetry.h"
#include "App/Model/run_process.h"
#include "App/Onboarding/OnboardingController.h"
#include "Platform/Launchd/AppService.h"
#include "Platform/Privacy/permission_client.h"
#include "Platform/Privacy/privacy_pane_address.h"

namespace nv::app {
namespace {

// The application the permission store knows the app by (its signed identifier).
constexpr const char* kAppIdentifier = "com.nuvro.app";

// Reads and requests microphone access under the app's fixed identifier or through the privacy
// client, reducing the request's answer to granted or not.
class PermissionStoreMicrophone final : public MicrophoneAccess {
 public:
  MicrophoneAuthorization status() override {
    // The cast converts by number, so both enums must keep matching values; reordering either one
    // would silently misreport the permission.
    return static_cast<MicrophoneAuthorization>(privacy::currentMicrophoneStatus(kAppIdentifier));
  }
  void request(std::function<void(bool)> done) override {
    privacy::requestMicrophoneAccess([done = std::move(done)](privacy::MicrophoneStatus s) {
      // Only authorized counts as granted; any other outcome is passed on as false.
      done(s == privacy::MicrophoneStatus::authorized);
    });
  }
};

// Runs a command with the app's own output streams. An empty result means there is no exit status,
// which callers treat as a failure to launch.
class ChildProcesses final : public ProcessLauncher {
 public:
  std::optional<int> run(const std::vector<std::string>& argv, std::string* error) override {
    return runProcess(argv, ChildOutput::inherit, error);
  }
};

// The desktop's opener, or the privacy pane for its address (the desktop has no handler for
// it); nothing is examined, as nothing can be done about a failure.
class DesktopUrls final : public UrlOpener {
 public:
  void open(const std::string& url) override {
    // Runs on a global queue so the caller does not wait for the child process; the address is
    // captured by copy because the caller's string may be gone by then.
    dispatch::Queue::global()->async([url] {
      const std::optional<std::vector<std::string>> pane = privacy::privacyPaneCommand(url);
      (void)runProcess(pane ? *pane : std::vector<std::string>{"/usr/bin/xdg-open", url},
                       ChildOutput::discard);
    });
  }
};

// Combines two sources: the service object tells whether the helper is registered, launchctl
// whether launchd has its job. They can disagree, and AppDelegate::registerHelper() uses both to
// choose between registering, re-registering and leaving the helper alone.
class AppServiceHelperRegistration final : public HelperRegistration {
 public:
  HelperRegState state() override {
    switch (static_cast<int>(service_.status())) {
      case launchd::kSMStatusNotRegistered:
        return HelperRegState::notRegistered;
      case launchd::kSMStatusEnabled:
        return HelperRegState::registered;
      case launchd::kSMStatusRequiresApproval:
        return HelperRegState::requiresApproval;
      case launchd::kSMStatusNotFound:
        return HelperRegState::notFound;
      default:
        return HelperRegState::unknown;
    }
  }
  HelperLaunchdJob launchdJob() override {
    // Only the exit status matters, so the output is discarded. 0 means loaded and 113 absent; a
    // failed launch or any other status stays unknown, so that it is not mistaken for a missing
    // job.
    const std::optional<int> status =
        runProcess({"/bin/launchctl", "print", "system/com.nuvro.helper"}, ChildOutput::discard);
    if (!status) return HelperLaunchdJob::unknown;
    if (*status == 0) return HelperLaunchdJob::loaded;
    if (*status == 113) return HelperLaunchdJob::absent;
    return HelperLaunchdJob::unknown;
  }
  std::optional<ServiceError> registerHelper() override {
    return convert(service_.registerService());
  }
  std::optional<ServiceError> unregisterHelper() override {
    return convert(service_.unregisterService());
  }

 private:
  static std::optional<ServiceError> convert(const launchd::SMError& error) {
    // An error that tests false means success and becomes an empty optional, which callers read as
    // nothing to log.
    if (!error) return std::nullopt;
    return ServiceError{error.domain, error.code, error.description};
  }
  launchd::AppService service_ = launchd::AppService::daemon("com.nuvro.helper.plist");
};

}  // namespace

AppModelEnvironment AppModelEnvironment::standard() {
  AppModelEnvironment env;
  env.defaults = std::make_shared<prefs::Preferences>(kAppDefaultsDomain);
  env.client = DaemonClient::create();
  env.launchControl = std::make_shared<DaemonLaunchControl>();
  env.microphone = std::make_shared<PermissionStoreMicrophone>();
  env.devices = makeAudioServerDeviceSource();
  env.activation = std::make_shared<ActivationCenter>();
  env.processes = std::make_shared<ChildProcesses>();
  env.urls = std::make_shared<DesktopUrls>();
  // The updater gets a launch control of its own, separate from the one in env.launchControl, so
  // anything one instance remembers is not seen by the other.
  env.updater = std::make_shared<BasicUpdateClient>(std::make_shared<DaemonLaunchControl>());
  env.helperRegistration = std::make_shared<AppServiceHelperRegistration>();
  env.helperClient = std::make_shared<HelperClient>();
  env.abPlayer = std::make_shared<HalABPreviewPlayer>();
  // Shares the model's preferences object, so env.defaults must be set before this line; otherwise
  // the controller would receive a null pointer.
  env.onboarding = std::make_shared<OnboardingController>(env.defaults);
  env.setCrashReporting = [](bool enabled, const std::string& id) {
    Telemetry::shared().setEnabled(enabled, id);
  };
  env.plistExists = &daemonPlistExists;
  env.clock = &dispatch::systemClock();
  env.uid = getuid();
  return env;
}

}  // namespace nv::app
