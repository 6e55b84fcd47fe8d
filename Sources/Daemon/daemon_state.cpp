/*
 * Steps the daemon's control state from one input record, without side effects or stored state.
 * The console and refusal check comes before the switch and overrides every state; after it, the
 * current state decides which of attachment, clients and cooling expiry count. The two helpers at
 * the end work out the cooling deadline, which the caller keeps between steps.
 */
#include "Daemon/daemon_state.h"

nv_daemon_state nv_daemon_next(nv_daemon_state state, const nv_daemon_inputs* in) {
  if (!in->console_active || !in->not_refused) return NV_DAEMON_SUSPENDED;
  const bool client = in->external_clients > 0;  // signed: a negative count is no client
  switch (state) {
    case NV_DAEMON_SUSPENDED:
      return NV_DAEMON_IDLE;  // always via Idle; an unattached daemon moves on next step
    case NV_DAEMON_IDLE:
      if (!in->attached) return NV_DAEMON_IDLE_UNATTACHED;
      return client ? NV_DAEMON_WARMING : NV_DAEMON_IDLE;
    case NV_DAEMON_IDLE_UNATTACHED:
      return in->attached ? NV_DAEMON_IDLE : NV_DAEMON_IDLE_UNATTACHED;
    case NV_DAEMON_WARMING:
      // Clients are not looked at here: if the last one left during Warming, the daemon still
      // enters Running, and the next step moves it to Cooling.
      return in->attached ? NV_DAEMON_RUNNING : NV_DAEMON_IDLE_UNATTACHED;
    case NV_DAEMON_RUNNING:
      if (!in->attached) return NV_DAEMON_IDLE_UNATTACHED;
      return client ? NV_DAEMON_RUNNING : NV_DAEMON_COOLING;
    case NV_DAEMON_COOLING:
      if (!in->attached) return NV_DAEMON_IDLE_UNATTACHED;
      // A returning client wins even when the deadline has passed in the same step.
      if (client) return NV_DAEMON_RUNNING;
      return in->cooling_expired ? NV_DAEMON_IDLE : NV_DAEMON_COOLING;
  }
  return NV_DAEMON_IDLE;
}

const char* nv_daemon_state_name(uint32_t state) {
  switch (state) {
    case NV_DAEMON_SUSPENDED:
      return "Suspended";
    case NV_DAEMON_IDLE:
      return "Idle";
    case NV_DAEMON_IDLE_UNATTACHED:
      return "Idle-Unattached";
    case NV_DAEMON_WARMING:
      return "Warming";
    case NV_DAEMON_RUNNING:
      return "Running";
    case NV_DAEMON_COOLING:
      return "Cooling";
    default:
      return "Unknown";
  }
}

namespace nv::daemon {

std::optional<MonotonicTime> nextCoolingDeadline(nv_daemon_state stored,
                                                 std::optional<MonotonicTime> deadline,
                                                 MonotonicTime now) {
  if (stored != NV_DAEMON_COOLING) return std::nullopt;
  // The first deadline has to stand: setting it again on each poll would keep pushing it ahead and
  // Cooling would not end.
  if (deadline) return deadline;
  return now + std::chrono::duration_cast<MonotonicTime>(kCoolingPeriod);
}

bool coolingExpired(std::optional<MonotonicTime> deadline, MonotonicTime now) {
  return deadline.has_value() && now >= *deadline;
}

}  // namespace nv::daemon
