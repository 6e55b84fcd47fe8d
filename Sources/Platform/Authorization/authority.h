// The authority: the state of the authorization service (root). It keeps the rights database
// (<sysroot>/var/db/nuvro-authorization/rights.plist, in a folder only root can enter, written
// only here) and the sessions in memory, keyed by their 32-byte external form. A client is one
// connection: its uid comes from the kernel (the connection's audit token), and the references it
// holds are handles valid on that connection only; when it closes, its references go, and a
// session goes with its last reference. Rule evaluation is described in authorization.h.
//
// Thread contract: every member may be called from any thread at once (one mutex guards the
// state); a call that asks the agent waits for it without holding the mutex.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/Authorization/authorization.h"
#include "Platform/Dispatch/Clock.h"

namespace nv::authorization {

// What the agent answered: allow (with the user who authenticated), deny or cancel.
struct AgentAnswer {
  enum class Result { Allow, Deny, Cancel };
  Result result = Result::Cancel;
  std::string user;
};

// What the agent is asked.
struct AgentRequest {
  std::string right;
  std::string prompt;      // the description stored with the right
  std::string group;       // the group whose member must authenticate
  std::string requester;   // user name of the session's owner
  uid_t requesterUid = 0;
};

using Agent = std::function<AgentAnswer(const AgentRequest&)>;

class Authority {
 public:
  // What one caller can make the service keep or do: references held by one connection,
  // sessions owned by one user (root has no cap), and one agent question per user at a time (a
  // second one while the first is asked is refused with kStatusCanceled, so a user is never shown
  // a stack of prompts). Over a cap, create and fromExternal give kStatusInternal.
  static constexpr size_t kMaxReferencesPerClient = 64;
  static constexpr size_t kMaxSessionsPerUid = 256;

  // `clock` times the grants (a rule's "timeout"); it must outlive the authority.
  Authority(std::filesystem::path databaseFile, Agent agent,
            nv::dispatch::Clock& clock = nv::dispatch::systemClock());

  // <sysroot>/var/db/nuvro-authorization/rights.plist
  static std::filesystem::path defaultDatabaseFile();

  // A connected client; the handle table of its references.
  struct Client {
    uid_t uid = 0;
    std::map<uint64_t, std::string> handles;  // handle -> session key
    uint64_t next = 1;
  };

  OSStatus create(Client& client, uint64_t* handle);
  OSStatus fromExternal(Client& client, const ExternalForm& form, uint64_t* handle);
  OSStatus copyRights(Client& client, uint64_t handle, const std::vector<std::string>& rights,
                      uint32_t flags, std::vector<std::string>* granted);
  OSStatus externalize(const Client& client, uint64_t handle, ExternalForm* form);
  OSStatus free(Client& client, uint64_t handle, uint32_t flags);
  // Releases every reference of a client that went away.
  void disconnect(Client& client);

  OSStatus rightSet(const Client& client, const std::string& right, const Rule& rule,
                    const std::string& description);
  OSStatus rightGet(const std::string& right, Rule* rule);
  OSStatus rightRemove(const Client& client, const std::string& right);
  OSStatus check(const Client& client, const ExternalForm& form, const std::string& right,
                 uid_t forUser);

 private:
  struct Grant {
    nv::dispatch::Duration expires{};
    bool forever = false;
  };
  struct Session {
    uid_t owner = 0;
    int references = 0;
    std::map<std::string, Grant> grants;
  };
  struct Entry {
    Rule rule;
    std::string description;
  };

  bool live(const Grant& grant) const;
  // The grant a rule gives from now on; nothing held when its timeout is 0.
  std::optional<Grant> grantFor(const Rule& rule) const;
  OSStatus obtain(const Client& client, const std::string& key, const std::string& right,
                  uint32_t flags);
  void load();
  bool save();
  void release(const std::string& key);

  std::filesystem::path file_;
  Agent agent_;
  nv::dispatch::Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, Session> sessions_;  // key: the form's bytes
  std::map<uid_t, size_t> sessionsOf_;       // sessions per owner
  std::set<uid_t> asking_;                   // owners the agent is asking for now
  std::map<std::string, Entry> rights_;
};

}  // namespace nv::authorization
