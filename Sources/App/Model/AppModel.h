// The menu-bar app's single model: every view shows its published state and calls its actions,
// and every service client of the app hangs off it. Plain C++, free of any GUI toolkit.
//
// Observing: each published property is a Published<T> (Published.h). An assignment announces to
// the property's observers (with the new value) and to objectWillChange() just before the value
// is stored, also when it equals the old one; `assign` (Published.h) stores only a different
// value. A view subscribes and keeps the Subscription:
//     Subscription s = model->status.subscribe([](const DisplayStatus& next) { ... });
//     Subscription all = model->objectWillChange().subscribe([] { scheduleRedraw(); });
// and reads values with model->status.get() (or *model->status).
//
// Threads: the model is used on the main thread only: the dispatch main queue
// (nv::dispatch::Queue::main()), which in the app is the GUI thread's loop. Work the model
// starts on itself from callbacks (daemon replies, timer ticks, activation, device-list changes)
// is posted to the main queue and runs on a later turn, also when posted from the main thread.
// Blocking launchctl runs go to a global queue and come back through the main queue.
//
// Lifetime: create() returns the one shared owner; every callback holds the model weakly and
// does nothing once it is gone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Model/DaemonClient.h"
#include "App/Model/DaemonLaunchControl.h"
#include "App/Model/DaemonTrouble.h"
#include "App/Model/HelperRegistration.h"
#include "App/Model/InputDevices.h"
#include "App/Model/ModelSeams.h"
#include "App/Model/PlatformPorts.h"
#include "App/Model/Published.h"
#include "App/Model/StatusMapping.h"
#include "App/Model/StrengthMapping.h"
#include "Daemon/telemetry.h"
#include "Platform/Dispatch/Clock.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Dispatch/Timer.h"
#include "Platform/Preferences/preferences.h"

namespace nv::app {

// The settings keys in the app's defaults (domain com.nuvro.app). The daemon reads the consent and
// the installation tag from the same domain, under the names its crash reporting declares.
inline constexpr const char* kAppDefaultsDomain = telemetry::kPreferencesDomain;
inline constexpr const char* kMasterEnabledKey = "masterEnabled";
inline constexpr const char* kStrengthDbKey = "strengthDb";
inline constexpr const char* kSelectedInputUIDKey = "selectedInputUID";
inline constexpr const char* kTelemetryEnabledKey = telemetry::kConsentKey;
inline constexpr const char* kInstallationIdKey = telemetry::kInstallationIdKey;

// The model's collaborators. standard() builds the real ones; tests replace what cannot run.
struct AppModelEnvironment {
  std::shared_ptr<prefs::Preferences> defaults;  // domain com.nuvro.app
  std::shared_ptr<DaemonClienting> client;
  std::shared_ptr<DaemonLaunchControlling> launchControl;
  std::shared_ptr<MicrophoneAccess> microphone;
  std::shared_ptr<InputDeviceSource> devices;
  std::shared_ptr<ActivationCenter> activation;
  std::shared_ptr<ProcessLauncher> processes;
  std::shared_ptr<UrlOpener> urls;
  std::shared_ptr<UpdateClient> updater;
  std::shared_ptr<HelperRegistration> helperRegistration;
  std::shared_ptr<HelperClient> helperClient;
  std::shared_ptr<ABPreviewPlayer> abPlayer;
  std::shared_ptr<OnboardingFlow> onboarding;
  // Crash reporting switch: Telemetry::shared().setEnabled in the app.
  std::function<void(bool enabled, const std::string& installationId)> setCrashReporting;
  // Whether the daemon's launch-agent plist exists (daemonPlistExists in the app).
  std::function<bool()> plistExists;
  // Poll timer and "system uptime" (seconds) come from this clock.
  dispatch::Clock* clock = &dispatch::systemClock();
  // The calling process's real user id (the restart after a microphone grant addresses it).
  uint32_t uid = 0;

  static AppModelEnvironment standard();
};

class AppModel : public std::enable_shared_from_this<AppModel> {
 public:
  // Poll periods in seconds: popover shown, a window shown, nothing shown.
  static constexpr double pollPopover = 0.25;
  static constexpr double pollWindow = 1.0;
  static constexpr double pollIdle = 10.0;

  // Reads the saved settings, builds the wiring and registers the observers; does not connect
  // the daemon or poll (connectDaemon does). Main thread. Never fails.
  static std::shared_ptr<AppModel> create(
      AppModelEnvironment environment = AppModelEnvironment::standard());
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  // Every published assignment of the model, announced before the value is stored.
  Announcer& objectWillChange() { return willChange_; }

  // ---- Published state (main thread) ----
  Published<DisplayStatus> status{recoveringStatus(), &willChange_};
  Published<bool> masterEnabled{true, &willChange_};
  Published<double> strengthDb{StrengthMapping::defaultDb, &willChange_};
  Published<std::string> selectedInputUID{"", &willChange_};
  Published<bool> telemetryEnabled{false, &willChange_};
  Published<bool> inputPinnedUnavailable{false, &willChange_};
  Published<std::optional<DaemonTrouble>> daemonTrouble{std::nullopt, &willChange_};
  Published<bool> startingService{false, &willChange_};
  Published<std::string> micName{"System default", &willChange_};
  Published<std::vector<InputDevice>> inputDevices{{}, &willChange_};
  Published<bool> updateRequired{false, &willChange_};
  Published<std::optional<DiagnosticsReport>> diagnostics{std::nullopt, &willChange_};
  Published<bool> diagnosticsRunning{false, &willChange_};
  Published<std::optional<std::string>> diagnosticsMessage{std::nullopt, &willChange_};
  Published<MicrophoneAuthorization> microphoneAuthorization{MicrophoneAuthorization::notDetermined,
                                                             &willChange_};
  Published<OnboardingStep> onboardingStep{OnboardingStep::installDriver, &willChange_};
  Published<ABPreviewState> abState{ABPreviewState{}, &willChange_};
  Published<bool> abDenoised{false, &willChange_};
  Published<bool> abPlaying{false, &willChange_};
  Published<double> abElapsed{0.0, &willChange_};
  Published<bool> uninstalling{false, &willChange_};
  Published<bool> showUninstallConfirm{false, &willChange_};
  Published<bool> showAudioActiveDialog{false, &willChange_};
  Published<bool> showInstallAudioActiveDialog{false, &willChange_};
  Published<std::optional<std::string>> uninstallMessage{std::nullopt, &willChange_};
  Published<bool> installing{false, &willChange_};
  Published<std::optional<std::string>> installMessage{std::nullopt, &willChange_};
  Published<UpdateState> updateState{UpdateState::idle(), &willChange_};
  Published<bool> onboardingRepairOnly{false, &willChange_};
  Published<bool> onboardingReplay{false, &willChange_};
  Published<std::optional<std::string>> updateSystemBanner{std::nullopt, &willChange_};

  // Presentation callbacks installed by the shell. Main thread.
  std::function<void()> onNeedsMicPrompt;
  std::function<void()> onNeedsOnboarding;
  std::function<void()> onOnboardingFinished;

  // ---- Computed ----
  bool telemetryUndecided() const;  // no value of any type under the consent key
  bool driverInstalled() const;     // the daemon's launch-agent plist exists
  bool abPreviewBusy() const;       // recording or processing

  // ---- Launch and polling ----
  // Launch recovery: true exactly when a pending system update was recorded (its install then
  // connects the daemon itself).
  bool runLaunchRecovery();
  // Starts the daemon client, then setPollInterval(current requested interval).
  void connectDaemon();
  // Stores the period, polls at once and restarts the repeating poll from now.
  void setPollInterval(double seconds);
  void refreshMicrophoneAuthorization();

  // ---- Daemon trouble ----
  void invalidateDaemonTrouble();
  // The "Start it" remedy: bootstraps the agent off the main thread; a second press while one
  // runs does nothing.
  void startService();

  // ---- Commands and microphone access ----
  void setMaster(bool on);
  void setStrength(double db);
  void selectInput(const std::string& uid);
  void refreshMic();
  void requestMicrophoneAccessIfNeeded();
  void performMicRequest(std::function<void()> done = {});
  void openMicrophonePrivacySettings();

  // ---- Onboarding (forwarded to the onboarding flow) ----
  void presentOnboardingIfNeeded();
  void reconcileOnboardingWithCurrentState();
  void completeOnboardingMicrophonePermission();
  void dismissOnboardingForNow();
  void continueOnboardingFromMicrophoneSelection();
  void continueOnboardingFromAudioTest();
  void finishOnboarding();
  void replayOnboarding();
  void replayAdvance();
  bool migrateLegacyOnboardingAsCompleted() const { return migrateLegacyOnboardingAsCompleted_; }

  // ---- Collaborators ----
  const std::shared_ptr<UpdateClient>& updater() const { return env_.updater; }
  const std::shared_ptr<HelperRegistration>& helperRegistration() const {
    return env_.helperRegistration;
  }
  const std::shared_ptr<HelperClient>& helperClient() const { return env_.helperClient; }
  const std::shared_ptr<DaemonClienting>& daemonClient() const { return env_.client; }
  const std::shared_ptr<prefs::Preferences>& defaults() const { return env_.defaults; }
  // The collaborators as given (the diagnostics run and the A/B session use the daemon client,
  // the player, the clock and launch control).
  const AppModelEnvironment& environment() const { return env_; }
  const std::string& installationId() const { return installationId_; }
  // The last status JSON received ("{}" before the first).
  const std::string& lastJSON() const { return lastJSON_; }

 private:
  explicit AppModel(AppModelEnvironment environment);
  void initialise();
  void installChangeHandlers();
  void wireClient();
  std::string resolvedMicName() const;

  // Polling (main thread).
  void applyPollCadence(bool pollNow);
  void pollAndCheck();
  void handleStatus(const std::string& json);
  void replayIntent();
  void handleVersionMismatch();
  void refreshDaemonTrouble();
  void refreshInputDevices();
  void observeAppActivation();
  void observeInputDevices();
  double uptime() const { return env_.clock->nowSeconds(); }

  // Trouble (main thread).
  bool daemonReachable() const;
  void classifyDaemonTrouble();
  void restartDaemonForFreshGrant();
  // Runs `work` on the main queue on a later turn if the model still exists then. Any thread;
  // it never takes a strong reference off the main thread, so the model is released only there.
  static void onMain(std::weak_ptr<AppModel> model, std::function<void(AppModel&)> work);
  void onMain(std::function<void(AppModel&)> work) { onMain(weak_from_this(), std::move(work)); }

  AppModelEnvironment env_;
  Announcer willChange_;

  // Main thread only.
  bool resolvingDaemonTrouble_ = false;
  std::optional<double> unansweredPollSince_;
  std::unique_ptr<dispatch::Timer> pollTimer_;
  double requestedPollInterval_ = pollIdle;
  std::string installationId_;
  std::string lastJSON_ = "{}";
  bool migrateLegacyOnboardingAsCompleted_ = false;
  Subscription didBecomeActiveObserver_;
  bool deviceListListener_ = false;
};

}  // namespace nv::app
