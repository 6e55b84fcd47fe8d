// The privileged helper's registration with the service manager, as the app's launch uses it:
// the registration's state and launchd job, the decision taken from them, the re-registration
// with its spaced retries, and the failure text that is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nv::app {

enum class HelperRegState { registered, requiresApproval, notRegistered, notFound, unknown };
enum class HelperLaunchdJob { loaded, absent, unknown };
enum class HelperRegisterDecision {
  registerHelper,
  reregister,
  skipAlreadyRegistered,
  skipNeedsUserApproval
};

// An error of the service manager: its domain, numeric code and description.
struct ServiceError {
  std::string domain;
  int64_t code = 0;
  std::string description;
};

// The case name ("registered", "requiresApproval", ...).
const char* helperRegStateName(HelperRegState state);

// registered+absent -> reregister; registered+loaded/unknown -> skipAlreadyRegistered;
// requiresApproval -> skipNeedsUserApproval; every other state -> registerHelper. Pure.
HelperRegisterDecision nuvroHelperRegisterDecision(HelperRegState state, HelperLaunchdJob job);

// "helper register failed: state=<case> domain=<d> code=<n> desc=<description>".
std::string nuvroHelperRegisterFailureLog(HelperRegState state, const ServiceError& error);

// Unregisters at once (a failure goes to `fail` and ends it), then schedules register attempts
// through `after`, `interval` seconds apart, up to `attempts` in all; only the last failure goes
// to `fail`. Returns after the unregister. The caller's thread; `after` decides where attempts run.
using HelperOperation = std::function<std::optional<ServiceError>()>;
void nuvroReregisterHelper(HelperOperation unregisterHelper, HelperOperation registerHelper,
                           std::function<void(double seconds, std::function<void()> work)> after,
                           std::function<void(const ServiceError&)> fail, int attempts = 10,
                           double interval = 0.5);

// The helper's registration (plist "com.nuvro.helper.plist" in the app bundle). Blocking calls.
class HelperRegistration {
 public:
  virtual ~HelperRegistration() = default;
  virtual HelperRegState state() = 0;
  // launchctl print system/com.nuvro.helper: 0 loaded, 113 absent, else (or no launchctl) unknown.
  virtual HelperLaunchdJob launchdJob() = 0;
  virtual std::optional<ServiceError> registerHelper() = 0;
  virtual std::optional<ServiceError> unregisterHelper() = 0;
};

// The helper's XPC client (its operations come with system-component management).
class HelperClient {
 public:
  virtual ~HelperClient() = default;
};

}  // namespace nv::app
