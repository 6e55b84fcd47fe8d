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

// What obtaining the administrator right answered: go on with the privileged call, the right
// was refused, or the helper did not answer in time to ask for it.
enum class HelperAuthorization { proceed, denied, unreachable };

// The app's client of the privileged helper (XpcHelperClient in the app). Completions run once,
// on any thread. This base is a helper that cannot be reached: every operation completes with
// its failure value, and authorize answers proceed.
class HelperClient {
 public:
  using TextCompletion = std::function<void(std::optional<std::string>)>;
  using FlagCompletion = std::function<void(bool)>;
  virtual ~HelperClient() = default;
  virtual void authorize(std::function<void(HelperAuthorization)> done) {
    done(HelperAuthorization::proceed);
  }
  virtual void ping(TextCompletion done) { done(std::nullopt); }
  virtual void enumerateActiveGuiDomains(TextCompletion done) { done(std::nullopt); }
  virtual void prepareForRemoval(bool /*acceptAudioInterruption*/, TextCompletion done) {
    done(std::nullopt);
  }
  virtual void removeAppBundle(std::string /*path*/, FlagCompletion done) { done(false); }
  virtual void finalizeRemoval(FlagCompletion done) { done(false); }
  virtual void installSystemPkg(std::string /*pkgPath*/, std::string /*manifestJSON*/,
                                bool /*acceptAudioInterruption*/, TextCompletion done) {
    done(std::nullopt);
  }
};

}  // namespace nv::app
