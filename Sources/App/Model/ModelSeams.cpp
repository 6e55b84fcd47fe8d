#include "App/Model/ModelSeams.h"

namespace nv::app {

void BasicUpdateClient::runLaunchRecovery(bool plistExists,
                                          const std::optional<PendingUpdate>& pending) {
  const bool loaded = plistExists && launchControl_->isLoaded();
  const LaunchRecoveryAction action = nuvroLaunchRecoveryAction(plistExists, loaded, pending);
  switch (action.kind) {
    case LaunchRecoveryAction::Kind::bootstrapDaemon:
      launchControl_->bootstrap();
      break;
    case LaunchRecoveryAction::Kind::restartDaemon:
      launchControl_->bootout();
      launchControl_->bootstrap();
      break;
    case LaunchRecoveryAction::Kind::runSystemInstallThenBootstrap:
      // The system install belongs to system-component management; nothing records such an
      // update before it exists.
    case LaunchRecoveryAction::Kind::none:
      break;
  }
}

}  // namespace nv::app
