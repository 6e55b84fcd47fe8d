// The service manager (the launchd of this system), run as root by nuvro-launchd.
//
// Data flow: one thread runs a poll loop over the control socket, the clients' connections, a
// signalfd (SIGCHLD, SIGTERM, SIGINT), the listening sockets of on-demand jobs and an eventfd fed
// by the console watcher. Commands come from launchctl and the app-service client as launchctl
// command lines; the caller's uid comes from SO_PEERCRED. Connections are capped per uid with slots
// kept for root, and one that sends nothing within a short deadline is dropped. Jobs live in
// domains: "system" (loaded at start from <sysroot>/Library/LaunchDaemons and from the app-service
// registrations) and "gui/<uid>" (made when that user first comes to the console, and loaded then
// from <sysroot>/Library/LaunchAgents; it stays until the manager ends).
//
// Job rules: RunAtLoad or KeepAlive start a job when it is loaded; KeepAlive starts it again after
// every exit, no sooner than ThrottleInterval after its previous start. For each MachServices name
// the manager binds the socket (nv::xpc::servicePath) and, while the job is not running, watches
// it: a pending connection starts the job (throttled the same way), which inherits the listening
// descriptors through NUVRO_XPC_SOCKETS. Bootout sends SIGTERM, then SIGKILL after ExitTimeOut, and
// answers once the job is gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Console/ConsoleWatcher.h"
#include "Platform/Launchd/control_protocol.h"
#include "Platform/Launchd/job_definition.h"

namespace nv::launchd {

class ServiceManager {
 public:
  using Clock = std::chrono::steady_clock;

  ServiceManager();
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Blocks SIGCHLD, SIGTERM and SIGINT in the calling thread (call it before any other thread
  // exists), binds the control socket, starts the console watcher and loads the system domain and
  // the console user's GUI domain. false with *error set when the socket cannot be bound or
  // another manager already answers on it. Main thread.
  bool start(std::string* error);

  // Serves until SIGTERM or SIGINT, then stops every job (SIGTERM, SIGKILL after at most
  // ExitTimeOut) and removes its sockets. Returns the process exit status (0). Main thread.
  int run();

 private:
  struct Job;
  struct DomainKey {
    bool gui = false;
    uid_t uid = 0;
    bool operator<(const DomainKey& o) const { return gui != o.gui ? gui < o.gui : uid < o.uid; }
    bool operator==(const DomainKey& o) const = default;
  };
  struct Domain {
    DomainKey key;
    std::map<std::string, std::unique_ptr<Job>> jobs;
  };
  struct Target {
    DomainKey domain;
    std::string label;  // empty: the domain itself
  };
  struct Client {
    int fd = -1;
    uid_t uid = 0;
    Clock::time_point deadline;
  };
  struct Registration {
    std::string plist;
    std::string bundle;
    std::set<uid_t> claims;  // the accounts that registered it; the job stays while any does
    bool approved = true;
  };

  // Loop.
  void pollOnce();
  void acceptClient();
  bool admits(uid_t uid) const;  // a new control connection of uid fits its share
  void serveClient(Client client);
  void onSignal();
  void onConsoleChange();
  void reapChildren();
  void runTimers();
  Clock::time_point nextDeadline() const;

  // Commands; each replies to fd now, or keeps it to reply later.
  void dispatch(int fd, uid_t uid, const std::vector<std::string>& argv);
  void cmdBootstrap(int fd, uid_t uid, const std::vector<std::string>& argv);
  void cmdBootout(int fd, uid_t uid, const std::vector<std::string>& argv);
  void cmdPrint(int fd, const std::vector<std::string>& argv);
  void cmdKickstart(int fd, uid_t uid, const std::vector<std::string>& argv);
  void cmdAppService(int fd, uid_t uid, const std::vector<std::string>& argv);
  void reply(int fd, int status, std::string out = {}, std::string err = {});

  // Domains and jobs.
  static std::optional<Target> parseTarget(const std::string& text);
  static std::string domainName(const DomainKey& key);
  static bool mayChange(uid_t caller, const DomainKey& domain);
  Domain* findDomain(const DomainKey& key);
  Job* findJob(const DomainKey& key, const std::string& label);
  Domain& ensureGuiDomain(uid_t uid);
  // Loads one plist file into a domain. Returns a status; *message explains a failure.
  int loadPlist(const DomainKey& key, const std::string& path, bool checkOwner,
                std::string* message, std::optional<JobSpec> prepared = std::nullopt);
  void loadFolder(const DomainKey& key, const std::string& systemFolder);
  bool openSockets(Job& job, std::string* message);
  void closeSockets(Job& job);
  bool startJob(Job& job, std::string* message);
  void stopJob(Job& job);                 // SIGTERM now, SIGKILL at ExitTimeOut
  void unloadJob(Job& job, int replyFd);  // bootout; replies when gone
  void finishRemoval(Job& job);
  void scheduleStart(Job& job);
  void jobExited(Job& job, int status);
  std::string describe(const Job& job) const;

  // App-service registrations, kept in <sysroot>/var/db/nuvro-launchd/registrations.plist.
  void loadRegistrations();
  bool saveRegistrations();
  std::optional<JobSpec> registeredSpec(const Registration& r, int* status,
                                        std::string* message) const;

  int controlFd_ = -1;
  int signalFd_ = -1;
  int consoleEventFd_ = -1;
  bool stopping_ = false;
  std::map<DomainKey, Domain> domains_;
  std::vector<Client> clients_;
  std::map<std::string, Registration> registrations_;  // by label
  std::unique_ptr<nv::console::ConsoleWatcher> console_;
};

}  // namespace nv::launchd
