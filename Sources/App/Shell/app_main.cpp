// nuvro-app: the menu-bar app. The GUI thread runs Qt's event loop, which is also the dispatch
// main queue, so the app model runs here as it does in its tests. The app keeps running when
// its last window closes; it ends through "Quit" in the popover. An update staged to install on
// quit is swapped in after the event loop has ended; one installed now quits the app and starts
// the new one.
//
// Test modes (--screenshot, --bench-popover): app_test_modes.h.
#include <QApplication>
#include <QTimer>
#include <atomic>
#include <memory>

#include "App/Diagnostics/ABPreviewControls.h"
#include "App/Diagnostics/AppModelDiagnosticsPanel.h"
#include "App/Diagnostics/DiagnosticsView.h"
#include "App/Model/AppLaunch.h"
#include "App/Model/DaemonLaunchControl.h"
#include "App/Onboarding/AppModelOnboardingView.h"
#include "App/Onboarding/OnboardingView.h"
#include "App/Shell/AppBundle.h"
#include "App/Shell/AppModelShell.h"
#include "App/Shell/LoginItem.h"
#include "App/Shell/MenuBarController.h"
#include "App/Shell/ShellStyle.h"
#include "App/Shell/SingleInstance.h"
#include "App/Shell/SymbolIcons.h"
#include "App/Shell/TelemetryDisclosure.h"
#include "App/Shell/UpdatePrompt.h"
#include "App/Shell/app_test_modes.h"
#include "App/System/SystemComponents.h"
#include "App/System/XpcHelperClient.h"
#include "App/Update/UpdateClient.h"
#include "Platform/Dispatch/QtMainQueue.h"
#include "Platform/Log/log.h"
#include "Platform/SysRoot/sysroot.h"
#include "Platform/Update/bundle_install.h"

namespace {

// What the launch sequence keeps for the life of the process: the shell's view of the model, the
// diagnostics run, the A/B session and the panels' view of them, then the controller (destroyed
// first).
struct Shell {
  std::shared_ptr<nv::app::SystemComponents> system;
  std::shared_ptr<nv::shell::AppModelShell> model;
  std::shared_ptr<nv::app::ABPreviewSession> abSession;
  std::shared_ptr<nv::app::DiagnosticsRun> diagnosticsRun;
  std::shared_ptr<nv::app::AppModelDiagnosticsPanel> panels;
  std::shared_ptr<nv::app::AppModelOnboardingView> onboarding;
  std::unique_ptr<nv::shell::MenuBarController> menu;
};

// The app bundle holding this executable (…/Nuvro.app/Contents/MacOS/nuvro-app), as a path of
// the system root the app runs in.
std::string bundleSystemPath(const std::filesystem::path& executable) {
  const std::string bundle = executable.parent_path().parent_path().parent_path().string();
  const std::string root = nv::sysroot::root().string();
  if (root != "/" && bundle.compare(0, root.size(), root) == 0) return bundle.substr(root.size());
  return bundle;
}

}  // namespace

int main(int argc, char** argv) {
  nv::log::setProgramName("nuvro-app");
  QApplication app(argc, argv);
  QApplication::setApplicationName("Nuvro");
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(QIcon(nv::shell::appIconPixmap(64)));
  nv::shell::applyAppStyle(app);
  nv::dispatch::QtMainQueue mainQueue;

  // The app in the desktop's applications menu, naming where it runs from now.
  if (auto error = nv::shell::installApplicationsMenuEntry(
          nv::shell::applicationsMenuEntry(),
          QCoreApplication::applicationFilePath().toStdString()))
    nv::log::nslog("nuvro-app: no applications-menu entry: %@", *error);

  // One app per user: a later launch hands over to the running one and ends here.
  std::function<void()> activate;  // set once the shell exists
  nv::shell::SingleInstance instance(nv::shell::SingleInstance::defaultDir(), [&activate] {
    if (activate) activate();
  });
  switch (instance.start()) {
    case nv::shell::SingleInstance::Role::HandedOver:
      nv::log::nslog("nuvro-app: already running; handed over to it");
      return 0;
    case nv::shell::SingleInstance::Role::Unanswered:
      return 1;
    case nv::shell::SingleInstance::Role::Primary:
    case nv::shell::SingleInstance::Role::Failed:
      break;
  }

  const std::filesystem::path executable = QCoreApplication::applicationFilePath().toStdString();
  // …/Nuvro.app/Contents/MacOS/nuvro-app
  const std::filesystem::path bundle = executable.parent_path().parent_path().parent_path();
  std::atomic<bool> relaunchAfterExit{false};
  std::shared_ptr<nv::app::SoftwareUpdateClient> updates;
  std::weak_ptr<nv::app::SystemComponents> systemFlows;  // made with the shell
  nv::shell::XdgLoginItem loginItem(nv::shell::XdgLoginItem::defaultEntry(), executable);
  std::shared_ptr<nv::shell::AppModelShell> shellModel;
  const QStringList args = QCoreApplication::arguments();
  const qsizetype screenshotAt = args.indexOf("--screenshot");
  const QString screenshotDir =
      screenshotAt >= 0 && screenshotAt + 1 < args.size() ? args[screenshotAt + 1] : QString();
  const qsizetype walkAt = args.indexOf("--walk-wizard");
  nv::shell::WizardWalk walk;
  walk.dir = walkAt >= 0 && walkAt + 1 < args.size() ? args[walkAt + 1] : QString();
  if (const qsizetype at = args.indexOf("--wizard-microphone"); at >= 0 && at + 1 < args.size())
    walk.microphone = args[at + 1];
  if (const qsizetype at = args.indexOf("--wizard-strength"); at >= 0 && at + 1 < args.size())
    walk.strength = args[at + 1].toInt();
  const qsizetype benchAt = args.indexOf("--bench-popover");
  const int benchCycles = benchAt >= 0 && benchAt + 1 < args.size() ? args[benchAt + 1].toInt() : 0;

  nv::app::AppLaunchHooks hooks;
  hooks.makeShell = [&](const std::shared_ptr<nv::app::AppModel>& model) -> std::shared_ptr<void> {
    auto shell = std::make_shared<Shell>();
    nv::app::SystemEnvironment system;
    system.bundlePath = bundleSystemPath(executable);
    system.launchControl = std::make_shared<nv::app::DaemonLaunchControl>();
    system.terminate = [] {
      // The uninstall has removed the app: its menu entry goes with it.
      if (auto error = nv::shell::removeApplicationsMenuEntry(nv::shell::applicationsMenuEntry()))
        nv::log::nslog("nuvro-app: the applications-menu entry stays: %@", *error);
      QCoreApplication::quit();
    };
    shell->system = nv::app::SystemComponents::create(model, std::move(system));
    systemFlows = shell->system;
    std::weak_ptr<nv::app::SystemComponents> flows = shell->system;
    const auto installOrRepair = [flows](bool accept) {
      if (auto f = flows.lock()) f->installOrRepairDriver(accept);
    };
    auto session = nv::app::ABPreviewSession::create(model);
    shell->abSession = session;
    shell->diagnosticsRun = nv::app::DiagnosticsRun::create(
        model, [session] { session->resetABPreview(); },
        [executable] {
          return nv::shell::bundleShortVersion(nv::shell::infoPlistFor(executable));
        });
    shell->panels = std::make_shared<nv::app::AppModelDiagnosticsPanel>(
        model, shell->diagnosticsRun, session, installOrRepair);
    std::weak_ptr<nv::app::ABPreviewSession> weakSession = session;
    const auto resetABPreview = [weakSession] {
      if (auto s = weakSession.lock()) s->resetABPreview();
    };
    model->environment().onboarding->resetABPreview = resetABPreview;
    shell->onboarding =
        std::make_shared<nv::app::AppModelOnboardingView>(model, installOrRepair, resetABPreview);
    std::weak_ptr<nv::app::AppModel> weakModel = model;
    nv::shell::ShellSeams seams;
    seams.resetABPreview = [session] { session->resetABPreview(); };
    seams.replayOnboarding = [weakModel] {
      if (auto m = weakModel.lock()) m->replayOnboarding();
    };
    seams.dismissOnboardingForNow = [weakModel] {
      if (auto m = weakModel.lock()) m->dismissOnboardingForNow();
    };
    seams.installOrRepairDriver = installOrRepair;
    seams.performUninstall = [flows](bool accept) {
      if (auto f = flows.lock()) f->performUninstall(accept);
    };
    seams.checkForUpdates = [client = updates] { client->checkForUpdates(); };
    shell->model = std::make_shared<nv::shell::AppModelShell>(model, std::move(seams));
    shellModel = shell->model;
    nv::shell::ShellEnvironment env;
    env.loginItem = &loginItem;
    env.shortVersion = nv::shell::bundleShortVersion(nv::shell::infoPlistFor(executable));
    nv::app::DiagnosticsPanelModel& panels = *shell->panels;
    env.panels.preview = [&panels](nv::shell::ShellModel&, QWidget* parent) -> QWidget* {
      return new nv::app::ABPreviewControls(panels, parent);
    };
    env.panels.diagnostics = [&panels](nv::shell::ShellModel&, QWidget* parent) -> QWidget* {
      return new nv::app::DiagnosticsView(panels, parent);
    };
    nv::app::OnboardingViewModel& wizard = *shell->onboarding;
    env.onboarding = [&wizard, &panels](nv::shell::ShellModel&, std::function<void()> onLater,
                                        QWidget* parent) -> QWidget* {
      nv::app::OnboardingPanels embedded;
      embedded.diagnostics = [&panels](QWidget* p) -> QWidget* {
        return new nv::app::DiagnosticsView(panels, p);
      };
      embedded.preview = [&panels](QWidget* p) -> QWidget* {
        return new nv::app::ABPreviewControls(panels, p);
      };
      return new nv::app::OnboardingView(wizard, std::move(onLater), std::move(embedded), parent);
    };
    shell->menu = std::make_unique<nv::shell::MenuBarController>(*shell->model, std::move(env));
    nv::shell::MenuBarController* menu = shell->menu.get();
    activate = [menu] { menu->presentFromAnotherLaunch(); };
    // Without a tray host the controls show at launch (the wizard, when presented, comes over).
    // The test modes drive the popover themselves.
    if (screenshotDir.isEmpty() && benchCycles == 0 && walk.dir.isEmpty())
      QTimer::singleShot(0, menu, [menu] { menu->presentControlsWithoutTray(); });
    if (!screenshotDir.isEmpty())
      nv::shell::watchPopover(*shell->model, *shell->menu, screenshotDir);
    if (benchCycles > 0) nv::shell::benchPopover(*shell->model, *shell->menu, benchCycles);
    if (!walk.dir.isEmpty()) nv::shell::walkWizard(*shell->model, *shell->menu, walk);
    return shell;
  };
  hooks.presentConsent = [&](const std::shared_ptr<nv::app::AppModel>&,
                             std::function<void()> onDismiss) {
    nv::shell::TelemetryDisclosure::presentIfNeeded(*shellModel, std::move(onDismiss));
  };
  // The model's update client is the software-update framework's delegate, with the bundle's
  // update settings and the framework's window on the main queue.
  auto environment = [&] {
    nv::app::AppModelEnvironment env = nv::app::AppModelEnvironment::standard();
    env.helperClient = nv::app::XpcHelperClient::create();
    nv::update::Updater::Options options;
    std::string note;
    options.settings = nv::app::appUpdaterSettings(bundle, &note);
    if (!note.empty()) nv::log::nslog("nuvro-app: software updates off: %@", note);
    options.delegateQueue = nv::dispatch::Queue::main();
    options.userDriver = nv::shell::askHowToInstallUpdate;
    options.relaunch = [&relaunchAfterExit](const std::filesystem::path&) {
      relaunchAfterExit = true;
      nv::dispatch::Queue::main()->async([] { QCoreApplication::quit(); });
      return true;
    };
    updates = std::make_shared<nv::app::SoftwareUpdateClient>(env.defaults, env.launchControl,
                                                              std::move(options));
    // Launch recovery runs before the shell (and its system-component flows) is made: the
    // pending system install starts on the next turn of the main queue.
    updates->runPendingSystemInstall = [&systemFlows](const std::string& version) {
      nv::dispatch::Queue::main()->async([&systemFlows, version] {
        if (auto flows = systemFlows.lock()) flows->runPendingSystemInstall(version);
      });
    };
    env.updater = updates;
    return env;
  };
  nv::app::AppDelegate delegate(hooks, environment);
  // The launch sequence runs once the event loop runs, as after the platform's finished launching.
  QTimer::singleShot(0, [&delegate] { delegate.applicationDidFinishLaunching(); });
  const int status = QApplication::exec();
  if (updates) {
    std::string error;
    if (!updates->updater().installStagedUpdateOnQuit(&error))
      nv::log::nslog("nuvro-app: the update could not be installed on quit: %@", error);
  }
  if (relaunchAfterExit && !nv::update::relaunchBundle(bundle))
    nv::log::nslog("nuvro-app: the updated app could not be started");
  return status;
}
