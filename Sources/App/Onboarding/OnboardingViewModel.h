// What the wizard window sees of the app: one snapshot of the model properties its header, steps
// and footer read, a change signal, and the actions its controls call. The window never reaches
// the model another way, so it is a function of a snapshot, and a test drives it with a fake that
// records the actions. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "App/Model/InputDevices.h"
#include "App/Model/PlatformPorts.h"
#include "App/Onboarding/OnboardingSteps.h"

namespace nv::app {

struct OnboardingSnapshot {
  OnboardingStep step = OnboardingStep::installDriver;
  bool repairOnly = false;
  bool replay = false;
  bool installing = false;
  bool showInstallAudioActiveDialog = false;
  std::optional<std::string> installMessage;
  bool driverInstalled = false;  // the launch-agent plist, read when the snapshot is taken
  // The platform's raw authorization value; one this version does not know stays as it is.
  int microphoneAuthorization = static_cast<int>(MicrophoneAuthorization::notDetermined);
  std::vector<InputDevice> inputDevices{DefaultInputDevice::system()};
  std::string selectedInputUID;
  double strengthDb = 28.8;
  bool hasDiagnostics = false;
  std::optional<std::string> diagnosticsMessage;
  bool operator==(const OnboardingSnapshot&) const = default;
};

class OnboardingViewModel {
 public:
  virtual ~OnboardingViewModel() = default;
  virtual const OnboardingSnapshot& snapshot() const = 0;
  // `changed` runs after the properties changed; the token removes it.
  virtual uint64_t addObserver(std::function<void()> changed) = 0;
  virtual void removeObserver(uint64_t token) = 0;

  virtual void installOrRepairDriver(bool acceptAudioInterruption) = 0;
  virtual void setShowInstallAudioActiveDialog(bool shown) = 0;
  virtual void requestMicrophoneAccessIfNeeded() = 0;
  virtual void refreshMicrophoneAuthorization() = 0;
  virtual void openMicrophonePrivacySettings() = 0;
  virtual void selectInput(const std::string& uid) = 0;
  virtual void setStrength(double db) = 0;
  virtual void continueFromMicrophoneSelection() = 0;
  virtual void continueFromAudioTest() = 0;
  virtual void finishOnboarding() = 0;
  virtual void replayAdvance() = 0;
  virtual void resetABPreview() = 0;
};

}  // namespace nv::app
