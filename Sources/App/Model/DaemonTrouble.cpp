/*
 * Decides from the age of the oldest unanswered poll whether the daemon counts as reachable, and
 * maps the install and launch state to one trouble, which in turn selects a message and a remedy.
 */
#include "App/Model/DaemonTrouble.h"

namespace nv::app {

// With the limit at 3, a poll unanswered since 10.0 is still fine at 12.9 and unreachable at 13.0.
bool nuvroDaemonReachable(std::optional<double> unansweredSince, double now, double staleAfter) {
  if (!unansweredSince) return true;
  return now - *unansweredSince < staleAfter;  // false for NaN
}

// Checks from the most basic cause up: not responding is concluded only once the plist exists and
// the agent is loaded.
DaemonTrouble nuvroDaemonTrouble(bool plistExists, bool daemonLoaded) {
  if (!plistExists) return DaemonTrouble::driverNotInstalled;
  if (!daemonLoaded) return DaemonTrouble::serviceNotRunning;
  return DaemonTrouble::serviceNotResponding;
}

std::string nuvroDaemonTroubleMessage(DaemonTrouble trouble) {
  switch (trouble) {
    case DaemonTrouble::driverNotInstalled:
      return "Nuvro\u2019s audio driver isn\u2019t installed yet.";
    case DaemonTrouble::serviceNotRunning:
      return "Nuvro\u2019s background service isn\u2019t running.";
    case DaemonTrouble::serviceNotResponding:
      return "Nuvro\u2019s background service isn\u2019t responding. Restart Nuvro; if that "
             "doesn\u2019t help, restart your Mac.";
  }
  // Reached only by a value outside the enumerators, which gets an empty message.
  return {};
}

DaemonTroubleAction nuvroDaemonTroubleAction(DaemonTrouble trouble) {
  switch (trouble) {
    case DaemonTrouble::driverNotInstalled:
      return DaemonTroubleAction::installDriver;
    case DaemonTrouble::serviceNotRunning:
      return DaemonTroubleAction::startService;
    case DaemonTrouble::serviceNotResponding:
      return DaemonTroubleAction::noRemedy;
  }
  return DaemonTroubleAction::noRemedy;
}

}  // namespace nv::app
