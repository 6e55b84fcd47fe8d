// The wizard's memory across relaunches: the step reached, kept in the app's defaults under
// "com.nuvro.onboardingProgress" as data holding the JSON {"version":1,"step":"<raw value>"}.
// Only the step survives; the rule that progress only moves forward belongs to the callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "App/Onboarding/OnboardingSteps.h"
#include "Platform/Preferences/preferences.h"

namespace nv::app {

struct OnboardingProgressStore {
  static constexpr int64_t currentVersion = 1;
  static constexpr const char* key = "com.nuvro.onboardingProgress";

  // None when nothing is stored, the value is not data, or the data is not a record with an
  // integer "version" and a string "step" (a bad value stays until the next save).
  static std::optional<OnboardingStep> load(const prefs::Preferences& defaults);
  static void save(OnboardingStep step, prefs::Preferences& defaults);
  // The step with that raw value; an unknown step string counts as a completed setup.
  static OnboardingStep migrate(int64_t version, const std::string& step);
  static void clear(prefs::Preferences& defaults);
};

}  // namespace nv::app
