/*
 * Moves the wizard between its steps and keeps the stored progress in line with the machine's
 * state. presentIfNeeded or replay sets presented_ and asks for the window;
 * reconcileWithCurrentState then corrects the shown step until finish, dismissForNow or a
 * completed repair clears the flag. Checkpoints go through saveStep, which stores, shows and then
 * reconciles. A replay changes only the shown step, and stored progress is left alone until
 * finish.
 */
#include "App/Onboarding/OnboardingController.h"

#include "Platform/Log/log.h"

namespace nv::app {
namespace {

bool microphoneAuthorized(const AppModel& model) {
  return model.microphoneAuthorization.get() == MicrophoneAuthorization::authorized;
}

bool systemUpdatePending(const AppModel& model) {
  const std::optional<PendingUpdate> pending = model.updater()->pendingUpdate();
  return pending && pending->kind == PendingUpdateKind::system;
}

// Whether `to` lies further than `from`, both numbered (progress is raised, never lowered).
bool isFurther(OnboardingStep from, OnboardingStep to) {
  const std::optional<int> a = onboardingStepNumber(from);
  const std::optional<int> b = onboardingStepNumber(to);
  return a && b && *a < *b;
}

std::string raw(OnboardingStep step) { return std::string(rawValue(step)); }

}  // namespace

void OnboardingController::presentIfNeeded(AppModel& model) {
  const bool driverInstalled = model.driverInstalled();
  const bool updatePending = systemUpdatePending(model);
  // The fresh status must be in the model before onboardingStartStep is called below, because
  // microphoneAuthorized reads it from there.
  model.microphoneAuthorization = model.environment().microphone->status();
  std::optional<OnboardingStep> saved = OnboardingProgressStore::load(*defaults_);
  if (!saved && model.migrateLegacyOnboardingAsCompleted()) {
    OnboardingProgressStore::save(OnboardingStep::done, *defaults_);
    saved = OnboardingStep::done;
  }
  const std::optional<OnboardingStep> start =
      onboardingStartStep(saved, driverInstalled, updatePending, microphoneAuthorized(model));
  if (!start) return;
  // Setup that was already completed but needs the wizard again is a repair; with nothing saved
  // the comparison is false and this is ordinary setup.
  model.onboardingRepairOnly = saved == OnboardingStep::done;
  model.onboardingStep = *start;
  // No saved step counts as installDriver, so starting at installDriver writes nothing and
  // hasStoredProgress still reports none.
  if (isFurther(saved.value_or(OnboardingStep::installDriver), *start)) {
    OnboardingProgressStore::save(*start, *defaults_);
  }
  presented_ = true;
  log::nslog("nuvro-app: onboarding present step=%@ repair_only=%@", raw(*start),
             model.onboardingRepairOnly.get() ? "true" : "false");
  if (model.onNeedsOnboarding) model.onNeedsOnboarding();
}

void OnboardingController::reconcileWithCurrentState(AppModel& model) {
  if (!presented_) return;
  // A replay is walked by hand with "Next →" and leaves progress alone until "Finish setup";
  // moving its shown step to the stored one would undo every "Next →" at the next status reply.
  if (model.onboardingReplay.get()) return;
  const bool driverInstalled = model.driverInstalled();
  // A repair needs both the driver and an attached daemon before it ends. Stored progress is not
  // touched here, and presented_ is cleared before the callback runs.
  if (model.onboardingRepairOnly.get() && driverInstalled && model.status.get().attached) {
    presented_ = false;
    log::nslog("nuvro-app: onboarding repair complete");
    if (model.onOnboardingFinished) model.onOnboardingFinished();
    return;
  }
  const OnboardingStep saved =
      OnboardingProgressStore::load(*defaults_).value_or(OnboardingStep::installDriver);
  const OnboardingStep resolved =
      resolvedOnboardingStep(saved, driverInstalled, microphoneAuthorized(model));
  // Reconciling never shows done by itself; that step is set by finish.
  if (resolved == OnboardingStep::done) return;
  const bool changed = model.onboardingStep.get() != resolved;
  if (changed) model.onboardingStep = resolved;
  if (isFurther(saved, resolved)) OnboardingProgressStore::save(resolved, *defaults_);
  if (changed) log::nslog("nuvro-app: onboarding resolved step=%@", raw(resolved));
}

// Stored progress and the shown step stay as they are. With presented_ cleared,
// reconcileWithCurrentState does nothing until the wizard is presented or replayed again.
void OnboardingController::dismissForNow(AppModel& model) {
  if (resetABPreview) resetABPreview();
  presented_ = false;
  model.onboardingReplay = false;
  log::nslog("nuvro-app: onboarding deferred step=%@", raw(model.onboardingStep.get()));
}

// Stores the step without the isFurther check used elsewhere. The save must come before the
// reconcile, which loads the stored step and would otherwise resolve from the old one.
void OnboardingController::saveStep(AppModel& model, OnboardingStep step) {
  OnboardingProgressStore::save(step, *defaults_);
  model.onboardingStep = step;
  log::nslog("nuvro-app: onboarding checkpoint=%@", raw(step));
  reconcileWithCurrentState(model);
}

// Once the shown step has moved on, a repeated report of the same grant does nothing. A replay is
// also left where it is, so a grant cannot skip a page.
void OnboardingController::completeMicrophonePermission(AppModel& model) {
  if (model.onboardingReplay.get() || !presented_ ||
      model.onboardingStep.get() != OnboardingStep::microphonePermission ||
      !microphoneAuthorized(model)) {
    return;
  }
  saveStep(model, OnboardingStep::microphoneAndStrength);
}

void OnboardingController::continueFromMicrophoneSelection(AppModel& model) {
  // The dereference relies on this step having a next checkpoint.
  saveStep(model, *nextOnboardingCheckpoint(OnboardingStep::microphoneAndStrength));
}

void OnboardingController::continueFromAudioTest(AppModel& model) {
  // Without a diagnostics report the test cannot be passed; audioTestStep likewise offers
  // "Continue" only with a report.
  if (!model.diagnostics.get()) return;
  saveStep(model, *nextOnboardingCheckpoint(OnboardingStep::audioTest));
}

// Progress is stored and the mode flags are cleared before the callback, so the callback finds the
// wizard already ended.
void OnboardingController::finish(AppModel& model) {
  OnboardingProgressStore::save(OnboardingStep::done, *defaults_);
  model.onboardingStep = OnboardingStep::done;
  presented_ = false;
  model.onboardingRepairOnly = false;
  model.onboardingReplay = false;
  log::nslog("nuvro-app: onboarding complete");
  if (model.onOnboardingFinished) model.onOnboardingFinished();
}

void OnboardingController::replay(AppModel& model) {
  if (!nuvroCanReplayOnboarding(presented_, model.installing.get(), model.uninstalling.get())) {
    return;
  }
  model.onboardingReplay = true;
  model.onboardingRepairOnly = false;
  model.onboardingStep = OnboardingStep::installDriver;
  presented_ = true;
  log::nslog("nuvro-app: onboarding replay begin");
  if (model.onNeedsOnboarding) model.onNeedsOnboarding();
}

// Stops short of done: from the last page only finish ends the replay, as it also has to clear the
// flags and tell the shell.
void OnboardingController::replayAdvance(AppModel& model) {
  if (!model.onboardingReplay.get()) return;
  const std::optional<OnboardingStep> next = nextOnboardingCheckpoint(model.onboardingStep.get());
  if (next && *next != OnboardingStep::done) model.onboardingStep = *next;
}

}  // namespace nv::app
