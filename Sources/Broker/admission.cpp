/*
 * Decides who may hold the rings and keeps the caller's session and log-limit records. An attach
 * passes through nv_attach_decide, then nuvro_session_on_attach; the event that returns, like the
 * one from nuvro_session_on_disconnect, goes to nv_header_apply_pid so the ring header follows the
 * session. All state lives in structs the caller passes in, with no locking here.
 */
#include "Broker/admission.h"

#include <cstdio>

bool nv_attach_allowed(uint32_t euid, bool console_known, uint32_t console_uid) {
  return console_known && euid == console_uid && console_uid != 0;
}

int nv_attach_decide(bool held, uint32_t holder_euid, uint32_t euid, bool console_known,
                     uint32_t console_uid) {
  // Permission comes before the holder comparison, so a disallowed peer cannot force a restart.
  // With holder 501 and console user 502, euid 502 gets RESTART but euid 503 gets REFUSE.
  if (!nv_attach_allowed(euid, console_known, console_uid)) return NV_ATTACH_REFUSE;
  if (held && holder_euid != euid) return NV_ATTACH_RESTART;
  return NV_ATTACH_ADMIT;
}

bool nv_console_change_requires_restart(bool held, uint32_t holder_euid, bool console_known,
                                        uint32_t console_uid) {
  return held && !nv_attach_allowed(holder_euid, console_known, console_uid);
}

void nuvro_session_init(nuvro_session* session) {
  if (session != nullptr) *session = nuvro_session{};
}

uint32_t nuvro_session_on_attach(nuvro_session* session, void* connection, int32_t pid,
                                 uint32_t euid, void** previous) {
  if (previous != nullptr) *previous = nullptr;
  if (session == nullptr || connection == nullptr) return NV_SESSION_NONE;
  const bool wasAttached = session->state == 1;
  // A holder attaching again on its own connection still yields TAKEOVER, but *previous stays
  // null, so the caller does not cancel the connection it is about to answer.
  if (wasAttached && session->connection != connection && previous != nullptr)
    *previous = session->connection;
  session->state = 1;
  session->connection = connection;
  session->pid = pid;
  session->euid = euid;
  return wasAttached ? NV_SESSION_TAKEOVER : NV_SESSION_ATTACH;
}

uint32_t nuvro_session_on_disconnect(nuvro_session* session, void* connection) {
  // After a take-over the former holder's late disconnect no longer matches, so it cannot clear
  // the new holder's session.
  if (session == nullptr || connection == nullptr || session->state != 1 ||
      session->connection != connection) {
    return NV_SESSION_NONE;
  }
  *session = nuvro_session{};
  return NV_SESSION_DETACH;
}

void nv_header_apply_pid(NVRingHeader* header, uint32_t event, int32_t pid) {
  if (header == nullptr) return;
  if (event == NV_SESSION_ATTACH || event == NV_SESSION_TAKEOVER) {
    header->attached_pid.store(static_cast<uint32_t>(pid));
  } else if (event == NV_SESSION_DETACH) {
    header->attached_pid.store(0);
  }
}

void nv_refusal_log_reset(nv_refusal_log* log) {
  if (log != nullptr) log->count = 0;
}

bool nv_refusal_log_needed(nv_refusal_log* log, uint32_t euid) {
  if (log == nullptr) return true;
  for (uint32_t i = 0; i < log->count; ++i) {
    if (log->euids[i] == euid) return false;
  }
  // A full table evicts nothing: remembered euids stay muted until the reset.
  if (log->count < kNVRefusalLogSlots) log->euids[log->count++] = euid;
  return true;
}

bool reject_log_allowed(nv_reject_window* window, uint64_t now_s) {
  if (window == nullptr) return false;
  // A clock stepped backwards also opens a new window, rather than muting the log for years.
  if (now_s < window->start_s || now_s - window->start_s >= kNVRejectWindowSeconds) {
    // The window starts at the call that opens it, not on a minute boundary: with start_s 100,
    // second 159 still counts and second 160 starts afresh.
    window->start_s = now_s;
    window->count = 0;
  }
  if (window->count >= kNVRejectLogsPerWindow) return false;
  ++window->count;
  return true;
}

int nv_broker_status_format(const nv_broker_status* status, char* buffer, size_t size) {
  if (status == nullptr || buffer == nullptr) return -1;
  const int n = std::snprintf(
      buffer, size,
      "{\"ring_abi\":%u,\"generation\":%u,\"attached\":%s,\"attached_pid\":%d,"
      "\"rejected_attach\":%llu,\"uptime_s\":%llu,\"cap_shm\":\"%s\",\"out_shm\":\"%s\"}",
      status->ring_abi, status->generation, status->attached ? "true" : "false",
      status->attached_pid, static_cast<unsigned long long>(status->rejected_attach),
      static_cast<unsigned long long>(status->uptime_s), status->cap_shm, status->out_shm);
  // snprintf returns the length it wanted, so n equal to size already means the last character was
  // cut.
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  return n;
}
