// The authorization service for tests: nuvro-authd as a root process of the current system root,
// its agent answering from the settings file, and an "admin" group of chosen members. Link
// nv_authority_testsupport; create it after the test's TempSysRoot.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace nv::authorization::test {

class AuthorityService {
 public:
  AuthorityService() = default;
  ~AuthorityService() { stop(); }
  AuthorityService(const AuthorityService&) = delete;
  AuthorityService& operator=(const AuthorityService&) = delete;

  // Starts nuvro-authd and waits (up to 10 s) until its socket is there. False on failure.
  bool start();
  // SIGTERM and reap; its exit status (nothing when it had to be killed or was not running).
  std::optional<int> stop();

  // The agent's next answers: result "allow" (with user), "deny" or "cancel". Written as root,
  // mode 0644, as the agent demands.
  static void answer(const std::string& result, const std::string& user = "");
  // <sysroot>/etc/group: the machine's groups and "admin" (gid 80) with these members.
  static void admins(const std::vector<std::string>& members);
  // The questions the agent was asked so far, one JSON text each.
  static std::vector<std::string> questions();
  // Sets the service's time to `seconds` (it stands still until set again). The first call must
  // come before start(): a service started without it keeps the monotonic clock.
  static void setTime(double seconds);

 private:
  std::unique_ptr<nv::test::ChildProcess> process_;
};

}  // namespace nv::authorization::test
