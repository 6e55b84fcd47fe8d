// The first-run wizard's steps and the pure rules over them: the order and numbers, the
// successor, the header's step number, where a setup belongs given the machine's state, whether
// and where the wizard opens, and when a replay may start. No state, no toolkit.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace nv::app {

// Declaration order is the wizard's order; the successor and the numbers follow it. The raw
// values are what is stored and logged ("completion" and "completed" differ from the case names).
enum class OnboardingStep {
  installDriver,
  microphonePermission,
  microphoneAndStrength,
  audioTest,
  ready,
  done
};

inline constexpr std::array<OnboardingStep, 6> kAllOnboardingSteps{
    OnboardingStep::installDriver,
    OnboardingStep::microphonePermission,
    OnboardingStep::microphoneAndStrength,
    OnboardingStep::audioTest,
    OnboardingStep::ready,
    OnboardingStep::done};

// The count of numbered steps, the total the header shows.
inline constexpr int kOnboardingNumberedSteps = 5;

std::string_view rawValue(OnboardingStep step);
// The step whose raw value is exactly `raw` (case-sensitive); none otherwise.
std::optional<OnboardingStep> onboardingStepFromRaw(std::string_view raw);
// 1 to 5 in order; none for done.
std::optional<int> onboardingStepNumber(OnboardingStep step);

// The next step in order; none after done.
std::optional<OnboardingStep> nextOnboardingCheckpoint(OnboardingStep after);
// None in repair-only mode, otherwise the step's number.
std::optional<int> onboardingHeaderStepNumber(OnboardingStep step, bool repairOnly);
// Where a setup in progress belongs now: done stays done; otherwise the first unsatisfied
// checkpoint (driver, then microphone access), else saved raised to at least the step after them.
OnboardingStep resolvedOnboardingStep(OnboardingStep saved, bool driverInstalled,
                                      bool microphoneAuthorized);
// Whether and where the wizard opens; none while a system-component update is pending or when a
// completed setup still has its components.
std::optional<OnboardingStep> onboardingStartStep(std::optional<OnboardingStep> saved,
                                                  bool driverInstalled, bool systemUpdatePending,
                                                  bool microphoneAuthorized);
bool nuvroCanReplayOnboarding(bool alreadyPresented, bool installing, bool uninstalling);

}  // namespace nv::app
