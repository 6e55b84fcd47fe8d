// Which process the service manager started as the console user's daemon job
// (gui/<uid>/com.nuvro.daemon), so that the rings go to that process alone and not to another copy
// of the signed daemon that some other program of the user started by hand. The query runs off the
// events queue (it waits for the manager, at most kNVDaemonJobDeadlineMs); the decision is a pure
// table.
#pragma once

#include <cstdint>

inline constexpr const char* kNVDaemonJobLabel = "com.nuvro.daemon";
// Well inside the daemon's own bound for the whole attach reply (3 s).
inline constexpr int kNVDaemonJobDeadlineMs = 1000;

enum nv_daemon_job_state : int {
  // No manager listens (no control socket, or nobody behind it): nothing to learn.
  NV_DAEMON_JOB_NO_MANAGER = 0,
  // The manager answered: the job runs, as `pid`.
  NV_DAEMON_JOB_RUNNING = 1,
  // The manager answered: no such job in that user's domain, or it is not running.
  NV_DAEMON_JOB_NOT_RUNNING = 2,
  // Something answered but not as the manager does: too late, malformed, or not root.
  NV_DAEMON_JOB_UNKNOWN = 3,
};

struct nv_daemon_job {
  int state = NV_DAEMON_JOB_NO_MANAGER;
  int32_t pid = 0;
};

// The pid a service "print" reports ("\tpid = <n>" line), 0 when none (not running) or malformed.
int32_t nv_daemon_job_pid_from_print(const char* text);

// Asks the service manager about gui/<uid>/com.nuvro.daemon. 0 with *job filled, whatever the
// answer; -1 for a null job. Blocks up to about kNVDaemonJobDeadlineMs; never on the events queue.
int nv_daemon_job_query(uint32_t uid, nv_daemon_job* job);

enum nv_daemon_claim : int {
  NV_CLAIM_ADMIT = 0,
  NV_CLAIM_NOT_DAEMON_JOB = 1,  // the manager runs the job as another process, or not at all
  NV_CLAIM_MANAGER_UNAVAILABLE = 2,
};

// A claim by `pid` (still the very process that sent it: `same_process_running`, checked after the
// query, so the manager's pid and the claimant's cannot name two processes). With no manager the
// claim stands on the other checks alone.
int nv_daemon_claim_decide(const nv_daemon_job* job, int32_t pid, bool same_process_running);

// "not_daemon_job" / "service_manager_unavailable"; null for ADMIT.
const char* nv_daemon_claim_error(int claim);
