// The user's controls: noise removal, strength, microphone, and the microphone permission flow
// with the daemon restart after a grant. Main thread; the platform's answer and the restart run
// elsewhere and only hop back.
#include "App/Model/AppModel.h"
#include "Platform/Log/log.h"

namespace nv::app {

void AppModel::setMaster(bool on) {
  masterEnabled = on;
  if (on) requestMicrophoneAccessIfNeeded();  // switching off never asks
  env_.client->setInferenceEnabled(on);
  // The pill follows at once, unless a trouble is shown or the daemon needs an update: the
  // "Update Nuvro" notice must stay for as long as that holds.
  if (!daemonTrouble.get() && !updateRequired.get()) status = StatusMapper::map(lastJSON_, on);
}

void AppModel::setStrength(double db) {
  strengthDb = db;  // unclamped: the daemon clamps what it receives
  env_.client->setStrengthDb(db);
}

void AppModel::selectInput(const std::string& uid) {
  selectedInputUID = uid;
  env_.client->setInputDeviceUID(uid);
  micName = resolvedMicName();
}

void AppModel::refreshMic() {
  refreshInputDevices();
  micName = resolvedMicName();
}

void AppModel::requestMicrophoneAccessIfNeeded() {
  refreshMicrophoneAuthorization();
  switch (microphoneAuthorization.get()) {
    case MicrophoneAuthorization::authorized:
      completeOnboardingMicrophonePermission();
      break;
    case MicrophoneAuthorization::notDetermined:
      if (onNeedsMicPrompt) {
        onNeedsMicPrompt();
      } else {
        performMicRequest();
      }
      break;
    case MicrophoneAuthorization::denied:
    case MicrophoneAuthorization::restricted:
      break;  // the views offer the privacy settings instead
  }
}

void AppModel::performMicRequest(std::function<void()> done) {
  refreshMicrophoneAuthorization();
  if (microphoneAuthorization.get() != MicrophoneAuthorization::notDetermined) {
    if (done) done();
    return;
  }
  std::weak_ptr<AppModel> weak = weak_from_this();
  env_.microphone->request([weak, done = std::move(done)](bool granted) {
    log::nslog("nuvro-app: microphone access %@", granted ? "granted" : "denied");
    dispatch::Queue::main()->async([weak, done, granted] {
      if (auto model = weak.lock()) {
        model->refreshMicrophoneAuthorization();
        if (granted) {
          model->restartDaemonForFreshGrant();
          model->completeOnboardingMicrophonePermission();
        }
      }
      if (done) done();  // also once the model is gone
    });
  });
}

void AppModel::restartDaemonForFreshGrant() {
  // The daemon is a process of its own: only a restart makes it run with the new grant.
  const std::vector<std::string> argv = nuvroDaemonRestartArgv(env_.uid);
  std::shared_ptr<ProcessLauncher> processes = env_.processes;
  dispatch::Queue::global(dispatch::Qos::UserInitiated)->async([argv, processes] {
    std::string error;
    const std::optional<int> rc = processes->run(argv, &error);
    if (!rc) {
      log::nslog("nuvro-app: daemon restart after mic grant failed to launch: %@", error);
      return;
    }
    log::nslog("nuvro-app: daemon restart after mic grant rc=%d", *rc);
  });
}

void AppModel::openMicrophonePrivacySettings() {
  env_.urls->open("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
}

}  // namespace nv::app
