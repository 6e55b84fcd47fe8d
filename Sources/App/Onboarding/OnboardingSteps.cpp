/*
 * Maps wizard steps to stored strings and numbers, and works out where the wizard stands from the
 * saved step and the machine's state. onboardingStartStep settles a pending update and a finished
 * setup itself and passes the rest to resolvedOnboardingStep, which builds on the successor and
 * number functions. All of them are pure, and their arithmetic relies on the enum values running
 * from 0 without gaps.
 */
#include "App/Onboarding/OnboardingSteps.h"

namespace nv::app {

std::string_view rawValue(OnboardingStep step) {
  switch (step) {
    case OnboardingStep::installDriver:
      return "installDriver";
    case OnboardingStep::microphonePermission:
      return "microphonePermission";
    case OnboardingStep::microphoneAndStrength:
      return "microphoneAndStrength";
    case OnboardingStep::audioTest:
      return "audioTest";
    case OnboardingStep::ready:
      return "completion";
    case OnboardingStep::done:
      return "completed";
  }
  return "completed";
}

std::optional<OnboardingStep> onboardingStepFromRaw(std::string_view raw) {
  for (OnboardingStep step : kAllOnboardingSteps) {
    if (rawValue(step) == raw) return step;
  }
  return std::nullopt;
}

std::optional<int> onboardingStepNumber(OnboardingStep step) {
  if (step == OnboardingStep::done) return std::nullopt;
  // installDriver has the value 0 and gets 1; ready has 4 and gets 5.
  return static_cast<int>(step) + 1;
}

std::optional<OnboardingStep> nextOnboardingCheckpoint(OnboardingStep after) {
  if (after == OnboardingStep::done) return std::nullopt;
  return static_cast<OnboardingStep>(static_cast<int>(after) + 1);
}

std::optional<int> onboardingHeaderStepNumber(OnboardingStep step, bool repairOnly) {
  if (repairOnly) return std::nullopt;
  return onboardingStepNumber(step);
}

OnboardingStep resolvedOnboardingStep(OnboardingStep saved, bool driverInstalled,
                                      bool microphoneAuthorized) {
  if (saved == OnboardingStep::done) return OnboardingStep::done;
  // Order matters: a missing driver wins over missing microphone access. With the driver present
  // but no access, even a saved audioTest goes back to microphonePermission.
  const std::pair<OnboardingStep, bool> checkpoints[] = {
      {OnboardingStep::installDriver, driverInstalled},
      {OnboardingStep::microphonePermission, microphoneAuthorized}};
  for (const auto& [step, satisfied] : checkpoints) {
    if (!satisfied) return step;
  }
  const std::optional<OnboardingStep> next = nextOnboardingCheckpoint(checkpoints[1].first);
  if (!next) return saved;
  // With both checkpoints met, a saved installDriver (1) is raised to microphoneAndStrength (3),
  // while a saved audioTest (4) stays.
  return onboardingStepNumber(saved).value_or(0) >= onboardingStepNumber(*next).value_or(0) ? saved
                                                                                            : *next;
}

std::optional<OnboardingStep> onboardingStartStep(std::optional<OnboardingStep> saved,
                                                  bool driverInstalled, bool systemUpdatePending,
                                                  bool microphoneAuthorized) {
  if (systemUpdatePending) return std::nullopt;
  const OnboardingStep s = saved.value_or(OnboardingStep::installDriver);
  if (s == OnboardingStep::done) {
    // Handled here because resolvedOnboardingStep would keep done and so would not lead back to
    // the driver install.
    if (driverInstalled) return std::nullopt;
    return OnboardingStep::installDriver;
  }
  return resolvedOnboardingStep(s, driverInstalled, microphoneAuthorized);
}

bool nuvroCanReplayOnboarding(bool alreadyPresented, bool installing, bool uninstalling) {
  return !alreadyPresented && !installing && !uninstalling;
}

}  // namespace nv::app
