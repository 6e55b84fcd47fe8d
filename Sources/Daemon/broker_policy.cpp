/*
 * Paces the attempts to take the broker's rings; the only state is the probe's two counters, where
 * attempts sets the interval that ticks is measured against.
 */
#include "Daemon/broker_policy.h"

namespace nv::daemon {

bool nuvroShouldReattach(bool consoleActive, bool refusedByBroker, bool attached, bool quiescing) {
  return consoleActive && !refusedByBroker && !attached && !quiescing;
}

int64_t nuvroBrokerProbeIntervalTicks(int64_t attempt) {
  if (attempt <= 0) return kBrokerProbeTicks;
  // Keeps the shift small however high the count climbs; attempt 4 gives 128, cut to 120.
  if (attempt >= 8) return kBrokerProbeMaxTicks;
  const int64_t shifted = kBrokerProbeTicks << attempt;
  return shifted < kBrokerProbeMaxTicks ? shifted : kBrokerProbeMaxTicks;
}

std::chrono::milliseconds nuvroAttachRetryDelay(int64_t failures, bool timedOut) {
  std::chrono::milliseconds delay = kAttachRetryFirst;
  // 3 failures give 1000 ms; 7 reach 16000, cut to 10000 below.
  for (int64_t i = 1; i < failures && delay < kAttachRetryMax; ++i) delay *= 2;
  if (delay > kAttachRetryMax) delay = kAttachRetryMax;
  if (timedOut && delay < kAttachRetryAfterTimeout) delay = kAttachRetryAfterTimeout;
  return delay;
}

bool nuvroIsNonConsoleRefusal(std::optional<std::string_view> text) {
  return text && *text == "not_console_user";
}

bool nuvroIsConsoleRestartReply(std::optional<std::string_view> text) {
  return text && *text == "broker_restarting";
}

bool NuvroBrokerProbe::tick(bool consoleActive, bool refusedByBroker, bool attached,
                            bool quiescing) {
  if (attached || quiescing || (consoleActive && !refusedByBroker)) {
    reset();
    return false;
  }
  ++ticks;
  if (ticks < nuvroBrokerProbeIntervalTicks(attempts)) return false;
  // Leaves attempts alone: the interval grows only when the caller reports a failed probe through
  // probed().
  ticks = 0;
  return true;
}

}  // namespace nv::daemon
