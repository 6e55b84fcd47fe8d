// The daemon's control state machine. Every control decision is one pure step: the controller
// fills an nv_daemon_inputs record from its members, calls nv_daemon_next once per evaluation
// (each 0.25 s poll and each event), performs the side effects of a change and stores the result.
// The cooling deadline that feeds `cooling_expired` is kept by the two helpers at the bottom, so
// the whole policy runs in tests on a manual clock without audio, rings or XPC.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

enum nv_daemon_state : uint32_t {
  NV_DAEMON_SUSPENDED = 0,        // not the console session, or refused by the broker; detached
  NV_DAEMON_IDLE = 1,             // attached, no external client; heartbeat only
  NV_DAEMON_IDLE_UNATTACHED = 2,  // on the console and not refused, but not attached
  NV_DAEMON_WARMING = 3,          // a client appeared; the model has just been (re)loaded
  NV_DAEMON_RUNNING = 4,          // capture feeds the DSP thread
  NV_DAEMON_COOLING = 5,          // the last client left; zero hops until the period ends
};

struct nv_daemon_inputs {
  bool console_active;       // this login session is the active console session
  bool not_refused;          // the broker has not refused us as "not the console user"
  bool attached;             // both rings are mapped
  int32_t external_clients;  // the virtual microphone's external client count (0 or less: none)
  bool cooling_expired;      // a cooling deadline is set and has been reached
};

// Any thread; pure, constant time, no allocation, cannot fail. A value outside the enumeration
// becomes Idle (or Suspended, off the console or refused), as Suspended does.
nv_daemon_state nv_daemon_next(nv_daemon_state state, const nv_daemon_inputs* inputs);

// "Suspended", "Idle", "Idle-Unattached", "Warming", "Running", "Cooling"; "Unknown" for any other
// value. Static storage, never null. Any thread.
const char* nv_daemon_state_name(uint32_t state);

namespace nv::daemon {

using MonotonicTime = std::chrono::nanoseconds;  // the dispatch clock's time line

inline constexpr std::chrono::seconds kCoolingPeriod{30};

// The cooling deadline after a new state has been stored: set to now + 30 s on entering Cooling,
// kept while Cooling lasts, cleared in every other state. Pure; any thread.
std::optional<MonotonicTime> nextCoolingDeadline(nv_daemon_state stored,
                                                 std::optional<MonotonicTime> deadline,
                                                 MonotonicTime now);

// `cooling_expired` for the next step: a deadline is set and now is at or past it. Pure.
bool coolingExpired(std::optional<MonotonicTime> deadline, MonotonicTime now);

}  // namespace nv::daemon
