/*
 * Decides from the helper's registration state and launchd's job whether to register, re-register
 * or leave it alone, and carries out a re-registration. That unregisters once, then tries to
 * register after a delay, repeating until it succeeds or the attempts run out. The operations and
 * the timer are passed in by the caller.
 */
#include "App/Model/HelperRegistration.h"

#include <memory>

namespace nv::app {

const char* helperRegStateName(HelperRegState state) {
  switch (state) {
    case HelperRegState::registered:
      return "registered";
    case HelperRegState::requiresApproval:
      return "requiresApproval";
    case HelperRegState::notRegistered:
      return "notRegistered";
    case HelperRegState::notFound:
      return "notFound";
    case HelperRegState::unknown:
      return "unknown";
  }
  return "unknown";
}

HelperRegisterDecision nuvroHelperRegisterDecision(HelperRegState state, HelperLaunchdJob job) {
  switch (state) {
    // Registered is not enough by itself: if launchd has no job for the helper, it is registered
    // anew. Any other job value counts as in order.
    case HelperRegState::registered:
      return job == HelperLaunchdJob::absent ? HelperRegisterDecision::reregister
                                             : HelperRegisterDecision::skipAlreadyRegistered;
    case HelperRegState::requiresApproval:
      return HelperRegisterDecision::skipNeedsUserApproval;
    case HelperRegState::notRegistered:
    case HelperRegState::notFound:
    case HelperRegState::unknown:
      return HelperRegisterDecision::registerHelper;
  }
  return HelperRegisterDecision::registerHelper;
}

std::string nuvroHelperRegisterFailureLog(HelperRegState state, const ServiceError& error) {
  return std::string("helper register failed: state=") + helperRegStateName(state) +
         " domain=" + error.domain + " code=" + std::to_string(error.code) +
         " desc=" + error.description;
}

namespace {

struct Reregistration : std::enable_shared_from_this<Reregistration> {
  HelperOperation registerHelper;
  std::function<void(double, std::function<void()>)> after;
  std::function<void(const ServiceError&)> fail;
  int attempts;
  double interval;

  void schedule(int attempt) {
    // The scheduled work holds the only lasting reference to this object, so it lives from one
    // attempt to the next and goes away after the last.
    after(interval, [self = shared_from_this(), attempt] { self->run(attempt); });
  }
  void run(int attempt) {
    const std::optional<ServiceError> error = registerHelper();
    if (!error) return;
    // Tested after the try, so attempts = 3 means runs 1, 2 and 3, with fail called once with the
    // third error. Even 0 gives one try. Success is not reported.
    if (attempt >= attempts) {
      fail(*error);
      return;
    }
    schedule(attempt + 1);
  }
};

}  // namespace

void nuvroReregisterHelper(HelperOperation unregisterHelper, HelperOperation registerHelper,
                           std::function<void(double seconds, std::function<void()> work)> after,
                           std::function<void(const ServiceError&)> fail, int attempts,
                           double interval) {
  // A failed unregister ends it here: fail gets the error and no registration is tried.
  if (const std::optional<ServiceError> error = unregisterHelper()) {
    fail(*error);
    return;
  }
  auto run = std::make_shared<Reregistration>();
  run->registerHelper = std::move(registerHelper);
  run->after = std::move(after);
  run->fail = std::move(fail);
  run->attempts = attempts;
  run->interval = interval;
  // Even the first registration waits one interval after the unregister.
  run->schedule(1);
}

}  // namespace nv::app
