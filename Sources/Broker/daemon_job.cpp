/*
 * Turns a claim to be the daemon into a verdict in three steps: ask the service manager for the
 * job, reduce its reply to a state and pid, then compare that pid with the claimant's. The
 * blocking query and the decision meet only in the job record, so the decision can be exercised
 * with hand-filled records. Replies that can't be relied on end as a refusal; only the absence of
 * a manager admits without a pid match.
 */
#include "Broker/daemon_job.h"

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/Launchd/control_protocol.h"

int32_t nv_daemon_job_pid_from_print(const char* text) {
  if (text == nullptr) return 0;
  // The newline and single tab pin the match to a line indented once; a pid nested deeper, after
  // two tabs, doesn't match.
  static constexpr char kKey[] = "\n\tpid = ";
  const char* at = std::strstr(text, kKey);
  if (at == nullptr) return 0;
  at += sizeof kKey - 1;
  char* end = nullptr;
  // strtol reports overflow only through errno and leaves it alone on success, so a stale value
  // must be cleared first.
  errno = 0;
  const long pid = std::strtol(at, &end, 10);
  // The number must run right up to a newline: "412\n" gives 412, while "412 x\n" or text ending
  // at "412" gives 0.
  if (end == at || errno != 0 || *end != '\n' || pid <= 0 || pid > INT32_MAX) return 0;
  return static_cast<int32_t>(pid);
}

int nv_daemon_job_query(uint32_t uid, nv_daemon_job* job) {
  if (job == nullptr) return -1;
  *job = nv_daemon_job{};
  const std::string target = "gui/" + std::to_string(uid) + "/" + kNVDaemonJobLabel;
  const nv::launchd::Reply reply = nv::launchd::sendRequest(
      {"print", target}, std::chrono::milliseconds(kNVDaemonJobDeadlineMs));
  // Must precede the root check: with no peer the uid is negative, and that check would turn this
  // case into UNKNOWN, which refuses the claim.
  if (reply.managerUid < 0 && reply.status == nv::launchd::kStatusNoManager) {
    job->state = NV_DAEMON_JOB_NO_MANAGER;
    return 0;
  }
  // Only root can be behind the manager's socket; anything else is not its word.
  if (reply.managerUid != 0) {
    job->state = NV_DAEMON_JOB_UNKNOWN;
    return 0;
  }
  if (reply.status == nv::launchd::kStatusNotFound) {
    job->state = NV_DAEMON_JOB_NOT_RUNNING;  // no such domain or no such job loaded
    return 0;
  }
  if (reply.status != nv::launchd::kStatusOk) {
    job->state = NV_DAEMON_JOB_UNKNOWN;
    return 0;
  }
  job->pid = nv_daemon_job_pid_from_print(reply.out.c_str());
  // A successful reply without a usable pid line counts as a job that is loaded but not running.
  job->state = job->pid > 0 ? NV_DAEMON_JOB_RUNNING : NV_DAEMON_JOB_NOT_RUNNING;
  return 0;
}

int nv_daemon_claim_decide(const nv_daemon_job* job, int32_t pid, bool same_process_running) {
  if (job == nullptr) return NV_CLAIM_MANAGER_UNAVAILABLE;
  switch (job->state) {
    case NV_DAEMON_JOB_NO_MANAGER:
      return NV_CLAIM_ADMIT;
    case NV_DAEMON_JOB_RUNNING:
      // With the job running as 412, a claim from 977 is refused, and so is one from 412 once that
      // process is gone.
      return pid > 0 && job->pid == pid && same_process_running ? NV_CLAIM_ADMIT
                                                                : NV_CLAIM_NOT_DAEMON_JOB;
    case NV_DAEMON_JOB_NOT_RUNNING:
      return NV_CLAIM_NOT_DAEMON_JOB;
    // UNKNOWN lands here, as would a state added later, so an unhandled state refuses.
    default:
      return NV_CLAIM_MANAGER_UNAVAILABLE;
  }
}

const char* nv_daemon_claim_error(int claim) {
  switch (claim) {
    case NV_CLAIM_ADMIT:
      return nullptr;
    case NV_CLAIM_NOT_DAEMON_JOB:
      return "not_daemon_job";
    default:
      return "service_manager_unavailable";
  }
}
