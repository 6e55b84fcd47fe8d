// The commands of the service manager: launchctl's bootstrap, bootout, print and kickstart, and the
// app-service registration requests ("sm-status", "sm-register", "sm-unregister", "sm-approve").
// Each runs on the manager's loop thread and replies at once or, for a job that must exit first,
// once it has.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>

#include "Platform/Launchd/AppService.h"
#include "Platform/Launchd/embedded_info_plist.h"
#include "Platform/Launchd/job_launch.h"
#include "Platform/Launchd/manager_job.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::launchd {
namespace {

// Compares whole path components, so "/a/bc/x" is not inside "/a/b", and a folder is not inside
// itself. The test is purely textual: links and ".." must be resolved beforehand for the answer to
// hold on disk.
bool isInside(const std::filesystem::path& child, const std::filesystem::path& folder) {
  auto c = child.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++c) {
    if (c == child.end() || *c != *f) return false;
  }
  return c != child.end();
}

// weakly_canonical resolves links in the part of the path that exists and keeps the rest, so a
// plist that has since been deleted still yields a path that can be compared with the stored one.
// On an error the argument comes back unchanged.
std::filesystem::path canonicalOrAsIs(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(resolveExisting(path), ec);
  return ec ? std::filesystem::path(path) : p;
}

std::filesystem::path registrationsFile() {
  return nv::sysroot::resolve("/var/db/nuvro-launchd/registrations.plist");
}

}  // namespace

// Needs a non-empty argv. Each handler takes over fd: it either replies on it or passes it on to
// be answered later, so nothing may reply after a handler returns. uid is the requester's, which
// the commands that change something check for themselves.
void ServiceManager::dispatch(int fd, uid_t uid, const std::vector<std::string>& argv) {
  const std::string& cmd = argv[0];
  if (cmd == "bootstrap") return cmdBootstrap(fd, uid, argv);
  if (cmd == "bootout") return cmdBootout(fd, uid, argv);
  if (cmd == "print") return cmdPrint(fd, argv);
  if (cmd == "kickstart") return cmdKickstart(fd, uid, argv);
  if (cmd.rfind("sm-", 0) == 0) return cmdAppService(fd, uid, argv);
  reply(fd, kStatusUsage, {}, "Unrecognized subcommand: " + cmd + "\n");
}

void ServiceManager::cmdBootstrap(int fd, uid_t uid, const std::vector<std::string>& argv) {
  if (argv.size() < 3)
    return reply(fd, kStatusUsage, {}, "Usage: launchctl bootstrap <domain-target> <path> ...\n");
  std::optional<Target> t = parseTarget(argv[1]);
  // Bootstrap addresses a whole domain, so a target that also names a service is refused.
  if (!t || !t->label.empty())
    return reply(fd, kStatusInvalid, {}, "Bootstrap failed: 22: Invalid argument\n");
  if (!mayChange(uid, t->domain))
    return reply(fd, kStatusNotPermitted, {}, "Bootstrap failed: 1: Operation not permitted\n");
  if (findDomain(t->domain) == nullptr) {
    return reply(fd, kStatusNoDomain, {},
                 "Bootstrap failed: 125: Domain does not support specified action\n");
  }
  // Plists load in the order given and the first failure ends the request. With a, b and c where b
  // fails, a stays loaded, c is not tried, and the reply speaks only of b.
  for (size_t i = 2; i < argv.size(); ++i) {
    std::string message;
    int status = loadPlist(t->domain, argv[i], true, &message);
    if (status != kStatusOk) {
      return reply(fd, status, {},
                   "Bootstrap failed: " + std::to_string(status) + ": " + message + "\n");
    }
  }
  reply(fd, kStatusOk);
}

void ServiceManager::cmdBootout(int fd, uid_t uid, const std::vector<std::string>& argv) {
  if (argv.size() < 2 || argv.size() > 3) {
    return reply(fd, kStatusUsage, {},
                 "Usage: launchctl bootout <service-target> | <domain-target> <path>\n");
  }
  std::optional<Target> t = parseTarget(argv[1]);
  // Accepts exactly two shapes: a service target alone, or a domain target with a path. A domain
  // alone (empty label, two arguments) and a service target with a path (label, three arguments)
  // both make the two sides equal and are refused.
  if (!t || (t->label.empty() == (argv.size() == 2))) {
    return reply(fd, kStatusInvalid, {}, "Boot-out failed: 22: Invalid argument\n");
  }
  if (!mayChange(uid, t->domain))
    return reply(fd, kStatusNotPermitted, {}, "Boot-out failed: 1: Operation not permitted\n");
  std::string label = t->label;
  // The file serves only to learn the label. The job is then looked up by that label, so the plist
  // must still be readable even though the job is already loaded.
  if (label.empty()) {
    std::string error;
    std::optional<JobSpec> spec = loadJobSpec(resolveExisting(argv[2]), &error);
    if (!spec) return reply(fd, kStatusNoSuchFile, {}, "Boot-out failed: 2: " + error + "\n");
    label = spec->label;
  }
  Job* job = findJob(t->domain, label);
  // A job already on its way out counts as gone, so a second bootout gets 113 instead of waiting
  // for the first one's exit.
  if (job == nullptr || job->removing) {
    return reply(fd, kStatusNotFound, {},
                 "Boot-out failed: 113: Could not find specified service\n");
  }
  unloadJob(*job, fd);  // replies once the job is gone
}

void ServiceManager::cmdPrint(int fd, const std::vector<std::string>& argv) {
  if (argv.size() != 2)
    return reply(fd, kStatusUsage, {},
                 "Usage: launchctl print <domain-target> | <service-target>\n");
  std::optional<Target> t = parseTarget(argv[1]);
  if (!t) return reply(fd, kStatusInvalid, {}, "Unrecognized target specifier.\n");
  Domain* d = findDomain(t->domain);
  if (d == nullptr)
    return reply(fd, kStatusNotFound, {},
                 "Could not find domain for " + domainName(t->domain) + "\n");
  if (t->label.empty()) {
    std::string out = domainName(t->domain) + " = {\n\tservices = {\n";
    for (const auto& [label, job] : d->jobs) {
      out += "\t\t" + std::to_string(job->pid) + "\t-\t" + label + "\n";
    }
    out += "\t}\n}\n";
    return reply(fd, kStatusOk, out);
  }
  // Unlike bootout and kickstart, this does not test removing, so a job that is still shutting
  // down can be printed.
  Job* job = findJob(t->domain, t->label);
  if (job == nullptr) {
    return reply(fd, kStatusNotFound, {},
                 "Could not find service \"" + t->label + "\" in domain for " +
                     domainName(t->domain) + "\n");
  }
  reply(fd, kStatusOk, describe(*job));
}

// Builds the text for one service from the job's present state without changing it. Lines that do
// not apply, such as pid, keepalive and endpoints, are left out rather than printed empty.
std::string ServiceManager::describe(const Job& job) const {
  std::string out = domainName(job.domain) + "/" + job.spec.label + " = {\n";
  out += "\tactive count = " + std::to_string(job.pid > 0 ? 1 : 0) + "\n";
  out += "\tpath = " + job.spec.plistPath.string() + "\n";
  out += std::string("\ttype = ") + (job.domain.gui ? "LaunchAgent" : "LaunchDaemon") + "\n";
  // A live process wins over everything else. Without one, a job that has sockets is "waiting" and
  // a job without them is "not running".
  out += std::string("\tstate = ") +
         (job.pid > 0           ? "running"
          : job.sockets.empty() ? "not running"
                                : "waiting") +
         "\n";
  out += "\tprogram = " + resolveExisting(job.spec.executable()) + "\n";
  out += "\targuments = {\n";
  for (const std::string& a : job.spec.arguments) out += "\t\t" + a + "\n";
  out += "\t}\n";
  if (job.pid > 0) out += "\tpid = " + std::to_string(job.pid) + "\n";
  out += "\truns = " + std::to_string(job.runs) + "\n";
  // The fallback carries its own "last exit code" wording, so exitText has to supply the complete
  // line as well, not just a number.
  out += "\t" +
         (job.lastExit ? exitText(*job.lastExit) : std::string("last exit code = (never exited)")) +
         "\n";
  if (job.spec.keepAlive) out += "\tkeepalive = 1\n";
  if (!job.sockets.empty()) {
    out += "\tendpoints = {\n";
    // sockets and socketPaths are matched by index. The bound check lets an endpoint without a
    // recorded path print without its port line.
    for (size_t i = 0; i < job.sockets.size(); ++i) {
      out += "\t\t\"" + job.sockets[i].first + "\" = {\n";
      if (i < job.socketPaths.size()) out += "\t\t\tport = " + job.socketPaths[i] + "\n";
      out += "\t\t\tactive = " + std::to_string(job.pid > 0 ? 1 : 0) + "\n\t\t}\n";
    }
    out += "\t}\n";
  }
  out += "}\n";
  return out;
}

void ServiceManager::cmdKickstart(int fd, uid_t uid, const std::vector<std::string>& argv) {
  bool kill = false;
  bool printPid = false;
  std::string target;
  // Options and the target may come in any order, as in "-p system/x -k". A second target, an
  // empty argument or an unknown option ends in the usage text.
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "-k") {
      kill = true;
    } else if (argv[i] == "-p") {
      printPid = true;
    } else if (target.empty() && !argv[i].empty() && argv[i][0] != '-') {
      target = argv[i];
    } else {
      return reply(fd, kStatusUsage, {}, "Usage: launchctl kickstart [-k] [-p] <service-target>\n");
    }
  }
  std::optional<Target> t = parseTarget(target);
  if (!t || t->label.empty())
    return reply(fd, kStatusInvalid, {}, "Unrecognized target specifier.\n");
  if (!mayChange(uid, t->domain))
    return reply(fd, kStatusNotPermitted, {}, "Kickstart failed: 1: Operation not permitted\n");
  Job* job = findJob(t->domain, t->label);
  if (job == nullptr || job->removing) {
    return reply(fd, kStatusNotFound, {},
                 "Kickstart failed: 113: Could not find specified service\n");
  }
  if (job->pid > 0) {
    // Without -k a running job is left alone and the request succeeds, reporting the current pid
    // if -p asked for it.
    if (!kill) {
      return reply(fd, kStatusOk,
                   printPid ? "service spawned with pid: " + std::to_string(job->pid) + "\n" : "");
    }
    // Both the restart flag and the waiter are recorded before stopJob, so they are in place
    // whenever the exit is handled. From here fd belongs to startWaiters and must not be answered
    // in this function.
    job->restartAfterExit = true;
    job->startWaiters.emplace_back(fd, printPid);
    stopJob(*job);  // replies when the new instance is up
    return;
  }
  // The start happens now, so startAt is cleared first. If it fails, a keepAlive job goes back to
  // scheduleStart and is tried again, although this request is already told of the failure.
  job->startAt.reset();
  std::string message;
  if (!startJob(*job, &message)) {
    if (job->spec.keepAlive) scheduleStart(*job);
    return reply(fd, kStatusIoError, {}, "Kickstart failed: 5: " + message + "\n");
  }
  reply(fd, kStatusOk,
        printPid ? "service spawned with pid: " + std::to_string(job->pid) + "\n" : "");
}

// ---- app-service registrations ----

void ServiceManager::cmdAppService(int fd, uid_t uid, const std::vector<std::string>& argv) {
  // Handles the registration requests, which concern the system domain only. registrations_ maps a
  // job's label to its plist, bundle, claiming users and approval; it is saved before a job is
  // loaded or unloaded, so that what a restarted manager reads agrees with what was done.
  // sm-approve names its service by label, while the others give a plist and a bundle.
  const std::string& cmd = argv[0];
  const DomainKey system{false, 0};
  if (cmd == "sm-approve") {
    if (argv.size() != 3 || (argv[2] != "on" && argv[2] != "off")) return reply(fd, kStatusUsage);
    if (uid != 0)
      return reply(fd, kSMErrorAuthorizationFailure, {}, "only root may approve services\n");
    auto it = registrations_.find(argv[1]);
    if (it == registrations_.end()) return reply(fd, kSMErrorJobNotFound);
    it->second.approved = argv[2] == "on";
    if (!saveRegistrations())
      return reply(fd, kSMErrorInternalFailure, {}, "cannot save registrations\n");
    // Approval and job are kept apart: withdrawing approval unloads the job but keeps the
    // registration, so it can be approved again later without a new sm-register.
    Job* job = findJob(system, it->first);
    if (!it->second.approved) {
      if (job != nullptr && !job->removing) return unloadJob(*job, fd);
      return reply(fd, kStatusOk);
    }
    if (job == nullptr) {
      int status = 0;
      std::string message;
      // The bundle may have changed since it was registered, so the plist and program go through
      // the full check again before the job is loaded.
      std::optional<JobSpec> spec = registeredSpec(it->second, &status, &message);
      if (!spec || loadPlist(system, it->second.plist, false, &message, spec) != kStatusOk) {
        return reply(fd, kSMErrorInternalFailure, {}, message + "\n");
      }
    }
    return reply(fd, kStatusOk);
  }
  if (argv.size() != 3) return reply(fd, kStatusUsage, {}, "Usage: " + cmd + " <plist> <bundle>\n");
  // Stored paths went through the same resolution at registration, so plain string comparison
  // finds the entry even when the caller names the plist through a link.
  std::filesystem::path plist = canonicalOrAsIs(argv[1]);
  std::filesystem::path bundle = canonicalOrAsIs(argv[2]);
  auto byPlist = std::find_if(registrations_.begin(), registrations_.end(),
                              [&](const auto& r) { return r.second.plist == plist.string(); });

  if (cmd == "sm-status") {
    std::error_code ec;
    // The order matters: a missing plist is reported as not found even if a registration for it
    // remains. The result travels as text in the output, while the reply's own status is
    // kStatusOk.
    int status = !std::filesystem::exists(plist, ec) ? kSMStatusNotFound
                 : byPlist == registrations_.end()   ? kSMStatusNotRegistered
                 : byPlist->second.approved          ? kSMStatusEnabled
                                                     : kSMStatusRequiresApproval;
    return reply(fd, kStatusOk, std::to_string(status));
  }

  if (cmd == "sm-unregister") {
    if (byPlist == registrations_.end())
      return reply(fd, kSMErrorJobNotFound, {}, "not registered\n");
    // A user takes back only their own claim; root, the administrator, removes the service.
    std::set<uid_t>& claims = byPlist->second.claims;
    if (uid != 0 && claims.count(uid) == 0)
      return reply(fd, kSMErrorAuthorizationFailure, {}, "not the registrant\n");
    // The label is copied because erasing the entry destroys the key that byPlist refers to, and
    // the job is looked up afterwards.
    std::string label = byPlist->first;
    if (uid == 0) {
      claims.clear();
    } else {
      claims.erase(uid);
    }
    // Taken before the erase, since claims is a reference into the entry. With claims {501, 502},
    // a request from 501 leaves {502} and the job keeps running; one from root empties the set and
    // removes the entry.
    const bool last = claims.empty();
    if (last) registrations_.erase(byPlist);
    if (!saveRegistrations())
      return reply(fd, kSMErrorInternalFailure, {}, "cannot save registrations\n");
    if (!last) return reply(fd, kStatusOk);  // others still want it: the job stays
    Job* job = findJob(system, label);
    if (job != nullptr && !job->removing) return unloadJob(*job, fd);
    return reply(fd, kStatusOk);
  }

  if (cmd != "sm-register")
    return reply(fd, kStatusUsage, {}, "Unrecognized subcommand: " + cmd + "\n");
  // The approval given here is provisional; both branches below overwrite it before the entry is
  // stored.
  Registration r{plist.string(), bundle.string(), {uid}, true};
  int status = 0;
  std::string message;
  // Checked before registrations_ is touched, so a refused plist leaves no trace in the table. The
  // label that keys the table comes from this parsed spec, not from the request.
  std::optional<JobSpec> spec = registeredSpec(r, &status, &message);
  if (!spec) return reply(fd, status, {}, message + "\n");
  auto existing = registrations_.find(spec->label);
  if (existing != registrations_.end()) {
    // A label belongs to the plist that registered it first. Another plist with the same label is
    // refused while that entry exists.
    if (existing->second.plist != r.plist) {
      return reply(fd, kSMErrorAlreadyRegistered, {},
                   spec->label + " is registered from another bundle\n");
    }
    // Registering again keeps the earlier decision, so it can neither gain nor lose approval.
    // Claims are merged: if 501 registered first and 502 follows, the set becomes {501, 502}.
    r.approved = existing->second.approved;
    r.claims.insert(existing->second.claims.begin(), existing->second.claims.end());
  } else {
    // A root job registered by an ordinary user waits for the administrator's approval; root's
    // own registration is approved unless the system asks approval for every one.
    std::error_code ec;
    r.approved = uid == 0 && !std::filesystem::exists(
                                 nv::sysroot::resolve("/etc/nuvro-launchd/require-approval"), ec);
  }
  registrations_[spec->label] = r;
  if (!saveRegistrations())
    return reply(fd, kSMErrorInternalFailure, {}, "cannot save registrations\n");
  // The entry is already stored when this reply goes out. That is intended to be relied on:
  // sm-approve needs to find it by label, and sm-status then answers that approval is required.
  if (!r.approved)
    return reply(fd, kSMErrorLaunchDeniedByUser, {}, "Operation not permitted (needs approval)\n");
  Job* job = findJob(system, spec->label);
  // A job that is loaded and staying is left as it is. One that is being removed still occupies
  // its label, so the request fails instead of loading a second job beside it.
  if (job == nullptr || job->removing) {
    if (job != nullptr) return reply(fd, kSMErrorInternalFailure, {}, "service is being removed\n");
    if (loadPlist(system, r.plist, false, &message, spec) != kStatusOk) {
      return reply(fd, kSMErrorInternalFailure, {}, message + "\n");
    }
  }
  reply(fd, kStatusOk);
}

// Decides whether a registration may run and returns the job ready to load. It is used at
// registration, at approval and when the manager reads its saved table, so a change on disk is
// noticed at each of these points. *status and *message are written only on failure, and both
// pointers must be valid.
std::optional<JobSpec> ServiceManager::registeredSpec(const Registration& r, int* status,
                                                      std::string* message) const {
  std::filesystem::path plist = r.plist;
  std::filesystem::path bundle = r.bundle;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(plist, ec)) {
    *status = kSMErrorJobPlistNotFound;
    *message = "no plist at " + plist.string();
    return std::nullopt;
  }
  if (!isInside(plist, bundle / "Contents/Library/LaunchDaemons")) {
    *status = kSMErrorInvalidPlist;
    *message = "the plist is not in the bundle's Contents/Library/LaunchDaemons";
    return std::nullopt;
  }
  // Ownership is tested before the file is parsed, so the label, program and arguments below come
  // from a plist that passed the test.
  if (!writableOnlyByRoot(plist)) {
    *status = kSMErrorAuthorizationFailure;
    *message = "the plist or a folder above it can be changed by someone other than root";
    return std::nullopt;
  }
  std::string error;
  std::optional<JobSpec> spec = loadJobSpec(plist, &error);
  if (!spec) {
    *status = kSMErrorInvalidPlist;
    *message = error;
    return std::nullopt;
  }
  std::filesystem::path program;
  if (!spec->bundleProgram.empty()) {
    // Links and ".." are resolved before the containment test. For the bundle /Applications/A.app,
    // "Contents/../../x" becomes /Applications/x and is refused. An absolute BundleProgram
    // replaces the bundle path when joined and is refused too, unless it points back inside.
    // BundleProgram takes precedence when Program is also given.
    program = std::filesystem::weakly_canonical(bundle / spec->bundleProgram, ec);
    if (ec || !isInside(program, bundle)) {
      *status = kSMErrorToolNotValid;
      *message = "BundleProgram leaves the bundle";
      return std::nullopt;
    }
  } else {
    program = resolveExisting(spec->executable());
  }
  if (!std::filesystem::is_regular_file(program, ec) || !writableOnlyByRoot(program)) {
    *status = std::filesystem::is_regular_file(program, ec) ? kSMErrorAuthorizationFailure
                                                            : kSMErrorToolNotValid;
    *message = "the program " + program.string() +
               " is missing or can be changed by someone other than root";
    return std::nullopt;
  }
  // A program that carries its own information property list must be the job it is registered
  // as: a bundle cannot have another tool started under its helper's label.
  if (const std::optional<nv::plist::Dictionary> info = embeddedInfoPlist(program)) {
    const auto it = info->find("CFBundleIdentifier");
    const std::string* id = it == info->end() ? nullptr : it->second.get<std::string>();
    // Once a list is found in the program, a missing or non-string identifier counts as a
    // mismatch, just like a different one.
    if (id == nullptr || *id != spec->label) {
      *status = kSMErrorToolNotValid;
      *message = "the program's information property list names " +
                 (id != nullptr ? *id : std::string("no identifier")) + ", not " + spec->label;
      return std::nullopt;
    }
  }
  // The full path replaces whatever the plist said, so executable() now returns the very path that
  // was checked above.
  spec->program = program.string();
  // parseJobSpec fills in the relative BundleProgram as argv[0] when the plist gives no arguments,
  // and this turns that entry into the full path. Longer argument lists stay as written.
  if (!spec->bundleProgram.empty() && spec->arguments.size() == 1 &&
      spec->arguments[0] == spec->bundleProgram) {
    spec->arguments[0] = spec->program;
  }
  spec->userName.clear();  // a registered daemon runs as root
  return spec;
}

// Refills registrations_ from disk and loads the approved jobs. Without a readable dictionary the
// table is left as it was. One bad entry does not stop the others: its failure is logged and the
// loop goes on.
void ServiceManager::loadRegistrations() {
  std::optional<nv::plist::Value> root = nv::plist::readFile(registrationsFile());
  const nv::plist::Dictionary* d = root ? root->get<nv::plist::Dictionary>() : nullptr;
  if (d == nullptr) return;
  for (const auto& [label, value] : *d) {
    const nv::plist::Dictionary* e = value.get<nv::plist::Dictionary>();
    if (e == nullptr) continue;
    Registration r;
    // A missing or mistyped text field reads as empty. An entry without a plist path then fails in
    // registeredSpec, which finds no regular file there.
    auto str = [&](const char* k) {
      auto it = e->find(k);
      const std::string* s = it == e->end() ? nullptr : it->second.get<std::string>();
      return s != nullptr ? *s : std::string();
    };
    r.plist = str("Plist");
    r.bundle = str("Bundle");
    if (auto it = e->find("Owner"); it != e->end() && it->second.get<int64_t>() != nullptr) {
      r.claims.insert(static_cast<uid_t>(*it->second.get<int64_t>()));  // an earlier single owner
    }
    if (auto it = e->find("Owners"); it != e->end() && it->second.get<nv::plist::Array>()) {
      for (const nv::plist::Value& v : *it->second.get<nv::plist::Array>()) {
        // The upper limit leaves out 4294967295, which as a uid_t equals -1, the customary value
        // for "no user". Values outside the range are skipped singly; the other owners are kept.
        if (const int64_t* n = v.get<int64_t>(); n != nullptr && *n >= 0 && *n <= 0xfffffffe)
          r.claims.insert(static_cast<uid_t>(*n));
      }
    }
    if (auto it = e->find("Approved"); it != e->end() && it->second.get<bool>() != nullptr) {
      r.approved = *it->second.get<bool>();
    }
    // Stored before the job is tried, so a service that is unapproved or fails to load remains
    // registered and can still be approved, queried or unregistered.
    registrations_[label] = r;
    if (!r.approved) continue;
    int status = 0;
    std::string message;
    std::optional<JobSpec> spec = registeredSpec(r, &status, &message);
    // The plist may have been given another label since it was registered. The job is then not
    // loaded, because it would run under a name that its table entry does not have.
    if (!spec || spec->label != label ||
        loadPlist(DomainKey{false, 0}, r.plist, false, &message, spec) != kStatusOk) {
      managerLog().error("registered service %{public}s not loaded: %{public}s", label, message);
    }
  }
}

// Writes the whole table each time, so callers change registrations_ first and then save. Claims
// go out only as "Owners"; an entry read with the single "Owner" key therefore takes the newer
// form at the next save.
bool ServiceManager::saveRegistrations() {
  nv::plist::Dictionary d;
  for (const auto& [label, r] : registrations_) {
    nv::plist::Array owners;
    for (uid_t u : r.claims) owners.emplace_back(static_cast<int64_t>(u));
    d[label] = nv::plist::Dictionary{{"Plist", r.plist},
                                     {"Bundle", r.bundle},
                                     {"Owners", std::move(owners)},
                                     {"Approved", r.approved}};
  }
  std::filesystem::path file = registrationsFile();
  std::error_code ec;
  // A failure to make the folder is not reported here; the result returned to the caller is that
  // of the write alone.
  std::filesystem::create_directories(file.parent_path(), ec);
  return nv::plist::writeFileAtomic(file, nv::plist::Value(std::move(d)), 0600);
}

}  // namespace nv::launchd
