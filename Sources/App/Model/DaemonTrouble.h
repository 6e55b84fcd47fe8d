// Why the daemon does not answer, the user's message for it and its one remedy, and the rule
// that calls the daemon unreachable. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>

namespace nv::app {

enum class DaemonTrouble { driverNotInstalled, serviceNotRunning, serviceNotResponding };
enum class DaemonTroubleAction { installDriver, startService, noRemedy };

inline constexpr double kDaemonStaleAfterSeconds = 3.0;

// Reachable with no unanswered poll, or while the oldest one is younger than staleAfter
// (strictly; a NaN age counts as unreachable).
bool nuvroDaemonReachable(std::optional<double> unansweredSince, double now,
                          double staleAfter = kDaemonStaleAfterSeconds);
// The plist's absence wins over whatever launchd says.
DaemonTrouble nuvroDaemonTrouble(bool plistExists, bool daemonLoaded);
std::string nuvroDaemonTroubleMessage(DaemonTrouble trouble);
DaemonTroubleAction nuvroDaemonTroubleAction(DaemonTrouble trouble);

}  // namespace nv::app
