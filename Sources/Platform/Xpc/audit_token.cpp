/*
 * Builds a peer's token from the socket's kernel credentials and a start time looked up by pid,
 * and later looks that time up again to detect a reused pid.
 */
#include "Platform/Xpc/audit_token.h"

#include <sys/socket.h>

#include "Platform/Host/process_info.h"

namespace nv::xpc {

bool AuditToken::isSameProcessRunning() const {
  if (!valid()) return false;
  uint64_t now = 0;
  return nv::host::processStartTime(pid, &now) && now == startTime;
}

bool peerAuditToken(int fd, AuditToken* out) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
      cred.pid <= 0) {
    return false;
  }
  uint64_t start = 0;
  if (!nv::host::processStartTime(cred.pid, &start)) return false;
  // Written only once both lookups have succeeded; on failure `*out` is untouched.
  out->pid = cred.pid;
  out->euid = cred.uid;
  out->egid = cred.gid;
  out->startTime = start;
  return true;
}

}  // namespace nv::xpc
