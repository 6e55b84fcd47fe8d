// The permission service (root): answers an application's microphone request. The application is
// known by its code signature (the signed identifier of a trusted signature); an unsigned or
// untrusted caller is refused. The settings pane (root's, or the console user's own process
// running the installed pane program) may set the console user's decision for any application.
// A status already decided is returned as stored; otherwise the
// consent agent asks the user and the answer is stored as authorized or denied.
//
// Threads: the listener's and connections' queues; the agent may block one connection's queue.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Platform/Privacy/permission_store.h"
#include "Platform/Xpc/ObjectListener.h"

namespace nv::privacy {

// Asks the user whether an application may use the microphone. Blocking; any thread.
class ConsentAgent {
 public:
  virtual ~ConsentAgent() = default;
  virtual bool ask(uid_t user, const std::string& appId) = 0;
};

// Answers from the setting <sysroot>/etc/nuvro-privacy/consent: "allow" grants, anything else
// (or no file) denies. Stands in for the dialog where no desktop runs.
class SettingConsentAgent final : public ConsentAgent {
 public:
  bool ask(uid_t user, const std::string& appId) override;
};

class PermissionService final : public xpc::ListenerDelegate,
                                public std::enable_shared_from_this<PermissionService> {
 public:
  explicit PermissionService(std::shared_ptr<ConsentAgent> agent) : agent_(std::move(agent)) {}
  bool shouldAcceptNewConnection(const std::shared_ptr<xpc::ObjectConnection>& connection) override;

  // The decision for one caller, for the service and its tests. The agent asks a user one
  // question at a time: a request that comes while the user is being asked waits for that answer
  // first (a user is never shown a stack of prompts). Any thread.
  MicrophoneStatus answer(uid_t user, const std::string& appId);
  // The settings pane's decision (raw status: authorized or denied only); whether it was stored.
  bool decide(uid_t user, const std::string& appId, int64_t raw);

 private:
  std::shared_ptr<ConsentAgent> agent_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::set<uid_t> asking_;  // users the agent is asking now
};

}  // namespace nv::privacy
