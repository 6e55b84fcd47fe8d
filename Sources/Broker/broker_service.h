// The broker's XPC service (Mach service com.nuvro.broker). Requests are dictionaries with "op":
//
//   "ping"           -> "ok" true
//   "attach"         -> the console user's signed daemon, the very process the service manager
//                       runs as gui/<uid>/com.nuvro.daemon (asked on the checks queue, 1 s at
//                       most: "not_daemon_job" / "service_manager_unavailable"; with no manager
//                       at all, the code check alone), gets read-write descriptors of both rings
//                       ("cap_fd", "out_fd"); becomes the session holder, `generation` + 1 and its
//                       pid in `attached_pid`. A different process taking over from the
//                       holder gets a fresh pair of rings (the active file rewritten), so what
//                       the earlier holder kept reaches nothing live. Another user's program:
//                       "not_console_user", before any code check. The console user's daemon
//                       while another user's holds the rings: "broker_restarting", then the
//                       restart action (the broker exits). An account with two checks under way
//                       already: "busy".
//   "attach_driver"  -> the audio server (account _coreaudiod, platform-signed) gets a fresh
//                       read-only descriptor of the output ring ("out_fd")
//   "current_out"    -> anyone: "out_ino", the inode of the current output ring's memory file
//   "status"         -> "status": one JSON object (rings, generation, holder, rejections, uptime)
//   anything else    -> "unknown op"
// Every refusal is "ok" false with "error". A console change away from the holder also runs the
// restart action: revoking rings always means a new broker run with new rings.
//
// One serial queue, "com.nuvro.broker.events", runs the listener, every connection and the console
// notifications, so the state below it needs no locks; the code checks of "attach", which hash a
// file, run on "com.nuvro.broker.checks" and hand their verdict back. It never waits for a peer:
// replies are queued by the transport, and what one peer may make the broker hold is capped
// (peer_limits.h).
#pragma once

#include <memory>

#include "Broker/broker_rings.h"
#include "Platform/Dispatch/Queue.h"

inline constexpr const char* kNVBrokerServiceName = "com.nuvro.broker";
inline constexpr const char* kNVBrokerEventsQueueLabel = "com.nuvro.broker.events";

// Ends the process; runs on the events queue.
using nv_restart_action = void (*)();

// Starts the service for `name` over `rings` (which must stay valid for the process's life). true
// once listening ("listening on <name>" logged); false after logging "console watch failed" or
// "create_mach_service(<name>) failed" at error level. Start-up thread only, once.
bool xpc_service_start(const char* name, nv_restart_action restart, nv_broker_rings* rings);

// Ends the service started last and releases it: no more connections or console notices, every
// connection cancelled. The broker itself never calls it (revoking rings ends the process); tests
// do, so that each starts from a fresh service. Not on the events queue.
void xpc_service_stop();

// The stop path (any thread): from now on requests still waiting on the events queue are dropped
// unanswered, so that work queued after them (the teardown) runs without waiting for them.
void nv_broker_begin_stop();

// The events queue once the service has started, else null. Any thread. Teardown on a signal runs
// here so that it never overlaps a request that is using the rings.
std::shared_ptr<nv::dispatch::Queue> nv_broker_events_queue();
