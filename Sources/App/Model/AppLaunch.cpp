/*
 * Runs the startup steps once on the main thread: the injected factory supplies the environment,
 * the model is built from it, and every later step works on that model. The shell hook runs before
 * the consent hook, so the callbacks it installs on the model are in place before any wizard is
 * offered. The wizard offer travels as a continuation through the consent hook. Helper
 * registration comes last and acts on the registration state and, when that says registered, on
 * the launchd job.
 */
#include "App/Model/AppLaunch.h"

#include <chrono>

#include "Platform/Log/log.h"

namespace nv::app {

AppDelegate::AppDelegate(AppLaunchHooks hooks, std::function<AppModelEnvironment()> environment)
    : hooks_(std::move(hooks)), environment_(std::move(environment)) {}

void AppDelegate::applicationDidFinishLaunching() {
  model_ = AppModel::create(environment_());
  // A pending system update's install connects the daemon itself when it settles.
  if (!model_->runLaunchRecovery()) model_->connectDaemon();
  if (hooks_.makeShell) menu_ = hooks_.makeShell(model_);

  // Held weakly because the hook or the queue may keep this closure for a long time; it must not
  // prolong the model's life.
  std::weak_ptr<AppModel> weak = model_;
  auto offerOnboarding = [weak] {
    if (auto model = weak.lock()) model->presentOnboardingIfNeeded();
  };
  if (hooks_.presentConsent) {
    hooks_.presentConsent(model_, offerOnboarding);
  } else {
    // With no consent hook the offer still waits for a later main-queue turn, so it runs after
    // this function, including registerHelper(), has returned.
    dispatch::Queue::main()->async(offerOnboarding);
  }

  registerHelper();
  log::nslog("nuvro-app: launched");
}

void AppDelegate::registerHelper() {
  std::shared_ptr<HelperRegistration> registration = model_->helperRegistration();
  const HelperRegState state = registration->state();
  // launchctl is asked only when the state is registered; otherwise the job stays unknown and no
  // child process is started.
  const HelperLaunchdJob job =
      state == HelperRegState::registered ? registration->launchdJob() : HelperLaunchdJob::unknown;
  auto logFailure = [state](const ServiceError& error) {
    log::nslog("nuvro-app: %@", nuvroHelperRegisterFailureLog(state, error));
  };
  switch (nuvroHelperRegisterDecision(state, job)) {
    case HelperRegisterDecision::registerHelper:
      if (std::optional<ServiceError> error = registration->registerHelper()) logFailure(*error);
      break;
    case HelperRegisterDecision::reregister:
      log::nslog("nuvro-app: helper is enabled but launchd has no job; re-registering");
      // Both closures share ownership of the registration, because the register step may run from
      // the delayed main-queue work after this function has returned.
      nuvroReregisterHelper([registration] { return registration->unregisterHelper(); },
                            [registration] { return registration->registerHelper(); },
                            [](double seconds, std::function<void()> work) {
                              dispatch::Queue::main()->after(
                                  std::chrono::duration_cast<dispatch::Duration>(
                                      std::chrono::duration<double>(seconds)),
                                  std::move(work));
                            },
                            logFailure);
      break;
    case HelperRegisterDecision::skipAlreadyRegistered:
    case HelperRegisterDecision::skipNeedsUserApproval:
      break;
  }
}

}  // namespace nv::app
