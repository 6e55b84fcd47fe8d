// The model's creation, settings and their persistence, computed properties and teardown.
// Polling and trouble live in AppModelPolling.cpp, the user's commands in AppModelCommands.cpp.
#include "App/Model/AppModel.h"

#include <array>
#include <cstdio>

#include "Platform/Host/entropy.h"

namespace nv::app {
namespace {

// A random UUID (version 4) in its canonical 36-character upper-case form.
std::string newInstallationId() {
  std::array<unsigned char, 16> b{};
  if (nv_entropy_fill(b.data(), b.size()) != 0) {
    // The kernel's source does not fail in practice; a fixed tag is better than none.
    b.fill(0);
  }
  // Sets the UUID's version and variant bits and leaves the rest random: in byte 6 the high nibble
  // becomes 4 (0xFF gives 0x4F), in byte 8 the top two bits become 10 (0xFF gives 0xBF).
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating null make 37.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

}  // namespace

std::shared_ptr<AppModel> AppModel::create(AppModelEnvironment environment) {
  // Construction takes two steps because weak_from_this() yields nothing until a shared_ptr owns
  // the object, and initialise() hands weak references to the callbacks. The constructor is
  // private, which rules out make_shared here.
  std::shared_ptr<AppModel> model(new AppModel(std::move(environment)));
  model->initialise();
  return model;
}

AppModel::AppModel(AppModelEnvironment environment) : env_(std::move(environment)) {}

AppModel::~AppModel() {
  // Ends the activation subscription first; the device source is told to stop only if
  // observeDeviceList() reported success.
  didBecomeActiveObserver_.reset();
  if (deviceListListener_) env_.devices->stopObserving();
}

// Order matters here. Saved values are loaded before the change handlers exist, so loading cannot
// write them back, and the observers come last, when the state their callbacks touch is filled in.
void AppModel::initialise() {
  prefs::Preferences& defaults = *env_.defaults;
  inputDevices.initialise(env_.devices->deviceList());

  // True only when a consent value is stored, the daemon's plist exists and no onboarding progress
  // is stored: signs of an installation already set up without a progress record.
  migrateLegacyOnboardingAsCompleted_ = defaults.contains(kTelemetryEnabledKey) &&
                                        env_.plistExists() && !env_.onboarding->hasStoredProgress();

  microphoneAuthorization.initialise(env_.microphone->status());

  // Each setting falls back separately when its key gives no value: noise removal on, the default
  // strength, and an empty UID, which means the system default microphone.
  masterEnabled.initialise(defaults.boolValue(kMasterEnabledKey).value_or(true));
  strengthDb.initialise(defaults.doubleValue(kStrengthDbKey).value_or(StrengthMapping::defaultDb));
  selectedInputUID.initialise(defaults.stringValue(kSelectedInputUIDKey).value_or(""));

  if (std::optional<std::string> id = defaults.stringValue(kInstallationIdKey)) {
    installationId_ = *id;
  } else {
    installationId_ = newInstallationId();
    // Stored at once so that later launches find the same tag; a tag already stored is used as it
    // is.
    defaults.set(kInstallationIdKey, installationId_);
  }

  telemetryEnabled.initialise(defaults.boolValue(kTelemetryEnabledKey).value_or(false));

  wireClient();
  // Needs both the consent and the installation tag, so it follows their loading. Without a stored
  // consent value it passes false.
  if (env_.setCrashReporting) env_.setCrashReporting(telemetryEnabled.get(), installationId_);
  // Resolving the name reads the device list and the selected UID, so both must be loaded by now.
  micName.initialise(resolvedMicName());
  // The model owns the updater through env_; a strong reference back would form a cycle and
  // neither would be released.
  env_.updater->appModel = weak_from_this();
  installChangeHandlers();
  observeAppActivation();
  observeInputDevices();
}

void AppModel::installChangeHandlers() {
  masterEnabled.setChangeHandler(
      [this] { env_.defaults->set(kMasterEnabledKey, masterEnabled.get()); });
  strengthDb.setChangeHandler([this] { env_.defaults->set(kStrengthDbKey, strengthDb.get()); });
  selectedInputUID.setChangeHandler(
      [this] { env_.defaults->set(kSelectedInputUIDKey, selectedInputUID.get()); });
  // A consent change goes to three places: the defaults, the daemon and this process's crash
  // reporting. Storing false also creates the key, so telemetryUndecided() turns false after a
  // refusal too.
  telemetryEnabled.setChangeHandler([this] {
    env_.defaults->set(kTelemetryEnabledKey, telemetryEnabled.get());
    env_.client->setTelemetryEnabled(telemetryEnabled.get());
    if (env_.setCrashReporting) env_.setCrashReporting(telemetryEnabled.get(), installationId_);
  });
}

void AppModel::wireClient() {
  // The client belongs to the model's environment, so its callbacks capture the model weakly to
  // avoid an ownership cycle.
  std::weak_ptr<AppModel> weak = weak_from_this();
  // Each callback arrives on the client's queue or a reply thread and only hops to the main queue.
  env_.client->onStatus = [weak](std::string json) {
    onMain(weak, [json = std::move(json)](AppModel& m) { m.handleStatus(json); });
  };
  // Each connection resends the user's settings, so changes made while the daemon was away still
  // reach it.
  env_.client->onConnect = [weak] { onMain(weak, [](AppModel& m) { m.replayIntent(); }); };
  env_.client->onInterrupted = [weak] { onMain(weak, [](AppModel& m) { m.pollAndCheck(); }); };
  env_.client->onVersionMismatch = [weak](int64_t) {
    onMain(weak, [](AppModel& m) { m.handleVersionMismatch(); });
  };
}

void AppModel::onMain(std::weak_ptr<AppModel> model, std::function<void(AppModel&)> work) {
  dispatch::Queue::main()->async([model = std::move(model), work = std::move(work)] {
    if (auto strong = model.lock()) work(*strong);
  });
}

std::string AppModel::resolvedMicName() const {
  // An empty UID is the system default. A UID missing from the current list, such as that of an
  // unplugged microphone, keeps its selection and only shows as unavailable.
  const std::string& uid = selectedInputUID.get();
  if (uid.empty()) return "System default";
  for (const InputDevice& device : inputDevices.get()) {
    if (device.uid == uid) return device.name;
  }
  return "Selected mic (unavailable)";
}

bool AppModel::telemetryUndecided() const { return !env_.defaults->contains(kTelemetryEnabledKey); }

bool AppModel::driverInstalled() const { return env_.plistExists(); }

bool AppModel::abPreviewBusy() const {
  const ABPreviewState::Kind kind = abState.get().kind;
  return kind == ABPreviewState::Kind::recording || kind == ABPreviewState::Kind::processing;
}

bool AppModel::runLaunchRecovery() {
  // Both facts are read before the updater acts, so the result reflects what was found at launch
  // even if recovery changes it.
  const bool plist = env_.plistExists();
  const std::optional<PendingUpdate> pending = env_.updater->pendingUpdate();
  env_.updater->runLaunchRecovery(plist, pending);
  return pending && pending->kind == PendingUpdateKind::system;
}

void AppModel::presentOnboardingIfNeeded() { env_.onboarding->presentIfNeeded(*this); }
void AppModel::reconcileOnboardingWithCurrentState() {
  env_.onboarding->reconcileWithCurrentState(*this);
}
void AppModel::completeOnboardingMicrophonePermission() {
  env_.onboarding->completeMicrophonePermission(*this);
}
void AppModel::dismissOnboardingForNow() { env_.onboarding->dismissForNow(*this); }
void AppModel::continueOnboardingFromMicrophoneSelection() {
  env_.onboarding->continueFromMicrophoneSelection(*this);
}
void AppModel::continueOnboardingFromAudioTest() { env_.onboarding->continueFromAudioTest(*this); }
void AppModel::finishOnboarding() { env_.onboarding->finish(*this); }
void AppModel::replayOnboarding() { env_.onboarding->replay(*this); }
void AppModel::replayAdvance() { env_.onboarding->replayAdvance(*this); }

}  // namespace nv::app
