// Connection caps of a service that any local user can reach: per user, per process and in all,
// so that one user cannot take every connection (or every descriptor) the service has and lock
// out the others. Shared by the XPC transport and the audio server's control socket.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace nv::host {

struct PeerCaps {
  size_t perUid = 64;
  size_t perPid = 16;
  size_t total = 512;
};

class PeerCounter {
 public:
  explicit PeerCounter(PeerCaps caps);

  // A slot for one more connection of process `pid` running as `uid`; null when a cap is reached.
  // The slot gives itself back when its last holder lets go (it may outlive the counter).
  // Any thread.
  std::shared_ptr<void> admit(uid_t uid, pid_t pid);

 private:
  struct Counts;
  std::shared_ptr<Counts> counts_;
};

}  // namespace nv::host
