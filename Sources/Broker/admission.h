// The broker's decisions and its small bookkeeping records, free of XPC and of the clock so that
// tables can test them. The service (broker_service) feeds them the peer's identity, the console
// user and the time, and performs what they decide. Everything here runs on the events queue only,
// except nv_header_apply_pid's stores, which other processes read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Broker/ring_format.h"

// ---- who may hold the rings ----

// known and euid == console_uid and console_uid != 0: root is never admitted.
bool nv_attach_allowed(uint32_t euid, bool console_known, uint32_t console_uid);

enum nv_attach_decision : int { NV_ATTACH_REFUSE = 0, NV_ATTACH_ADMIT = 1, NV_ATTACH_RESTART = 2 };

// Refuse when not allowed; restart when allowed but a daemon of another euid holds the rings
// (the rings must be revoked from it first); otherwise admit.
int nv_attach_decide(bool held, uint32_t holder_euid, uint32_t euid, bool console_known,
                     uint32_t console_uid);

// After a console change: the holder, if any, may keep the rings only while it is still allowed.
bool nv_console_change_requires_restart(bool held, uint32_t holder_euid, bool console_known,
                                        uint32_t console_uid);

// ---- the session: which daemon holds the rings ----

enum nv_session_event : uint32_t {
  NV_SESSION_NONE = 0,
  NV_SESSION_ATTACH = 1,
  NV_SESSION_TAKEOVER = 2,
  NV_SESSION_DETACH = 3,
};

// `connection` is the holder's XPC connection, compared by identity only; the session does not own
// it (the service keeps its own reference).
struct nuvro_session {
  uint32_t state = 0;  // 0 idle, 1 attached
  void* connection = nullptr;
  int32_t pid = 0;
  uint32_t euid = 0;
};

void nuvro_session_init(nuvro_session* session);

// Records an admitted attach. Returns ATTACH, or TAKEOVER when a daemon already held the rings;
// *previous receives the former holder's connection when it was a different one (the caller cancels
// it), else null. Null session or connection: NONE and no change.
uint32_t nuvro_session_on_attach(nuvro_session* session, void* connection, int32_t pid,
                                 uint32_t euid, void** previous);

// DETACH and an idle session when the holder's own connection went away; NONE for any other
// connection (the driver's, a cancelled former holder's).
uint32_t nuvro_session_on_disconnect(nuvro_session* session, void* connection);

// Mirrors a session event into the output ring: ATTACH and TAKEOVER store pid into `attached_pid`,
// DETACH stores 0, NONE or a null header does nothing.
void nv_header_apply_pid(NVRingHeader* header, uint32_t event, int32_t pid);

// ---- keeping the log readable under repeated refusals ----

inline constexpr uint32_t kNVRefusalLogSlots = 16;

// Effective user ids already reported as "not the console user" since the last console change.
struct nv_refusal_log {
  uint32_t euids[kNVRefusalLogSlots] = {};
  uint32_t count = 0;
};

void nv_refusal_log_reset(nv_refusal_log* log);

// true when this euid's refusal should be logged: the first time it is seen since the last reset.
// Once 16 are remembered, every further new euid is reported at each refusal.
bool nv_refusal_log_needed(nv_refusal_log* log, uint32_t euid);

inline constexpr uint64_t kNVRejectWindowSeconds = 60;
inline constexpr uint32_t kNVRejectLogsPerWindow = 10;

// Rate window for "rejected" log lines (failed code-signing checks).
struct nv_reject_window {
  uint64_t start_s = 0;
  uint32_t count = 0;
};

// true for at most 10 calls per 60-second window; now_s is wall-clock seconds.
bool reject_log_allowed(nv_reject_window* window, uint64_t now_s);

// ---- the "status" reply ----

struct nv_broker_status {
  uint32_t ring_abi;
  uint32_t generation;
  bool attached;
  int32_t attached_pid;
  uint64_t rejected_attach;
  uint64_t uptime_s;
  char cap_shm[kNVShmNameSize];
  char out_shm[kNVShmNameSize];
};

inline constexpr size_t kNVBrokerStatusTextSize = 512;

// Prints the status as one JSON object without newline. Length printed, or -1 when a pointer is
// null or the text does not fit with its NUL.
int nv_broker_status_format(const nv_broker_status* status, char* buffer, size_t size);
