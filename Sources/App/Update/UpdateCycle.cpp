/*
 * Reduces the end of an update cycle to the state to show: the closing error is classified first,
 * then weighed together with the recorded outcome, the current state and any staged version.
 */
#include "App/Update/UpdateCycle.h"

namespace nv::app {

std::string MalformedUpdateError::errorDescription() const {
  return "Malformed update metadata (" + raw + ").";
}

update::UpdateError MalformedUpdateError::asUpdateError() const {
  return update::UpdateError{kAppUpdateErrorDomain, 1, errorDescription()};
}

CycleError classifyCycleError(const std::optional<update::UpdateError>& error) {
  if (!error) return CycleError::none();
  // Codes are compared only within the framework's domain; the app's own error, code 1 in another
  // domain, is classified as other.
  if (error->domain == update::kUpdateErrorDomain &&
      (error->code == update::kNoUpdateError || error->code == update::kInstallationCanceledError))
    return CycleError::benign();
  return CycleError::other(error->description);
}

std::optional<UpdateState> nuvroTerminalState(const UpdateState& current,
                                              const CycleOutcome& outcome, const CycleError& error,
                                              const std::optional<std::string>& stagedVersion) {
  if (outcome.kind == CycleOutcome::Kind::malformed)
    return UpdateState::error(MalformedUpdateError{outcome.raw}.errorDescription());
  switch (error.kind) {
    case CycleError::Kind::other:
      return UpdateState::error(error.message);
    case CycleError::Kind::none:
      // Without an error only a state still at checking is settled, so available or installing
      // stays. A benign error settles whatever state is current.
      if (current.kind != UpdateState::Kind::checking) return std::nullopt;
      [[fallthrough]];
    case CycleError::Kind::benign:
      if (stagedVersion) return UpdateState::readyToInstall(*stagedVersion);
      return UpdateState::idle();
  }
  return std::nullopt;
}

}  // namespace nv::app
