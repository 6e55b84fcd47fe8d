/*
 * Runs the jobs of the system and of logged-in users from one event loop. start sets up the
 * descriptors and loads plists, then run polls for signals, control clients, console changes, job
 * sockets and deadlines until it is told to stop. startJob records a pid, and reapChildren later
 * matches an exited child to it and lets jobExited restart or remove the job. Replies that depend
 * on an exit wait as descriptors in the job. Removal can destroy a Job at once, so the loop finds
 * jobs by domain and label.
 */
#include "Platform/Launchd/ServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/Console/console_user.h"
#include "Platform/Launchd/job_launch.h"
#include "Platform/Launchd/manager_job.h"
#include "Platform/Log/log.h"
#include "Platform/SysRoot/sysroot.h"
#include "Platform/Xpc/service_path.h"

namespace nv::launchd {

namespace {

// A client sends its one request as soon as it connects; one that stays silent is dropped soon,
// so idle connections cannot pile up. A request being answered later (bootout, kickstart -k)
// no longer counts as a client.
constexpr auto kClientTimeout = std::chrono::seconds(2);
constexpr size_t kMaxClients = 64;
// Each account gets a share; the last slots are root's alone, so no account can lock root out.
constexpr size_t kMaxClientsPerUid = 8;
constexpr size_t kRootReserved = 8;
constexpr auto kShutdownLimit = std::chrono::seconds(5);

// Ten digits are enough for a 32-bit uid and keep the later stoull from overflowing.
bool isDigits(std::string_view s) {
  return !s.empty() && s.size() <= 10 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const nv::log::Logger& managerLog() {
  static const nv::log::Logger* l = new nv::log::Logger("com.nuvro.launchd", "manager");
  return *l;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "last exit code = " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return "last terminating signal = " + std::string(strsignal(sig)) + ": " + std::to_string(sig);
  }
  return "last exit code = (unknown)";
}

ServiceManager::ServiceManager() = default;

// Stops the console watcher first, since its callback writes to consoleEventFd_, which is closed
// at the end. When start gives up because another manager answers, it has not yet opened
// controlFd_, so that manager's socket file is left in place.
ServiceManager::~ServiceManager() {
  if (console_) console_->stop();
  for (Client& c : clients_) ::close(c.fd);
  for (auto& [key, domain] : domains_) {
    for (auto& [label, job] : domain.jobs) closeSockets(*job);
  }
  if (controlFd_ >= 0) {
    ::close(controlFd_);
    ::unlink(controlSocketPath().c_str());
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (consoleEventFd_ >= 0) ::close(consoleEventFd_);
}

bool ServiceManager::start(std::string* error) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // The signals must be blocked for signalfd to receive them in place of their default action.
  // Threads made later, such as any the console watcher starts, inherit the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Processes a job leaves behind are re-parented here and reaped, not left to init.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  signalFd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  consoleEventFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (signalFd_ < 0 || consoleEventFd_ < 0) {
    *error = "cannot create the signal or event descriptors";
    return false;
  }

  std::string path = controlSocketPath().string();
  sockaddr_un addr{};
  // sun_path must also hold the terminating zero: on Linux it has 108 bytes, which leaves 107 for
  // the path.
  if (path.size() >= sizeof addr.sun_path) {
    *error = "control socket path too long: " + path;
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // A socket file that nobody answers on is stale; one that answers belongs to a running manager.
  int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (alive) {
      *error = "another service manager is running on " + path;
      return false;
    }
  }
  ::unlink(path.c_str());
  controlFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (controlFd_ < 0 || ::bind(controlFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(controlFd_, 64) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    return false;
  }

  // The callback captures the descriptor by value and just adds to its counter; the domains are
  // then changed by the loop, whatever thread the watcher calls from.
  int eventFd = consoleEventFd_;
  console_ =
      std::make_unique<nv::console::ConsoleWatcher>([eventFd](const std::optional<std::string>&) {
        uint64_t one = 1;
        (void)!::write(eventFd, &one, sizeof one);
      });
  if (!console_->start()) {
    *error = "cannot watch the console user";
    return false;
  }

  // The system domain must exist before the folder is loaded: loadPlist does not create domains
  // and answers kStatusNoDomain for a missing one.
  domains_[DomainKey{false, 0}].key = DomainKey{false, 0};
  loadFolder(DomainKey{false, 0}, "/Library/LaunchDaemons");
  loadRegistrations();
  // Called once directly, so a user who logged in before the start gets a GUI domain without
  // waiting for a change.
  onConsoleChange();
  managerLog().notice("service manager up on %{public}s", path);
  return true;
}

int ServiceManager::run() {
  while (!stopping_) pollOnce();

  // Shut down: every job gets SIGTERM, then SIGKILL when its time (at most kShutdownLimit) is up.
  auto limit = Clock::now() + kShutdownLimit;
  for (auto& [key, domain] : domains_) {
    for (auto& [label, job] : domain.jobs) {
      // With removing set, jobExited removes the job instead of restarting it; dropping startAt
      // keeps a pending start from firing during the shutdown.
      job->removing = true;
      job->startAt.reset();
      if (job->pid > 0) {
        stopJob(*job);
        // stopJob leaves killAt set, whether now or from an earlier stop. A job with a 20 s exit
        // timeout is cut to 5 s, one with 2 s keeps its 2 s.
        if (*job->killAt > limit) job->killAt = limit;
      }
    }
  }
  auto anyRunning = [&] {
    for (auto& [key, domain] : domains_) {
      for (auto& [label, job] : domain.jobs) {
        if (job->pid > 0) return true;
      }
    }
    return false;
  };
  // Just signals and timers are served from here on, so no new request or socket connection starts
  // a job. The 50 ms limit lets runTimers check the kill deadlines even when no child exits.
  while (anyRunning()) {
    pollfd pfd{signalFd_, POLLIN, 0};
    ::poll(&pfd, 1, 50);
    signalfd_siginfo info{};
    while (::read(signalFd_, &info, sizeof info) == sizeof info) {
    }
    reapChildren();
    runTimers();
  }
  for (auto& [key, domain] : domains_) {
    for (auto& [label, job] : domain.jobs) {
      closeSockets(*job);
      for (int fd : job->exitWaiters) reply(fd, kStatusOk);
      job->exitWaiters.clear();
    }
  }
  managerLog().notice("service manager stopped");
  return 0;
}

// ---- loop ----

ServiceManager::Clock::time_point ServiceManager::nextDeadline() const {
  auto next = Clock::time_point::max();
  for (const auto& [key, domain] : domains_) {
    for (const auto& [label, job] : domain.jobs) {
      if (job->startAt) next = std::min(next, *job->startAt);
      if (job->killAt) next = std::min(next, *job->killAt);
    }
  }
  for (const Client& c : clients_) next = std::min(next, c.deadline);
  return next;
}

void ServiceManager::pollOnce() {
  enum class Kind { Signal, Control, Console, Request, Socket };
  struct Source {
    Kind kind;
    int fd;
    DomainKey domain;
    // Kept as domain and label, not as a Job pointer, because an earlier event in the same pass
    // may destroy the job.
    std::string label;
  };
  std::vector<pollfd> fds;
  std::vector<Source> sources;
  auto add = [&](int fd, Source s) {
    fds.push_back(pollfd{fd, POLLIN, 0});
    sources.push_back(std::move(s));
  };
  add(signalFd_, {Kind::Signal, signalFd_, {}, {}});
  add(controlFd_, {Kind::Control, controlFd_, {}, {}});
  add(consoleEventFd_, {Kind::Console, consoleEventFd_, {}, {}});
  for (const Client& c : clients_) add(c.fd, {Kind::Request, c.fd, {}, {}});
  for (auto& [key, domain] : domains_) {
    for (auto& [label, job] : domain.jobs) {
      if (!job->armed()) continue;
      for (auto& [name, fd] : job->sockets) add(fd, {Kind::Socket, fd, key, label});
    }
  }
  int timeout = -1;
  auto deadline = nextDeadline();
  if (deadline != Clock::time_point::max()) {
    // Rounded up, so 0.4 ms left waits 1 ms instead of polling repeatedly with 0. A deadline
    // already past gives 0, and one over a minute away is cut to 60000 ms, after which the loop
    // works it out again.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
  }
  int n = ::poll(fds.data(), fds.size(), timeout);
  if (n < 0 && errno != EINTR) {
    managerLog().error("poll failed: %{public}s", std::strerror(errno));
    return;
  }
  for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    const Source& s = sources[i];
    switch (s.kind) {
      case Kind::Signal:
        onSignal();
        break;
      case Kind::Control:
        acceptClient();
        break;
      case Kind::Console:
        onConsoleChange();
        break;
      case Kind::Request: {
        auto it = std::find_if(clients_.begin(), clients_.end(),
                               [&](const Client& c) { return c.fd == s.fd; });
        if (it != clients_.end()) {
          // Copied and taken off the list before it is served: the request timeout no longer
          // applies, and the descriptor now belongs to whoever answers.
          Client c = *it;
          clients_.erase(it);
          serveClient(c);
        }
        break;
      }
      case Kind::Socket: {
        Job* job = findJob(s.domain, s.label);
        if (job == nullptr || !job->armed()) break;
        // A client is waiting in the backlog: start the job, which accepts it.
        auto now = Clock::now();
        // Too soon after the last start, the job is put off, not refused: with a throttle of 10 s
        // and a start at second 100, a client arriving at 104 waits in the backlog until 110.
        if (job->lastStart && now < *job->lastStart + job->spec.throttle) {
          job->startAt = *job->lastStart + job->spec.throttle;
        } else {
          std::string message;
          if (!startJob(*job, &message)) {
            managerLog().error("on-demand start of %{public}s failed: %{public}s", job->spec.label,
                               message);
            // The client is still in the backlog after a failure, so the next try is at least 1 s
            // away even when the throttle is 0.
            job->startAt = now + std::max<std::chrono::milliseconds>(job->spec.throttle,
                                                                     std::chrono::seconds(1));
          }
        }
        break;
      }
    }
  }
  runTimers();
}

// Accepts until the non-blocking socket has nobody waiting, since one poll event can stand for
// several clients. The uid is the one the kernel recorded for the connection, not something the
// client states.
void ServiceManager::acceptClient() {
  for (;;) {
    int fd = ::accept4(controlFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !admits(cred.uid)) {
      ::close(fd);
      continue;
    }
    clients_.push_back(Client{fd, cred.uid, Clock::now() + kClientTimeout});
  }
}

// Ordinary accounts are refused once 64 - 8 = 56 clients are open, or when the account itself has
// 8; root can use the places up to 64.
bool ServiceManager::admits(uid_t uid) const {
  if (clients_.size() >= kMaxClients) return false;
  if (uid == 0) return true;
  if (clients_.size() >= kMaxClients - kRootReserved) return false;
  return std::count_if(clients_.begin(), clients_.end(), [&](const Client& c) {
           return c.uid == uid;
         }) < static_cast<std::ptrdiff_t>(kMaxClientsPerUid);
}

void ServiceManager::serveClient(Client client) {
  std::string buffer(kMaxMessage, '\0');
  ssize_t got = ::recv(client.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (got <= 0) {
    ::close(client.fd);
    return;
  }
  std::optional<std::vector<std::string>> argv =
      decodeRequest(std::string_view(buffer.data(), static_cast<size_t>(got)));
  if (!argv || argv->empty()) {
    reply(client.fd, kStatusUsage, {}, "Unrecognized request.\n");
    return;
  }
  dispatch(client.fd, client.uid, *argv);
}

void ServiceManager::onSignal() {
  signalfd_siginfo info{};
  while (::read(signalFd_, &info, sizeof info) == sizeof info) {
    if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) stopping_ = true;
  }
  reapChildren();
}

// Collects exited children until none is left, because one SIGCHLD can stand for several exits. A
// pid that matches no job, such as an adopted leftover process, needs just the reaping. jobExited
// runs after the search, as it may erase the job from the map being walked.
void ServiceManager::reapChildren() {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    Job* found = nullptr;
    for (auto& [key, domain] : domains_) {
      for (auto& [label, job] : domain.jobs) {
        if (job->pid == pid) found = job.get();
      }
    }
    if (found != nullptr) jobExited(*found, status);
  }
}

void ServiceManager::runTimers() {
  auto now = Clock::now();
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (now >= it->deadline) {
      ::close(it->fd);
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
  // Due starts are collected during the walk and run after it, with the job looked up again by
  // name, so starting does not depend on iterators into the maps.
  std::vector<std::pair<DomainKey, std::string>> due;
  for (auto& [key, domain] : domains_) {
    for (auto& [label, job] : domain.jobs) {
      if (job->killAt && now >= *job->killAt && job->pid > 0) {
        managerLog().notice("%{public}s did not exit in time; killing pid %d", label, job->pid);
        ::kill(-job->pid, SIGKILL);
        ::kill(job->pid, SIGKILL);
        job->killAt.reset();
      }
      if (job->startAt && now >= *job->startAt) due.emplace_back(key, label);
    }
  }
  for (auto& [key, label] : due) {
    Job* job = findJob(key, label);
    if (job == nullptr || job->removing || job->pid > 0) continue;
    job->startAt.reset();
    std::string message;
    if (!startJob(*job, &message)) {
      managerLog().error("start of %{public}s failed: %{public}s", label, message);
      if (job->spec.keepAlive || !job->sockets.empty()) scheduleStart(*job);
    }
  }
}

// Reading resets the eventfd counter, so several changes since the last pass are handled as one,
// by the user at this moment. A logout unloads nothing here: the user's domain stays, and at the
// next login finding it ends the method before the agents are loaded again.
void ServiceManager::onConsoleChange() {
  uint64_t count = 0;
  (void)!::read(consoleEventFd_, &count, sizeof count);
  std::optional<nv::console::ConsoleUser> user = nv::console::consoleUser();
  if (!user) return;
  if (findDomain(DomainKey{true, user->uid}) != nullptr) return;
  // First login of this user: make the GUI domain and load the launch agents into it.
  ensureGuiDomain(user->uid);
  loadFolder(DomainKey{true, user->uid}, "/Library/LaunchAgents");
}

// ---- domains and jobs ----

std::optional<ServiceManager::Target> ServiceManager::parseTarget(const std::string& text) {
  // "gui/501/com.a" gives the GUI domain of user 501 and the label com.a, and "system" alone gives
  // the system domain with an empty label; "systemx", "gui/501/" and "system/a/b" are refused.
  Target t;
  std::string_view rest = text;
  if (rest.substr(0, 6) == "system") {
    rest.remove_prefix(6);
  } else if (rest.substr(0, 4) == "gui/") {
    rest.remove_prefix(4);
    size_t slash = rest.find('/');
    std::string_view uid = rest.substr(0, slash);
    if (!isDigits(uid)) return std::nullopt;
    unsigned long long v = std::stoull(std::string(uid));
    if (v > 0xfffffffeULL) return std::nullopt;
    t.domain = DomainKey{true, static_cast<uid_t>(v)};
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else {
    return std::nullopt;
  }
  if (rest.empty()) return t;
  if (rest.front() != '/' || rest.size() < 2) return std::nullopt;
  rest.remove_prefix(1);
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  t.label = std::string(rest);
  return t;
}

std::string ServiceManager::domainName(const DomainKey& key) {
  return key.gui ? "gui/" + std::to_string(key.uid) : std::string("system");
}

// Root may change every domain, an ordinary caller just its own GUI domain: uid 1000 may change
// gui/1000 but neither gui/1001 nor system.
bool ServiceManager::mayChange(uid_t caller, const DomainKey& domain) {
  if (caller == 0) return true;
  return domain.gui && domain.uid == caller;
}

ServiceManager::Domain* ServiceManager::findDomain(const DomainKey& key) {
  auto it = domains_.find(key);
  return it == domains_.end() ? nullptr : &it->second;
}

ServiceManager::Job* ServiceManager::findJob(const DomainKey& key, const std::string& label) {
  Domain* d = findDomain(key);
  if (d == nullptr) return nullptr;
  auto it = d->jobs.find(label);
  return it == d->jobs.end() ? nullptr : it->second.get();
}

ServiceManager::Domain& ServiceManager::ensureGuiDomain(uid_t uid) {
  Domain& d = domains_[DomainKey{true, uid}];
  d.key = DomainKey{true, uid};
  return d;
}

// Loads plists in name order, since directory order is not defined; of two files with the same
// label the first by name wins, as loadPlist refuses the second. A missing folder sets ec and
// loads nothing, and one refused file does not stop the rest.
void ServiceManager::loadFolder(const DomainKey& key, const std::string& systemFolder) {
  std::filesystem::path folder = nv::sysroot::resolve(systemFolder);
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".plist") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::string message;
    int status = loadPlist(key, f.string(), true, &message);
    if (status != kStatusOk) {
      managerLog().error("%{public}s: not loaded into %{public}s: %{public}s", f.string(),
                         domainName(key), message);
    }
  }
}

// Adds one job to an existing domain. The job enters the map only after its checks have passed and
// its sockets are open, so a refused plist leaves the loaded jobs alone. A spec passed in prepared
// skips the file, ownership and program checks, which sit in the branch for a missing spec.
int ServiceManager::loadPlist(const DomainKey& key, const std::string& path, bool checkOwner,
                              std::string* message, std::optional<JobSpec> prepared) {
  Domain* domain = findDomain(key);
  if (domain == nullptr) {
    *message = "Domain does not support specified action";
    return kStatusNoDomain;
  }
  std::optional<JobSpec> spec = std::move(prepared);
  if (!spec) {
    std::string file = resolveExisting(path);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      *message = std::string(std::strerror(errno));
      return kStatusNoSuchFile;
    }
    if (checkOwner) {
      // For gui/1000 the file may belong to root or to uid 1000, in the system domain to root
      // alone. Mode 0644 passes; 0664 does not, as the group could rewrite the file.
      bool ownerOk = st.st_uid == 0 || (key.gui && st.st_uid == key.uid);
      if (!ownerOk || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *message = "Path had bad ownership/permissions";
        return kStatusBadOwnership;
      }
    }
    std::string parseError;
    spec = loadJobSpec(file, &parseError);
    if (!spec) {
      *message = "Invalid property list: " + parseError;
      return kStatusInvalid;
    }
    // A system job that runs as root runs its program as root: that program must be root's alone
    // too. (A program missing now is refused when the job starts; every start checks again.)
    const bool asRoot = !key.gui && (spec->userName.empty() || spec->userName == "root");
    const std::string program = resolveExisting(spec->executable());
    std::error_code ec;
    if (checkOwner && asRoot && std::filesystem::exists(program, ec) &&
        !writableOnlyByRoot(program)) {
      *message = "Path had bad ownership/permissions";
      return kStatusBadOwnership;
    }
  }
  if (domain->jobs.count(spec->label) != 0) {
    *message = "Input/output error (service already loaded: " + spec->label + ")";
    return kStatusIoError;
  }
  // A name held by another job must be refused before openSockets, which unlinks whatever is at
  // the service path and would cut that job off from new clients.
  for (const auto& [label, other] : domain->jobs) {
    for (const std::string& name : spec->machServices) {
      if (std::find(other->spec.machServices.begin(), other->spec.machServices.end(), name) !=
          other->spec.machServices.end()) {
        *message = "Input/output error (Mach service " + name + " belongs to " + label + ")";
        return kStatusIoError;
      }
    }
  }
  auto job = std::make_unique<Job>();
  job->spec = std::move(*spec);
  job->domain = key;
  if (!openSockets(*job, message)) {
    closeSockets(*job);
    return kStatusIoError;
  }
  // The Job lives on the heap, so ref stays valid after its owning pointer moves into the map.
  Job& ref = *job;
  domain->jobs[ref.spec.label] = std::move(job);
  managerLog().notice("loaded %{public}s into %{public}s", ref.spec.label, domainName(key));
  if (ref.spec.runAtLoad || ref.spec.keepAlive) {
    std::string startError;
    if (!startJob(ref, &startError)) {
      managerLog().error("start of %{public}s failed: %{public}s", ref.spec.label, startError);
      if (ref.spec.keepAlive) scheduleStart(ref);
    }
  }
  return kStatusOk;
}

// Listens on one socket per Mach service before the job runs, so early clients wait in the
// backlog. On failure it returns midway, and what it opened stays in the job for closeSockets.
bool ServiceManager::openSockets(Job& job, std::string* message) {
  nv::xpc::Domain domain =
      job.domain.gui ? nv::xpc::Domain::gui(job.domain.uid) : nv::xpc::Domain::system();
  for (const std::string& name : job.spec.machServices) {
    std::filesystem::path path = nv::xpc::servicePath(name, domain);
    sockaddr_un addr{};
    if (path.empty() || path.string().size() >= sizeof addr.sun_path) {
      *message = "bad Mach service path for " + name;
      return false;
    }
    std::error_code ec;
    std::filesystem::path dir = path.parent_path();
    std::filesystem::create_directories(dir, ec);
    // The folders are root's, so no user can put a socket of their own in a system service's
    // place; a GUI domain's own folder belongs to its user, whose processes may bind there.
    for (std::filesystem::path d = dir; d != nv::sysroot::resolve("/var/run");
         d = d.parent_path()) {
      if (d.empty() || d == d.root_path()) break;
      uid_t owner = job.domain.gui && d == dir ? job.domain.uid : 0;
      (void)!::chown(d.c_str(), owner, static_cast<gid_t>(-1));
      ::chmod(d.c_str(), 0755);
    }
    ::unlink(path.c_str());
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.string().size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *message = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    // Recorded before bind so that closeSockets closes it on failure; the path is added after
    // bind, so closeSockets does not unlink a file this job failed to create.
    job.sockets.emplace_back(name, fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      *message = "bind " + path.string() + ": " + std::strerror(errno);
      return false;
    }
    job.socketPaths.push_back(path.string());
    // System services are reachable by every user (they check their peers themselves); a GUI
    // domain's services only by that user.
    if (job.domain.gui) {
      (void)!::chown(path.c_str(), job.domain.uid, static_cast<gid_t>(-1));
      ::chmod(path.c_str(), 0600);
    } else {
      ::chmod(path.c_str(), 0666);
    }
    if (::listen(fd, 128) != 0) {
      *message = std::string("listen: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

void ServiceManager::closeSockets(Job& job) {
  for (auto& [name, fd] : job.sockets) ::close(fd);
  for (const std::string& p : job.socketPaths) ::unlink(p.c_str());
  job.sockets.clear();
  job.socketPaths.clear();
}

bool ServiceManager::startJob(Job& job, std::string* message) {
  // Set before anything can fail, so failed attempts count toward the throttle too.
  job.lastStart = Clock::now();
  LaunchPlan plan;
  if (!prepareLaunch(job.spec, job.domain.gui, job.domain.uid, job.sockets, &plan, message))
    return false;
  pid_t pid = spawnJob(plan);
  if (plan.programFd >= 0) ::close(plan.programFd);
  if (pid < 0) {
    *message = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  job.pid = pid;
  job.runs += 1;
  managerLog().notice("started %{public}s/%{public}s pid %d", domainName(job.domain),
                      job.spec.label, pid);
  return true;
}

// Asks the job to end and sets the time at which runTimers kills it. A killAt already set means a
// stop is under way, so a repeated call neither signals again nor extends the deadline.
void ServiceManager::stopJob(Job& job) {
  if (job.pid <= 0 || job.killAt) return;
  ::kill(job.pid, SIGTERM);
  job.killAt = Clock::now() + job.spec.exitTimeout;
}

void ServiceManager::scheduleStart(Job& job) {
  auto now = Clock::now();
  // With a 10 s throttle, a job last started 3 s ago may start in 7 s, and one started 30 s ago
  // may start now.
  auto earliest = job.lastStart ? *job.lastStart + job.spec.throttle : now;
  // A job that fails before it even starts must not spin: at least the throttle from now.
  job.startAt = std::max(now, earliest);
}

// Settles a job whose process has been reaped: removal comes first, then a requested restart, then
// keepAlive. The group is signalled while job.pid still holds its number, and killAt is cleared so
// the old deadline cannot hit the next process. finishRemoval destroys the job, hence the
// immediate return after it.
void ServiceManager::jobExited(Job& job, int status) {
  // Like launchd, end what the job left running in its process group.
  ::kill(-job.pid, SIGTERM);
  job.pid = 0;
  job.lastExit = status;
  job.killAt.reset();
  managerLog().notice("%{public}s exited (%{public}s)", job.spec.label, exitText(status));
  if (job.removing) {
    finishRemoval(job);
    return;
  }
  // A requested restart does not wait for the throttle, and the waiting clients learn its outcome.
  // If it fails, the method goes on, so a keepAlive job is still scheduled.
  if (job.restartAfterExit) {
    job.restartAfterExit = false;
    std::string message;
    bool ok = startJob(job, &message);
    for (auto& [fd, printPid] : job.startWaiters) {
      if (ok) {
        reply(fd, kStatusOk,
              printPid ? "service spawned with pid: " + std::to_string(job.pid) + "\n" : "");
      } else {
        reply(fd, kStatusIoError, {}, "Kickstart failed: " + message + "\n");
      }
    }
    job.startWaiters.clear();
    if (ok) return;
  }
  if (job.spec.keepAlive) scheduleStart(job);
  // A job with Mach services is armed again by the loop (Job::armed).
}

// Removes the job at once when it has no process, else after it exits. Unless negative, replyFd is
// kept in the job and answered when the removal is finished. The job may be gone on return, so the
// caller must not use it again.
void ServiceManager::unloadJob(Job& job, int replyFd) {
  job.removing = true;
  job.startAt.reset();
  job.restartAfterExit = false;
  if (replyFd >= 0) job.exitWaiters.push_back(replyFd);
  if (job.pid > 0) {
    stopJob(job);
  } else {
    finishRemoval(job);
  }
}

// Last step of a removal, run when the job has no process: clients waiting for the exit get
// success, those waiting for a start get an error. The erase must stay last because it frees the
// job.
void ServiceManager::finishRemoval(Job& job) {
  closeSockets(job);
  for (int fd : job.exitWaiters) reply(fd, kStatusOk);
  for (auto& [fd, printPid] : job.startWaiters)
    reply(fd, kStatusNotFound, {}, "Kickstart failed: service removed\n");
  managerLog().notice("removed %{public}s from %{public}s", job.spec.label, domainName(job.domain));
  Domain* d = findDomain(job.domain);
  if (d != nullptr) d->jobs.erase(job.spec.label);  // job is gone from here on
}

// Sends the reply and closes fd, which must not be used afterwards. The send does not block: a
// client that is gone or not reading loses its reply and cannot hold up the loop.
void ServiceManager::reply(int fd, int status, std::string out, std::string err) {
  Reply r;
  r.status = status;
  r.out = std::move(out);
  r.err = std::move(err);
  std::string msg = encodeReply(r);
  if (msg.size() > kMaxMessage) {
    // An oversized reply keeps its status and loses its text, so the client still learns the
    // outcome.
    r.out.clear();
    r.err = "reply too long\n";
    msg = encodeReply(r);
  }
  (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

}  // namespace nv::launchd
