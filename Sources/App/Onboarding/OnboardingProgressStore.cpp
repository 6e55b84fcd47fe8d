/*
 * Stores the wizard's step as a small JSON record in the preferences and reads it back. Saving
 * writes the current version beside the step's raw string; loading checks both members before
 * migrate maps the string to a step.
 */
#include "App/Onboarding/OnboardingProgressStore.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace nv::app {

std::optional<OnboardingStep> OnboardingProgressStore::load(const prefs::Preferences& defaults) {
  const std::optional<plist::Data> data = defaults.dataValue(key);
  if (!data) return std::nullopt;
  // The false argument turns exceptions off, so malformed bytes give a discarded value, which
  // fails the object check below.
  const nlohmann::json record = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
  if (!record.is_object()) return std::nullopt;
  const auto version = record.find("version");
  const auto step = record.find("step");
  // Both members are required; the version must be a whole number (7.0 is one, 7.5 is not).
  if (version == record.end() || step == record.end() || !step->is_string()) return std::nullopt;
  int64_t v = 0;
  if (version->is_number_integer()) {
    v = version->get<int64_t>();
  } else if (version->is_number_float() &&
             version->get<double>() == std::trunc(version->get<double>()) &&
             std::abs(version->get<double>()) < 9.0e18) {
    // The bound above keeps this cast in range: int64_t ends near 9.22e18, and converting a larger
    // double would be undefined.
    v = static_cast<int64_t>(version->get<double>());
  } else {
    return std::nullopt;
  }
  return migrate(v, step->get<std::string>());
}

void OnboardingProgressStore::save(OnboardingStep step, prefs::Preferences& defaults) {
  const nlohmann::json record = {{"version", currentVersion},
                                 {"step", std::string(rawValue(step))}};
  const std::string text = record.dump();
  defaults.set(key, plist::Data(text.begin(), text.end()));
}

// The version is unused; the step string alone decides the result.
OnboardingStep OnboardingProgressStore::migrate(int64_t, const std::string& step) {
  return onboardingStepFromRaw(step).value_or(OnboardingStep::done);
}

void OnboardingProgressStore::clear(prefs::Preferences& defaults) { defaults.remove(key); }

}  // namespace nv::app
