#include "Platform/Launchd/job_launch.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "Platform/Host/rt_grant.h"
#include "Platform/SysRoot/sysroot.h"

extern char** environ;

namespace nv::launchd {
namespace {

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

bool lookup(const std::string* name, uid_t uid, Account* out) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* res = nullptr;
  int rc = name != nullptr ? getpwnam_r(name->c_str(), &pw, buf.data(), buf.size(), &res)
                           : getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
  if (rc != 0 || res == nullptr) return false;
  out->name = res->pw_name;
  out->uid = res->pw_uid;
  out->gid = res->pw_gid;
  out->home = res->pw_dir != nullptr ? res->pw_dir : "";
  return true;
}

// Writes a constant text to standard error from the forked child (async-signal-safe).
void childFail(const char* what) {
  (void)!::write(STDERR_FILENO, "nuvro-launchd: ", 15);
  (void)!::write(STDERR_FILENO, what, std::strlen(what));
  (void)!::write(STDERR_FILENO, "\n", 1);
  _exit(127);
}

// One entry as written: root's, and writable by nobody else (a sticky folder counts as root's:
// others cannot replace what root owns in it).
bool rootsAlone(const struct stat& st) {
  if (st.st_uid != 0) return false;
  if (S_ISLNK(st.st_mode)) return true;  // a link's own mode means nothing; its folder's does
  const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || sticky;
}

// Walks path component by component without following any link on the way: every folder and
// the file must be root's alone; a link is followed only when it and every folder above it are,
// and what it names is checked the same way. hops bounds link chains.
bool checkAsWritten(const std::filesystem::path& path, int* hops) {
  if (!path.is_absolute()) return false;
  std::filesystem::path at = path.root_path();
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0 || !rootsAlone(st)) return false;
  std::vector<std::filesystem::path> parts(std::next(path.begin()), path.end());
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::filesystem::path& part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    std::filesystem::path next = at / part;
    if (::lstat(next.c_str(), &st) != 0 || !rootsAlone(st)) return false;
    if (S_ISLNK(st.st_mode)) {
      if (++*hops > 40) return false;
      std::error_code ec;
      std::filesystem::path target = std::filesystem::read_symlink(next, ec);
      if (ec) return false;
      std::filesystem::path rest = target.is_absolute() ? target : at / target;
      for (size_t j = i + 1; j < parts.size(); ++j) rest /= parts[j];
      return checkAsWritten(rest.lexically_normal(), hops);
    }
    if (i + 1 < parts.size() && !S_ISDIR(st.st_mode)) return false;
    at = std::move(next);
  }
  return true;
}

}  // namespace

bool writableOnlyByRoot(const std::filesystem::path& path) {
  int hops = 0;
  return checkAsWritten(path, &hops);
}

int openCheckedProgram(const std::filesystem::path& path) {
  if (!writableOnlyByRoot(path)) return -1;
  // Every entry on the way is root's alone, so what opens now is what was checked.
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !rootsAlone(st))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string resolveExisting(const std::string& path) {
  if (path.empty() || path.front() != '/') return path;
  std::filesystem::path under = nv::sysroot::resolve(path);
  std::error_code ec;
  if (under != std::filesystem::path(path) && std::filesystem::exists(under, ec))
    return under.string();
  return path;
}

bool prepareLaunch(const JobSpec& job, bool guiDomain, uid_t domainUid,
                   const std::vector<std::pair<std::string, int>>& sockets, LaunchPlan* plan,
                   std::string* error) {
  LaunchPlan p;
  p.executable = resolveExisting(job.executable());
  p.argv = job.arguments;
  if (p.argv.empty()) p.argv.push_back(job.executable());

  Account account;
  bool haveAccount = false;
  if (guiDomain) {
    haveAccount = lookup(nullptr, domainUid, &account);
    if (!haveAccount) {
      *error = "no account for uid " + std::to_string(domainUid);
      return false;
    }
  } else if (!job.userName.empty()) {
    haveAccount = lookup(&job.userName, 0, &account);
    if (!haveAccount) {
      *error = "no account named " + job.userName;
      return false;
    }
  }
  if (haveAccount && account.uid != geteuid()) {
    p.changeUser = true;
    p.uid = account.uid;
    p.gid = account.gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      getgrouplist(account.name.c_str(), account.gid, groups.data(), &count);
    }
    groups.resize(static_cast<size_t>(count > 0 ? count : 0));
    p.groups = std::move(groups);
  }

  const bool asRoot = (p.changeUser ? p.uid : geteuid()) == 0;

  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  env.erase("NUVRO_XPC_SOCKETS");
  env["XPC_SERVICE_NAME"] = job.label;
  if (p.changeUser) {
    env["USER"] = account.name;
    env["LOGNAME"] = account.name;
    // Under a test system root every account's home lives inside the root, so parallel roots
    // never share a home; on the real root it is the account's own.
    if (nv::sysroot::root() != "/") {
      std::string home = nv::sysroot::resolve("/Users/" + account.name).string();
      env["HOME"] = home;
      p.homeToCreate = home;
    } else {
      env["HOME"] = account.home;
    }
  }
  for (const auto& [k, v] : job.environment) env[k] = v;
  if (!sockets.empty()) {
    std::string list;
    for (const auto& [name, fd] : sockets) {
      if (!list.empty()) list += ',';
      list += name + "=" + std::to_string(fd);
      p.inheritFds.push_back(fd);
    }
    env["NUVRO_XPC_SOCKETS"] = list;
  }
  for (const auto& [k, v] : env) p.env.push_back(k + "=" + v);
  p.realtimePriority = job.realtimePriority;
  if (!job.standardOutPath.empty())
    p.stdoutPath = nv::sysroot::resolve(job.standardOutPath).string();
  if (!job.standardErrorPath.empty())
    p.stderrPath = nv::sysroot::resolve(job.standardErrorPath).string();

  if (!p.homeToCreate.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(p.homeToCreate, ec)) {
      std::filesystem::create_directories(p.homeToCreate, ec);
      if (!ec && ::chown(p.homeToCreate.c_str(), p.uid, p.gid) != 0)
        ec.assign(errno, std::generic_category());
      if (ec) {
        *error = "cannot make home " + p.homeToCreate;
        return false;
      }
    }
  }
  if (asRoot) {
    // Checked at every start, not only at load: the program may have changed since. Opened now
    // and executed through the descriptor: what runs is the file just checked.
    p.programFd = openCheckedProgram(p.executable);
    if (p.programFd < 0) {
      *error = "program " + p.executable + " can be changed by others than root";
      return false;
    }
  }
  *plan = std::move(p);
  return true;
}

pid_t spawnJob(const LaunchPlan& plan) {
  std::vector<char*> argv;
  for (const std::string& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid != 0) return pid;

  // Child: async-signal-safe calls only from here on.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
  setsid();
  int in = ::open("/dev/null", O_RDONLY);
  if (in >= 0 && in != STDIN_FILENO) {
    dup2(in, STDIN_FILENO);
    close(in);
  }
  auto openOut = [&](const std::string& path, int target) {
    const char* p = path.empty() ? "/dev/null" : path.c_str();
    int fd = ::open(p, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) childFail("cannot open an output path");
    if (plan.changeUser && !path.empty()) (void)!fchown(fd, plan.uid, plan.gid);
    if (fd != target) {
      dup2(fd, target);
      close(fd);
    }
  };
  openOut(plan.stdoutPath, STDOUT_FILENO);
  openOut(plan.stderrPath, STDERR_FILENO);
  for (int fd : plan.inheritFds) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  if (plan.changeUser) {
    // Root alone may grant real-time priority, so before giving it up. A refusal is not fatal:
    // the job's threads then find the policy refused and say so. (A job left as root has it.)
    const bool realtime = plan.realtimePriority > 0;
    if (realtime) (void)nv_rt_grant_before_drop(plan.realtimePriority);
    if (setgroups(plan.groups.size(), plan.groups.data()) != 0) childFail("setgroups failed");
    if (setgid(plan.gid) != 0) childFail("setgid failed");
    if (setuid(plan.uid) != 0) childFail("setuid failed");
    if (realtime) nv_rt_grant_after_drop();
  }
  if (chdir("/") != 0) childFail("cannot change to /");
  if (plan.programFd >= 0) {
    syscall(SYS_execveat, plan.programFd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    // A script is read by its interpreter through /dev/fd, which must stay open for it.
    if (errno == ENOENT && fcntl(plan.programFd, F_SETFD, 0) == 0)
      syscall(SYS_execveat, plan.programFd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
  } else {
    execve(plan.executable.c_str(), argv.data(), envp.data());
  }
  childFail("cannot execute the program");
  return -1;
}

}  // namespace nv::launchd
